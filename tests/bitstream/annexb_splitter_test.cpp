#include "bitstream/annexb_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "stream_builder.h"

namespace h265dec {
namespace test {
namespace {

// A stretch of the stream and the access unit it must end up in (-1: in none).
struct Piece {
    int unit;
    Bytes bytes;
    int type;  // NAL type it carries, -1 for none
};

Piece N(int unit, const Bytes& startCode, const Bytes& nal) {
    return {unit, Cat({startCode, nal}), static_cast<int>((nal[0] >> 1) & 0x3F)};
}
Piece Raw(int unit, const Bytes& bytes) { return {unit, bytes, -1}; }

std::vector<Piece> ParameterSets(int unit) {
    return {N(unit, Sc4(), NonVcl(kVps)), N(unit, Sc4(), NonVcl(kSps)),
            N(unit, Sc4(), NonVcl(kPps))};
}

struct SplitCase {
    std::string name;
    std::vector<Piece> pieces;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

std::vector<Piece> Join(std::initializer_list<std::vector<Piece>> groups) {
    std::vector<Piece> out;
    for (const auto& p : groups) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<SplitCase> Cases() {
    const Bytes longBody(10000, 0xAB);
    return {
        {"ParameterSetsThenPictures",
         Join({ParameterSets(0),
               {N(0, Sc4(), Slice(kIdrWRadl, true)), N(1, Sc3(), Slice(kTrailR, true)),
                N(2, Sc3(), Slice(kTrailR, true))}})},
        {"AudLedUnits",
         {N(0, Sc4(), NonVcl(kAud)), N(0, Sc3(), NonVcl(kSps)), N(0, Sc3(), NonVcl(kPps)),
          N(0, Sc3(), Slice(kIdrWRadl, true)), N(1, Sc4(), NonVcl(kAud)),
          N(1, Sc3(), Slice(kTrailR, true)), N(2, Sc4(), NonVcl(kAud)),
          N(2, Sc3(), Slice(kTrailN, true))}},
        // An AUD always opens a unit, even after parameter sets alone.
        {"AudAfterParameterSetsAlone",
         Join({ParameterSets(0),
               {N(1, Sc4(), NonVcl(kAud)), N(1, Sc3(), Slice(kIdrWRadl, true))}})},
        {"PrefixSeiLeadsItsPicture",
         Join({ParameterSets(0),
               {N(0, Sc3(), NonVcl(kSeiPrefix)), N(0, Sc3(), Slice(kIdrWRadl, true)),
                N(1, Sc3(), NonVcl(kSeiPrefix)), N(1, Sc3(), NonVcl(kSeiPrefix)),
                N(1, Sc3(), Slice(kTrailR, true)), N(2, Sc3(), NonVcl(kSeiPrefix)),
                N(2, Sc3(), Slice(kTrailR, true))}})},
        {"SeveralSlicesPerPicture",
         Join({ParameterSets(0),
               {N(0, Sc3(), Slice(kIdrWRadl, true)), N(0, Sc3(), Slice(kIdrWRadl, false)),
                N(0, Sc3(), Slice(kIdrWRadl, false)), N(1, Sc3(), Slice(kTrailR, true)),
                N(1, Sc3(), Slice(kTrailR, false)), N(2, Sc3(), Slice(kTrailN, true))}})},
        {"SuffixSeiEosEobAndFillerStay",
         Join({ParameterSets(0),
               {N(0, Sc3(), Slice(kIdrWRadl, true)), N(0, Sc3(), NonVcl(kSeiSuffix)),
                N(0, Sc3(), NonVcl(kFd)), N(1, Sc3(), Slice(kTrailR, true)),
                N(1, Sc3(), NonVcl(kSeiSuffix)), N(1, Sc3(), NonVcl(kEos)),
                N(2, Sc4(), Slice(kIdrWRadl, true)), N(2, Sc3(), NonVcl(kEob))}})},
        {"ReservedAndUnassignedTypes",
         Join({ParameterSets(0),
               {N(0, Sc3(), Slice(kIdrWRadl, true)), N(0, Sc3(), NonVcl(45)),
                N(0, Sc3(), NonVcl(56)), N(1, Sc3(), NonVcl(41)),
                N(1, Sc3(), Slice(kTrailR, true)), N(2, Sc3(), NonVcl(48)),
                N(2, Sc3(), NonVcl(44)), N(2, Sc3(), Slice(kTrailR, true)),
                N(3, Sc3(), NonVcl(55)), N(3, Sc3(), Slice(kTrailR, true))}})},
        {"ParameterSetsBetweenPictures",
         Join({ParameterSets(0),
               {N(0, Sc3(), Slice(kIdrWRadl, true)), N(1, Sc3(), Slice(kTrailR, true)),
                N(2, Sc4(), NonVcl(kSps)), N(2, Sc4(), NonVcl(kPps)),
                N(2, Sc3(), Slice(kTrailR, true))}})},
        // Leading units between the slices of one picture stay in it: only a
        // slice that starts a picture starts a unit with them.
        {"PrefixSeiBetweenSlicesOfOnePicture",
         Join({ParameterSets(0),
               {N(0, Sc3(), Slice(kIdrWRadl, true)), N(0, Sc3(), NonVcl(kSeiPrefix)),
                N(0, Sc3(), Slice(kIdrWRadl, false)), N(0, Sc3(), NonVcl(kSeiPrefix)),
                N(0, Sc3(), NonVcl(kSeiPrefix)), N(0, Sc3(), Slice(kIdrWRadl, false)),
                N(1, Sc3(), NonVcl(kSeiPrefix)), N(1, Sc3(), Slice(kTrailR, true)),
                N(1, Sc3(), NonVcl(kSeiPrefix)), N(1, Sc3(), Slice(kTrailR, false))}})},
        {"ParameterSetsBetweenSlicesOfOnePicture",
         Join({ParameterSets(0),
               {N(0, Sc3(), Slice(kIdrWRadl, true)), N(0, Sc4(), NonVcl(kPps)),
                N(0, Sc3(), Slice(kIdrWRadl, false)), N(0, Sc4(), NonVcl(kSps)), N(0, Sc4(), NonVcl(kPps)),
                N(0, Sc3(), NonVcl(kSeiSuffix)), N(0, Sc3(), Slice(kIdrWRadl, false)),
                N(1, Sc4(), NonVcl(kPps)), N(1, Sc3(), NonVcl(kSeiSuffix)), N(1, Sc3(), Slice(kTrailR, true))}})},
        // With no slice after them they are a unit of their own; an AUD
        // after them opens the next unit itself.
        {"LeadingUnitsAtTheEnd",
         Join({ParameterSets(0),
               {N(0, Sc3(), Slice(kIdrWRadl, true)), N(1, Sc4(), NonVcl(kSps)), N(1, Sc4(), NonVcl(kPps))}})},
        {"AudAfterLeadingUnits",
         Join({ParameterSets(0),
               {N(0, Sc3(), Slice(kIdrWRadl, true)), N(0, Sc3(), NonVcl(kSeiPrefix)),
                N(1, Sc4(), NonVcl(kAud)), N(1, Sc3(), Slice(kTrailR, true))}})},
        {"SlicesWithoutParameterSets",
         {N(0, Sc3(), Slice(kTrailR, true)), N(1, Sc3(), Slice(kTrailR, true))}},
        // nal_unit_type 0 makes the header's first byte 0x00, right after 00 00 01.
        {"TypeZeroSlices",
         {N(0, Sc3(), Slice(kTrailN, true)), N(0, Sc3(), Slice(kTrailN, false)),
          N(1, Sc3(), Slice(kTrailN, true))}},
        {"GarbageBeforeFirstStartCode",
         Join({{Raw(-1, {0x12, 0x34, 0x00, 0x00, 0x02, 0x56, 0x00, 0x00})}, ParameterSets(0),
               {N(0, Sc3(), Slice(kIdrWRadl, true))}})},
        {"ThreeAndFourByteStartCodes",
         {N(0, Sc3(), NonVcl(kVps)), N(0, Sc4(), NonVcl(kSps)), N(0, Sc3(), NonVcl(kPps)),
          N(0, Sc4(), Slice(kIdrWRadl, true)), N(1, Sc3(), Slice(kTrailR, true)),
          N(2, Sc4(), Slice(kTrailR, true)), N(3, Sc3(), Slice(kTrailR, true))}},
        {"TrailingZerosBelongToNoUnit",
         Join({ParameterSets(0),
               {N(0, Sc3(), Slice(kIdrWRadl, true)), Raw(-1, {0, 0, 0}),
                N(1, Sc4(), Slice(kTrailR, true)), Raw(-1, {0, 0})}})},
        {"EscapedZerosInsidePayload",
         Join({ParameterSets(0),
               {N(0, Sc3(), Slice(kIdrWRadl, true, {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03,
                                                     0x00, 0x00, 0x03, 0x02, 0x7F})),
                N(1, Sc3(), Slice(kTrailR, true))}})},
        {"TruncatedLastNal",
         Join({ParameterSets(0),
               {N(0, Sc3(), Slice(kIdrWRadl, true)), N(1, Sc3(), Slice(kTrailR, true, {0x9A}))}})},
        {"EndsInsideStartCode",
         Join({ParameterSets(0), {N(0, Sc3(), Slice(kIdrWRadl, true)), Raw(-1, {0, 0, 1})}})},
        {"EndsInsideNalHeader",
         Join({ParameterSets(0), {N(0, Sc3(), Slice(kIdrWRadl, true)), Raw(-1, {0, 0, 1, 0x26})}})},
        {"LongSliceAcrossChunks",
         Join({ParameterSets(0),
               {N(0, Sc3(), Slice(kIdrWRadl, true, longBody)),
                N(1, Sc3(), Slice(kTrailR, true, longBody)), N(2, Sc3(), Slice(kTrailR, true))}})},
        {"EmptyInput", {}},
        {"OnlyGarbage", {Raw(-1, {0x47, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0xFF, 0x00})}},
    };
}

struct ExpectedUnit {
    Bytes data;
    std::vector<uint32_t> types;
    bool hasParameterSets = false;
};

Bytes Stream(const SplitCase& c) {
    Bytes out;
    for (const Piece& p : c.pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

std::vector<ExpectedUnit> Expected(const SplitCase& c) {
    std::vector<ExpectedUnit> units;
    for (const Piece& p : c.pieces) {
        if (p.unit < 0) continue;
        const auto index = static_cast<size_t>(p.unit);
        if (units.size() <= index) units.resize(index + 1);
        ExpectedUnit& u = units[index];
        u.data.insert(u.data.end(), p.bytes.begin(), p.bytes.end());
        if (p.type >= 0) {
            u.types.push_back(static_cast<uint32_t>(p.type));
            if (p.type >= 32 && p.type <= 34) u.hasParameterSets = true;
        }
    }
    return units;
}

std::vector<AccessUnit> Split(const Bytes& stream, size_t chunk) {
    AnnexBSplitter splitter;
    std::vector<AccessUnit> units;
    AccessUnit unit;
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
        splitter.Push(stream.data() + pos, std::min(chunk, stream.size() - pos));
        while (splitter.Pop(&unit)) units.push_back(unit);
    }
    splitter.Finish();
    while (splitter.Pop(&unit)) units.push_back(unit);
    return units;
}

constexpr size_t kWhole = std::numeric_limits<size_t>::max();

class SplitTest : public ::testing::TestWithParam<std::tuple<SplitCase, size_t>> {};

TEST_P(SplitTest, UnitsComeOutAsTheStandardGroupsThem) {
    const SplitCase& c = std::get<0>(GetParam());
    const std::vector<ExpectedUnit> expected = Expected(c);
    const std::vector<AccessUnit> units = Split(Stream(c), std::get<1>(GetParam()));
    ASSERT_EQ(units.size(), expected.size());
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i));
        EXPECT_EQ(units[i].nalTypes, expected[i].types);
        EXPECT_EQ(units[i].hasParameterSets, expected[i].hasParameterSets);
        EXPECT_EQ(units[i].data, expected[i].data);
    }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<SplitCase, size_t>>& p) {
    const size_t chunk = std::get<1>(p.param);
    return std::get<0>(p.param).name + "_" +
           (chunk == kWhole ? std::string("Whole") : "Chunk" + std::to_string(chunk));
}

INSTANTIATE_TEST_SUITE_P(Streams, SplitTest,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::Values(size_t{1}, size_t{2}, size_t{3},
                                                              size_t{7}, size_t{4096}, kWhole)),
                         CaseName);

// A unit is handed out as soon as the next one has begun, not at the end of
// the stream: standard input may be a live source.
TEST(AnnexBSplitter, HandsOutAUnitOnceTheNextHasBegun) {
    const Bytes first = Cat({Sc4(), NonVcl(kVps), Sc4(), NonVcl(kSps), Sc4(), NonVcl(kPps), Sc3(),
                             Slice(kIdrWRadl, true)});
    const Bytes second = Cat({Sc3(), Slice(kTrailR, true), Sc3()});
    AnnexBSplitter splitter;
    AccessUnit unit;
    splitter.Push(first.data(), first.size());
    EXPECT_FALSE(splitter.Pop(&unit));
    splitter.Push(second.data(), second.size());
    ASSERT_TRUE(splitter.Pop(&unit));
    EXPECT_EQ(unit.data, first);
    EXPECT_FALSE(splitter.Pop(&unit));
}

// Units after the slices wait for the next slice, which tells whether they
// begin the next picture or sit between the slices of this one.
TEST(AnnexBSplitter, LeadingUnitsAfterSlicesWaitForTheNextSlice) {
    const Bytes first = Cat({Sc4(), NonVcl(kVps), Sc4(), NonVcl(kSps), Sc4(), NonVcl(kPps), Sc3(),
                             Slice(kIdrWRadl, true)});
    const Bytes lead = Cat({Sc3(), NonVcl(kSeiPrefix), Sc4(), NonVcl(kPps)});
    const Bytes next = Cat({Sc3(), Slice(kTrailR, true), Sc3()});
    AnnexBSplitter splitter;
    AccessUnit unit;
    splitter.Push(first.data(), first.size());
    splitter.Push(lead.data(), lead.size());
    EXPECT_FALSE(splitter.Pop(&unit));
    splitter.Push(next.data(), next.size());
    ASSERT_TRUE(splitter.Pop(&unit));
    EXPECT_EQ(unit.data, first);
    EXPECT_FALSE(splitter.Pop(&unit));
    splitter.Finish();
    ASSERT_TRUE(splitter.Pop(&unit));
    EXPECT_EQ(unit.data, Cat({lead, Sc3(), Slice(kTrailR, true)}));
    EXPECT_EQ(unit.nalTypes, (std::vector<uint32_t>{kSeiPrefix, kPps, kTrailR}));
    EXPECT_TRUE(unit.hasParameterSets);
}

// The splitter holds the unit in progress, not the stream read so far.
TEST(AnnexBSplitter, BufferStaysNearOneUnitOverALongStream) {
    const Bytes picture = Cat({Sc3(), Slice(kTrailR, true, Bytes(500, 0x5A))});
    Bytes stream = Cat({Sc4(), NonVcl(kVps), Sc4(), NonVcl(kSps), Sc4(), NonVcl(kPps)});
    for (int i = 0; i < 400; ++i) stream.insert(stream.end(), picture.begin(), picture.end());

    AnnexBSplitter splitter;
    AccessUnit unit;
    size_t units = 0;
    size_t most = 0;
    for (size_t pos = 0; pos < stream.size(); pos += 7) {
        splitter.Push(stream.data() + pos, std::min<size_t>(7, stream.size() - pos));
        most = std::max(most, splitter.BufferedBytes());
        while (splitter.Pop(&unit)) ++units;
    }
    splitter.Finish();
    while (splitter.Pop(&unit)) ++units;
    EXPECT_EQ(units, 400u);
    EXPECT_LT(most, 4 * picture.size());
}

// With a bound, a unit that grows past it is dropped as it passes and
// counted once; the held bytes stay near the bound, and the units after it,
// one larger than half the held bytes among them, come out whole.
TEST(AnnexBSplitter, UnitPastTheBoundIsDroppedAndTheStreamGoesOn) {
    const Bytes params = Cat({Sc4(), NonVcl(kVps), Sc4(), NonVcl(kSps), Sc4(), NonVcl(kPps)});
    const Bytes endless = Cat({Sc4(), Nal(kSeiPrefix, Bytes(5000, 0xFF))});
    const Bytes large = Cat({params, Sc3(), Slice(kIdrWRadl, true, Bytes(900, 0x5A))});
    const Bytes small = Cat({Sc3(), Slice(kTrailR, true)});
    const Bytes stream = Cat({endless, large, small, small});

    AnnexBSplitter splitter;
    splitter.LimitUnitBytes(1000);
    std::vector<AccessUnit> units;
    uint64_t oversized = 0;
    size_t most = 0;
    for (size_t pos = 0; pos < stream.size(); pos += 300) {
        splitter.Push(stream.data() + pos, std::min<size_t>(300, stream.size() - pos));
        oversized += splitter.TakeOversized();
        most = std::max(most, splitter.BufferedBytes());
        for (AccessUnit unit; splitter.Pop(&unit);) units.push_back(unit);
    }
    splitter.Finish();
    for (AccessUnit unit; splitter.Pop(&unit);) units.push_back(unit);
    EXPECT_EQ(oversized, 1u);
    EXPECT_LE(most, 1000u + 2 * 300);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].data, large);
    EXPECT_TRUE(units[0].hasParameterSets);
    EXPECT_EQ(units[1].data, small);
    EXPECT_EQ(units[2].data, small);
}

}  // namespace
}  // namespace test
}  // namespace h265dec
