// The allocation calls of the module's own libavutil land here: the build
// renames them in its copy of the library (cmake/libavcodec.cmake), so every
// block libavcodec takes passes the module's allocation hook, and a walk of
// failing allocations reaches libavcodec's too. Freeing needs nothing of
// ours: the blocks are the C library's.
#include <cerrno>
#include <cstdlib>

#include "common/alloc_fault.h"

extern "C" {

int h265dec_libav_posix_memalign(void** block, size_t alignment, size_t size) {
    if (h265dec::AllocationShouldFail(h265dec::AllocationSource::kLibavcodec)) return ENOMEM;
    return posix_memalign(block, alignment, size);
}

void* h265dec_libav_realloc(void* block, size_t size) {
    if (h265dec::AllocationShouldFail(h265dec::AllocationSource::kLibavcodec)) return nullptr;
    return std::realloc(block, size);
}

}  // extern "C"
