#include "engine/picture_convert.h"

#include <algorithm>
#include <cstring>

namespace h265dec {
namespace {

template <typename Sample>
const Sample* Row(const uint8_t* plane, ptrdiff_t stride, int y) {
    return reinterpret_cast<const Sample*>(plane + stride * y);
}

// Depth reduction of one sample; for 8-bit input shift is 0 and this is a copy.
template <typename Sample>
inline uint32_t Reduce(Sample v, int shift, uint32_t round) {
    uint32_t r = (static_cast<uint32_t>(v) + round) >> shift;
    return r > 255 ? 255 : r;
}

struct DepthRule {
    int shift;
    uint32_t round;
};

DepthRule RuleFor(int bitDepth) {
    if (bitDepth <= 8) return {0, 0};
    return {bitDepth - 8, 1u << (bitDepth - 9)};
}

template <typename Sample>
void CopyLuma(const SourcePicture& s, const I420Target& t, DepthRule rule) {
    for (int y = 0; y < s.height; ++y) {
        const Sample* src = Row<Sample>(s.planes[0], s.strides[0], s.cropTop + y) + s.cropLeft;
        uint8_t* dst = t.planes[0] + t.strides[0] * static_cast<size_t>(y);
        if (sizeof(Sample) == 1) {
            std::memcpy(dst, src, static_cast<size_t>(s.width));
        } else {
            for (int x = 0; x < s.width; ++x) dst[x] = static_cast<uint8_t>(Reduce(src[x], rule.shift, rule.round));
        }
    }
}

template <typename Sample>
void CopyChroma(const SourcePicture& s, const I420Target& t, int plane, DepthRule rule) {
    const int cw = s.width / 2, ch = s.height / 2;
    const int left = s.cropLeft >> s.chromaShiftX, top = s.cropTop >> s.chromaShiftY;
    for (int y = 0; y < ch; ++y) {
        uint8_t* dst = t.planes[plane] + t.strides[plane] * static_cast<size_t>(y);
        if (s.chromaShiftY == 1 && s.chromaShiftX == 1) {  // 4:2:0
            const Sample* src = Row<Sample>(s.planes[plane], s.strides[plane], top + y) + left;
            if (sizeof(Sample) == 1) {
                std::memcpy(dst, src, static_cast<size_t>(cw));
            } else {
                for (int x = 0; x < cw; ++x) dst[x] = static_cast<uint8_t>(Reduce(src[x], rule.shift, rule.round));
            }
        } else if (s.chromaShiftX == 1) {  // 4:2:2: chroma rows at luma resolution
            const Sample* a = Row<Sample>(s.planes[plane], s.strides[plane], top + 2 * y) + left;
            const Sample* b = Row<Sample>(s.planes[plane], s.strides[plane], top + 2 * y + 1) + left;
            for (int x = 0; x < cw; ++x) {
                uint32_t sum = Reduce(a[x], rule.shift, rule.round) + Reduce(b[x], rule.shift, rule.round);
                dst[x] = static_cast<uint8_t>((sum + 1) >> 1);
            }
        } else {  // 4:4:4
            const Sample* a = Row<Sample>(s.planes[plane], s.strides[plane], top + 2 * y) + left;
            const Sample* b = Row<Sample>(s.planes[plane], s.strides[plane], top + 2 * y + 1) + left;
            for (int x = 0; x < cw; ++x) {
                uint32_t sum = Reduce(a[2 * x], rule.shift, rule.round) +
                               Reduce(a[2 * x + 1], rule.shift, rule.round) +
                               Reduce(b[2 * x], rule.shift, rule.round) +
                               Reduce(b[2 * x + 1], rule.shift, rule.round);
                dst[x] = static_cast<uint8_t>((sum + 2) >> 2);
            }
        }
    }
}

template <typename Sample>
void Convert(const SourcePicture& s, const I420Target& t) {
    const DepthRule rule = RuleFor(s.bitDepth);
    CopyLuma<Sample>(s, t, rule);
    if (s.planeCount < 3) {
        for (int plane = 1; plane < 3; ++plane) {
            for (int y = 0; y < s.height / 2; ++y) {
                std::memset(t.planes[plane] + t.strides[plane] * static_cast<size_t>(y), 128,
                            static_cast<size_t>(s.width / 2));
            }
        }
        return;
    }
    CopyChroma<Sample>(s, t, 1, rule);
    CopyChroma<Sample>(s, t, 2, rule);
}

}  // namespace

void ConvertToI420(const SourcePicture& source, const I420Target& target) {
    if (source.bitDepth > 8) {
        Convert<uint16_t>(source, target);
    } else {
        Convert<uint8_t>(source, target);
    }
}

}  // namespace h265dec
