// The vector row kernels, written once over a register type V that gives
// 16-bit lanes and unsigned saturation (see convert_rows_sse2.cpp and
// convert_rows_avx2.cpp, each compiled for its instruction set). Each loop
// takes V::kBytes outputs at a time and leaves the row's end to the plain
// kernels.
//
// Exactness: adds_u16 saturates at 65535 only where the exact sum exceeds
// it, and then the shifted value is at least 255 either way; pack_u8
// saturates to 255 as min() does; avg_u8 is (a + b + 1) >> 1; the 2x2 sums
// stay below 1023 in 16 bits.
#ifndef H265DEC_ENGINE_CONVERT_ROWS_VECTOR_H
#define H265DEC_ENGINE_CONVERT_ROWS_VECTOR_H

#include "engine/convert_rows_plain.h"

namespace h265dec {
namespace {

template <class V>
struct VectorRows {
    using R = typename V::Register;
    using S = typename V::Shift;

    // V::kBytes samples as bytes.
    static R Load(const uint8_t* p, DepthRule, R, S) { return V::Load(p); }
    static R Load(const uint16_t* p, DepthRule, R round, S shift) {
        const R lo = V::ShiftRight16(V::AddSaturate16(V::Load(p), round), shift);
        const R hi = V::ShiftRight16(V::AddSaturate16(V::Load(p + V::kBytes / 2), round), shift);
        return V::PackSaturate(lo, hi);
    }
    // Sums of the byte pairs of v, as 16-bit lanes.
    static R PairSums(R v) { return V::Add16(V::And(v, V::Set16(0x00FF)), V::ShiftRight16(v, V::Count(8))); }

    static void Reduce(uint8_t* dst, const uint16_t* src, int n, DepthRule rule) {
        const R round = V::Set16(rule.round);
        const S shift = V::Count(rule.shift);
        int x = 0;
        for (; x + V::kBytes <= n; x += V::kBytes) V::Store(dst + x, Load(src + x, rule, round, shift));
        PlainReduce(dst + x, src + x, n - x, rule);
    }

    template <typename Sample>
    static void Vertical(uint8_t* dst, const Sample* a, const Sample* b, int n, DepthRule rule) {
        const R round = V::Set16(rule.round);
        const S shift = V::Count(rule.shift);
        int x = 0;
        for (; x + V::kBytes <= n; x += V::kBytes) {
            V::Store(dst + x, V::Average8(Load(a + x, rule, round, shift), Load(b + x, rule, round, shift)));
        }
        PlainVertical(dst + x, a + x, b + x, n - x, rule);
    }

    template <typename Sample>
    static void Block(uint8_t* dst, const Sample* a, const Sample* b, int n, DepthRule rule) {
        const R round = V::Set16(rule.round);
        const S shift = V::Count(rule.shift);
        const R two = V::Set16(2);
        const S count2 = V::Count(2);
        int x = 0;
        for (; x + V::kBytes <= n; x += V::kBytes) {
            const Sample* a0 = a + 2 * x;
            const Sample* b0 = b + 2 * x;
            const R first = V::Add16(PairSums(Load(a0, rule, round, shift)), PairSums(Load(b0, rule, round, shift)));
            const R second = V::Add16(PairSums(Load(a0 + V::kBytes, rule, round, shift)),
                                      PairSums(Load(b0 + V::kBytes, rule, round, shift)));
            V::Store(dst + x, V::PackSaturate(V::ShiftRight16(V::Add16(first, two), count2),
                                              V::ShiftRight16(V::Add16(second, two), count2)));
        }
        PlainBlock(dst + x, a + 2 * x, b + 2 * x, n - x, rule);
    }

    static void Vertical8(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n) {
        Vertical(dst, a, b, n, DepthRule{0, 0});
    }
    static void Block8(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n) { Block(dst, a, b, n, DepthRule{0, 0}); }

    static ConvertRows Table(const char* name) {
        return ConvertRows{name, Reduce, Vertical8, Vertical<uint16_t>, Block8, Block<uint16_t>};
    }
};

}  // namespace
}  // namespace h265dec

#endif  // H265DEC_ENGINE_CONVERT_ROWS_VECTOR_H
