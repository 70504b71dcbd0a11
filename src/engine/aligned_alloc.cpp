#include <cstdlib>

#include "common/alloc_fault.h"
#include "engine/engine_command.h"

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace h265dec {

void* AlignedAllocate(void* /*context*/, uint32_t alignment, uint32_t size) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    if (AllocationShouldFail()) return nullptr;
    // posix_memalign wants a multiple of sizeof(void*); any larger power of
    // two is still a multiple of the alignment asked for.
    size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    size_t bytes = size == 0 ? 1 : size;
#if defined(_WIN32)
    return _aligned_malloc(bytes, align);
#else
    void* block = nullptr;
    return posix_memalign(&block, align, bytes) == 0 ? block : nullptr;
#endif
}

void AlignedFree(void* /*context*/, void* block) {
#if defined(_WIN32)
    _aligned_free(block);
#else
    std::free(block);
#endif
}

}  // namespace h265dec
