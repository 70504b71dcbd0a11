#include "bitstream/sequence_activation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "bitstream/nal_reader.h"
#include "indexed_unit.h"
#include "stream_builder.h"

namespace h265dec {
namespace test {
namespace {

// The two SPS of the sps_switch fixture: id 0 416x240, id 1 208x120.
struct TwoSps {
    Bytes sps0, sps1;
};

const TwoSps& Sps() {
    static const TwoSps sps = [] {
        std::ifstream in(std::string(H265DEC_FIXTURES_DIR) + "/sps_switch.hevc", std::ios::binary);
        const Bytes stream{std::istreambuf_iterator<char>(in), {}};
        std::vector<Bytes> found;
        NalReader reader(stream.data(), stream.size());
        NalUnit nal;
        while (found.size() < 2 && reader.Next(&nal)) {
            const uint8_t* at = stream.data() + nal.payloadOffset;
            if (nal.type == kNalSps) found.emplace_back(at, at + nal.payloadSize);
        }
        return TwoSps{found.at(0), found.at(1)};
    }();
    return sps;
}

// Hand-made units: a PPS is its two ids, a slice a first slice segment
// naming a PPS (IDR slices carry no_output_of_prior_pics_flag first).
Bytes Pps(int id, int spsId) {
    static const uint8_t kBytes[2][2] = {{0xE0, 0x00}, {0x58, 0x4A}};  // [id][spsId]: ue ue 1 0...
    return Nal(kNalPps, {kBytes[id][spsId]});
}
Bytes PSlice(int pps) { return Nal(kTrailR, {static_cast<uint8_t>(pps == 0 ? 0xC0 : 0xA8), 0x33}); }
Bytes IdrSlice(int pps) { return Nal(kIdrWRadl, {static_cast<uint8_t>(pps == 0 ? 0xB0 : 0x94), 0x33}); }
Bytes Unit(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const Bytes& nal : nals) out = Cat({out, Sc4(), nal});
    return out;
}

struct Case {
    std::string name;
    std::vector<Bytes> before;  // units taken in first
    Bytes unit;
    bool found;
    uint32_t width;  // of the sequence found
    uint32_t malformed = 0;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
    const Bytes& s0 = Sps().sps0;
    const Bytes& s1 = Sps().sps1;
    const Bytes both = Unit({s0, s1, Pps(0, 0), Pps(1, 1)});
    return {
        {"PpsOfTheSliceNamesTheSequenceNotTheLastSps", {}, Unit({s0, s1, Pps(1, 0), IdrSlice(1)}), true, 416},
        {"ThroughAPpsOfAnEarlierUnit", {both}, Unit({PSlice(1)}), true, 208},
        {"IrapSliceReadsPastNoOutputOfPriorPics", {both}, Unit({IdrSlice(1)}), true, 208},
        {"ParameterSetsAfterTheSliceAreForLaterPictures", {both}, Unit({PSlice(1), Pps(1, 0)}), true, 208},
        {"ThenTheyAre", {both, Unit({PSlice(1), Pps(1, 0)})}, Unit({PSlice(1)}), true, 416},
        {"UnknownPpsFallsBackToTheUnitsLastSps", {}, Unit({s0, s1, PSlice(1)}), true, 208},
        {"WithoutASliceTheLastSps", {}, Unit({s1, s0}), true, 416},
        {"MalformedSpsIsSkipped", {}, Unit({Nal(kSps, {0xFF, 0xFF}), s0, Pps(0, 0), IdrSlice(0)}), true, 416, 1},
        {"NothingKnown", {}, Unit({PSlice(0)}), false, 0},
    };
}

class SequenceActivationTest : public testing::TestWithParam<Case> {};

TEST_P(SequenceActivationTest, FindsTheSequenceOfTheUnitsPicture) {
    const Case& c = GetParam();
    SequenceActivation activation;
    UnitSequence unit;
    for (const Bytes& before : c.before) activation.Take(IndexedUnit(before.data(), before.size()), &unit);
    activation.Take(IndexedUnit(c.unit.data(), c.unit.size()), &unit);
    EXPECT_EQ(unit.found, c.found);
    if (c.found) {
        EXPECT_EQ(unit.sequence.codedWidth, c.width);
    }
    EXPECT_EQ(unit.malformedSps, c.malformed);
}

std::string CaseName(const testing::TestParamInfo<Case>& p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Units, SequenceActivationTest, testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace test
}  // namespace h265dec
