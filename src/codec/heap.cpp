#include "codec/heap.h"

#include <cstdlib>
#include <new>

#include "common/alloc_fault.h"

namespace h265dec {

void* HeapAllocate(size_t size) {
    if (AllocationShouldFail()) return nullptr;
    return std::malloc(size);
}

void HeapRelease(void* block) { std::free(block); }

uint8_t* ByteArrayNew(size_t size) {
    if (AllocationShouldFail()) return nullptr;
    return new (std::nothrow) uint8_t[size];
}

void ByteArrayDelete(uint8_t* array) { delete[] array; }

}  // namespace h265dec
