// Every version of the conversion's row kernels this processor runs, against
// the conversion rules themselves, over row lengths around the vector widths,
// misaligned rows, every depth 8..16 and samples at the saturation edges.
// Each source row ends its own allocation, so a read past it shows under
// AddressSanitizer; a guard byte after each output row shows a write past it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/convert_rows.h"

namespace h265dec {
namespace {

constexpr uint8_t kGuard = 0xC3;

// Rounds to nearest by adding half the divisor before the shift, then clamps. At depth 10, 1023
// gives (1023 + 2) >> 2 = 256, clamped to 255. The sum is 32 bits wide, so 65535 plus the rounding
// term does not wrap. Depth 8 must leave early, since depth - 9 would be a negative shift.
uint32_t Reduce(uint32_t v, int depth) {
    if (depth == 8) return v;
    const uint32_t r = (v + (1u << (depth - 9))) >> (depth - 8);
    return r > 255 ? 255 : r;
}

// Gives the kernels the same shift and rounding term that Reduce() works out for itself: {2, 2} at
// depth 10, {8, 128} at depth 16. Depth 8 gets zeros, again avoiding the negative shift.
DepthRule RuleFor(int depth) {
    return depth == 8 ? DepthRule{0, 0} : DepthRule{depth - 8, static_cast<uint16_t>(1u << (depth - 9))};
}

enum class Kernel { kReduce, kVertical, kBlock };
const char* Name(Kernel k) { return k == Kernel::kReduce ? "reduce" : k == Kernel::kVertical ? "vertical" : "block"; }

// A row of `count` samples at `offset` samples into its block, which ends
// with the row.
template <typename Sample>
struct SourceRow {
    std::vector<Sample> block;
    const Sample* row;
    // row points into this object's own block, so a copy's row would still point into the
    // original's storage.
    SourceRow(int count, int offset, int depth, std::mt19937* random) : block(static_cast<size_t>(offset + count)) {
        const uint32_t top = depth == 8 ? 255 : (1u << depth) - 1;
        // Mostly in-range values, some at the edges, a few beyond the depth
        // (saturation of the rounding add and of the narrowing).
        for (Sample& s : block) {
            // Of 16 picks, one forces zero, one the top value and one, for 16-bit samples only, a
            // value from 65236 to 65535. The other picks keep the random in-range value.
            const uint32_t pick = static_cast<uint32_t>((*random)()) % 16;
            uint32_t v = static_cast<uint32_t>((*random)()) % (top + 1);
            if (pick == 0) v = 0;
            if (pick == 1) v = top;
            if (pick == 2 && sizeof(Sample) == 2) v = 0xFFFF - static_cast<uint32_t>((*random)()) % 300;
            s = static_cast<Sample>(v);
        }
        row = block.data() + offset;
    }
};

// The reference result, computed one sample at a time. Each sample is reduced to 8 bits before
// averaging, and that order matters: at depth 10, samples 2 and 0 reduce to 1 and 0 and average to
// 1, while averaging first would give 1 and then reduce to 0.
template <typename Sample>
std::vector<uint8_t> Expected(Kernel k, const Sample* a, const Sample* b, int n, int depth) {
    std::vector<uint8_t> out(static_cast<size_t>(n));
    for (int x = 0; x < n; ++x) {
        if (k == Kernel::kReduce) {
            out[x] = static_cast<uint8_t>(Reduce(a[x], depth));
        } else if (k == Kernel::kVertical) {
            out[x] = static_cast<uint8_t>((Reduce(a[x], depth) + Reduce(b[x], depth) + 1) >> 1);
        } else {
            // Output x takes samples 2x and 2x + 1 from both rows, so each row must hold 2n
            // samples. Adding 2 before the shift rounds the quarter to nearest.
            const uint32_t sum = Reduce(a[2 * x], depth) + Reduce(a[2 * x + 1], depth) + Reduce(b[2 * x], depth) +
                                 Reduce(b[2 * x + 1], depth);
            out[x] = static_cast<uint8_t>((sum + 2) >> 2);
        }
    }
    return out;
}

// The sample type selects the kernel family. There is no 8-bit branch for kReduce, so that pair
// would leave dst untouched; callers must not ask for it. kReduce ignores b.
template <typename Sample>
void Run(const ConvertRows& rows, Kernel k, const Sample* a, const Sample* b, uint8_t* dst, int n, int depth) {
    const DepthRule rule = RuleFor(depth);
    if constexpr (sizeof(Sample) == 1) {
        if (k == Kernel::kVertical) rows.vertical8(dst, a, b, n);
        if (k == Kernel::kBlock) rows.block8(dst, a, b, n);
    } else {
        if (k == Kernel::kReduce) rows.reduce(dst, a, n, rule);
        if (k == Kernel::kVertical) rows.vertical16(dst, a, b, n, rule);
        if (k == Kernel::kBlock) rows.block16(dst, a, b, n, rule);
    }
}

// A failed assertion leaves only this function, so the calling test still goes on to its next
// kernel or depth.
template <typename Sample>
void CheckVersion(const ConvertRows& rows, Kernel k, int depth, std::mt19937* random) {
    const int lengths[] = {0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 95, 127, 128, 129, 480, 959, 960, 1920};
    for (int n : lengths) {
        for (int offset : {0, 1, 3, 8, 13}) {
            const int samples = k == Kernel::kBlock ? 2 * n : n;
            const SourceRow<Sample> a(samples, offset, depth, random);
            const SourceRow<Sample> b(samples, offset, depth, random);
            // Everything starts as the guard value, with offset bytes before the row and one
            // after. For offset 3 and 16 outputs that is 20 bytes, and dst[16] is the last of
            // them. With zero outputs, dst[0] itself is the guard.
            std::vector<uint8_t> out(static_cast<size_t>(offset + n + 1), kGuard);
            uint8_t* dst = out.data() + offset;
            Run(rows, k, a.row, b.row, dst, n, depth);
            const std::vector<uint8_t> want = Expected(k, a.row, b.row, n, depth);
            // The empty check comes first because an empty vector's data() may be null, which
            // memcmp must not be given.
            ASSERT_TRUE(want.empty() || std::memcmp(dst, want.data(), want.size()) == 0)
                << rows.name << " " << Name(k) << ": depth " << depth << ", " << n << " outputs, offset " << offset;
            ASSERT_EQ(kGuard, dst[n]) << rows.name << " " << Name(k) << " wrote past " << n << " outputs";
            for (int i = 0; i < offset; ++i) ASSERT_EQ(kGuard, out[i]) << rows.name << " wrote before the row";
        }
    }
}

class ConvertRowsTest : public testing::TestWithParam<int> {
protected:
    const ConvertRows& Version() const {
        const ConvertRows* const* versions = nullptr;
        const int count = AvailableConvertRows(&versions);
        // Falls back to the first version so the index stays within the table; the tests call
        // Runs() first and skip instead of testing that version twice.
        if (GetParam() >= count) return *versions[0];
        return *versions[GetParam()];
    }
    bool Runs() const {
        const ConvertRows* const* versions = nullptr;
        return GetParam() < AvailableConvertRows(&versions);
    }
};

TEST_P(ConvertRowsTest, EightBitChromaAveragesFollowTheRules) {
    if (!Runs()) GTEST_SKIP() << "version not available on this processor";
    // A fixed seed repeats the same samples on every run, so a failure can be reproduced.
    std::mt19937 random(8);
    for (Kernel k : {Kernel::kVertical, Kernel::kBlock}) CheckVersion<uint8_t>(Version(), k, 8, &random);
}

TEST_P(ConvertRowsTest, DeepSamplesFollowTheRulesAtEveryDepth) {
    if (!Runs()) GTEST_SKIP() << "version not available on this processor";
    // One generator serves all depths and kernels, so each combination gets fresh data, but
    // changing the loops also changes the samples that later combinations see.
    std::mt19937 random(16);
    for (int depth = 9; depth <= 16; ++depth) {
        for (Kernel k : {Kernel::kReduce, Kernel::kVertical, Kernel::kBlock}) {
            CheckVersion<uint16_t>(Version(), k, depth, &random);
        }
    }
}

// Indexed by the test parameter, so the array must cover every value given to the suite below, in
// the same order.
std::string VersionName(const testing::TestParamInfo<int>& info) {
    const char* const names[] = {"Plain", "Sse2", "Avx2"};
    return names[info.param];
}

// 0 the plain version, then the vector ones in the order they are offered.
INSTANTIATE_TEST_SUITE_P(Versions, ConvertRowsTest, testing::Values(0, 1, 2), VersionName);

TEST(ConvertRowsDispatch, OffersThePlainVersionFirstAndTheLastAsTheBest) {
    const ConvertRows* const* versions = nullptr;
    const int count = AvailableConvertRows(&versions);
    // Must stop the test on failure, because a count of zero would make versions[count - 1] read
    // before the table.
    ASSERT_GE(count, 1);
    // Compares addresses, not contents: the table has to point at the very objects the two
    // accessors return.
    EXPECT_EQ(&PlainConvertRows(), versions[0]);
    EXPECT_EQ(versions[count - 1], &BestConvertRows());
#if defined(__x86_64__)
    EXPECT_GE(count, 2) << "every x86-64 processor has SSE2";
#endif
}

}  // namespace
}  // namespace h265dec
