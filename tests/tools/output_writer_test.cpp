#include "output_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace h265dec {
namespace host {
namespace {

using Bytes = std::vector<uint8_t>;

// 4x2: Y 0..7, U 100 101, V 200 201, packed as the module delivers it.
const Bytes kEven = {0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 200, 201};
// 3x3 with a 13-byte frame: V starts 9/4 = 2 bytes after U, so a gap byte
// (0xEE) sits between the 1x1 chroma planes and another at the end.
const Bytes kOdd = {7, 7, 7, 7, 7, 7, 7, 7, 7, 50, 0xEE, 60, 0xEE};

Picture Make(const Bytes& frame, int w, int h) {
    Picture p;
    EXPECT_TRUE(MakePicture(frame.data(), frame.size(), w, h, PlaneFormat{}, &p));
    return p;
}

PlaneFormat Native(int chromaFormat, int bitDepth) {
    PlaneFormat f;
    f.native = true;
    f.chromaFormat = chromaFormat;
    f.bitDepth = bitDepth;
    return f;
}

struct TempFile {
    std::FILE* f = std::tmpfile();
    ~TempFile() {
        if (f != nullptr) std::fclose(f);
    }
    std::string Contents() {
        std::fflush(f);
        std::string out;
        std::rewind(f);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        return out;
    }
};

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

OutputTarget To(std::FILE* f) { return {f, "out", "out"}; }

const char kPlainHeader[] = "YUV4MPEG2 W4 H2 F25:1 Ip A0:0 C420mpeg2 XCOLORRANGE=LIMITED\n";

TEST(MakePicture, AcceptsOnlyBuffersThatHoldThePlanes) {
    struct Case {
        int w, h;
        size_t size;
        bool ok;
    };
    const Case cases[] = {
        {4, 2, 12, true}, {4, 2, 11, false}, {3, 3, 13, true}, {3, 3, 11, false},
        {0, 2, 12, false}, {4, -2, 12, false}, {-4, -2, 12, false},
    };
    const Bytes frame(16, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " +
                     std::to_string(c.size));
        Picture p;
        EXPECT_EQ(MakePicture(frame.data(), c.size, c.w, c.h, PlaneFormat{}, &p), c.ok);
    }
    Picture p;
    EXPECT_FALSE(MakePicture(nullptr, 12, 4, 2, PlaneFormat{}, &p));
}

// In the source's own format the chroma planes have its size, rounded up,
// V right after U, two bytes a sample above 8 bits; 4:0:0 has none.
TEST(MakePicture, LaysANativePictureOutByItsFormat) {
    struct Case {
        const char* name;
        int w, h, chromaFormat, bitDepth;
        size_t chroma;  // bytes of U and of V
    };
    const Case cases[] = {
        {"4:2:0 8-bit", 4, 2, 1, 8, 2},   {"4:2:0 10-bit", 4, 2, 1, 10, 4}, {"4:2:2 10-bit", 4, 2, 2, 10, 8},
        {"4:4:4 12-bit odd", 3, 3, 3, 12, 18}, {"4:0:0 10-bit", 3, 3, 0, 10, 0},
    };
    const Bytes frame(64, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlaneFormat f = Native(c.chromaFormat, c.bitDepth);
        const size_t luma = static_cast<size_t>(c.w * c.h) * f.BytesPerSample();
        const size_t bytes = luma + 2 * c.chroma;
        Picture p;
        ASSERT_TRUE(MakePicture(frame.data(), bytes, c.w, c.h, f, &p));
        EXPECT_EQ(p.LumaSize(), luma);
        EXPECT_EQ(p.ChromaSize(), c.chroma);
        EXPECT_EQ(p.u, frame.data() + luma);
        EXPECT_EQ(p.v, frame.data() + luma + c.chroma);
        EXPECT_FALSE(MakePicture(frame.data(), bytes - 1, c.w, c.h, f, &p));
    }
}

TEST(MakePicture, PlacesVAQuarterOfTheLumaAfterU) {
    const Picture p = Make(kOdd, 3, 3);
    EXPECT_EQ(p.u, kOdd.data() + 9);
    EXPECT_EQ(p.v, kOdd.data() + 11);
    EXPECT_EQ(p.ChromaSize(), 1u);
}

// Reference digests from Python's hashlib over Y, U and V of each picture.
TEST(Md5Printer, PrintsIndexSizeAndDigestPerPicture) {
    TempFile out;
    auto printer = MakeMd5Printer(To(out.f));
    Picture odd = Make(kOdd, 3, 3);
    odd.index = 5;  // the display index, skipped pictures counted
    ASSERT_EQ(printer->Write(Make(kEven, 4, 2)), PictureWriter::Status::kOk);
    ASSERT_EQ(printer->Write(odd), PictureWriter::Status::kOk);
    ASSERT_EQ(printer->Finish(), PictureWriter::Status::kOk);
    EXPECT_EQ(out.Contents(),
              "0 4x2 2c77167a883213fde653f6b4f2ebf1fb\n"
              "5 3x3 786c20f195b8efab652f8414ac885200\n");
}

// One digest of every byte the raw writer would write (Python's hashlib).
TEST(StreamMd5Writer, PrintsOneDigestAtTheEnd) {
    TempFile out;
    auto writer = MakeStreamMd5Writer(To(out.f));
    ASSERT_EQ(writer->Write(Make(kEven, 4, 2)), PictureWriter::Status::kOk);
    ASSERT_EQ(writer->Write(Make(kOdd, 3, 3)), PictureWriter::Status::kOk);
    EXPECT_EQ(out.Contents(), "");
    ASSERT_EQ(writer->Finish(), PictureWriter::Status::kOk);
    EXPECT_EQ(out.Contents(), "4e02848c458db6e629d5c6c3c3f53ff0\n");
}

// The layout of `ffmpeg -f framemd5` (its real output is compared in the
// program's tests); an odd picture is hashed with its chroma rounded up.
TEST(FrameMd5Writer, WritesFfmpegsHeaderAndALinePerPicture) {
    TempFile out;
    auto writer = MakeFrameMd5Writer(To(out.f));
    PictureInfo info{};
    info.frameRateNum = 30000;
    info.frameRateDen = 1001;
    info.sarWidth = 16;
    info.sarHeight = 11;
    Picture even = Make(kEven, 4, 2);
    even.info = &info;
    even.rate = VuiFrameRate(&info);
    ASSERT_EQ(writer->Write(even), PictureWriter::Status::kOk);
    Picture odd = Make(kOdd, 3, 3);
    odd.pts = 1;
    ASSERT_EQ(writer->Write(odd), PictureWriter::Status::kOk);
    ASSERT_EQ(writer->Finish(), PictureWriter::Status::kOk);
    const std::string software = "#software: h265dec " + std::to_string(H265DEC_VERSION_MAJOR) +
                                 "." + std::to_string(H265DEC_VERSION_MINOR) + "." +
                                 std::to_string(H265DEC_VERSION_PATCH) + "\n";
    EXPECT_EQ(out.Contents(),
              "#format: frame checksums\n#version: 2\n#hash: MD5\n" + software +
                  "#tb 0: 1001/30000\n#media_type 0: video\n#codec_id 0: rawvideo\n"
                  "#dimensions 0: 4x2\n#sar 0: 16/11\n"
                  "#stream#, dts,        pts, duration,     size, hash\n"
                  "0,          0,          0,        1,       12, "
                  "2c77167a883213fde653f6b4f2ebf1fb\n"
                  "0,          1,          1,        1,       17, "
                  "0d8e2a1204b22ba2ea3e593517cdbdee\n");
}

TEST(Y4mHeader, SaysWhatThePictureRecordSays) {
    struct Case {
        const char* name;
        PictureInfo info;
        const char* header;
    };
    auto info = [](uint32_t num, uint32_t den, int sarW, int sarH, int range, int loc, int pic,
                   int format) {
        PictureInfo i{};
        i.frameRateNum = num;
        i.frameRateDen = den;
        i.sarWidth = sarW;
        i.sarHeight = sarH;
        i.colourRange = range;
        i.chromaSampleLocation = loc;
        i.picStruct = pic;
        i.chromaFormat = format;
        return i;
    };
    const Case cases[] = {
        {"ntsc, top field first, top-left siting", info(30000, 1001, 16, 11, 1, 2, 1, 1),
         "F30000:1001 It A16:11 C420paldv XCOLORRANGE=FULL"},
        {"no timing, bottom field, centre siting", info(0, 0, 0, 0, 0, 1, 2, 1),
         "F25:1 Ib A0:0 C420jpeg XCOLORRANGE=LIMITED"},
        {"frame doubling is progressive", info(50, 1, 1, 1, 0, 0, 7, 1),
         "F50:1 Ip A1:1 C420mpeg2 XCOLORRANGE=LIMITED"},
        {"top paired with the next bottom", info(25, 1, 1, 1, 0, 0, 11, 1),
         "F25:1 It A1:1 C420mpeg2 XCOLORRANGE=LIMITED"},
        {"4:4:4 averaged to centre", info(25, 1, 0, 0, 0, -1, -1, 3),
         "F25:1 Ip A0:0 C420jpeg XCOLORRANGE=LIMITED"},
        {"4:2:2 stays left", info(25, 1, 0, 0, 0, -1, 0, 2),
         "F25:1 Ip A0:0 C420mpeg2 XCOLORRANGE=LIMITED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture p = Make(kEven, 4, 2);
        p.info = &c.info;
        p.rate = VuiFrameRate(&c.info);
        EXPECT_EQ(Y4mHeader(p), std::string("YUV4MPEG2 W4 H2 ") + c.header + "\n");
    }
    EXPECT_EQ(Y4mHeader(Make(kEven, 4, 2)), kPlainHeader) << "no record: what HEVC infers";
}

// A native picture's format as ffmpeg's Y4M writer names it; 8-bit 4:2:0
// still by its siting.
TEST(Y4mHeader, NamesANativeFormat) {
    struct Case {
        int chromaFormat, bitDepth;
        const char* tag;
    };
    const Case cases[] = {{1, 8, "C420mpeg2"}, {1, 10, "C420p10"}, {1, 12, "C420p12"}, {2, 8, "C422"},
                          {2, 10, "C422p10"},  {3, 8, "C444"},     {3, 12, "C444p12"}, {0, 8, "Cmono"},
                          {0, 10, "Cmono10"}};
    const Bytes frame(64, 0);
    for (const Case& c : cases) {
        Picture p;
        ASSERT_TRUE(MakePicture(frame.data(), frame.size(), 4, 2, Native(c.chromaFormat, c.bitDepth), &p));
        EXPECT_EQ(Y4mHeader(p), std::string("YUV4MPEG2 W4 H2 F25:1 Ip A0:0 ") + c.tag + " XCOLORRANGE=LIMITED\n");
    }
}

TEST(RawWriter, WritesPlanesBackToBackWhateverTheSize) {
    TempFile out;
    auto writer = MakeRawWriter(To(out.f));
    ASSERT_EQ(writer->Write(Make(kEven, 4, 2)), PictureWriter::Status::kOk);
    ASSERT_EQ(writer->Write(Make(kOdd, 3, 3)), PictureWriter::Status::kOk);
    ASSERT_EQ(writer->Finish(), PictureWriter::Status::kOk);
    EXPECT_EQ(out.Contents(), Str(kEven) + Str({7, 7, 7, 7, 7, 7, 7, 7, 7, 50, 60}));
}

TEST(Y4mWriter, WritesHeaderOnceAndAFrameMarkerPerPicture) {
    TempFile out;
    auto writer = MakeY4mWriter(To(out.f));
    ASSERT_EQ(writer->Write(Make(kEven, 4, 2)), PictureWriter::Status::kOk);
    ASSERT_EQ(writer->Write(Make(kEven, 4, 2)), PictureWriter::Status::kOk);
    ASSERT_EQ(writer->Finish(), PictureWriter::Status::kOk);
    EXPECT_EQ(out.Contents(), std::string(kPlainHeader) + "FRAME\n" + Str(kEven) +
                                  "FRAME\n" + Str(kEven));
}

TEST(Y4mWriter, RefusesASizeChangeAndWritesNothingOfIt) {
    TempFile out;
    auto writer = MakeY4mWriter(To(out.f));
    ASSERT_EQ(writer->Write(Make(kEven, 4, 2)), PictureWriter::Status::kOk);
    EXPECT_EQ(writer->Write(Make(kOdd, 3, 3)), PictureWriter::Status::kUnsupported);
    EXPECT_NE(writer->error().find("4x2"), std::string::npos) << writer->error();
    EXPECT_NE(writer->error().find("3x3"), std::string::npos) << writer->error();
    ASSERT_EQ(writer->Finish(), PictureWriter::Status::kOk);
    EXPECT_EQ(out.Contents(), std::string(kPlainHeader) + "FRAME\n" + Str(kEven));
}

// Native planes go as they are: 16-bit words, and no chroma for 4:0:0.
TEST(Y4mWriter, WritesANativePictureAsItIs) {
    const Bytes frame = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};  // 3x2 4:0:0 10-bit, and no more
    Picture p;
    ASSERT_TRUE(MakePicture(frame.data(), frame.size(), 3, 2, Native(0, 10), &p));
    TempFile out;
    auto writer = MakeY4mWriter(To(out.f));
    ASSERT_EQ(writer->Write(p), PictureWriter::Status::kOk);
    ASSERT_EQ(writer->Finish(), PictureWriter::Status::kOk);
    EXPECT_EQ(out.Contents(), "YUV4MPEG2 W3 H2 F25:1 Ip A0:0 Cmono10 XCOLORRANGE=LIMITED\nFRAME\n" + Str(frame));
}

// Y4M rounds chroma planes up; the module rounds them down.
TEST(Y4mWriter, PadsChromaOfAnOddSizeByRepeatingTheEdge) {
    TempFile out;
    auto writer = MakeY4mWriter(To(out.f));
    ASSERT_EQ(writer->Write(Make(kOdd, 3, 3)), PictureWriter::Status::kOk);
    ASSERT_EQ(writer->Finish(), PictureWriter::Status::kOk);
    EXPECT_EQ(out.Contents(), "YUV4MPEG2 W3 H3 F25:1 Ip A0:0 C420mpeg2 XCOLORRANGE=LIMITED\nFRAME\n" +
                                  std::string(9, '\x07') + std::string(4, '\x32') +
                                  std::string(4, '\x3c'));
}

}  // namespace
}  // namespace host
}  // namespace h265dec
