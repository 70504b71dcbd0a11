// Where a picture's planes lie in the frame buffer, as the host receives
// them: after the 64-byte PlaneHeader when it is on, Y, then U, then V, each
// plane's rows packed. In I420, the default, U starts right after Y and V a
// quarter of Y's bytes after U (odd sizes leave a gap before V); in the
// source's own format (key 272) each chroma plane has the source's chroma
// size and V starts right after U, samples above 8 bits taking two bytes.
// The one place of that rule: the copy into the frame buffer, the plane
// header, frameSize and, with key 273, the output buffers the engine is
// given follow it.
#ifndef H265DEC_CODEC_FRAME_LAYOUT_H
#define H265DEC_CODEC_FRAME_LAYOUT_H

#include <cstdint>

namespace h265dec {

constexpr uint32_t kPlaneHeaderSize = 64;

// The sample format of the pictures the host receives.
struct FrameFormat {
    bool native = false;        // key 272: the source's own
    uint32_t chromaFormat = 1;  // chroma_format_idc of a native format
    uint32_t bitDepth = 8;      // of a native format

    uint32_t BytesPerSample() const { return native && bitDepth > 8 ? 2 : 1; }
};

// A picture's planes in the frame buffer.
struct FrameLayout {
    uint32_t lumaRow, chromaRow;         // bytes of a row
    uint32_t chromaWidth, chromaHeight;  // samples
    uint64_t lumaBytes;                  // Y's bytes
    uint64_t chromaRoom;                 // what U, and V, may take
    uint64_t frameSize;                  // what the frame callback is told

    static FrameLayout For(const FrameFormat& format, uint32_t width, uint32_t height) {
        const uint32_t bytes = format.BytesPerSample();
        const uint64_t luma = uint64_t{width} * height * bytes;
        if (!format.native) return {width, width / 2, width / 2, height / 2, luma, luma / 4, luma * 3 / 2};
        const uint32_t f = format.chromaFormat;
        const uint32_t cw = f == 0 ? 0 : f == 3 ? width : (width + 1) / 2;
        const uint32_t ch = f == 0 ? 0 : f == 1 ? (height + 1) / 2 : height;
        const uint64_t chroma = uint64_t{cw} * ch * bytes;
        return {width * bytes, cw * bytes, cw, ch, luma, chroma, luma + 2 * chroma};
    }
};

struct FramePlanes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
};

// `lumaBytes`, `chromaRoom`: of the picture (or of its sequence).
inline FramePlanes FrameBufferPlanes(uint8_t* frameBuffer, bool planeHeader, uint64_t lumaBytes,
                                     uint64_t chromaRoom) {
    uint8_t* y = frameBuffer + (planeHeader ? kPlaneHeaderSize : 0);
    uint8_t* u = y + lumaBytes;
    return {y, u, u + chromaRoom};
}

}  // namespace h265dec

#endif  // H265DEC_CODEC_FRAME_LAYOUT_H
