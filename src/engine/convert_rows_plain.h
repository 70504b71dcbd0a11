// The plain row kernels, for convert_rows.cpp and for the vector versions'
// row ends. Internal linkage: the vector files are compiled for other
// instruction sets, and no copy of these may be shared with the rest.
#ifndef H265DEC_ENGINE_CONVERT_ROWS_PLAIN_H
#define H265DEC_ENGINE_CONVERT_ROWS_PLAIN_H

#include "engine/convert_rows.h"

namespace h265dec {
namespace {

inline uint32_t Reduced(uint8_t v, DepthRule) { return v; }
inline uint32_t Reduced(uint16_t v, DepthRule rule) {
    const uint32_t r = (uint32_t{v} + rule.round) >> rule.shift;
    return r > 255 ? 255 : r;
}

inline void PlainReduce(uint8_t* dst, const uint16_t* src, int n, DepthRule rule) {
    for (int x = 0; x < n; ++x) dst[x] = static_cast<uint8_t>(Reduced(src[x], rule));
}

template <typename Sample>
void PlainVertical(uint8_t* dst, const Sample* a, const Sample* b, int n, DepthRule rule) {
    for (int x = 0; x < n; ++x) dst[x] = static_cast<uint8_t>((Reduced(a[x], rule) + Reduced(b[x], rule) + 1) >> 1);
}

template <typename Sample>
void PlainBlock(uint8_t* dst, const Sample* a, const Sample* b, int n, DepthRule rule) {
    for (int x = 0; x < n; ++x) {
        const uint32_t sum = Reduced(a[2 * x], rule) + Reduced(a[2 * x + 1], rule) + Reduced(b[2 * x], rule) +
                             Reduced(b[2 * x + 1], rule);
        dst[x] = static_cast<uint8_t>((sum + 2) >> 2);
    }
}

}  // namespace
}  // namespace h265dec

#endif  // H265DEC_ENGINE_CONVERT_ROWS_PLAIN_H
