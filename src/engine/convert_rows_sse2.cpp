// The row kernels on SSE2 registers; compiled with SSE2 enabled (32-bit x86
// does not have it by default), used only where the processor has it.
#include <emmintrin.h>

#include "engine/convert_rows_vector.h"

namespace h265dec {
namespace {

struct Sse2 {
    using Shift = __m128i;  // a shift count
    using Register = __m128i;
    static constexpr int kBytes = 16;
    static Register Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static void Store(void* p, Register v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    static Register Set16(uint16_t v) { return _mm_set1_epi16(static_cast<short>(v)); }
    static Shift Count(int bits) { return _mm_cvtsi32_si128(bits); }
    static Register AddSaturate16(Register a, Register b) { return _mm_adds_epu16(a, b); }
    static Register Add16(Register a, Register b) { return _mm_add_epi16(a, b); }
    static Register And(Register a, Register b) { return _mm_and_si128(a, b); }
    static Register ShiftRight16(Register v, Shift count) { return _mm_srl_epi16(v, count); }
    static Register PackSaturate(Register lo, Register hi) { return _mm_packus_epi16(lo, hi); }
    static Register Average8(Register a, Register b) { return _mm_avg_epu8(a, b); }
};

}  // namespace

ConvertRows Sse2ConvertRows() { return VectorRows<Sse2>::Table("sse2"); }

}  // namespace h265dec
