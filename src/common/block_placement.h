// Where the big blocks lie within a 4 KiB page. Each picture copy reads one
// of them and writes another; when the destination runs a little ahead of
// the source modulo 4096, loads wait for unrelated stores that share their
// low 12 address bits (4K aliasing), which made a row copy twice as slow.
// Left to the allocator, the offsets depend on the heap's history (a host
// that closes and opens decoders gets them from the heap at any offset), so
// each block is placed at its own offset:
//  - libavcodec's pictures (the engine's pool) at the start of a page;
//  - the plane block 1536 bytes in: for a 1080p picture its Y, U and V
//    planes then lie 1.5 to 2.8 KiB ahead of the picture's;
//  - the frame buffer 1024 bytes in, so its planes lie 512 bytes behind the
//    plane block's (448 with the 64-byte plane header).
#ifndef H265DEC_COMMON_BLOCK_PLACEMENT_H
#define H265DEC_COMMON_BLOCK_PLACEMENT_H

#include <cstddef>
#include <cstdint>

namespace h265dec {

constexpr size_t kPageSize = 4096;
constexpr size_t kPlaneBlockPageOffset = 1536;
constexpr size_t kFrameBufferPageOffset = 1024;

// Bytes to obtain beyond a placed block's size.
constexpr size_t kPlacementSlack = kPageSize + sizeof(void*);

// The address `pageOffset` bytes into a page within `raw` (of size +
// kPlacementSlack bytes) where `size` bytes fit; `raw` is kept in front of it.
uint8_t* PlaceInPage(void* raw, size_t pageOffset);
// The `raw` a placed block came from.
void* PlacedOrigin(const uint8_t* placed);

}  // namespace h265dec

#endif  // H265DEC_COMMON_BLOCK_PLACEMENT_H
