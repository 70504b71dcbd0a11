#include "input_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace h265dec {
namespace host {
namespace {

#if defined(O_BINARY)
constexpr int kBinary = O_BINARY;  // Windows: no newline translation
#else
constexpr int kBinary = 0;
#endif

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

}  // namespace

// Ctrl-C ends the decoding between two units; a read that waits on a pipe
// returns at once (no restart).
void CatchInterrupt() {
#if defined(_WIN32)
    signal(SIGINT, OnInterrupt);
#else
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
#endif
}

bool Interrupted() { return interrupted != 0; }

Input::Input(const std::string& path) : stdin_(path == "-") {
    name_ = stdin_ ? "standard input" : path;
    fd_ = stdin_ ? 0 : open(path.c_str(), O_RDONLY | kBinary);
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) == 0) {
        folder_ = S_ISDIR(st.st_mode);
        regular_ = S_ISREG(st.st_mode);
        if (regular_) size_ = static_cast<uint64_t>(st.st_size);
    }
}

Input::~Input() {
    if (fd_ > 0 && !stdin_) close(fd_);
}

long Input::Read(uint8_t* buf, size_t capacity) {
    for (;;) {
        if (interrupted) return -1;
        const auto n = read(fd_, buf, static_cast<unsigned>(capacity));
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

int64_t Input::Seek(int64_t offset, int whence) {
    if (!regular_) return -1;
    return static_cast<int64_t>(lseek(fd_, static_cast<off_t>(offset), whence));
}

}  // namespace host
}  // namespace h265dec
