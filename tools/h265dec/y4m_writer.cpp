// Y4M: one stream header from the first picture's facts, then a FRAME per
// picture with its chroma planes rounded up.
#include <cerrno>
#include <initializer_list>

#include "messages.h"
#include "output_writer.h"

namespace h265dec {
namespace host {
namespace {

// The siting Y4M can name for a 4:2:0 chroma_sample_loc_type: 0 (left, the
// default) is MPEG-2's, 2 (top-left) PAL DV's; the rest are nearest centre.
// Of a converted source: 4:4:4 chroma averaged over 2x2 blocks is centred,
// 4:2:2 chroma averaged over vertical pairs stays left.
const char* SitingTag(const PictureInfo* info) {
    const int loc = info != nullptr ? info->chromaSampleLocation : 0;
    if (loc < 0) return info->chromaFormat == 3 ? "420jpeg" : "420mpeg2";
    if (loc == 0) return "420mpeg2";
    if (loc == 2) return "420paldv";
    return "420jpeg";
}

// 8-bit 4:2:0 by its siting; any other format of a native picture as
// ffmpeg names it: 422, 444, mono, 420p10, 444p12, mono10 ...
std::string ChromaTag(const Picture& p) {
    const PlaneFormat& f = p.format;
    if (!f.native || (f.chromaFormat == 1 && f.bitDepth == 8)) return SitingTag(p.info);
    static const char* const kFormats[] = {"mono", "420", "422", "444"};
    std::string tag = kFormats[f.chromaFormat & 3];
    if (f.bitDepth > 8) tag += (f.chromaFormat == 0 ? "" : "p") + std::to_string(f.bitDepth);
    return tag;
}

// pic_struct: 1, 3, 5, 9 and 11 begin with the top field, 2, 4, 6, 10 and
// 12 with the bottom one; frames, frame doubling and tripling are progressive.
char InterlaceTag(const PictureInfo* info) {
    switch (info != nullptr ? info->picStruct : -1) {
        case 1: case 3: case 5: case 9: case 11:
            return 't';
        case 2: case 4: case 6: case 10: case 12:
            return 'b';
        default:
            return 'p';
    }
}

}  // namespace

std::string Y4mHeader(const Picture& first) {
    const PictureInfo* info = first.info;
    const bool timed = first.rate.known();
    const bool sar = HasSampleAspectRatio(info);
    const bool full = info != nullptr && info->colourRange == H265DEC_RANGE_FULL;
    return "YUV4MPEG2 W" + std::to_string(first.width) + " H" + std::to_string(first.height) +
           " F" + (timed ? std::to_string(first.rate.num) + ":" + std::to_string(first.rate.den)
                         : std::string("25:1")) +
           " I" + InterlaceTag(info) + " A" +
           (sar ? std::to_string(info->sarWidth) + ":" + std::to_string(info->sarHeight)
                : std::string("0:0")) +
           " C" + ChromaTag(first) + " XCOLORRANGE=" + (full ? "FULL" : "LIMITED") + "\n";
}

namespace {

class Y4mWriter : public StreamWriter {
public:
    using StreamWriter::StreamWriter;

    Status Write(const Picture& p) override {
        if (width_ == 0) {
            width_ = p.width;
            height_ = p.height;
            chroma_ = ChromaTag(p);
            if (!p.rate.known())
                Note("the stream gives no frame rate: %s says 25 pictures per second",
                     name_.c_str());
            const std::string header = Y4mHeader(p);
            errno = 0;
            if (!Put(header.data(), header.size())) return Fail();
        } else if (p.width != width_ || p.height != height_) {
            // One Y4M stream has one picture size.
            error_ = "picture size changed from " + std::to_string(width_) + "x" +
                     std::to_string(height_) + " to " + std::to_string(p.width) + "x" +
                     std::to_string(p.height) + "; a Y4M file holds one size (write raw " +
                     "I420 instead)";
            return Status::kUnsupported;
        } else if (p.format.native && ChromaTag(p) != chroma_) {
            // Nor another sample format (--pixel-format native at a change of
            // bit depth or chroma format).
            error_ = "pixel format changed from " + chroma_ + " to " + ChromaTag(p) +
                     "; a Y4M file holds one format (write raw instead)";
            return Status::kUnsupported;
        }
        errno = 0;
        static const char kFrame[] = "FRAME\n";
        if (!Put(kFrame, sizeof kFrame - 1) || !Put(p.y, p.LumaSize())) return Fail();
        for (const uint8_t* plane : {p.u, p.v}) {
            size_t size = 0;
            const uint8_t* data = PaddedChroma(p, plane, &scratch_, &size);
            if (!Put(data, size)) return Fail();
        }
        return Status::kOk;
    }

private:
    int width_ = 0;
    int height_ = 0;
    std::string chroma_;  // the header's C tag
    std::vector<uint8_t> scratch_;
};

}  // namespace

std::unique_ptr<PictureWriter> MakeY4mWriter(const OutputTarget& target) {
    return std::make_unique<Y4mWriter>(target.stream, target.name);
}

}  // namespace host
}  // namespace h265dec
