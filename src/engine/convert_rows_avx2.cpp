// The row kernels on AVX2 registers; compiled with AVX2 enabled, used only
// where the processor and the system have it.
#include <immintrin.h>

#include "engine/convert_rows_vector.h"

namespace h265dec {
namespace {

struct Avx2 {
    using Shift = __m128i;  // a shift count
    using Register = __m256i;
    static constexpr int kBytes = 32;
    static Register Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static void Store(void* p, Register v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    static Register Set16(uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
    static Shift Count(int bits) { return _mm_cvtsi32_si128(bits); }
    static Register AddSaturate16(Register a, Register b) { return _mm256_adds_epu16(a, b); }
    static Register Add16(Register a, Register b) { return _mm256_add_epi16(a, b); }
    static Register And(Register a, Register b) { return _mm256_and_si256(a, b); }
    static Register ShiftRight16(Register v, Shift count) { return _mm256_srl_epi16(v, count); }
    // The pack works within each 128-bit half; the permutation puts the
    // four 64-bit quarters back in order.
    static Register PackSaturate(Register lo, Register hi) {
        return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
    }
    static Register Average8(Register a, Register b) { return _mm256_avg_epu8(a, b); }
};

}  // namespace

ConvertRows Avx2ConvertRows() { return VectorRows<Avx2>::Table("avx2"); }

}  // namespace h265dec
