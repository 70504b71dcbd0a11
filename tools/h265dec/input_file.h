// The input as it arrives, and Ctrl-C, which ends the reading: each read
// returns what is there, so that units of a live stream are decoded without
// waiting for a full buffer.
#ifndef H265DEC_TOOLS_INPUT_FILE_H
#define H265DEC_TOOLS_INPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace h265dec {
namespace host {

// From now on Ctrl-C sets Interrupted() and makes a waiting read return.
void CatchInterrupt();
bool Interrupted();

class Input {
public:
    // "-": standard input.
    explicit Input(const std::string& path);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    bool ok() const { return fd_ >= 0 && !folder_; }
    const std::string& name() const { return name_; }
    uint64_t size() const { return size_; }  // 0 when unknown
    bool seekable() const { return regular_; }

    // Bytes read into `buf`: 0 at the end, -1 on an error (errno says why)
    // or an interruption.
    long Read(uint8_t* buf, size_t capacity);

    // lseek on a regular file; -1 otherwise.
    int64_t Seek(int64_t offset, int whence);

private:
    bool stdin_;
    std::string name_;
    int fd_ = -1;
    bool folder_ = false;
    bool regular_ = false;
    uint64_t size_ = 0;
};

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_INPUT_FILE_H
