// Where decoded pictures go: raw I420, Y4M, or one MD5 line per picture.
#ifndef H265DEC_TOOLS_OUTPUT_WRITER_H
#define H265DEC_TOOLS_OUTPUT_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace h265dec {
namespace host {

// One packed 8-bit I420 picture as the module hands it out.
struct Picture {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int width = 0;
    int height = 0;

    size_t LumaSize() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
    size_t ChromaSize() const {
        return static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2);
    }
};

// Locates the planes in a frame buffer: Y, then U, then V width*height/4
// bytes after U. False when the buffer is too small for the size.
bool MakePicture(const uint8_t* frame, size_t frameSize, int width, int height, Picture* out);

class PictureWriter {
public:
    enum class Status { kOk, kIoError, kUnsupported };

    virtual ~PictureWriter() = default;
    virtual Status Write(const Picture& picture) = 0;
    // Flushes; kIoError when earlier buffered writes failed.
    virtual Status Finish() = 0;
    // Why the last failing call failed.
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// Writers over an open stream they do not close; `name` is used in messages.
std::unique_ptr<PictureWriter> MakeRawWriter(std::FILE* out, const std::string& name);
std::unique_ptr<PictureWriter> MakeY4mWriter(std::FILE* out, const std::string& name);
std::unique_ptr<PictureWriter> MakeMd5Printer(std::FILE* out, const std::string& name);

// The writers -o chooses from: by name, or by the output file's extension.
struct Muxer {
    const char* name;       // e.g. "y4m"
    const char* extension;  // with its dot, matched without regard to case
    std::unique_ptr<PictureWriter> (*make)(std::FILE* out, const std::string& name);
};

// Null when no writer has that name.
const Muxer* FindMuxer(const std::string& name);

// The writer whose extension `path` ends in; raw I420 for any other name.
const Muxer& MuxerForPath(const std::string& path);

// The Y4M stream header for a picture size, newline included.
std::string Y4mHeader(int width, int height);

// Lowercase hex MD5 over Y, U and V of `picture`, in that order.
std::string PictureMd5(const Picture& picture);

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_OUTPUT_WRITER_H
