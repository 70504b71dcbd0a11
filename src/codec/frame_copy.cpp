#include <cstdint>
#include <cstring>

#include "codec/h265dec.h"

namespace h265dec {
namespace {

// memmove: with key 273 the source lies in the frame buffer too. A picture
// smaller than the sequence the buffers were laid out for has its chroma
// planes further on than the frame buffer keeps them, so they move down,
// each plane to an address no higher than its own, front to back.
void CopyPlane(uint8_t* destination, const uint8_t* source, uint32_t width, uint32_t height,
               uint32_t stride) {
    if (stride == width) {  // packed rows: the plane is one run of bytes
        std::memmove(destination, source, size_t{width} * height);
        return;
    }
    for (uint32_t row = 0; row < height; ++row) {
        std::memmove(destination, source, width);
        destination += width;
        source += stride;
    }
}

// Rows of the frame buffer's bytes: no byte between the rows of each plane.
bool Packed(const DisplayedPicture& p, const FrameLayout& layout) {
    return p.yStride == layout.lumaRow && (layout.chromaWidth == 0 || (p.uStride == layout.chromaRow &&
                                                                       p.vStride == layout.chromaRow));
}

// True when the source planes are packed and lie exactly as the frame
// buffer's do, without a byte between them: then the picture is one run of
// bytes on both sides. (Odd I420 sizes leave a gap before V, which the
// frame buffer must keep as it is.)
bool IsOneRun(const DisplayedPicture& p, const FrameLayout& layout) {
    const uint64_t u = uint64_t{p.uHeight} * p.uStride;
    const uint64_t v = uint64_t{p.vHeight} * p.vStride;
    const auto y0 = reinterpret_cast<uintptr_t>(p.yAddress);
    const auto u0 = reinterpret_cast<uintptr_t>(p.uAddress);
    const auto v0 = reinterpret_cast<uintptr_t>(p.vAddress);
    return Packed(p, layout) && u == layout.chromaRoom && v == layout.chromaRoom && u0 - y0 == layout.lumaBytes &&
           v0 - u0 == layout.chromaRoom;
}

// Words 0-2 of the header: addresses where they fit in 32 bits, otherwise
// offsets from the start of the frame buffer.
uint32_t PlaneLocation(const uint8_t* frameBuffer, const uint8_t* plane) {
#if UINTPTR_MAX == 0xFFFFFFFFu
    (void)frameBuffer;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(plane));
#else
    return static_cast<uint32_t>(plane - frameBuffer);
#endif
}

}  // namespace

void CopyPictureToFrameBuffer(const DisplayedPicture& picture, uint8_t* frameBuffer, bool planeHeader,
                              const FrameFormat& format) {
    if (picture.yAddress == nullptr) return;
    const FrameLayout layout = FrameLayout::For(format, picture.yWidth, picture.yHeight);
    const FramePlanes to = FrameBufferPlanes(frameBuffer, planeHeader, layout.lumaBytes, layout.chromaRoom);

    if (planeHeader) {
        PlaneHeader header;
        std::memcpy(&header, frameBuffer, sizeof(header));  // bytes 40-63 keep what they held
        header.yPlane = PlaneLocation(frameBuffer, to.y);
        header.uPlane = PlaneLocation(frameBuffer, to.u);
        header.vPlane = PlaneLocation(frameBuffer, to.v);
        header.yRowLength = static_cast<int32_t>(layout.lumaRow);
        header.uRowLength = static_cast<int32_t>(layout.chromaRow);
        header.vRowLength = static_cast<int32_t>(layout.chromaRow);
        header.width = static_cast<int32_t>(picture.yWidth);
        header.height = static_cast<int32_t>(picture.yHeight);
        header.word8 = 0;
        header.word9 = 1;
        std::memcpy(frameBuffer, &header, 40);
    }
    // Written there already (key 273): nothing to copy.
    const bool chromaThere = layout.chromaWidth == 0 || (picture.uAddress == to.u && picture.vAddress == to.v);
    if (picture.yAddress == to.y && chromaThere && Packed(picture, layout)) return;
    if (IsOneRun(picture, layout)) {
        std::memmove(to.y, picture.yAddress, layout.lumaBytes + 2 * layout.chromaRoom);
        return;
    }
    const uint32_t bytes = format.BytesPerSample();
    CopyPlane(to.y, picture.yAddress, picture.yWidth * bytes, picture.yHeight, picture.yStride);
    if (layout.chromaWidth == 0) return;
    CopyPlane(to.u, picture.uAddress, picture.uWidth * bytes, picture.uHeight, picture.uStride);
    CopyPlane(to.v, picture.vAddress, picture.vWidth * bytes, picture.vHeight, picture.vStride);
}

}  // namespace h265dec
