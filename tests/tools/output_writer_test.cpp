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
    EXPECT_TRUE(MakePicture(frame.data(), frame.size(), w, h, &p));
    return p;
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
        EXPECT_EQ(MakePicture(frame.data(), c.size, c.w, c.h, &p), c.ok);
    }
    Picture p;
    EXPECT_FALSE(MakePicture(nullptr, 12, 4, 2, &p));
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
    auto printer = MakeMd5Printer(out.f, "out");
    ASSERT_EQ(printer->Write(Make(kEven, 4, 2)), PictureWriter::Status::kOk);
    ASSERT_EQ(printer->Write(Make(kOdd, 3, 3)), PictureWriter::Status::kOk);
    ASSERT_EQ(printer->Finish(), PictureWriter::Status::kOk);
    EXPECT_EQ(out.Contents(),
              "0 4x2 2c77167a883213fde653f6b4f2ebf1fb\n"
              "1 3x3 786c20f195b8efab652f8414ac885200\n");
}

TEST(RawWriter, WritesPlanesBackToBackWhateverTheSize) {
    TempFile out;
    auto writer = MakeRawWriter(out.f, "out");
    ASSERT_EQ(writer->Write(Make(kEven, 4, 2)), PictureWriter::Status::kOk);
    ASSERT_EQ(writer->Write(Make(kOdd, 3, 3)), PictureWriter::Status::kOk);
    ASSERT_EQ(writer->Finish(), PictureWriter::Status::kOk);
    EXPECT_EQ(out.Contents(), Str(kEven) + Str({7, 7, 7, 7, 7, 7, 7, 7, 7, 50, 60}));
}

TEST(Y4mWriter, WritesHeaderOnceAndAFrameMarkerPerPicture) {
    TempFile out;
    auto writer = MakeY4mWriter(out.f, "out");
    ASSERT_EQ(writer->Write(Make(kEven, 4, 2)), PictureWriter::Status::kOk);
    ASSERT_EQ(writer->Write(Make(kEven, 4, 2)), PictureWriter::Status::kOk);
    ASSERT_EQ(writer->Finish(), PictureWriter::Status::kOk);
    EXPECT_EQ(out.Contents(), "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C420jpeg\nFRAME\n" + Str(kEven) +
                                  "FRAME\n" + Str(kEven));
}

TEST(Y4mWriter, RefusesASizeChangeAndWritesNothingOfIt) {
    TempFile out;
    auto writer = MakeY4mWriter(out.f, "out");
    ASSERT_EQ(writer->Write(Make(kEven, 4, 2)), PictureWriter::Status::kOk);
    EXPECT_EQ(writer->Write(Make(kOdd, 3, 3)), PictureWriter::Status::kUnsupported);
    EXPECT_NE(writer->error().find("4x2"), std::string::npos) << writer->error();
    EXPECT_NE(writer->error().find("3x3"), std::string::npos) << writer->error();
    ASSERT_EQ(writer->Finish(), PictureWriter::Status::kOk);
    EXPECT_EQ(out.Contents(), "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C420jpeg\nFRAME\n" + Str(kEven));
}

// Y4M rounds chroma planes up; the module rounds them down.
TEST(Y4mWriter, PadsChromaOfAnOddSizeByRepeatingTheEdge) {
    TempFile out;
    auto writer = MakeY4mWriter(out.f, "out");
    ASSERT_EQ(writer->Write(Make(kOdd, 3, 3)), PictureWriter::Status::kOk);
    ASSERT_EQ(writer->Finish(), PictureWriter::Status::kOk);
    EXPECT_EQ(out.Contents(), "YUV4MPEG2 W3 H3 F25:1 Ip A1:1 C420jpeg\nFRAME\n" +
                                  std::string(9, '\x07') + std::string(4, '\x32') +
                                  std::string(4, '\x3c'));
}

}  // namespace
}  // namespace host
}  // namespace h265dec
