// The tiles-with-WPP report for a libavcodec without patches/libavcodec/0016:
// the reading of the PPS flags and which picture they apply to. Goes with
// the file it tests.
#include "engine/compat/tiles_with_wpp.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "indexed_unit.h"
#include "sps_writer.h"
#include "stream_builder.h"

namespace h265dec {
namespace {

using test::BitWriter;
using test::Bytes;

// A PPS up to the flags, every field written. The single-bit flags are 1
// unless a case says otherwise, so a reader that is a bit off reads a 1 for
// tiles or WPP where the case has 0.
struct PpsFields {
    uint64_t ppsId = 5;
    uint64_t spsId = 2;
    uint32_t extraSliceHeaderBits = 5;
    uint64_t refIdxL0 = 14;
    uint64_t refIdxL1 = 3;
    int64_t initQpMinus26 = -13;
    bool cuQpDelta = true;
    uint64_t diffCuQpDeltaDepth = 3;
    int64_t cbQpOffset = -12;
    int64_t crQpOffset = 7;
    bool tiles = false;
    bool wpp = false;
    bool rest = true;  // the tile layout and what follows, else the unit ends after the WPP flag
};

Bytes PpsNal(const PpsFields& f, size_t dropBytes = 0) {
    BitWriter w;
    w.U(16, 34u << 9 | 1);  // PPS, layer 0, temporal id 0
    w.Ue(f.ppsId);
    w.Ue(f.spsId);
    w.Bits("1 1");  // dependent slice segments, output flag present
    w.U(3, f.extraSliceHeaderBits);
    w.Bits("1 1");  // sign data hiding, cabac_init_present_flag
    w.Ue(f.refIdxL0);
    w.Ue(f.refIdxL1);
    w.Se(f.initQpMinus26);
    w.Bits("1 1");  // constrained intra prediction, transform skip
    w.Flag(f.cuQpDelta);
    if (f.cuQpDelta) w.Ue(f.diffCuQpDeltaDepth);
    w.Se(f.cbQpOffset);
    w.Se(f.crQpOffset);
    w.Bits("1 1 1 1");  // slice chroma QP offsets, weighted P and B, transquant bypass
    w.Flag(f.tiles);
    w.Flag(f.wpp);
    if (f.rest) {
        if (f.tiles) w.Bits("1 1 1");  // two columns, two rows, uniform (ue 1, ue 1, flag)
        w.Bits("1 0 0 0 1 0 1 1");
    }
    w.TrailingBits();
    Bytes nal = test::Escape(w.bytes(), 2);
    nal.resize(nal.size() - dropBytes);
    return nal;
}

struct ReadCase {
    const char* name;
    PpsFields fields;
    size_t dropBytes;
    bool expected;
};
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

PpsFields With(bool tiles, bool wpp) {
    PpsFields f;
    f.tiles = tiles;
    f.wpp = wpp;
    return f;
}
PpsFields Plain(bool tiles, bool wpp) {
    PpsFields f = With(tiles, wpp);
    f.ppsId = 0;
    f.spsId = 0;
    f.extraSliceHeaderBits = 0;
    f.refIdxL0 = f.refIdxL1 = 0;
    f.initQpMinus26 = 0;
    f.cuQpDelta = false;
    f.cbQpOffset = f.crQpOffset = 0;
    return f;
}
PpsFields EndingAfterTheFlags() {
    PpsFields f = With(true, true);
    f.rest = false;
    return f;
}

const ReadCase kReadCases[] = {
    {"Both", With(true, true), 0, true},
    {"TilesOnly", With(true, false), 0, false},
    {"WppOnly", With(false, true), 0, false},
    {"Neither", With(false, false), 0, false},
    {"BothWithoutQpDelta", Plain(true, true), 0, true},
    {"NeitherWithoutQpDelta", Plain(false, false), 0, false},
    {"BothAtTheVeryEnd", EndingAfterTheFlags(), 0, true},
    // Cut inside the fields before the flags: libavcodec keeps no such PPS.
    {"Truncated", With(true, true), 6, false},
};

class PpsFlagsTest : public testing::TestWithParam<ReadCase> {};

TEST_P(PpsFlagsTest, ReadsTilesAndWppWhereTheyAre) {
    const Bytes nal = PpsNal(GetParam().fields, GetParam().dropBytes);
    const auto copy = test::ExactCopy(nal.data(), nal.size());
    EXPECT_EQ(GetParam().expected, PpsEnablesTilesWithWpp(copy.get(), nal.size()));
}

INSTANTIATE_TEST_SUITE_P(Pps, PpsFlagsTest, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

// --- Which picture a PPS applies to --------------------------------------------

Bytes Pps(uint64_t id, bool tilesWithWpp) {
    PpsFields f = With(tilesWithWpp, tilesWithWpp);
    f.ppsId = id;
    return PpsNal(f);
}

// A slice segment naming PPS `ppsId` (a TRAIL_R picture's; no
// no_output_of_prior_pics_flag), the first of its picture or not.
Bytes Slice(uint64_t ppsId, bool first = true) {
    BitWriter w;
    w.U(16, 1u << 9 | 1);
    w.Flag(first);
    w.Ue(ppsId);
    w.U(16, 0x9A33);
    w.TrailingBits();
    return test::Escape(w.bytes(), 2);
}

Bytes Unit(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const Bytes& nal : nals) out = test::Cat({out, test::Sc4(), nal});
    return out;
}

struct PictureCase {
    const char* name;
    std::vector<Bytes> units;
    std::vector<bool> expected;  // per unit
};
void PrintTo(const PictureCase& c, std::ostream* out) { *out << c.name; }

const PictureCase kPictureCases[] = {
    {"PpsBeforeTheSlice", {Unit({Pps(0, true), Slice(0)})}, {true}},
    {"PlainPps", {Unit({Pps(0, false), Slice(0)})}, {false}},
    {"UnknownPps", {Unit({Pps(0, true), Slice(1)})}, {false}},
    {"PpsOfAnEarlierUnit", {Unit({Pps(7, true)}), Unit({Slice(7)})}, {false, true}},
    // After the first slice it is the next picture's.
    {"PpsAfterTheFirstSlice", {Unit({Pps(0, false), Slice(0), Pps(0, true), Slice(0, false)}), Unit({Slice(0)})},
     {false, true}},
    {"PpsReplacedUnderItsId", {Unit({Pps(3, true), Slice(3)}), Unit({Pps(3, false), Slice(3)})}, {true, false}},
    {"TwoIds", {Unit({Pps(1, true), Pps(2, false), Slice(2)}), Unit({Slice(1)})}, {false, true}},
};

class PictureTest : public testing::TestWithParam<PictureCase> {};

TEST_P(PictureTest, ThePpsOfTheFirstSliceDecides) {
    TilesWithWppPictures pictures;
    const PictureCase& c = GetParam();
    for (size_t i = 0; i < c.units.size(); ++i) {
        EXPECT_EQ(c.expected[i], pictures.Take(test::IndexedUnit(c.units[i].data(), c.units[i].size()))) << i;
    }
}

// A decoder opened anew knows no parameter sets.
TEST(TilesWithWppPictures, ClearForgetsEveryPps) {
    TilesWithWppPictures pictures;
    const Bytes pps = Unit({Pps(4, true)});
    const Bytes slice = Unit({Slice(4)});
    pictures.Take(test::IndexedUnit(pps.data(), pps.size()));
    pictures.Clear();
    EXPECT_FALSE(pictures.Take(test::IndexedUnit(slice.data(), slice.size())));
}

INSTANTIATE_TEST_SUITE_P(Units, PictureTest, testing::ValuesIn(kPictureCases),
                         [](const testing::TestParamInfo<PictureCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace h265dec
