// The heap's bytes in use, counted exactly.
//
// Under a sanitizer its runtime keeps the count. Otherwise the allocation
// functions are replaced here (glibc supports that) and each block carries
// its requested size in front of it: glibc's own figures include the slack
// of blocks it chose not to split, which moves with the layout of the heap
// (a longer fixture path is enough) and would hide or fake a small leak.
#include "reliability_support.h"

#include "sanitizer.h"

#if H265DEC_UNDER_SANITIZER

// The sanitizer runtimes' own count (not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();

namespace h265dec {
namespace test {
size_t HeapInUse() { return __sanitizer_get_current_allocated_bytes(); }
}  // namespace test
}  // namespace h265dec

#else

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

// glibc's own allocator under its exported internal names.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<size_t> g_inUse{0};

// Sits right in front of every block handed out.
struct alignas(16) Header {
    void* base;   // what glibc returned
    size_t size;  // what the caller asked for
};
static_assert(sizeof(Header) == 16, "the header keeps blocks 16-byte aligned");

Header* HeaderOf(void* block) { return static_cast<Header*>(block) - 1; }

void* Track(void* base, size_t offset, size_t size) {
    if (base == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = static_cast<char*>(base) + offset;
    *HeaderOf(block) = Header{base, size};
    g_inUse.fetch_add(size, std::memory_order_relaxed);
    return block;
}

bool IsPowerOfTwo(size_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The block starts `alignment` bytes into glibc's, which leaves room for the
// header and keeps the alignment (a power of two).
void* Aligned(size_t alignment, size_t size) {
    if (alignment < sizeof(Header)) alignment = sizeof(Header);
    if (size > SIZE_MAX - alignment) {
        errno = ENOMEM;
        return nullptr;
    }
    return Track(__libc_memalign(alignment, size + alignment), alignment, size);
}

// memalign and aligned_alloc take any alignment and use the next power of two.
void* AlignedRoundingUp(size_t alignment, size_t size) {
    if (alignment > 1 && !IsPowerOfTwo(alignment)) {
        size_t power = 1;
        while (power != 0 && power < alignment) power <<= 1;
        if (power == 0) {
            errno = EINVAL;
            return nullptr;
        }
        alignment = power;
    }
    return Aligned(alignment, size);
}

}  // namespace

// The project hides symbols by default; the executable must export these, or
// the libraries (libavutil among them) keep calling glibc's and hand its
// blocks to the replacements.
#define H265DEC_REPLACES __attribute__((visibility("default")))

extern "C" {

H265DEC_REPLACES void* malloc(size_t size) noexcept {
    if (size > SIZE_MAX - sizeof(Header)) {
        errno = ENOMEM;
        return nullptr;
    }
    return Track(__libc_malloc(size + sizeof(Header)), sizeof(Header), size);
}

H265DEC_REPLACES void free(void* block) noexcept {
    if (block == nullptr) return;
    const Header header = *HeaderOf(block);
    g_inUse.fetch_sub(header.size, std::memory_order_relaxed);
    __libc_free(header.base);
}

H265DEC_REPLACES void* calloc(size_t count, size_t size) noexcept {
    if (size != 0 && count > (SIZE_MAX - sizeof(Header)) / size) {
        errno = ENOMEM;
        return nullptr;
    }
    // glibc zeroes the whole block, header space included.
    return Track(__libc_calloc(1, count * size + sizeof(Header)), sizeof(Header), count * size);
}

H265DEC_REPLACES void* realloc(void* block, size_t size) noexcept {
    if (block == nullptr) return malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    void* moved = malloc(size);
    if (moved == nullptr) return nullptr;
    const size_t kept = HeaderOf(block)->size;
    std::memcpy(moved, block, kept < size ? kept : size);
    free(block);
    return moved;
}

H265DEC_REPLACES int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    if (!IsPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
    void* block = Aligned(alignment, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

H265DEC_REPLACES void* memalign(size_t alignment, size_t size) noexcept { return AlignedRoundingUp(alignment, size); }

H265DEC_REPLACES void* aligned_alloc(size_t alignment, size_t size) noexcept { return AlignedRoundingUp(alignment, size); }

H265DEC_REPLACES void* valloc(size_t size) noexcept { return Aligned(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }

H265DEC_REPLACES void* pvalloc(size_t size) noexcept {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - page) {
        errno = ENOMEM;
        return nullptr;
    }
    return Aligned(page, (size + page - 1) & ~(page - 1));
}

H265DEC_REPLACES size_t malloc_usable_size(void* block) noexcept { return block == nullptr ? 0 : HeaderOf(block)->size; }

}  // extern "C"

namespace h265dec {
namespace test {
size_t HeapInUse() { return g_inUse.load(std::memory_order_relaxed); }
}  // namespace test
}  // namespace h265dec

#endif
