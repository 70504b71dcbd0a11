#include "output_writer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/md5.h>
}

namespace h265dec {
namespace host {

bool MakePicture(const uint8_t* frame, size_t frameSize, int width, int height, Picture* out) {
    if (frame == nullptr || width <= 0 || height <= 0) return false;
    Picture p;
    p.width = width;
    p.height = height;
    const size_t luma = p.LumaSize();
    const size_t vOffset = luma + luma / 4;
    if (vOffset + p.ChromaSize() > frameSize) return false;
    p.y = frame;
    p.u = frame + luma;
    p.v = frame + vOffset;
    *out = p;
    return true;
}

std::string Y4mHeader(int width, int height) {
    return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
           " F25:1 Ip A1:1 C420jpeg\n";
}

std::string PictureMd5(const Picture& picture) {
    AVMD5* md5 = av_md5_alloc();
    if (md5 == nullptr) return std::string();
    av_md5_init(md5);
    av_md5_update(md5, picture.y, picture.LumaSize());
    av_md5_update(md5, picture.u, picture.ChromaSize());
    av_md5_update(md5, picture.v, picture.ChromaSize());
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    static const char kHex[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (size_t i = 0; i < 16; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 15];
    }
    return hex;
}

namespace {

class StreamWriter : public PictureWriter {
public:
    StreamWriter(std::FILE* out, std::string name) : out_(out), name_(std::move(name)) {}

    Status Finish() override {
        if (std::fflush(out_) != 0 || std::ferror(out_)) return Fail();
        return Status::kOk;
    }

protected:
    bool Put(const void* data, size_t size) {
        return size == 0 || std::fwrite(data, 1, size, out_) == size;
    }
    Status Fail() {
        const int err = errno;
        error_ = "cannot write " + name_ + ": " + (err != 0 ? std::strerror(err) : "write error");
        return Status::kIoError;
    }

    std::FILE* out_;
    std::string name_;
};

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

class Y4mWriter : public StreamWriter {
public:
    using StreamWriter::StreamWriter;

    Status Write(const Picture& p) override {
        if (width_ == 0) {
            width_ = p.width;
            height_ = p.height;
            const std::string header = Y4mHeader(width_, height_);
            errno = 0;
            if (!Put(header.data(), header.size())) return Fail();
        } else if (p.width != width_ || p.height != height_) {
            // One Y4M stream has one picture size.
            error_ = "picture size changed from " + std::to_string(width_) + "x" +
                     std::to_string(height_) + " to " + std::to_string(p.width) + "x" +
                     std::to_string(p.height) + "; a Y4M file holds one size (write raw " +
                     "I420 instead)";
            return Status::kUnsupported;
        }
        errno = 0;
        static const char kFrame[] = "FRAME\n";
        if (!Put(kFrame, sizeof kFrame - 1) || !Put(p.y, p.LumaSize())) return Fail();
        if (!PutChroma(p.u, p.width, p.height) || !PutChroma(p.v, p.width, p.height))
            return Fail();
        return Status::kOk;
    }

private:
    // Y4M chroma planes are rounded up; an odd size repeats the last column
    // and row of the module's rounded-down planes.
    bool PutChroma(const uint8_t* plane, int width, int height) {
        const size_t cw = static_cast<size_t>(width / 2);
        const size_t ch = static_cast<size_t>(height / 2);
        if (width % 2 == 0 && height % 2 == 0) return Put(plane, cw * ch);
        const size_t ow = static_cast<size_t>((width + 1) / 2);
        const size_t oh = static_cast<size_t>((height + 1) / 2);
        row_.assign(ow, 128);
        for (size_t r = 0; r < oh; ++r) {
            if (cw > 0 && ch > 0) {
                const uint8_t* src = plane + (r < ch ? r : ch - 1) * cw;
                std::memcpy(row_.data(), src, cw);
                for (size_t c = cw; c < ow; ++c) row_[c] = src[cw - 1];
            }
            if (!Put(row_.data(), ow)) return false;
        }
        return true;
    }

    int width_ = 0;
    int height_ = 0;
    std::vector<uint8_t> row_;
};

class Md5Printer : public StreamWriter {
public:
    using StreamWriter::StreamWriter;

    Status Write(const Picture& p) override {
        const std::string md5 = PictureMd5(p);
        if (md5.empty()) {
            error_ = "no memory for MD5";
            return Status::kIoError;
        }
        errno = 0;
        if (std::fprintf(out_, "%llu %dx%d %s\n", index_, p.width, p.height, md5.c_str()) < 0)
            return Fail();
        ++index_;
        return Status::kOk;
    }

private:
    unsigned long long index_ = 0;
};

}  // namespace

std::unique_ptr<PictureWriter> MakeRawWriter(std::FILE* out, const std::string& name) {
    return std::make_unique<RawWriter>(out, name);
}

std::unique_ptr<PictureWriter> MakeY4mWriter(std::FILE* out, const std::string& name) {
    return std::make_unique<Y4mWriter>(out, name);
}

std::unique_ptr<PictureWriter> MakeMd5Printer(std::FILE* out, const std::string& name) {
    return std::make_unique<Md5Printer>(out, name);
}

namespace {

const Muxer kMuxers[] = {
    {"yuv", ".yuv", MakeRawWriter},
    {"y4m", ".y4m", MakeY4mWriter},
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

const Muxer* FindMuxer(const std::string& name) {
    for (const Muxer& m : kMuxers) {
        if (name == m.name) return &m;
    }
    return nullptr;
}

const Muxer& MuxerForPath(const std::string& path) {
    for (const Muxer& m : kMuxers) {
        if (EndsWithNoCase(path, m.extension)) return m;
    }
    return kMuxers[0];
}

}  // namespace host
}  // namespace h265dec
