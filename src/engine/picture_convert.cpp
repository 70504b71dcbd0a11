#include "engine/picture_convert.h"

#include <cstring>

namespace h265dec {
namespace {

template <typename Sample>
const Sample* Row(const uint8_t* plane, ptrdiff_t stride, int y) {
    return reinterpret_cast<const Sample*>(plane + stride * y);
}

DepthRule RuleFor(int bitDepth) {
    if (bitDepth <= 8) return {0, 0};
    return {bitDepth - 8, static_cast<uint16_t>(1u << (bitDepth - 9))};
}

// `rows` rows of `width` bytes; one memcpy when neither side has bytes
// between its rows.
void CopyRows(uint8_t* dst, size_t dstStride, const uint8_t* src, ptrdiff_t srcStride, int width, int rows) {
    const size_t bytes = static_cast<size_t>(width);
    if (dstStride == bytes && srcStride == static_cast<ptrdiff_t>(bytes)) {
        std::memcpy(dst, src, bytes * static_cast<size_t>(rows));
        return;
    }
    for (int y = 0; y < rows; ++y) std::memcpy(dst + dstStride * static_cast<size_t>(y), src + srcStride * y, bytes);
}

// One plane at the output's own resolution: luma, or 4:2:0 chroma.
void CopyPlane(const SourcePicture& s, const I420Target& t, int plane, int left, int top, int width, int height,
               DepthRule rule, const ConvertRows& rows) {
    if (s.bitDepth <= 8) {
        CopyRows(t.planes[plane], t.strides[plane], Row<uint8_t>(s.planes[plane], s.strides[plane], top) + left,
                 s.strides[plane], width, height);
        return;
    }
    for (int y = 0; y < height; ++y) {
        rows.reduce(t.planes[plane] + t.strides[plane] * static_cast<size_t>(y),
                    Row<uint16_t>(s.planes[plane], s.strides[plane], top + y) + left, width, rule);
    }
}

// 4:2:2 and 4:4:4 chroma: two source rows per output row.
template <typename Sample>
void AverageChroma(const SourcePicture& s, const I420Target& t, int plane, DepthRule rule, const ConvertRows& rows) {
    const int cw = s.width / 2, ch = s.height / 2;
    const int left = s.cropLeft >> s.chromaShiftX, top = s.cropTop >> s.chromaShiftY;
    for (int y = 0; y < ch; ++y) {
        uint8_t* dst = t.planes[plane] + t.strides[plane] * static_cast<size_t>(y);
        const Sample* a = Row<Sample>(s.planes[plane], s.strides[plane], top + 2 * y) + left;
        const Sample* b = Row<Sample>(s.planes[plane], s.strides[plane], top + 2 * y + 1) + left;
        if (s.chromaShiftX == 1) {  // 4:2:2: chroma rows at luma resolution
            if (sizeof(Sample) == 1) {
                rows.vertical8(dst, reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b), cw);
            } else {
                rows.vertical16(dst, reinterpret_cast<const uint16_t*>(a), reinterpret_cast<const uint16_t*>(b), cw,
                                rule);
            }
        } else if (sizeof(Sample) == 1) {  // 4:4:4
            rows.block8(dst, reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b), cw);
        } else {
            rows.block16(dst, reinterpret_cast<const uint16_t*>(a), reinterpret_cast<const uint16_t*>(b), cw, rule);
        }
    }
}

}  // namespace

void ConvertToI420(const SourcePicture& s, const I420Target& t, const ConvertRows& rows) {
    const DepthRule rule = RuleFor(s.bitDepth);
    CopyPlane(s, t, 0, s.cropLeft, s.cropTop, s.width, s.height, rule, rows);
    for (int plane = 1; plane < 3; ++plane) {
        if (s.planeCount < 3) {
            for (int y = 0; y < s.height / 2; ++y) {
                std::memset(t.planes[plane] + t.strides[plane] * static_cast<size_t>(y), 128,
                            static_cast<size_t>(s.width / 2));
            }
        } else if (s.chromaShiftY == 1 && s.chromaShiftX == 1) {
            CopyPlane(s, t, plane, s.cropLeft >> 1, s.cropTop >> 1, s.width / 2, s.height / 2, rule, rows);
        } else if (s.bitDepth > 8) {
            AverageChroma<uint16_t>(s, t, plane, rule, rows);
        } else {
            AverageChroma<uint8_t>(s, t, plane, rule, rows);
        }
    }
}

void ConvertToI420(const SourcePicture& source, const I420Target& target) {
    ConvertToI420(source, target, BestConvertRows());
}

void CopySamples(const SourcePicture& s, const I420Target& t) {
    const int bytes = s.bitDepth > 8 ? 2 : 1;
    for (int plane = 0; plane < s.planeCount; ++plane) {
        const int shiftX = plane == 0 ? 0 : s.chromaShiftX;
        const int shiftY = plane == 0 ? 0 : s.chromaShiftY;
        const int width = (s.width + (1 << shiftX) - 1) >> shiftX;
        const int height = (s.height + (1 << shiftY) - 1) >> shiftY;
        const uint8_t* from = s.planes[plane] + s.strides[plane] * (s.cropTop >> shiftY) +
                              static_cast<ptrdiff_t>((s.cropLeft >> shiftX) * bytes);
        CopyRows(t.planes[plane], t.strides[plane], from, s.strides[plane], width * bytes, height);
    }
}

}  // namespace h265dec
