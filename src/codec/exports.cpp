// The module's two exported functions.
#include <cstddef>
#include <new>

#include "codec/heap.h"
#include "codec/h265dec.h"

using h265dec::H265Dec;

// The records a host shares with the module have one size on every target:
// they hold no address.
static_assert(sizeof(OpenSettings) == 64, "sixteen words");
static_assert(sizeof(RecommendedSettings) == 24, "six words");
static_assert(sizeof(PlaneHeader) == 64, "ten words and 24 bytes");
static_assert(sizeof(PictureInfo) == 128 && offsetof(PictureInfo, value) == 72,
              "this version's layout, the 64-bit value at a multiple of 8");

// A null codecOut makes no object: the host could never release it.
extern "C" H265DEC_EXPORT VCodec* H265DEC_CDECL create(VCodec** codecOut) {
    if (codecOut == nullptr) return nullptr;
    void* memory = h265dec::HeapAllocate(sizeof(H265Dec));
    VCodec* codec = nullptr;
    if (memory != nullptr) {
        static_assert(noexcept(H265Dec()), "constructing the object throws nothing");
        codec = new (memory) H265Dec();
    }
    *codecOut = codec;
    return codec;
}

// The destructor is noexcept: it closes through the guarded Close.
extern "C" H265DEC_EXPORT void H265DEC_CDECL release(VCodec* codec) {
    if (codec == nullptr) return;
    H265Dec::Release(static_cast<H265Dec*>(codec));
}
