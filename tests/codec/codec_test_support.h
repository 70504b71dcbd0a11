// Fixture and helpers shared by the codec tests: a codec on the fake engine,
// a recording frame callback, plane checks.
#ifndef H265DEC_TESTS_CODEC_CODEC_TEST_SUPPORT_H
#define H265DEC_TESTS_CODEC_CODEC_TEST_SUPPORT_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/h265dec.h"
#include "common/alloc_fault.h"
#include "fake_engine.h"

namespace h265dec {
namespace test {

using fake::Engine;
using fake::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Delivery {
    void* userData;
    const uint8_t* frameBuffer;
    int32_t frameSize;
    uint32_t frameTag;
    float reserved;
    // The frame buffer as it stood during the call: header and planes.
    std::vector<uint8_t> bytes;
};

inline std::vector<Delivery>& Deliveries() {
    static std::vector<Delivery> deliveries;
    return deliveries;
}

inline void RecordFrame(void* userData, uint8_t* frameBuffer, int32_t frameSize, uint32_t frameTag,
                        float reserved) {
    // The buffer is reused by the next delivery: keep a copy.
    size_t keep = std::min<size_t>(static_cast<size_t>(frameSize) + kPlaneHeaderSize, kFrameBufferSize);
    Deliveries().push_back({userData, frameBuffer, frameSize, frameTag, reserved,
                            std::vector<uint8_t>(frameBuffer, frameBuffer + keep)});
}

// Test names for tables whose cases carry a `name`.
struct CaseNamer {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& param) const {
        return param.param.name;
    }
};
constexpr CaseNamer CaseName{};

inline OpenSettings Settings(int32_t coreCount) {
    OpenSettings settings{};
    // Words the codec must ignore.
    for (int32_t& word : settings.reserved0) word = 0x7F7F7F7F;
    settings.reserved15 = 0x7F7F7F7F;
    settings.coreCount = coreCount;
    return settings;
}

// Checks that `frame` holds the three planes of `picture` packed: Y at 0,
// U at W*H, V at W*H + W*H/4, each row `width` bytes.
inline ::testing::AssertionResult HoldsPlanes(const uint8_t* frame, const fake::Picture& p) {
    const size_t luma = size_t{p.yWidth} * p.yHeight;
    const size_t starts[3] = {0, luma, luma + luma / 4};
    const uint32_t widths[3] = {p.yWidth, p.uWidth, p.vWidth};
    const uint32_t heights[3] = {p.yHeight, p.uHeight, p.vHeight};
    for (int plane = 0; plane < 3; ++plane) {
        for (uint32_t row = 0; row < heights[plane]; ++row) {
            for (uint32_t column = 0; column < widths[plane]; ++column) {
                uint8_t want = fake::PatternByte(plane, row, column, p.seed);
                uint8_t got = frame[starts[plane] + size_t{row} * widths[plane] + column];
                if (got != want) {
                    return ::testing::AssertionFailure()
                           << "plane " << plane << " row " << row << " column " << column << ": got "
                           << int{got} << ", want " << int{want};
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

class CodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        Engine::Reset();
        ArmAllocationFailure(0);
        Deliveries().clear();
        codec.SetFrameCallback(&userToken, RecordFrame, 0x55);
    }
    void TearDown() override {
        ArmAllocationFailure(0);
        EXPECT_THAT(Engine::violations, ::testing::IsEmpty());
    }

    int32_t Flags() {
        int32_t value = 0;
        codec.Control(H265DEC_KEY_ERROR_FLAGS, &value, 0);
        return value;
    }
    int32_t Key(int32_t key) {
        int32_t value = -12345;
        EXPECT_EQ(1, codec.Control(key, &value, 0));
        return value;
    }
    int32_t Decode(uint32_t frameTag) {
        return codec.Decode(unit.data(), static_cast<int32_t>(unit.size()), frameTag, 0);
    }
    // Opens on one core and forgets the requests made so far.
    void Open() {
        ASSERT_EQ(1, codec.Open(Settings(1)));
        Engine::requests.clear();
        ArmAllocationFailure(0);
    }
    // Opens and runs a header phase for a width x height sequence.
    void OpenWithLayout(uint32_t width, uint32_t height) {
        ASSERT_NO_FATAL_FAILURE(Open());
        Engine::bufferInfoDefault = fake::SizesFor(width, height);
        ASSERT_EQ(1, Decode(0));
        ASSERT_EQ(3u, codec.OutputDesc()->bufferCount);
        Engine::requests.clear();
        ArmAllocationFailure(0);
    }

    int userToken = 0;
    H265Dec codec{&Engine::Command};
    std::vector<uint8_t> unit = std::vector<uint8_t>(200, 0x11);
};

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_CODEC_CODEC_TEST_SUPPORT_H
