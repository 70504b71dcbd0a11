// Where decoded pictures go: the writers -o chooses from (raw I420, Y4M, an
// MD5 of the stream, ffmpeg's framemd5 lines, PNG) and the --frame-md5 lines.
#ifndef H265DEC_TOOLS_OUTPUT_WRITER_H
#define H265DEC_TOOLS_OUTPUT_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "h265dec/vcodec.h"

namespace h265dec {
namespace host {

// Pictures per second, num / den; 0 / 0 when unknown.
struct FrameRate {
    uint32_t num = 0;
    uint32_t den = 0;

    bool known() const { return num != 0 && den != 0; }
    double PerSecond() const { return static_cast<double>(num) / static_cast<double>(den); }
};

// How a picture's planes are laid out: the module's packed 8-bit I420 (the
// default), or the source's own format (--pixel-format native, key 272): Y,
// then Cb and Cr at the source's chroma size (none for 4:0:0), samples
// deeper than 8 bits as 16-bit little-endian words.
struct PlaneFormat {
    bool native = false;
    int chromaFormat = 1;  // chroma_format_idc of a native picture
    int bitDepth = 8;      // of a native picture

    size_t BytesPerSample() const { return native && bitDepth > 8 ? 2 : 1; }
};

// One picture as the module hands it out.
struct Picture {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int width = 0;
    int height = 0;
    uint64_t index = 0;                // display order, from 0, skipped pictures counted
    const PictureInfo* info = nullptr;  // null when the module gives no facts
    FrameRate rate;    // the stream's VUI timing, else the container's; unknown when neither
    int64_t pts = 0;   // in pictures of `rate` from the first: the display index, or the
                       // container's timestamp where it has one
    PlaneFormat format;

    // Bytes of each plane (U and V alike); I420 chroma is rounded down.
    size_t LumaSize() const {
        return static_cast<size_t>(width) * static_cast<size_t>(height) * format.BytesPerSample();
    }
    size_t ChromaSize() const {
        return static_cast<size_t>(ChromaWidth()) * static_cast<size_t>(ChromaHeight()) *
               format.BytesPerSample();
    }
    int ChromaWidth() const {
        if (!format.native) return width / 2;
        return format.chromaFormat == 0 ? 0 : format.chromaFormat == 3 ? width : (width + 1) / 2;
    }
    int ChromaHeight() const {
        if (!format.native) return height / 2;
        return format.chromaFormat == 0 ? 0 : format.chromaFormat == 1 ? (height + 1) / 2 : height;
    }
};

// The frame rate of the VUI timing, when the stream gives one.
inline FrameRate VuiFrameRate(const PictureInfo* info) {
    FrameRate rate;
    if (info != nullptr) {
        rate.num = info->frameRateNum;
        rate.den = info->frameRateDen;
    }
    return rate;
}

// The sample aspect ratio, when the stream gives it.
inline bool HasSampleAspectRatio(const PictureInfo* info) {
    return info != nullptr && info->sarWidth > 0 && info->sarHeight > 0;
}

// Locates the planes in a frame buffer: Y, then U, then V; in I420 V lies
// width*height/4 bytes after U, in a native format right after it. False
// when the buffer is too small for the size.
bool MakePicture(const uint8_t* frame, size_t frameSize, int width, int height, const PlaneFormat& format,
                 Picture* out);

// A chroma plane as Y4M, yuv420p and the other formats' files hold it: an
// I420 plane of an odd size rounded up, repeating the last column and row of
// the module's rounded-down plane; a native one as it is. Points into the
// picture when nothing needs padding, else into `scratch`; `size` receives
// its bytes.
const uint8_t* PaddedChroma(const Picture& p, const uint8_t* plane, std::vector<uint8_t>* scratch,
                            size_t* size);

class PictureWriter {
public:
    // kClosed: the reader of the output went away (a closed pipe); nothing
    // more is written, and that is no failure.
    enum class Status { kOk, kIoError, kUnsupported, kClosed };

    virtual ~PictureWriter() = default;
    virtual Status Write(const Picture& picture) = 0;
    // Writes what remains and flushes; kIoError when a write failed.
    virtual Status Finish() = 0;
    // Why the last failing call failed.
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// Where a writer puts its output: an open stream it does not close, named
// in messages; `path` is the name as given (PNG opens its own files, their
// number the picture's display index plus `startNumber`).
struct OutputTarget {
    std::FILE* stream = nullptr;
    std::string name;
    std::string path;
    uint64_t startNumber = 0;
};

// The writers -o chooses from: by name, or by the output file's extension.
struct Muxer {
    const char* name;       // e.g. "y4m"
    const char* extension;  // with its dot, matched without regard to case
    bool opensFiles;        // takes no stream: writes files named after `path`
    std::unique_ptr<PictureWriter> (*make)(const OutputTarget& target);
};

const std::vector<Muxer>& Muxers();

// Null when no writer has that name.
const Muxer* FindMuxer(const std::string& name);

// The writer whose extension `path` ends in; raw I420 for any other name.
const Muxer& MuxerForPath(const std::string& path);

// The table's entries.
std::unique_ptr<PictureWriter> MakeRawWriter(const OutputTarget& target);
std::unique_ptr<PictureWriter> MakeY4mWriter(const OutputTarget& target);
std::unique_ptr<PictureWriter> MakeStreamMd5Writer(const OutputTarget& target);
std::unique_ptr<PictureWriter> MakeFrameMd5Writer(const OutputTarget& target);
#if H265DEC_HOST_HAS_PNG
std::unique_ptr<PictureWriter> MakePngWriter(const OutputTarget& target);
#endif

// The --frame-md5 lines: '<index> <W>x<H> <md5>' per picture.
std::unique_ptr<PictureWriter> MakeMd5Printer(const OutputTarget& target);

// The Y4M stream header for the first picture, newline included.
std::string Y4mHeader(const Picture& first);

// Lowercase hex MD5 over Y, U and V of `picture`, in that order.
std::string PictureMd5(const Picture& picture);

// Writers over a stream, sharing the bookkeeping of a failed write.
class StreamWriter : public PictureWriter {
public:
    StreamWriter(std::FILE* out, std::string name) : out_(out), name_(std::move(name)) {}
    Status Finish() override;

protected:
    bool Put(const void* data, size_t size);
    Status Fail();

    std::FILE* out_;
    std::string name_;
};

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_OUTPUT_WRITER_H
