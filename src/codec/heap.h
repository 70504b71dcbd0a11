// The codec object's own allocations: the general heap (the object itself,
// the output descriptor, the plane block) and byte arrays (the frame
// buffer), each released the way it was obtained. The plane block and the
// frame buffer are placed within their pages (common/block_placement.h).
// All of them can be made to fail by the test hook in common/alloc_fault.h.
#ifndef H265DEC_CODEC_HEAP_H
#define H265DEC_CODEC_HEAP_H

#include <cstddef>
#include <cstdint>

namespace h265dec {

void* HeapAllocate(size_t size);
void HeapRelease(void* block);

// Null releases nothing.
uint8_t* PlaneBlockNew(size_t size);
void PlaneBlockDelete(uint8_t* block);
uint8_t* FrameBufferNew(size_t size);
void FrameBufferDelete(uint8_t* buffer);

}  // namespace h265dec

#endif  // H265DEC_CODEC_HEAP_H
