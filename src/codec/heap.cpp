/*
 * Obtains and releases the codec object's memory, asking the allocation hook before each request
 * so that tests can make any one of them fail. PlaneBlockNew and FrameBufferNew request extra
 * bytes and return an address inside the block, so it must go back through the matching delete
 * function, which recovers the start.
 */
#include "codec/heap.h"

#include <cstdlib>
#include <new>

#include "common/alloc_fault.h"
#include "common/block_placement.h"

namespace h265dec {

void* HeapAllocate(size_t size) {
    if (AllocationShouldFail()) return nullptr;
    return std::malloc(size);
}

void HeapRelease(void* block) { std::free(block); }

uint8_t* PlaneBlockNew(size_t size) {
    if (AllocationShouldFail()) return nullptr;
    void* raw = std::malloc(size + kPlacementSlack);
    if (raw == nullptr) return nullptr;
    uint8_t* block = PlaceInPage(raw, kPlaneBlockPageOffset);
    return block;
}

void PlaneBlockDelete(uint8_t* block) {
    if (block != nullptr) std::free(PlacedOrigin(block));
}

uint8_t* FrameBufferNew(size_t size) {
    if (AllocationShouldFail()) return nullptr;
    // The nothrow form reports short memory as null, like malloc does.
    uint8_t* raw = new (std::nothrow) uint8_t[size + kPlacementSlack];
    if (raw == nullptr) return nullptr;
    uint8_t* buffer = PlaceInPage(raw, kFrameBufferPageOffset);
    return buffer;
}

void FrameBufferDelete(uint8_t* buffer) {
    if (buffer != nullptr) delete[] static_cast<uint8_t*>(PlacedOrigin(buffer));
}

}  // namespace h265dec
