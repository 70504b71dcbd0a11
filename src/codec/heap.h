// The codec object's own allocations: the general heap (output descriptor,
// plane block) and byte arrays (frame buffer), each released the way it was
// obtained. All of them can be made to fail by the test hook in
// common/alloc_fault.h.
#ifndef H265DEC_CODEC_HEAP_H
#define H265DEC_CODEC_HEAP_H

#include <cstddef>
#include <cstdint>

namespace h265dec {

void* HeapAllocate(size_t size);
void HeapRelease(void* block);

uint8_t* ByteArrayNew(size_t size);
void ByteArrayDelete(uint8_t* array);

}  // namespace h265dec

#endif  // H265DEC_CODEC_HEAP_H
