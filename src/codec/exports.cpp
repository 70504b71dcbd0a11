// The module's two exported functions.
#include <new>

#include "codec/heap.h"
#include "codec/h265dec.h"

using h265dec::H265Dec;

extern "C" H265DEC_EXPORT VCodec* H265DEC_CDECL create(VCodec** codecOut) {
    void* memory = h265dec::HeapAllocate(sizeof(H265Dec));
    VCodec* codec = memory != nullptr ? new (memory) H265Dec() : nullptr;
    if (codecOut != nullptr) *codecOut = codec;
    return codec;
}

extern "C" H265DEC_EXPORT void H265DEC_CDECL release(VCodec* codec) {
    if (codec == nullptr) return;
#if H265DEC_MSVC_LAYOUT
    codec->Destroy(1);  // the same slot 0 that a host's delete would call
#else
    codec->~VCodec();
    h265dec::HeapRelease(codec);
#endif
}
