// Decodes every fixture through the module as a host sees it: loaded with
// dlopen, driven through VCodec only. Expected pictures come from the
// encoder's reconstruction (or a hash-verified reference decoder).
#include <dlfcn.h>
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream/sei_reader.h"
#include "bare_decoder.h"
#include "fixture_host.h"
#include "indexed_unit.h"
#include "h265dec/vcodec.h"

extern "C" {
#include <libavcodec/version.h>
}

namespace {

using h265dec::test::FixturePath;
using h265dec::test::LoadedModule;
using h265dec::test::TheModule;
using h265dec::test::Md5Line;
using h265dec::test::Md5Sum;
using h265dec::test::ReadFile;
using h265dec::test::ReadLines;
using h265dec::test::SplitFixture;
using h265dec::test::Picture;
using h265dec::test::Host;
using h265dec::test::FixtureRow;
using h265dec::test::Fixtures;
using h265dec::test::DecodeCase;
using h265dec::test::DecodeCases;
using h265dec::test::CaseName;
using h265dec::test::OldLibavcodecFault;
using h265dec::test::ExpectedFlags;

// Every mode of every fixture through the plane block, and again with key
// 273 written straight into the frame buffer (with the plane header in
// throughput mode, without it in low delay).
std::vector<DecodeCase> WithAndWithoutOneCopy() {
    std::vector<DecodeCase> cases = DecodeCases();
    const size_t throughPlaneBlock = cases.size();
    for (size_t i = 0; i < throughPlaneBlock; ++i) {
        cases.push_back(cases[i]);
        cases.back().oneCopy = true;
    }
    return cases;
}

class DecodeFixture : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeFixture, EveryPictureMatchesTheReference) {
    ASSERT_NE(TheModule().create, nullptr) << dlerror();
    const DecodeCase& c = GetParam();
    if (c.needsOurPatches && !H265DEC_PATCHED_LIBAVCODEC) {
        GTEST_SKIP() << "the system's libavcodec lacks the fix in patches/libavcodec/";
    }
    if (const char* fault = OldLibavcodecFault(c)) GTEST_SKIP() << fault;
    const bool header = c.oneCopy && c.threadMode == H265DEC_THREAD_MODE_THROUGHPUT;
    Host host(c.cores, c.threadMode, header, c.capacity, {{H265DEC_KEY_ONE_COPY, c.oneCopy ? 1 : 0}});
    ASSERT_TRUE(host.opened());
    for (const auto& unit : SplitFixture(c.fixture)) EXPECT_EQ(host.Decode(unit), 1);
    host.Drain();
    EXPECT_EQ(host.Md5Lines(), ReadLines(FixturePath(c.fixture, ".md5")));
    for (const Picture& p : host.pictures()) {
        EXPECT_EQ(p.frameSize, p.width * p.height * 3 / 2);
        EXPECT_EQ(p.last, 0.0f);
    }
    // A size change leaves its code; nothing else may be reported.
    EXPECT_EQ(host.Flags(), ExpectedFlags(c.fixture));
    EXPECT_EQ(host.codec()->Close(), 1);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeFixture, testing::ValuesIn(WithAndWithoutOneCopy()), CaseName);

// Key 270: a host that numbers its units from 1 and knows nothing of
// parameter sets gets every picture, through the size changes too, each
// with the number of the unit that delivered it.
class DecodeNumberedUnits : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeNumberedUnits, EveryPictureMatchesTheReference) {
    const DecodeCase& c = GetParam();
    if (c.needsOurPatches && !H265DEC_PATCHED_LIBAVCODEC) {
        GTEST_SKIP() << "the system's libavcodec lacks the fix in patches/libavcodec/";
    }
    if (const char* fault = OldLibavcodecFault(c)) GTEST_SKIP() << fault;
    Host host(c.cores, c.threadMode, /*header=*/false, c.capacity, {{H265DEC_KEY_AUTO_HEADER_PHASE, 1}});
    ASSERT_TRUE(host.opened());
    const auto units = SplitFixture(c.fixture);
    std::vector<uint32_t> tagsAfter;  // how many units had gone in when each picture came
    for (const auto& unit : units) {
        EXPECT_EQ(host.DecodeNumbered(unit), 1);
        tagsAfter.resize(host.pictures().size(), static_cast<uint32_t>(&unit - units.data() + 1));
    }
    const int32_t drained = host.Drain();
    EXPECT_EQ(host.Md5Lines(), ReadLines(FixturePath(c.fixture, ".md5")));
    for (size_t i = 0; i < tagsAfter.size(); ++i) EXPECT_EQ(host.pictures()[i].frameTag, tagsAfter[i]) << i;
    for (size_t i = tagsAfter.size(); i < host.pictures().size(); ++i) {
        EXPECT_EQ(host.pictures()[i].frameTag, units.size() + 1) << "drained picture " << i;
    }
    EXPECT_EQ(static_cast<size_t>(drained), host.pictures().size() - tagsAfter.size());
    EXPECT_EQ(host.Flags(), ExpectedFlags(c.fixture));
}

// One core in low delay and four in throughput mode, for every fixture.
std::vector<DecodeCase> NumberedCases() {
    std::vector<DecodeCase> cases;
    for (const DecodeCase& c : DecodeCases()) {
        if ((c.cores == 1 && c.threadMode == H265DEC_THREAD_MODE_LOW_DELAY) ||
            (c.cores == 4 && c.threadMode == H265DEC_THREAD_MODE_THROUGHPUT)) {
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeNumberedUnits, testing::ValuesIn(NumberedCases()), CaseName);

// With key 270 or 271 the recovery from a size change runs inside the call
// that meets it, so the host has no turn to drain before it: the pictures
// still held come out first without key 265 too.
struct SizeChangeCase {
    const char* name;
    int32_t key;  // 270 or 271
    int32_t cores;
    int32_t threadMode;
};

class SizeChangeWithoutKey265 : public testing::TestWithParam<SizeChangeCase> {};

TEST_P(SizeChangeWithoutKey265, DeliversThePicturesHeldAtEachChange) {
    const SizeChangeCase& c = GetParam();
    Host host(c.cores, c.threadMode, /*header=*/false, 0, {{H265DEC_KEY_DELIVER_BEFORE_RESET, 0}, {c.key, 1}});
    ASSERT_TRUE(host.opened());
    if (c.key == H265DEC_KEY_AUTO_HEADER_PHASE) {
        for (const auto& unit : SplitFixture("size_change_reorder")) host.DecodeNumbered(unit);
    } else {
        const std::vector<uint8_t> stream = ReadFile(FixturePath("size_change_reorder", ".hevc"));
        for (size_t at = 0; at < stream.size(); at += 1000) {
            const size_t piece = std::min<size_t>(1000, stream.size() - at);
            host.codec()->Decode(stream.data() + at, static_cast<int32_t>(piece), 1, 0);
        }
    }
    host.Drain();
    EXPECT_EQ(host.Md5Lines(), ReadLines(FixturePath("size_change_reorder", ".md5")));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SizeChangeWithoutKey265,
    testing::Values(SizeChangeCase{"NumberedLowDelay", H265DEC_KEY_AUTO_HEADER_PHASE, 1, H265DEC_THREAD_MODE_LOW_DELAY},
                    SizeChangeCase{"NumberedThroughput", H265DEC_KEY_AUTO_HEADER_PHASE, 4,
                                   H265DEC_THREAD_MODE_THROUGHPUT},
                    SizeChangeCase{"PiecesLowDelay", H265DEC_KEY_BYTE_STREAM, 1, H265DEC_THREAD_MODE_LOW_DELAY},
                    SizeChangeCase{"PiecesThroughput", H265DEC_KEY_BYTE_STREAM, 4, H265DEC_THREAD_MODE_THROUGHPUT}),
    [](const testing::TestParamInfo<SizeChangeCase>& param) { return std::string(param.param.name); });

// The damaged streams through the module, against libavcodec alone on the
// same library in the same thread mode (bare_decoder.h): the same pictures
// in number and size, and where libavcodec's picture is one of the
// encoder's, that very picture. Concealed pictures compare by size alone.
struct DamagedCase {
    std::string stream;
    int32_t cores;
    int32_t threadMode;
};

std::string DamagedName(const testing::TestParamInfo<DamagedCase>& info) {
    return info.param.stream + "_cores" + std::to_string(info.param.cores) +
           (info.param.threadMode == H265DEC_THREAD_MODE_THROUGHPUT ? "_throughput" : "_lowdelay");
}

std::vector<DamagedCase> DamagedCases() {
    std::vector<DamagedCase> cases;
    for (const char* stream : {"bitflip_p_slice", "bitflip_last_p", "bitflip_yuv444", "bitflip_66x34",
                               "truncated_last_unit", "truncated_file", "garbage_before", "pps_absent_near_end",
                               "damage_before_size_change", "sps_absent_then_idr", "sps_bad_hrd",
                               "bitflip_before_idr", "truncated_last_unit_gop", "last_slice_nal_type"}) {
        for (int32_t cores : {1, 2, 8}) cases.push_back({stream, cores, H265DEC_THREAD_MODE_THROUGHPUT});
        cases.push_back({stream, 8, H265DEC_THREAD_MODE_LOW_DELAY});
    }
    return cases;
}

std::set<std::string> EncoderMd5s() {
    std::set<std::string> md5s;
    for (const FixtureRow& row : Fixtures()) {
        for (const std::string& line : ReadLines(FixturePath(row.name, ".md5"))) md5s.insert(line.substr(line.rfind(' ') + 1));
    }
    return md5s;
}

class DecodeDamaged : public testing::TestWithParam<DamagedCase> {};

TEST_P(DecodeDamaged, GivesLibavcodecsPictures) {
    const DamagedCase& c = GetParam();
    const std::vector<uint8_t> stream = ReadFile(FixturePath("damaged/" + c.stream, ".hevc"));
    Host host(c.cores, c.threadMode);
    ASSERT_TRUE(host.opened());
    for (const auto& unit : h265dec::test::SplitStream(stream)) host.Decode(unit);
    host.Drain();
    h265dec::test::BareOptions options;
    options.threads = c.cores;
    options.frameThreads = c.threadMode == H265DEC_THREAD_MODE_THROUGHPUT;
    const std::vector<std::string> bare = h265dec::test::BareDecode(stream, options);
    const std::vector<std::string> ours = host.Md5Lines();
    ASSERT_EQ(ours.size(), bare.size());
    const std::set<std::string> encoder = EncoderMd5s();
    size_t intact = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const std::string md5 = bare[i].substr(bare[i].rfind(' ') + 1);
        if (encoder.count(md5) != 0) {
            ++intact;
            EXPECT_EQ(ours[i], bare[i]);
        } else {
            EXPECT_EQ(ours[i].substr(0, ours[i].rfind(' ')), bare[i].substr(0, bare[i].rfind(' ')));
        }
    }
    RecordProperty("intact", static_cast<int>(intact));
    // What is reported does not depend on the threads: one core's error word.
    // libavcodec before 61 checks WPP entry points with slice threads alone.
    if (LIBAVCODEC_VERSION_MAJOR < 61 && c.threadMode == H265DEC_THREAD_MODE_LOW_DELAY && c.cores > 1) return;
    Host one(1);
    for (const auto& unit : h265dec::test::SplitStream(stream)) one.Decode(unit);
    one.Drain();
    EXPECT_EQ(host.Flags(), one.Flags());
}

INSTANTIATE_TEST_SUITE_P(Damaged, DecodeDamaged, testing::ValuesIn(DamagedCases()), DamagedName);

TEST(DecodeLowDelay, StreamWithoutReorderingDeliversEachPictureInItsOwnCall) {
    for (int32_t cores : {1, 4}) {
        Host host(cores);
        uint32_t tag = 1;
        for (const auto& unit : SplitFixture("i420_noreorder")) {
            const size_t before = host.pictures().size();
            const uint32_t frameTag = unit.hasParameterSets ? 0 : tag++;
            host.codec()->Decode(unit.data.data(), static_cast<int32_t>(unit.data.size()), frameTag, 0);
            ASSERT_EQ(host.pictures().size(), before + 1) << "cores " << cores;
            EXPECT_EQ(host.pictures().back().frameTag, frameTag);
        }
        int32_t extra = -1;
        host.codec()->Control(H265DEC_KEY_EXTRA_DELAY, &extra, 0);
        EXPECT_EQ(extra, 0);
        EXPECT_EQ(host.Drain(), 0);
    }
}

TEST(DecodeThroughput, HoldsBackAtMostCoresMinusOnePictures) {
    Host host(4, H265DEC_THREAD_MODE_THROUGHPUT);
    int32_t extra = -1;
    host.codec()->Control(H265DEC_KEY_EXTRA_DELAY, &extra, 0);
    EXPECT_EQ(extra, 3);
    auto units = SplitFixture("i420_noreorder");
    for (size_t i = 0; i < units.size(); ++i) {
        host.Decode(units[i]);
        EXPECT_GE(host.pictures().size() + 3, i + 1) << "after unit " << i;
    }
    host.Drain();
    EXPECT_EQ(host.Md5Lines(), ReadLines(FixturePath("i420_noreorder", ".md5")));
}

TEST(DecodeReorder, HeldBackPicturesArriveOnlyThroughTheDrain) {
    Host host(1);
    for (const auto& unit : SplitFixture("i420_bframes")) host.Decode(unit);
    const auto expected = ReadLines(FixturePath("i420_bframes", ".md5"));
    ASSERT_LT(host.pictures().size(), expected.size());
    const size_t before = host.pictures().size();
    EXPECT_EQ(host.Drain(), static_cast<int32_t>(expected.size() - before));
    EXPECT_EQ(host.Md5Lines(), expected);
}

TEST(DecodePlaneHeader, PlanesFollowTheHeaderAndItsWordsDescribeThem) {
    Host host(1, H265DEC_THREAD_MODE_LOW_DELAY, /*header=*/true);
    auto units = SplitFixture("hd1080_cropped");
    host.Decode(units.at(0));
    ASSERT_EQ(host.pictures().size(), 1u);
    const Picture& p = host.pictures()[0];
    EXPECT_EQ(p.frameSize, 3110400);
    PlaneHeader header;
    std::memcpy(&header, p.bytes.data(), sizeof(header));
    if (sizeof(void*) == 8) {
        EXPECT_EQ(header.yPlane, 64u);
        EXPECT_EQ(header.uPlane, 64u + 2073600u);
        EXPECT_EQ(header.vPlane, 64u + 2592000u);
    }
    const int32_t words[] = {header.yRowLength, header.uRowLength, header.vRowLength, header.width,
                             header.height, header.word8, header.word9};
    const int32_t expected[] = {1920, 960, 960, 1920, 1080, 0, 1};
    EXPECT_TRUE(std::equal(std::begin(words), std::end(words), std::begin(expected)));
    EXPECT_EQ(host.Md5Lines().at(0), ReadLines(FixturePath("hd1080_cropped", ".md5")).at(0));
}

TEST(DecodeCapacity, PictureAboveCapacityIsRefusedWithItsCode) {
    Host host(1);
    for (const auto& unit : SplitFixture("over_capacity")) host.Decode(unit);
    host.Drain();
    EXPECT_TRUE(host.pictures().empty());
    EXPECT_EQ(host.Flags() & H265DEC_ERROR_PICTURE_TOO_LARGE, H265DEC_ERROR_PICTURE_TOO_LARGE);
}

TEST(DecodeCapacity, PictureAtCapacityFillsTheFrameBufferExactly) {
    Host host(1, H265DEC_THREAD_MODE_LOW_DELAY, /*header=*/true);
    for (const auto& unit : SplitFixture("cap_2560x1600")) host.Decode(unit);
    host.Drain();
    ASSERT_FALSE(host.pictures().empty());
    EXPECT_EQ(host.pictures()[0].frameSize + 64, 6144064);
    EXPECT_EQ(host.Md5Lines(), ReadLines(FixturePath("cap_2560x1600", ".md5")));
}

TEST(DecodeParameterSets, UnitOfParameterSetsAloneDeliversNothingAndSetsTheLayout) {
    Host host(1);
    std::vector<uint8_t> params = ReadFile(FixturePath("params_only", ".hevc"));
    EXPECT_EQ(host.codec()->Decode(params.data(), static_cast<int32_t>(params.size()), 0, 0), 1);
    EXPECT_TRUE(host.pictures().empty());
    EXPECT_EQ(host.Flags(), H265DEC_ERROR_SHORT_DATA);
    // The slices of the same stream then decode with a nonzero tag.
    auto units = SplitFixture("i420_noreorder");
    const auto& first = units.at(0).data;
    const size_t headers = params.size();
    ASSERT_GT(first.size(), headers);
    EXPECT_EQ(0, std::memcmp(first.data(), params.data(), headers));
    EXPECT_EQ(host.codec()->Decode(first.data() + headers, static_cast<int32_t>(first.size() - headers), 5, 0), 1);
    ASSERT_EQ(host.pictures().size(), 1u);
    EXPECT_EQ(host.pictures()[0].frameTag, 5u);
    EXPECT_EQ(host.Md5Lines().at(0), ReadLines(FixturePath("i420_noreorder", ".md5")).at(0));
}

TEST(DecodeSizeChange, UnitWithFrameTagZeroFailsWithTheSizeChangeCode) {
    Host host(1);
    auto units = SplitFixture("size_change");
    size_t i = 0;
    for (; i < units.size(); ++i) {
        if (i > 0 && units[i].hasParameterSets) break;
        host.Decode(units[i]);
    }
    ASSERT_LT(i, units.size());
    const auto& change = units[i].data;
    EXPECT_EQ(host.codec()->Decode(change.data(), static_cast<int32_t>(change.size()), 0, 0), 0);
    EXPECT_EQ(host.Flags() & 0xFF, H265DEC_ERROR_SIZE_CHANGE);
    // With a nonzero tag the recovery runs and delivers the new size.
    const size_t before = host.pictures().size();
    EXPECT_EQ(host.codec()->Decode(change.data(), static_cast<int32_t>(change.size()), 9, 0), 1);
    ASSERT_EQ(host.pictures().size(), before + 1);
    EXPECT_EQ(host.pictures().back().width, 1920);
    EXPECT_EQ(host.pictures().back().height, 1080);
    EXPECT_EQ(host.pictures().back().frameSize, 3110400);
}

// The picture lines without their indices, for streams joined together.
std::vector<std::string> Pictures(const std::vector<std::string>& lines, size_t from = 0, size_t to = SIZE_MAX) {
    std::vector<std::string> out;
    for (size_t i = from; i < std::min(to, lines.size()); ++i) out.push_back(lines[i].substr(lines[i].find(' ') + 1));
    return out;
}

// Cut after an IDR unit, the pictures the sequence before it held wait in
// the module's queue; the recovery (key 265, which the Host sets) delivers
// them first, in display order.
TEST(DecodeSizeChange, PicturesWaitingAtTheChangeComeOutFirst) {
    const auto gop = SplitFixture("gop_idr6_b3");
    const auto next = SplitFixture("i420_208x120");
    constexpr size_t kIdr = 12;  // an IDR picture every 6, first in display order
    std::vector<std::string> want = Pictures(ReadLines(FixturePath("gop_idr6_b3", ".md5")), 0, kIdr + 1);
    for (const std::string& line : Pictures(ReadLines(FixturePath("i420_208x120", ".md5")))) want.push_back(line);
    for (int32_t mode : {H265DEC_THREAD_MODE_LOW_DELAY, H265DEC_THREAD_MODE_THROUGHPUT}) {
        for (int32_t cores : {1, 4}) {
            Host host(cores, mode);
            for (size_t i = 0; i <= kIdr; ++i) ASSERT_EQ(host.Decode(gop[i]), 1) << i;
            for (const auto& unit : next) EXPECT_EQ(host.Decode(unit), 1);
            host.Drain();
            EXPECT_EQ(Pictures(host.Md5Lines()), want) << cores << " cores, mode " << mode;
            EXPECT_EQ(host.Flags(), H265DEC_ERROR_SIZE_CHANGE);
        }
    }
}

// --- Values and facts of each picture ---------------------------------------

// The three plane MD5s of the decoded picture hash SEI that each unit
// carries: the encoder's own word on which picture a unit codes.
std::vector<h265dec::PictureHashSei> UnitHashes(const std::vector<h265dec::AccessUnit>& units) {
    std::vector<h265dec::PictureHashSei> hashes(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_TRUE(h265dec::FindDecodedPictureHash(h265dec::test::IndexedUnit(units[i].data.data(), units[i].data.size()),
                                                    &hashes[i]))
            << "unit " << i;
        EXPECT_EQ(hashes[i].kind, h265dec::PictureHashSei::kMd5);
    }
    return hashes;
}

// True when the delivered planes are those the SEI hashes (8-bit 4:2:0
// streams without a conformance window).
bool PlanesHaveHash(const Picture& p, const h265dec::PictureHashSei& hash) {
    const size_t luma = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
    const size_t offsets[3] = {0, luma, luma + luma / 4};
    const size_t sizes[3] = {luma, luma / 4, luma / 4};
    for (int plane = 0; plane < 3; ++plane) {
        uint8_t digest[16];
        Md5Sum(digest, p.bytes.data() + offsets[plane], sizes[plane]);
        if (std::memcmp(digest, hash.md5[plane], 16) != 0) return false;
    }
    return true;
}

struct ValueCase {
    const char* name;
    const char* fixture;
    int32_t cores;
    int32_t threadMode;
    bool tagZero;  // every unit with frame tag 0
};

class TravellingValue : public testing::TestWithParam<ValueCase> {};

// Each unit goes with a value of its own; each picture must come back with
// the value of the unit whose hash SEI describes it.
TEST_P(TravellingValue, EachPictureComesBackWithTheValueOfItsOwnUnit) {
    const ValueCase& c = GetParam();
    Host host(c.cores, c.threadMode);
    ASSERT_TRUE(host.opened());
    const auto units = SplitFixture(c.fixture);
    const auto hashes = UnitHashes(units);
    constexpr int64_t kBase = int64_t{1} << 40;  // above 32 bits
    for (size_t i = 0; i < units.size(); ++i) {
        const int64_t value = kBase + static_cast<int64_t>(i);
        EXPECT_EQ(host.Decode(units[i], &value, c.tagZero), 1) << "unit " << i;
    }
    host.Drain();

    ASSERT_EQ(host.pictures().size(), units.size());
    std::vector<bool> seen(units.size(), false);
    bool reordered = false;
    for (size_t i = 0; i < host.pictures().size(); ++i) {
        const Picture& p = host.pictures()[i];
        const int64_t unit = p.value - kBase;
        ASSERT_TRUE(unit >= 0 && unit < static_cast<int64_t>(units.size())) << "picture " << i << " value " << p.value;
        EXPECT_FALSE(seen[static_cast<size_t>(unit)]) << "unit " << unit << " twice";
        seen[static_cast<size_t>(unit)] = true;
        EXPECT_TRUE(PlanesHaveHash(p, hashes[static_cast<size_t>(unit)])) << "picture " << i << " unit " << unit;
        EXPECT_EQ(p.info.value, p.value);
        reordered = reordered || unit != static_cast<int64_t>(i);
    }
    EXPECT_EQ(reordered, std::string(c.fixture) != "size_change");
    // After the call, key 262 keeps the last picture's value.
    int64_t last = 0;
    host.codec()->Control(H265DEC_KEY_PICTURE_VALUE, reinterpret_cast<int32_t*>(&last), 0);
    EXPECT_EQ(last, host.pictures().back().value);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TravellingValue,
    testing::Values(ValueCase{"BPyramid", "i420_bframes", 1, H265DEC_THREAD_MODE_LOW_DELAY, false},
                    ValueCase{"BPyramidSliceThreads", "i420_bframes", 4, H265DEC_THREAD_MODE_LOW_DELAY, false},
                    ValueCase{"BPyramidFrameThreads", "i420_bframes", 4, H265DEC_THREAD_MODE_THROUGHPUT, false},
                    ValueCase{"BPyramidTagZero", "i420_bframes", 1, H265DEC_THREAD_MODE_LOW_DELAY, true},
                    ValueCase{"BPyramidFrameThreadsTagZero", "i420_bframes", 4, H265DEC_THREAD_MODE_THROUGHPUT,
                              true},
                    ValueCase{"PeriodicIdr", "gop_idr6_b3", 1, H265DEC_THREAD_MODE_LOW_DELAY, false},
                    ValueCase{"PeriodicIdrFrameThreads", "gop_idr6_b3", 4, H265DEC_THREAD_MODE_THROUGHPUT, false},
                    ValueCase{"SizeChange", "size_change", 1, H265DEC_THREAD_MODE_LOW_DELAY, false},
                    ValueCase{"SizeChangeFrameThreads", "size_change", 4, H265DEC_THREAD_MODE_THROUGHPUT, false}),
    [](const testing::TestParamInfo<ValueCase>& param) { return std::string(param.param.name); });

TEST(TravellingValue, UnitsWithoutAValueGiveUnset) {
    Host host(1);
    const auto units = SplitFixture("i420_bframes");
    for (size_t i = 0; i < units.size(); ++i) {
        const int64_t value = static_cast<int64_t>(i);
        host.Decode(units[i], i % 2 == 0 ? &value : nullptr);  // a value is for one call only
    }
    host.Drain();
    ASSERT_EQ(host.pictures().size(), units.size());
    const auto hashes = UnitHashes(units);
    size_t unset = 0;
    for (const Picture& p : host.pictures()) {
        if (p.value == H265DEC_VALUE_UNSET) {
            ++unset;
            continue;
        }
        ASSERT_EQ(p.value % 2, 0);
        EXPECT_TRUE(PlanesHaveHash(p, hashes[static_cast<size_t>(p.value)]));
    }
    EXPECT_EQ(unset, units.size() / 2);
}

struct FactsCase {
    const char* fixture;
    int32_t sar[2];
    uint32_t frameRate[2];
    int32_t range, primaries, transfer, matrix, chromaLocation;
    int32_t bitDepth, chromaFormat;
};

class PictureFacts : public testing::TestWithParam<FactsCase> {};

// What x265 was told to write into the VUI (make_fixtures.sh), in both thread modes.
TEST_P(PictureFacts, RecordSaysWhatTheStreamSays) {
    const FactsCase& c = GetParam();
    for (int32_t mode : {H265DEC_THREAD_MODE_LOW_DELAY, H265DEC_THREAD_MODE_THROUGHPUT}) {
        Host host(4, mode);
        const auto units = SplitFixture(c.fixture);
        for (const auto& unit : units) host.Decode(unit);
        host.Drain();
        ASSERT_EQ(host.pictures().size(), ReadLines(FixturePath(c.fixture, ".md5")).size());
        for (size_t i = 0; i < host.pictures().size(); ++i) {
            const PictureInfo& info = host.pictures()[i].info;
            SCOPED_TRACE(std::string(c.fixture) + " picture " + std::to_string(i) + " mode " + std::to_string(mode));
            EXPECT_EQ(info.size, 128u);
            EXPECT_EQ(info.width, host.pictures()[i].width);
            EXPECT_EQ(info.height, host.pictures()[i].height);
            EXPECT_EQ(info.sarWidth, c.sar[0]);
            EXPECT_EQ(info.sarHeight, c.sar[1]);
            EXPECT_EQ(info.frameRateNum, c.frameRate[0]);
            EXPECT_EQ(info.frameRateDen, c.frameRate[1]);
            EXPECT_EQ(info.colourRange, c.range);
            EXPECT_EQ(info.colourPrimaries, c.primaries);
            EXPECT_EQ(info.transferCharacteristics, c.transfer);
            EXPECT_EQ(info.matrixCoefficients, c.matrix);
            EXPECT_EQ(info.chromaSampleLocation, c.chromaLocation);
            EXPECT_EQ(info.picStruct, 0);
            EXPECT_EQ(info.bitDepthLuma, c.bitDepth);
            EXPECT_EQ(info.bitDepthChroma, c.bitDepth);
            EXPECT_EQ(info.chromaFormat, c.chromaFormat);
            EXPECT_EQ(info.irap, i == 0 ? 1 : 0);  // one IDR at the start, no open GOP
            EXPECT_EQ(info.damaged, 0);
            EXPECT_EQ(info.hashCheck, H265DEC_HASH_NONE);  // key 268 is off
            EXPECT_EQ(info.value, H265DEC_VALUE_UNSET);
        }
    }
}

// 1, 1, 1: BT.709; 9, 16, 9: BT.2020, PQ, BT.2020 non-constant; 2: unspecified.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, PictureFacts,
    testing::Values(FactsCase{"vui_bt709", {16, 11}, {30000, 1001}, H265DEC_RANGE_FULL, 1, 1, 1, 2, 8, 1},
                    FactsCase{"vui_bt2020", {40, 33}, {50, 1}, H265DEC_RANGE_LIMITED, 9, 16, 9, 0, 8, 1},
                    FactsCase{"i420_noreorder", {0, 0}, {25, 1}, H265DEC_RANGE_LIMITED, 2, 2, 2, 0, 8, 1},
                    FactsCase{"main10", {0, 0}, {25, 1}, H265DEC_RANGE_LIMITED, 2, 2, 2, 0, 10, 1},
                    FactsCase{"yuv422", {0, 0}, {25, 1}, H265DEC_RANGE_LIMITED, 2, 2, 2, -1, 8, 2},
                    FactsCase{"yuv444", {0, 0}, {25, 1}, H265DEC_RANGE_LIMITED, 2, 2, 2, -1, 8, 3},
                    FactsCase{"yuv400", {0, 0}, {25, 1}, H265DEC_RANGE_LIMITED, 2, 2, 2, -1, 8, 0}),
    [](const testing::TestParamInfo<FactsCase>& param) { return std::string(param.param.fixture); });

TEST(PictureFacts, FieldsFollowThePictureTimingSei) {
    for (int32_t mode : {H265DEC_THREAD_MODE_LOW_DELAY, H265DEC_THREAD_MODE_THROUGHPUT}) {
        Host host(4, mode);
        for (const auto& unit : SplitFixture("interlaced_tff")) host.Decode(unit);
        host.Drain();
        std::vector<int32_t> structure;
        for (const Picture& p : host.pictures()) structure.push_back(p.info.picStruct);
        EXPECT_EQ(structure, std::vector<int32_t>({1, 2, 1, 2})) << "mode " << mode;
    }
}

// With key 268 each picture is compared with its unit's hash; damage is
// reported for the pictures it reaches, in both thread modes.
TEST(PictureFacts, HashCheckAndDamageNameEachDamagedPicture) {
    for (int32_t mode : {H265DEC_THREAD_MODE_LOW_DELAY, H265DEC_THREAD_MODE_THROUGHPUT}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Host host(4, mode);
        int32_t on = 1;
        host.codec()->Control(H265DEC_KEY_HASH_CHECK, &on, 0);
        OpenSettings settings = {};
        settings.coreCount = 4;
        ASSERT_EQ(host.codec()->Open(settings), 1);
        const auto units = h265dec::test::SplitStream(ReadFile(FixturePath("damaged/bitflip_p_slice", ".hevc")));
        const auto hashes = UnitHashes(units);
        for (size_t i = 0; i < units.size(); ++i) {
            const int64_t value = static_cast<int64_t>(i);
            host.Decode(units[i], &value);
        }
        host.Drain();
        ASSERT_EQ(host.pictures().size(), units.size());
        for (const Picture& p : host.pictures()) {
            SCOPED_TRACE("unit " + std::to_string(p.value));
            const bool intact = PlanesHaveHash(p, hashes[static_cast<size_t>(p.value)]);
            EXPECT_EQ(p.info.hashKind, 1);  // MD5
            EXPECT_EQ(p.info.hashCheck, intact ? H265DEC_HASH_MATCHED : H265DEC_HASH_MISMATCHED);
            // Pictures before the flipped bits are whole; the one with them is damaged.
            if (p.value < 4) {
                EXPECT_TRUE(intact);
            } else if (p.value == 4) {
                EXPECT_FALSE(intact);
            }
            EXPECT_EQ(p.info.damaged, intact ? 0 : 1);
        }
    }
}

// An altered MD5 on an intact picture (host/hash_wrong, picture 1): only a
// hash computed finds it. With key 268 that picture is damaged (0x2031 and
// its flag); without it no hash is computed and nothing is reported.
TEST(PictureFacts, AnAlteredHashIsDamageOnlyWhereTheHashIsChecked) {
    for (int32_t check : {0, 1}) {
        for (int32_t mode : {H265DEC_THREAD_MODE_LOW_DELAY, H265DEC_THREAD_MODE_THROUGHPUT}) {
            SCOPED_TRACE("key 268 " + std::to_string(check) + ", mode " + std::to_string(mode));
            Host host(2, mode);
            host.codec()->Control(H265DEC_KEY_HASH_CHECK, &check, 0);
            OpenSettings settings = {};
            settings.coreCount = 2;
            ASSERT_EQ(host.codec()->Open(settings), 1);
            for (const auto& unit : SplitFixture("host/hash_wrong")) host.Decode(unit);
            host.Drain();
            EXPECT_EQ(host.Md5Lines(), ReadLines(FixturePath("host/hash_wrong", ".md5")));
            for (size_t i = 0; i < host.pictures().size(); ++i) {
                const bool altered = check != 0 && i == 1;
                EXPECT_EQ(host.pictures()[i].info.damaged, altered ? 1 : 0) << "picture " << i;
                EXPECT_EQ(host.pictures()[i].info.hashCheck,
                          check == 0 ? H265DEC_HASH_NONE : altered ? H265DEC_HASH_MISMATCHED : H265DEC_HASH_MATCHED)
                    << "picture " << i;
            }
            EXPECT_EQ(host.Flags(), check != 0 ? H265DEC_ERROR_DAMAGED_STREAM : 0);
        }
    }
}

// --- The boundary -----------------------------------------------------------

TEST(Boundary, NullPointersGiveZeroWriteNothingAndLeaveTheObjectWorking) {
    ASSERT_NE(TheModule().create, nullptr) << dlerror();
    EXPECT_EQ(TheModule().create(nullptr), nullptr);
    Host host(2, H265DEC_THREAD_MODE_THROUGHPUT);
    const auto units = SplitFixture("i420_bframes");
    for (size_t i = 0; i < 6; ++i) host.Decode(units[i]);
    const size_t delivered = host.pictures().size();
    const int32_t flags = host.Flags();
    VCodec* codec = host.codec();

    for (int32_t key : {15, 16, 26, 44, 256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 267, 268, 269, 270, 271, 273, 0, -1}) {
        EXPECT_EQ(codec->Control(key, nullptr, 0), 0) << "key " << key;
    }
    EXPECT_EQ(codec->GetCodecId(nullptr), 0);
    EXPECT_EQ(codec->GetRecommendedSettings(nullptr, 0), 0);
    RecommendedSettings* noRecord = nullptr;
    EXPECT_EQ(codec->GetRecommendedSettings(&noRecord, 0), 0);

    EXPECT_EQ(host.Flags(), flags);
    EXPECT_EQ(host.pictures().size(), delivered);
    for (size_t i = 6; i < units.size(); ++i) host.Decode(units[i]);
    host.Drain();
    EXPECT_EQ(host.Md5Lines(), ReadLines(FixturePath("i420_bframes", ".md5")));
}

TEST(Boundary, DecodeBeforeTheFirstOpenRecordsTheNullHandle) {
    VCodec* codec = nullptr;
    ASSERT_NE(TheModule().create(&codec), nullptr);
    int calls = 0;
    codec->SetFrameCallback(&calls, [](void* user, uint8_t*, int32_t, uint32_t, float) { ++*static_cast<int*>(user); },
                            0);
    const auto units = SplitFixture("i420_noreorder");
    for (uint32_t tag : {0u, 1u}) {
        EXPECT_EQ(codec->Decode(units[0].data.data(), static_cast<int32_t>(units[0].data.size()), tag, 0), 0);
        int32_t flags = 0, call = 0;
        codec->Control(H265DEC_KEY_ERROR_FLAGS, &flags, 0);
        codec->Control(H265DEC_KEY_CALL_ERRORS, &call, 0);
        EXPECT_EQ(flags, H265DEC_ERROR_NULL_HANDLE);
        EXPECT_EQ(call, H265DEC_ERROR_NULL_HANDLE);
    }
    EXPECT_EQ(calls, 0);
    TheModule().release(codec);
}

// --- Capacity ----------------------------------------------------------------

struct CapacityCase {
    const char* fixture;
    int32_t capacity;  // 0: the default
    bool decodes;
};

class Capacity : public testing::TestWithParam<CapacityCase> {};

TEST_P(Capacity, DecodesUpToTheConfiguredCapacityAndRefusesAbove) {
    const CapacityCase& c = GetParam();
    Host host(2, H265DEC_THREAD_MODE_LOW_DELAY, /*header=*/false, c.capacity);
    EXPECT_EQ(host.Key(H265DEC_KEY_CAPACITY_IN_FORCE), c.capacity != 0 ? c.capacity : H265DEC_CAPACITY_DEFAULT);
    for (const auto& unit : SplitFixture(c.fixture)) host.Decode(unit);
    host.Drain();
    if (c.decodes) {
        EXPECT_EQ(host.Md5Lines(), ReadLines(FixturePath(c.fixture, ".md5")));
        EXPECT_EQ(host.Flags(), 0);
    } else {
        EXPECT_TRUE(host.pictures().empty());
        EXPECT_EQ(host.Flags() & H265DEC_ERROR_PICTURE_TOO_LARGE, H265DEC_ERROR_PICTURE_TOO_LARGE);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Capacity,
    testing::Values(CapacityCase{"cap_3840x2160", 0, false}, CapacityCase{"cap_3840x2160", 3840 * 2160, true},
                    CapacityCase{"cap_4096x2160", 3840 * 2160, false},
                    CapacityCase{"cap_8192x4320", 7680 * 4320, false},
                    CapacityCase{"cap_8192x4320", H265DEC_CAPACITY_MAX, true},
                    CapacityCase{"over_capacity", H265DEC_CAPACITY_DEFAULT + 16 * 1600, true}),
    [](const testing::TestParamInfo<CapacityCase>& param) {
        return std::string(param.param.fixture) + "_" + std::to_string(param.param.capacity);
    });

// The MD5 field of a '<index> <W>x<H> <md5>' line, with the size.
std::string WithoutIndex(const std::string& line) { return line.substr(line.find(' ') + 1); }

// Up from 720p to 2160p and down to 288p in one stream, with the plane
// header on: the recovery and the drain at every size, the buffers grown
// once to what the largest picture needs.
TEST(Capacity, SizeChangesAcrossTheDefaultCapacity) {
    for (int32_t mode : {H265DEC_THREAD_MODE_LOW_DELAY, H265DEC_THREAD_MODE_THROUGHPUT}) {
        Host host(4, mode, /*header=*/true, H265DEC_CAPACITY_MAX);
        std::vector<std::string> expected;
        for (const char* part : {"size_change", "cap_3840x2160", "i420_noreorder"}) {
            for (const auto& unit : SplitFixture(part)) EXPECT_EQ(host.Decode(unit), 1) << part;
            for (const std::string& line : ReadLines(FixturePath(part, ".md5"))) expected.push_back(WithoutIndex(line));
        }
        host.Drain();
        std::vector<std::string> got;
        for (const std::string& line : host.Md5Lines()) got.push_back(WithoutIndex(line));
        EXPECT_EQ(got, expected) << "mode " << mode;
        for (const Picture& p : host.pictures()) {
            PlaneHeader header;
            std::memcpy(&header, p.bytes.data(), sizeof(header));
            EXPECT_EQ(header.width, p.width);
            EXPECT_EQ(header.height, p.height);
            EXPECT_EQ(p.frameSize, p.width * p.height * 3 / 2);
        }
    }
}

// --- Memory ------------------------------------------------------------------
#if !defined(_WIN32)  // fork and /proc

// Peak resident kilobytes of decoding a fixture in a child process, the peak
// taken from the start of the decode (clear_refs resets it).
long PeakKilobytesOfDecoding(const char* fixture, int32_t capacity) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const auto units = SplitFixture(fixture);
        std::ofstream("/proc/self/clear_refs") << "5";
        long peak = -1;
        {
            Host host(1, H265DEC_THREAD_MODE_LOW_DELAY, /*header=*/false, capacity);
            for (const auto& unit : units) host.Decode(unit);
            host.Drain();
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
            }
        }
        const ssize_t written = write(fds[1], &peak, sizeof(peak));
        _exit(written == sizeof(peak) ? 0 : 1);
    }
    close(fds[1]);
    long peak = -1;
    if (child < 0 || read(fds[0], &peak, sizeof(peak)) != sizeof(peak)) peak = -1;
    close(fds[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    return peak;
}

// The buffers follow the stream, not the capacity: a 1080p stream costs
// (nearly) the same with the largest capacity as with the default.
TEST(Memory, PeakOfA1080pStreamBarelyMovesWithTheLargestCapacity) {
    const long byDefault = PeakKilobytesOfDecoding("hd1080_cropped", 0);
    const long atLargest = PeakKilobytesOfDecoding("hd1080_cropped", H265DEC_CAPACITY_MAX);
    ASSERT_GT(byDefault, 0);
    ASSERT_GT(atLargest, 0);
    RecordProperty("peak_kb_default_capacity", std::to_string(byDefault));
    RecordProperty("peak_kb_largest_capacity", std::to_string(atLargest));
    EXPECT_LE(atLargest - byDefault, 8 * 1024) << byDefault << " KB by default, " << atLargest << " KB at the largest";
    // The weighing itself sees a stream that needs more: 2160p grows the buffers.
    const long uhd = PeakKilobytesOfDecoding("cap_3840x2160", H265DEC_CAPACITY_MAX);
    EXPECT_GT(uhd - atLargest, 12 * 1024) << uhd << " KB for 2160p";
}
#endif

}  // namespace
