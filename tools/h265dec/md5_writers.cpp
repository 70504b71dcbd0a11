// The writers that print digests instead of pictures: one MD5 of the whole
// output, ffmpeg's framemd5 lines, and the --frame-md5 lines.
#include <cerrno>
#include <initializer_list>
#include <cinttypes>
#include <cstdio>

#include "output_writer.h"

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace h265dec {
namespace host {
namespace {

std::string Hex(const uint8_t digest[16]) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (size_t i = 0; i < 16; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 15];
    }
    return hex;
}

class Md5State {
public:
    Md5State() : md5_(av_md5_alloc()) {
        if (md5_ != nullptr) av_md5_init(md5_);
    }
    ~Md5State() { av_free(md5_); }
    Md5State(const Md5State&) = delete;
    Md5State& operator=(const Md5State&) = delete;

    bool ok() const { return md5_ != nullptr; }
    void Update(const uint8_t* data, size_t size) {
        if (size > 0) av_md5_update(md5_, data, size);
    }
    // The bytes the raw writer writes: Y, U, V.
    void Update(const Picture& p) {
        Update(p.y, p.LumaSize());
        Update(p.u, p.ChromaSize());
        Update(p.v, p.ChromaSize());
    }
    std::string Final() {
        uint8_t digest[16];
        av_md5_final(md5_, digest);
        av_md5_init(md5_);
        return Hex(digest);
    }

private:
    AVMD5* md5_;
};

// One MD5 over every byte the raw writer would write.
class StreamMd5Writer : public StreamWriter {
public:
    using StreamWriter::StreamWriter;

    Status Write(const Picture& p) override {
        if (!md5_.ok()) {
            error_ = "no memory for MD5";
            return Status::kIoError;
        }
        md5_.Update(p);
        return Status::kOk;
    }

    Status Finish() override {
        if (!md5_.ok()) return Status::kIoError;
        const std::string line = md5_.Final() + "\n";
        errno = 0;
        if (!Put(line.data(), line.size())) return Fail();
        return StreamWriter::Finish();
    }

private:
    Md5State md5_;
};

// The lines `ffmpeg -f framemd5` writes for the stream decoded to yuv420p:
// time base from the frame rate (1/25 without one), one line per picture
// with its timestamp in that time base, its size and the MD5 of its yuv420p
// bytes (chroma rounded up).
class FrameMd5Writer : public StreamWriter {
public:
    using StreamWriter::StreamWriter;

    Status Write(const Picture& p) override {
        if (!md5_.ok()) {
            error_ = "no memory for MD5";
            return Status::kIoError;
        }
        errno = 0;
        if (!headerWritten_) {
            headerWritten_ = true;
            if (!PutHeader(p)) return Fail();
        }
        md5_.Update(p.y, p.LumaSize());
        size_t chroma = 0;
        for (const uint8_t* plane : {p.u, p.v}) {
            const uint8_t* data = PaddedChroma(p, plane, &scratch_, &chroma);
            md5_.Update(data, chroma);
        }
        const int64_t pts = p.pts;
        const size_t size = p.LumaSize() + 2 * chroma;
        if (std::fprintf(out_, "0, %10" PRId64 ", %10" PRId64 ", %8d, %8zu, %s\n", pts, pts, 1,
                         size, md5_.Final().c_str()) < 0)
            return Fail();
        return Status::kOk;
    }

private:
    bool PutHeader(const Picture& p) {
        const PictureInfo* info = p.info;
        const bool timed = p.rate.known();
        const bool sar = HasSampleAspectRatio(info);
        return std::fprintf(out_,
                            "#format: frame checksums\n"
                            "#version: 2\n"
                            "#hash: MD5\n"
                            "#software: h265dec %d.%d.%d\n"
                            "#tb 0: %u/%u\n"
                            "#media_type 0: video\n"
                            "#codec_id 0: rawvideo\n"
                            "#dimensions 0: %dx%d\n"
                            "#sar 0: %d/%d\n"
                            "#stream#, dts,        pts, duration,     size, hash\n",
                            H265DEC_VERSION_MAJOR, H265DEC_VERSION_MINOR, H265DEC_VERSION_PATCH,
                            timed ? p.rate.den : 1u, timed ? p.rate.num : 25u,
                            p.width, p.height, sar ? info->sarWidth : 0,
                            sar ? info->sarHeight : 1) >= 0;
    }

    Md5State md5_;
    bool headerWritten_ = false;
    std::vector<uint8_t> scratch_;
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
        if (std::fprintf(out_, "%llu %dx%d %s\n", static_cast<unsigned long long>(p.index),
                         p.width, p.height, md5.c_str()) < 0)
            return Fail();
        return Status::kOk;
    }
};

}  // namespace

std::string PictureMd5(const Picture& picture) {
    Md5State md5;
    if (!md5.ok()) return std::string();
    md5.Update(picture);
    return md5.Final();
}

std::unique_ptr<PictureWriter> MakeStreamMd5Writer(const OutputTarget& target) {
    return std::make_unique<StreamMd5Writer>(target.stream, target.name);
}

std::unique_ptr<PictureWriter> MakeFrameMd5Writer(const OutputTarget& target) {
    return std::make_unique<FrameMd5Writer>(target.stream, target.name);
}

std::unique_ptr<PictureWriter> MakeMd5Printer(const OutputTarget& target) {
    return std::make_unique<Md5Printer>(target.stream, target.name);
}

}  // namespace host
}  // namespace h265dec
