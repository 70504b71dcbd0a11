// The row kernels of the sample-format conversion, in a plain version and,
// on x86, vector versions chosen at run time. Every version gives exactly
// the plain one's bytes:
//  - reduce: dst[x] = min((src[x] + round) >> shift, 255)
//  - vertical: dst[x] = (R(a[x]) + R(b[x]) + 1) >> 1 (4:2:2 chroma)
//  - block: dst[x] = (R(a[2x]) + R(a[2x+1]) + R(b[2x]) + R(b[2x+1]) + 2) >> 2 (4:4:4 chroma)
// where R is the depth reduction (none for 8-bit rows) and x runs over n.
#ifndef H265DEC_ENGINE_CONVERT_ROWS_H
#define H265DEC_ENGINE_CONVERT_ROWS_H

#include <cstdint>

namespace h265dec {

struct DepthRule {
    int shift;       // bit depth - 8
    uint16_t round;  // 2^(shift - 1), 0 without a shift
};

struct ConvertRows {
    const char* name;
    void (*reduce)(uint8_t* dst, const uint16_t* src, int n, DepthRule rule);
    void (*vertical8)(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n);
    void (*vertical16)(uint8_t* dst, const uint16_t* a, const uint16_t* b, int n, DepthRule rule);
    void (*block8)(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n);
    void (*block16)(uint8_t* dst, const uint16_t* a, const uint16_t* b, int n, DepthRule rule);
};

const ConvertRows& PlainConvertRows();
// The fastest version this processor runs.
const ConvertRows& BestConvertRows();
// Every version this processor runs, the plain one first; for tests and
// benchmarks. Returns the count.
int AvailableConvertRows(const ConvertRows* const** versions);

}  // namespace h265dec

#endif  // H265DEC_ENGINE_CONVERT_ROWS_H
