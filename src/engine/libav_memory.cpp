// The allocation calls of the module's own libavutil land here: the build
// renames them in its copy of the library (cmake/libavcodec.cmake), so every
// block libavcodec takes passes the module's allocation hook, and a walk of
// failing allocations reaches libavcodec's too. Freeing needs nothing of
// ours: the blocks are the C library's.
#include <cerrno>
#include <cstdlib>

#include "common/alloc_fault.h"

namespace h265dec {
// The engine's (av_log_filter.h), weak: a program that links libavcodec
// without the engine (the tests' bare decoding loop) has none.
void NoteAllocationFailure() __attribute__((weak));
}  // namespace h265dec

namespace {

void Note() {
    if (h265dec::NoteAllocationFailure != nullptr) h265dec::NoteAllocationFailure();
}

}  // namespace

extern "C" {

// A failure is counted for the decoder it happened for, so that what
// libavcodec reports of it is told as memory.
int h265dec_libav_posix_memalign(void** block, size_t alignment, size_t size) {
    const int error = h265dec::AllocationShouldFail(h265dec::AllocationSource::kLibavcodec)
                          ? ENOMEM
                          : posix_memalign(block, alignment, size);
    if (error == ENOMEM) Note();
    return error;
}

void* h265dec_libav_realloc(void* block, size_t size) {
    void* grown = h265dec::AllocationShouldFail(h265dec::AllocationSource::kLibavcodec)
                      ? nullptr
                      : std::realloc(block, size);
    if (grown == nullptr && size > 0) Note();
    return grown;
}

}  // extern "C"
