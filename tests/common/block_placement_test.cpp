// The big blocks' places within their pages: the helper over every start a
// heap may give. (Where the codec's own blocks lie: tests/codec.)
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/block_placement.h"

namespace h265dec {
namespace {

uintptr_t PageOffset(const void* p) { return reinterpret_cast<uintptr_t>(p) % kPageSize; }

TEST(PlaceInPage, LandsAtTheOffsetWithinTheRawBlockFromEveryStart) {
    constexpr size_t kSize = 3 * kPageSize;
    std::vector<uint8_t> memory(kSize + kPlacementSlack + kPageSize);
    for (size_t offset : {size_t{0}, size_t{8}, size_t{64}, kFrameBufferPageOffset, kPlaneBlockPageOffset,
                          kPageSize - 8}) {
        for (size_t start = 0; start < kPageSize; start += 8) {
            uint8_t* raw = memory.data() + start;
            uint8_t* placed = PlaceInPage(raw, offset);
            ASSERT_EQ(offset, PageOffset(placed)) << "start " << start;
            ASSERT_GE(placed, raw + sizeof(void*)) << "no room for the origin, start " << start;
            ASSERT_LE(placed + kSize, raw + kSize + kPlacementSlack) << "past the raw block, start " << start;
            ASSERT_EQ(static_cast<void*>(raw), PlacedOrigin(placed));
        }
    }
}

}  // namespace
}  // namespace h265dec
