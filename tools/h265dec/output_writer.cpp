#include "output_writer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace h265dec {
namespace host {

bool MakePicture(const uint8_t* frame, size_t frameSize, int width, int height, const PlaneFormat& format,
                 Picture* out) {
    if (frame == nullptr || width <= 0 || height <= 0) return false;
    Picture p;
    p.width = width;
    p.height = height;
    p.format = format;
    const size_t luma = p.LumaSize();
    const size_t vOffset = luma + (format.native ? p.ChromaSize() : luma / 4);
    if (vOffset + p.ChromaSize() > frameSize) return false;
    p.y = frame;
    p.u = frame + luma;
    p.v = frame + vOffset;
    *out = p;
    return true;
}

const uint8_t* PaddedChroma(const Picture& p, const uint8_t* plane, std::vector<uint8_t>* scratch,
                            size_t* size) {
    const size_t cw = static_cast<size_t>(p.width / 2);
    const size_t ch = static_cast<size_t>(p.height / 2);
    if (p.format.native || (p.width % 2 == 0 && p.height % 2 == 0)) {
        *size = p.ChromaSize();
        return plane;
    }
    const size_t ow = static_cast<size_t>((p.width + 1) / 2);
    const size_t oh = static_cast<size_t>((p.height + 1) / 2);
    scratch->assign(ow * oh, 128);
    if (cw > 0 && ch > 0) {
        for (size_t r = 0; r < oh; ++r) {
            const uint8_t* src = plane + (r < ch ? r : ch - 1) * cw;
            uint8_t* dst = scratch->data() + r * ow;
            std::memcpy(dst, src, cw);
            for (size_t c = cw; c < ow; ++c) dst[c] = src[cw - 1];
        }
    }
    *size = ow * oh;
    return scratch->data();
}

PictureWriter::Status StreamWriter::Finish() {
    if (std::fflush(out_) != 0 || std::ferror(out_)) return Fail();
    return Status::kOk;
}

bool StreamWriter::Put(const void* data, size_t size) {
    return size == 0 || std::fwrite(data, 1, size, out_) == size;
}

PictureWriter::Status StreamWriter::Fail() {
    const int err = errno;
    if (err == EPIPE) return Status::kClosed;
    error_ = "cannot write " + name_ + ": " + (err != 0 ? std::strerror(err) : "write error");
    return Status::kIoError;
}

namespace {

class RawWriter : public StreamWriter {
public:
    using StreamWriter::StreamWriter;

    Status Write(const Picture& p) override {
        errno = 0;
        if (!Put(p.y, p.LumaSize()) || !Put(p.u, p.ChromaSize()) || !Put(p.v, p.ChromaSize()))
            return Fail();
        return Status::kOk;
    }
};

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
    if (text.size() < tail.size()) return false;
    return std::equal(tail.begin(), tail.end(), text.end() - static_cast<long>(tail.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

}  // namespace

std::unique_ptr<PictureWriter> MakeRawWriter(const OutputTarget& target) {
    return std::make_unique<RawWriter>(target.stream, target.name);
}

const std::vector<Muxer>& Muxers() {
    static const std::vector<Muxer> muxers = {
        {"yuv", ".yuv", false, MakeRawWriter},
        {"y4m", ".y4m", false, MakeY4mWriter},
        {"md5", ".md5", false, MakeStreamMd5Writer},
        {"framemd5", ".framemd5", false, MakeFrameMd5Writer},
#if H265DEC_HOST_HAS_PNG
        {"png", ".png", true, MakePngWriter},
#endif
    };
    return muxers;
}

const Muxer* FindMuxer(const std::string& name) {
    for (const Muxer& m : Muxers()) {
        if (name == m.name) return &m;
    }
    return nullptr;
}

const Muxer& MuxerForPath(const std::string& path) {
    for (const Muxer& m : Muxers()) {
        if (EndsWithNoCase(path, m.extension)) return m;
    }
    return Muxers().front();
}

}  // namespace host
}  // namespace h265dec
