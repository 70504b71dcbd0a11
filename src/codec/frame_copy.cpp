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

bool Packed(const DisplayedPicture& p) {
    return p.yStride == p.yWidth && p.uStride == p.uWidth && p.vStride == p.vWidth;
}

// True when the source planes are packed and lie exactly as the frame
// buffer's do, without a byte between them: then the picture is one run of
// bytes on both sides. (Odd sizes leave a gap before V, which the frame
// buffer must keep as it is.)
bool IsOneRun(const DisplayedPicture& p, uint32_t lumaSize) {
    const size_t chromaSize = size_t{lumaSize} / 4;
    const auto y = reinterpret_cast<uintptr_t>(p.yAddress);
    const auto u = reinterpret_cast<uintptr_t>(p.uAddress);
    const auto v = reinterpret_cast<uintptr_t>(p.vAddress);
    return Packed(p) && size_t{p.uWidth} * p.uHeight == chromaSize && size_t{p.vWidth} * p.vHeight == chromaSize &&
           u - y == lumaSize && v - u == chromaSize;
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
                              int32_t picWidth, int32_t picHeight) {
    if (picture.yAddress == nullptr) return;
    const uint32_t lumaSize = picture.yWidth * picture.yHeight;
    const FramePlanes to = FrameBufferPlanes(frameBuffer, planeHeader, lumaSize);
    uint8_t* y = to.y;
    uint8_t* u = to.u;
    uint8_t* v = to.v;

    if (planeHeader) {
        PlaneHeader header;
        std::memcpy(&header, frameBuffer, sizeof(header));  // bytes 40-63 keep what they held
        header.yPlane = PlaneLocation(frameBuffer, y);
        header.uPlane = PlaneLocation(frameBuffer, u);
        header.vPlane = PlaneLocation(frameBuffer, v);
        header.yRowLength = picWidth;
        header.uRowLength = picWidth / 2;
        header.vRowLength = picWidth / 2;
        header.width = picWidth;
        header.height = picHeight;
        header.word8 = 0;
        header.word9 = 1;
        std::memcpy(frameBuffer, &header, 40);
    }
    // Written there already (key 273): nothing to copy.
    if (picture.yAddress == y && picture.uAddress == u && picture.vAddress == v && Packed(picture)) return;
    if (IsOneRun(picture, lumaSize)) {
        std::memmove(y, picture.yAddress, size_t{lumaSize} + 2 * (size_t{lumaSize} / 4));
        return;
    }
    CopyPlane(y, picture.yAddress, picture.yWidth, picture.yHeight, picture.yStride);
    CopyPlane(u, picture.uAddress, picture.uWidth, picture.uHeight, picture.uStride);
    CopyPlane(v, picture.vAddress, picture.vWidth, picture.vHeight, picture.vStride);
}

}  // namespace h265dec
