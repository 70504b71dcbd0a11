// Where a picture's planes lie in the frame buffer, as the host receives
// them: after the 64-byte PlaneHeader when it is on, Y, then U a quarter of
// Y's bytes after it, then V a quarter after U, each plane's rows packed
// (odd sizes leave a gap before V). The one place of that rule: the copy
// into the frame buffer, the plane header and, with key 273, the output
// buffers the engine is given follow it.
#ifndef H265DEC_CODEC_FRAME_LAYOUT_H
#define H265DEC_CODEC_FRAME_LAYOUT_H

#include <cstdint>

namespace h265dec {

constexpr uint32_t kPlaneHeaderSize = 64;

struct FramePlanes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
};

// `lumaBytes`: width x height of the picture (or of its sequence).
inline FramePlanes FrameBufferPlanes(uint8_t* frameBuffer, bool planeHeader, uint64_t lumaBytes) {
    uint8_t* y = frameBuffer + (planeHeader ? kPlaneHeaderSize : 0);
    uint8_t* u = y + lumaBytes;
    return {y, u, u + lumaBytes / 4};
}

}  // namespace h265dec

#endif  // H265DEC_CODEC_FRAME_LAYOUT_H
