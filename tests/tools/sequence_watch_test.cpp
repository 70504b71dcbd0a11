// The host's reading of the SPS it passes: the units that look like a
// sequence change but are none must not make it drain.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "bitstream/nal_reader.h"
#include "sequence_watch.h"

namespace h265dec {
namespace host {
namespace {

std::vector<uint8_t> ReadFixture(const std::string& name) {
    std::ifstream in(std::string(H265DEC_FIXTURES_DIR) + "/" + name + ".hevc", std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<AccessUnit> Split(const std::vector<uint8_t>& bytes) {
    AnnexBSplitter splitter;
    splitter.Push(bytes.data(), bytes.size());
    splitter.Finish();
    std::vector<AccessUnit> units;
    AccessUnit unit;
    while (splitter.Pop(&unit)) units.push_back(unit);
    return units;
}

// The first SPS NAL unit of a fixture, behind a three-byte start code.
std::vector<uint8_t> FirstSps(const std::string& fixture) {
    const std::vector<uint8_t> bytes = ReadFixture(fixture);
    NalReader reader(bytes.data(), bytes.size());
    NalUnit nal;
    while (reader.Next(&nal)) {
        if (nal.payloadSize < 2 || nal.type != kNalSps) continue;
        std::vector<uint8_t> sps = {0, 0, 1};
        sps.insert(sps.end(), bytes.begin() + static_cast<std::ptrdiff_t>(nal.payloadOffset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(nal.payloadOffset + nal.payloadSize));
        return sps;
    }
    return {};
}

AccessUnit SpsOnlyUnit(std::vector<uint8_t> sps) {
    AccessUnit unit;
    unit.data = std::move(sps);
    unit.nalTypes = {33};
    unit.hasParameterSets = true;
    return unit;
}

// Indexes of the units before which the watch asks for a drain.
std::vector<size_t> Drains(const std::vector<AccessUnit>& units) {
    SequenceWatch watch;
    std::vector<size_t> drains;
    for (size_t i = 0; i < units.size(); ++i) {
        if (watch.DrainBefore(units[i])) drains.push_back(i);
    }
    return drains;
}

class SequenceWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = Split(ReadFixture("i420_noreorder"));  // 352x288
        b_ = Split(ReadFixture("i420_bframes"));    // 416x240
        bSps_ = FirstSps("i420_bframes");
        if (a_.empty() || b_.empty() || bSps_.size() < 8) GTEST_SKIP() << "fixtures missing";
    }
    std::vector<AccessUnit> a_, b_;
    std::vector<uint8_t> bSps_;
};

TEST_F(SequenceWatchTest, SpsThatCannotBeReadIsNoChangeAndForgetsNothing) {
    std::vector<uint8_t> cut(bSps_.begin(), bSps_.begin() + 8);
    std::vector<AccessUnit> units = a_;
    units.push_back(SpsOnlyUnit(cut));
    units.insert(units.end(), a_.begin(), a_.end());
    const size_t bStart = units.size();
    units.insert(units.end(), b_.begin(), b_.end());
    EXPECT_EQ(Drains(units), std::vector<size_t>{bStart});
}

TEST_F(SequenceWatchTest, SpsOfAnotherLayerIsNotOurs) {
    std::vector<uint8_t> layer1 = bSps_;
    layer1[4] |= 1 << 3;  // second NAL header byte: nuh_layer_id 1
    std::vector<AccessUnit> units = a_;
    units.push_back(SpsOnlyUnit(layer1));
    units.insert(units.end(), a_.begin(), a_.end());
    EXPECT_EQ(Drains(units), std::vector<size_t>{});
}

// After a drain nothing is held: a second change before any picture needs none.
TEST_F(SequenceWatchTest, OneDrainPerRunOfPictures) {
    std::vector<AccessUnit> units = a_;
    units.push_back(SpsOnlyUnit(bSps_));
    units.insert(units.end(), a_.begin(), a_.end());
    EXPECT_EQ(Drains(units), std::vector<size_t>{a_.size()});
}

}  // namespace
}  // namespace host
}  // namespace h265dec
