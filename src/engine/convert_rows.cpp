#include "engine/convert_rows.h"

#include "engine/convert_rows_plain.h"

namespace h265dec {

#if defined(__x86_64__) || defined(__i386__)
#define H265DEC_VECTOR_ROWS 1
ConvertRows Sse2ConvertRows();
ConvertRows Avx2ConvertRows();
#endif

namespace {

void PlainVertical8(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n) {
    PlainVertical(dst, a, b, n, DepthRule{0, 0});
}
void PlainBlock8(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n) { PlainBlock(dst, a, b, n, DepthRule{0, 0}); }

const ConvertRows kPlain{"plain", PlainReduce, PlainVertical8, PlainVertical<uint16_t>, PlainBlock8,
                         PlainBlock<uint16_t>};

struct Versions {
    const ConvertRows* list[3];
    int count = 0;
};

const Versions& Available() {
    static const Versions versions = [] {
        Versions v;
        v.list[v.count++] = &kPlain;
#if H265DEC_VECTOR_ROWS
        // Each table is made only where its instruction set runs: the code
        // that makes it is compiled for that set. The AVX2 check includes the
        // system's support for the wide registers.
        __builtin_cpu_init();
        if (__builtin_cpu_supports("sse2")) {
            static const ConvertRows sse2 = Sse2ConvertRows();
            v.list[v.count++] = &sse2;
        }
        if (__builtin_cpu_supports("avx2")) {
            static const ConvertRows avx2 = Avx2ConvertRows();
            v.list[v.count++] = &avx2;
        }
#endif
        return v;
    }();
    return versions;
}

}  // namespace

const ConvertRows& PlainConvertRows() { return kPlain; }

const ConvertRows& BestConvertRows() {
    const Versions& v = Available();
    return *v.list[v.count - 1];
}

int AvailableConvertRows(const ConvertRows* const** versions) {
    const Versions& v = Available();
    *versions = v.list;
    return v.count;
}

}  // namespace h265dec
