#include "bitstream/sps_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bitstream/bit_reader.h"
#include "sps_writer.h"

namespace h265dec {
namespace {

using namespace test;

// Every prefix shorter than `needed` is truncated and leaves `info` alone;
// every longer one parses to `want`.
void CheckEveryPrefix(const std::vector<uint8_t>& nal, size_t needed, const SequenceInfo& want) {
    ASSERT_LE(needed, nal.size());
    for (size_t len = 0; len <= nal.size(); ++len) {
        SCOPED_TRACE("prefix of " + std::to_string(len) + " bytes");
        auto copy = ExactCopy(nal.data(), len);
        SequenceInfo info = Sentinel();
        ParseStatus status = ParseSps(copy.get(), len, &info);
        if (len < needed) {
            ASSERT_EQ(status, ParseStatus::kTruncated);
            ExpectSameInfo(info, Sentinel());
        } else {
            ASSERT_EQ(status, ParseStatus::kOk);
            ExpectSameInfo(info, want);
        }
    }
}

// ---------------------------------------------------------------------------
// Well-formed sets.

struct GoodCase {
    const char* name;
    std::function<void(SpsFields&)> edit;
    std::function<void(SequenceInfo&)> want;
    bool mustEscape = false;
};

const GoodCase kGoodCases[] = {
    {"Defaults", [](SpsFields&) {}, [](SequenceInfo&) {}},
    {"HdWindow420",
     [](SpsFields& f) {
         f.width = 1920;
         f.height = 1088;
         f.window = true;
         f.winBottom = 4;
     },
     [](SequenceInfo& s) {
         s.codedWidth = 1920;
         s.codedHeight = 1088;
         s.cropBottom = 8;  // 1080 lines out
     }},
    {"Window420",
     [](SpsFields& f) {
         f.window = true;
         f.winLeft = 1;
         f.winRight = 2;
         f.winTop = 3;
         f.winBottom = 4;
     },
     [](SequenceInfo& s) {
         s.cropLeft = 2;
         s.cropRight = 4;
         s.cropTop = 6;
         s.cropBottom = 8;
     }},
    {"Window422",
     [](SpsFields& f) {
         f.chromaFormatIdc = 2;
         f.window = true;
         f.winLeft = 1;
         f.winRight = 2;
         f.winTop = 3;
         f.winBottom = 4;
     },
     [](SequenceInfo& s) {
         s.chromaFormatIdc = 2;
         s.cropLeft = 2;
         s.cropRight = 4;
         s.cropTop = 3;
         s.cropBottom = 4;
     }},
    {"Window444",
     [](SpsFields& f) {
         f.chromaFormatIdc = 3;
         f.window = true;
         f.winLeft = 1;
         f.winRight = 2;
         f.winTop = 3;
         f.winBottom = 4;
     },
     [](SequenceInfo& s) {
         s.chromaFormatIdc = 3;
         s.cropLeft = 1;
         s.cropRight = 2;
         s.cropTop = 3;
         s.cropBottom = 4;
     }},
    {"Window444SeparatePlanes",
     [](SpsFields& f) {
         f.chromaFormatIdc = 3;
         f.separatePlanes = true;
         f.window = true;
         f.winLeft = 5;
         f.winBottom = 7;
     },
     [](SequenceInfo& s) {
         s.chromaFormatIdc = 3;
         s.separateColourPlanes = true;
         s.cropLeft = 5;
         s.cropBottom = 7;
     }},
    {"Window400",
     [](SpsFields& f) {
         f.chromaFormatIdc = 0;
         f.window = true;
         f.winRight = 3;
         f.winTop = 1;
     },
     [](SequenceInfo& s) {
         s.chromaFormatIdc = 0;
         s.cropRight = 3;
         s.cropTop = 1;
     }},
    {"WindowLeavesTwoByOne420",  // 31 + 0 chroma columns = 62 of 64 luma
     [](SpsFields& f) {
         f.window = true;
         f.winLeft = 31;
         f.winTop = 15;
         f.winBottom = 16;
     },
     [](SequenceInfo& s) {
         s.cropLeft = 62;
         s.cropTop = 30;
         s.cropBottom = 32;
     }},
    {"WindowLeavesOneByOne444",
     [](SpsFields& f) {
         f.chromaFormatIdc = 3;
         f.window = true;
         f.winLeft = 60;
         f.winRight = 3;
         f.winBottom = 63;
     },
     [](SequenceInfo& s) {
         s.chromaFormatIdc = 3;
         s.cropLeft = 60;
         s.cropRight = 3;
         s.cropBottom = 63;
     }},
    {"HighBitDepths",
     [](SpsFields& f) {
         f.bitDepthLumaMinus8 = 2;
         f.bitDepthChromaMinus8 = 4;
     },
     [](SequenceInfo& s) {
         s.bitDepthLuma = 10;
         s.bitDepthChroma = 12;
     }},
    {"DeepestBitDepths",
     [](SpsFields& f) {
         f.bitDepthLumaMinus8 = 8;
         f.bitDepthChromaMinus8 = 8;
         f.log2PocLsbMinus4 = 12;
     },
     [](SequenceInfo& s) {
         s.bitDepthLuma = 16;
         s.bitDepthChroma = 16;
     }},
    {"ThreeSubLayersWithOrderingInfo",
     [](SpsFields& f) {
         f.maxSubLayersMinus1 = 2;
         f.temporalIdNesting = false;
         f.subLayers = {{true, true}, {false, true}};
         f.ordering = {{1, 0, 0}, {2, 1, 3}, {4, 3, 7}};
     },
     [](SequenceInfo& s) {
         s.maxDecPicBuffering = 5;
         s.maxNumReorderPics = 3;
         s.maxLatencyIncreasePlus1 = 7;
     }},
    {"ThreeSubLayersProfileOnly",
     [](SpsFields& f) {
         f.maxSubLayersMinus1 = 2;
         f.subLayers = {{true, false}, {true, false}};
         f.ordering = {{1, 1, 0}, {2, 2, 0}, {6, 0, 2}};
         f.spsId = 9;
     },
     [](SequenceInfo& s) {
         s.spsId = 9;
         s.maxDecPicBuffering = 7;
         s.maxNumReorderPics = 0;
         s.maxLatencyIncreasePlus1 = 2;
     }},
    {"ThreeSubLayersWithoutOrderingInfo",
     [](SpsFields& f) {
         f.maxSubLayersMinus1 = 2;
         f.subLayers = {{false, true}, {true, true}};
         f.orderingInfoPresent = false;
         f.ordering = {{3, 1, 0}};
     },
     [](SequenceInfo& s) {
         s.maxDecPicBuffering = 4;
         s.maxNumReorderPics = 1;
         s.maxLatencyIncreasePlus1 = 0;
     }},
    {"SevenSubLayersAllPresent",  // two alignment pairs only
     [](SpsFields& f) {
         f.maxSubLayersMinus1 = 6;
         f.subLayers.assign(6, {true, true});
         f.ordering = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 1, 0},
                       {4, 1, 0}, {5, 2, 0}, {15, 15, 9}};
     },
     [](SequenceInfo& s) {
         s.maxDecPicBuffering = 16;
         s.maxNumReorderPics = 15;
         s.maxLatencyIncreasePlus1 = 9;
     }},
    {"TwoSubLayersNothingPresent",
     [](SpsFields& f) {
         f.maxSubLayersMinus1 = 1;
         f.subLayers = {{false, false}};
         f.orderingInfoPresent = false;
         f.ordering = {{2, 2, 1}};
     },
     [](SequenceInfo& s) {
         s.maxDecPicBuffering = 3;
         s.maxNumReorderPics = 2;
         s.maxLatencyIncreasePlus1 = 1;
     }},
    {"EscapedZeroRuns",  // all-zero profile flags and a long ue code as real streams have
     [](SpsFields& f) {
         f.compatFlags = 0;
         f.constraintBits = 0;
         f.levelIdc = 0;
         f.ordering = {{4, 2, uint64_t{1} << 20}};
         f.width = 2048;
     },
     [](SequenceInfo& s) {
         s.levelIdc = 0;
         s.codedWidth = 2048;
         s.maxLatencyIncreasePlus1 = 1u << 20;
     },
     true},
    {"LargestUeValue",  // 31 leading zeros still fit
     [](SpsFields& f) { f.ordering = {{4, 2, 0xfffffffeull}}; },
     [](SequenceInfo& s) { s.maxLatencyIncreasePlus1 = 0xfffffffeu; }},
    {"LargestIdsAndDpb",
     [](SpsFields& f) {
         f.spsId = 15;
         f.vpsId = 15;
         f.ordering = {{15, 15, 0}};
     },
     [](SequenceInfo& s) {
         s.spsId = 15;
         s.maxDecPicBuffering = 16;
         s.maxNumReorderPics = 15;
         s.maxLatencyIncreasePlus1 = 0;
     }},
    {"SmallestPictureCtb16",
     [](SpsFields& f) {
         f.width = 8;
         f.height = 8;
         f.log2DiffMaxMinCb = 1;
     },
     [](SequenceInfo& s) {
         s.codedWidth = 8;
         s.codedHeight = 8;
         s.log2CtbSize = 4;
     }},
    {"MinCb16Ctb32",
     [](SpsFields& f) {
         f.width = 48;
         f.height = 80;
         f.log2MinCbMinus3 = 1;
         f.log2DiffMaxMinCb = 1;
     },
     [](SequenceInfo& s) {
         s.codedWidth = 48;
         s.codedHeight = 80;
         s.log2MinCbSize = 4;
         s.log2CtbSize = 5;
     }},
    {"MinCb64",
     [](SpsFields& f) {
         f.width = 128;
         f.log2MinCbMinus3 = 3;
         f.log2DiffMaxMinCb = 0;
     },
     [](SequenceInfo& s) {
         s.codedWidth = 128;
         s.log2MinCbSize = 6;
         s.log2CtbSize = 6;
     }},
    {"LargestPicture",  // 16888 = 2111 x 8
     [](SpsFields& f) {
         f.width = 16888;
         f.height = 16888;
         f.profileIdc = 4;
         f.levelIdc = 186;
     },
     [](SequenceInfo& s) {
         s.codedWidth = 16888;
         s.codedHeight = 16888;
         s.profileIdc = 4;
         s.levelIdc = 186;
     }},
    {"OtherVpsIdNoNesting",
     [](SpsFields& f) {
         f.temporalIdNesting = false;
         f.vpsId = 3;
     },
     [](SequenceInfo&) {}},
};

void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class GoodSps : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodSps, ParsesToHandWorkedValues) {
    SpsFields fields;
    GetParam().edit(fields);
    EncodedSps sps = Encode(fields);
    if (GetParam().mustEscape) {
        ASSERT_TRUE(sps.escaped) << "case no longer exercises escapes";
    }
    SequenceInfo want = DefaultInfo();
    GetParam().want(want);

    SequenceInfo info = Sentinel();
    ASSERT_EQ(ParseSps(sps.nal.data(), sps.nal.size(), &info), ParseStatus::kOk);
    ExpectSameInfo(info, want);
}

TEST_P(GoodSps, EveryTruncationIsReported) {
    SpsFields fields;
    GetParam().edit(fields);
    EncodedSps sps = Encode(fields);
    SequenceInfo want = DefaultInfo();
    GetParam().want(want);
    CheckEveryPrefix(sps.nal, sps.neededSize, want);
}

INSTANTIATE_TEST_SUITE_P(Table, GoodSps, testing::ValuesIn(kGoodCases),
                         [](const testing::TestParamInfo<GoodCase>& p) {
                             return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------
// Malformed sets.

struct BadCase {
    const char* name;
    std::function<void(SpsFields&)> edit;
    ParseStatus want;
};

constexpr uint64_t kUe32Zeros = 0xffffffffull;  // codeNum 2^32 - 1 needs 32 leading zeros

const BadCase kBadCases[] = {
    {"ForbiddenBit", [](SpsFields& f) { f.nalHeader = 0xc201; }, ParseStatus::kOutOfRange},
    {"PpsType", [](SpsFields& f) { f.nalHeader = 0x4401; }, ParseStatus::kNotSps},
    {"VpsType", [](SpsFields& f) { f.nalHeader = 0x4001; }, ParseStatus::kNotSps},
    {"SliceType", [](SpsFields& f) { f.nalHeader = 0x2601; }, ParseStatus::kNotSps},
    {"LayerOne", [](SpsFields& f) { f.nalHeader = 0x4209; }, ParseStatus::kOutOfRange},
    {"LayerHighBit", [](SpsFields& f) { f.nalHeader = 0x4301; }, ParseStatus::kOutOfRange},
    {"TemporalIdPlus1Zero", [](SpsFields& f) { f.nalHeader = 0x4200; }, ParseStatus::kOutOfRange},
    {"EightSubLayers",
     [](SpsFields& f) {
         f.maxSubLayersMinus1 = 7;
         f.ordering.assign(8, {4, 2, 5});
     },
     ParseStatus::kOutOfRange},
    {"SpsId16", [](SpsFields& f) { f.spsId = 16; }, ParseStatus::kOutOfRange},
    {"SpsIdUe32Zeros", [](SpsFields& f) { f.spsId = kUe32Zeros; }, ParseStatus::kOutOfRange},
    {"ChromaFormat4", [](SpsFields& f) { f.chromaFormatIdc = 4; }, ParseStatus::kOutOfRange},
    {"WidthZero", [](SpsFields& f) { f.width = 0; }, ParseStatus::kOutOfRange},
    {"HeightZero", [](SpsFields& f) { f.height = 0; }, ParseStatus::kOutOfRange},
    {"WidthAboveBound", [](SpsFields& f) { f.width = 16896; }, ParseStatus::kOutOfRange},
    {"HeightAboveBound", [](SpsFields& f) { f.height = 16896; }, ParseStatus::kOutOfRange},
    {"WidthNotMultipleOfMinCb8", [](SpsFields& f) { f.width = 60; }, ParseStatus::kOutOfRange},
    {"HeightNotMultipleOfMinCb16",
     [](SpsFields& f) {
         f.height = 72;  // a multiple of 8 only
         f.log2MinCbMinus3 = 1;
         f.log2DiffMaxMinCb = 2;
     },
     ParseStatus::kOutOfRange},
    {"WindowAsWideAsPicture420",  // 32 chroma columns are all 64 luma columns
     [](SpsFields& f) {
         f.window = true;
         f.winLeft = 16;
         f.winRight = 16;
     },
     ParseStatus::kOutOfRange},
    {"WindowAsTallAsPicture420",
     [](SpsFields& f) {
         f.window = true;
         f.winBottom = 32;
     },
     ParseStatus::kOutOfRange},
    {"WindowAsTallAsPicture422",
     [](SpsFields& f) {
         f.chromaFormatIdc = 2;
         f.window = true;
         f.winTop = 60;
         f.winBottom = 4;
     },
     ParseStatus::kOutOfRange},
    {"WindowAsWideAsPicture444",
     [](SpsFields& f) {
         f.chromaFormatIdc = 3;
         f.window = true;
         f.winRight = 64;
     },
     ParseStatus::kOutOfRange},
    {"WindowWrapsWhenDoubled",  // 2 x 2^31 is 0 in 32 bits
     [](SpsFields& f) {
         f.window = true;
         f.winLeft = 0x80000000ull;
     },
     ParseStatus::kOutOfRange},
    {"WindowSumWraps",  // (2^32 - 2) + 2 is 0 in 32 bits
     [](SpsFields& f) {
         f.chromaFormatIdc = 3;
         f.window = true;
         f.winTop = 0xfffffffeull;
         f.winBottom = 2;
     },
     ParseStatus::kOutOfRange},
    {"BitDepthLuma17", [](SpsFields& f) { f.bitDepthLumaMinus8 = 9; }, ParseStatus::kOutOfRange},
    {"BitDepthChroma17", [](SpsFields& f) { f.bitDepthChromaMinus8 = 9; },
     ParseStatus::kOutOfRange},
    {"PocLsb17Bits", [](SpsFields& f) { f.log2PocLsbMinus4 = 13; }, ParseStatus::kOutOfRange},
    {"Dpb17", [](SpsFields& f) { f.ordering = {{16, 0, 0}}; }, ParseStatus::kOutOfRange},
    {"ReorderAboveDpb", [](SpsFields& f) { f.ordering = {{4, 5, 0}}; }, ParseStatus::kOutOfRange},
    {"LatencyUe32Zeros", [](SpsFields& f) { f.ordering = {{4, 2, kUe32Zeros}}; },
     ParseStatus::kOutOfRange},
    {"LowerSubLayerOrderingBad",  // only the highest is kept, but all are checked
     [](SpsFields& f) {
         f.maxSubLayersMinus1 = 1;
         f.subLayers = {{false, false}};
         f.ordering = {{1, 2, 0}, {4, 2, 5}};
     },
     ParseStatus::kOutOfRange},
    {"MinCb128", [](SpsFields& f) {
         f.width = 128;
         f.height = 128;
         f.log2MinCbMinus3 = 4;
         f.log2DiffMaxMinCb = 0;
     },
     ParseStatus::kOutOfRange},
    {"Ctb8",
     [](SpsFields& f) { f.log2DiffMaxMinCb = 0; }, ParseStatus::kOutOfRange},
    {"Ctb128", [](SpsFields& f) { f.log2DiffMaxMinCb = 4; }, ParseStatus::kOutOfRange},
    {"CtbSizeWraps",  // 3 + (2^32 - 2) + ... must not come back into 4..6
     [](SpsFields& f) {
         f.log2MinCbMinus3 = 0xfffffffeull;
         f.log2DiffMaxMinCb = 5;
     },
     ParseStatus::kOutOfRange},
    {"CtbDiffWraps",
     [](SpsFields& f) { f.log2DiffMaxMinCb = 0xfffffffeull - 2; }, ParseStatus::kOutOfRange},
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadSps : public testing::TestWithParam<BadCase> {};

TEST_P(BadSps, IsRejectedAndLeavesInfoAlone) {
    SpsFields fields;
    GetParam().edit(fields);
    EncodedSps sps = Encode(fields);
    auto copy = ExactCopy(sps.nal.data(), sps.nal.size());
    SequenceInfo info = Sentinel();
    EXPECT_EQ(ParseSps(copy.get(), sps.nal.size(), &info), GetParam().want);
    ExpectSameInfo(info, Sentinel());
}

INSTANTIATE_TEST_SUITE_P(Table, BadSps, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(ParseSpsTest, EmptyOrHeaderOnlyUnits) {
    const uint8_t pps[] = {0x44};
    const uint8_t sps[] = {0x42, 0x01};
    SequenceInfo info{};
    EXPECT_EQ(ParseSps(nullptr, 0, &info), ParseStatus::kTruncated);
    EXPECT_EQ(ParseSps(sps, 0, &info), ParseStatus::kTruncated);
    EXPECT_EQ(ParseSps(sps, 1, &info), ParseStatus::kTruncated);
    EXPECT_EQ(ParseSps(sps, 2, &info), ParseStatus::kTruncated);
    // The type is in the first byte already.
    EXPECT_EQ(ParseSps(pps, 1, &info), ParseStatus::kNotSps);
}

// ---------------------------------------------------------------------------
// SPS units as an encoder writes them. Bytes from x265 3.5 (after the start
// code, trailing zeros removed). The values, and the prefix length that holds
// everything up to the coding block sizes, come from libavcodec's header trace
// and ffprobe of the same streams, not from this reader.

struct RealCase {
    const char* name;
    std::vector<uint8_t> nal;
    size_t neededSize;
    SequenceInfo want;
};

SequenceInfo Real(uint32_t chroma, uint32_t w, uint32_t h, uint32_t cropBottom, uint32_t depth,
                  uint32_t profile, uint32_t log2Ctb) {
    SequenceInfo s{};
    s.chromaFormatIdc = chroma;
    s.codedWidth = w;
    s.codedHeight = h;
    s.cropBottom = cropBottom;
    s.bitDepthLuma = depth;
    s.bitDepthChroma = depth;
    s.maxDecPicBuffering = 5;
    s.maxNumReorderPics = 2;
    s.maxLatencyIncreasePlus1 = 5;
    s.profileIdc = profile;
    s.levelIdc = 30;
    s.log2CtbSize = log2Ctb;
    s.log2MinCbSize = 3;
    return s;
}

const RealCase kRealCases[] = {
    // testsrc2 64x64 yuv420p, one frame, default options.
    {"X265_64x64_420_8bit",
     {0x42, 0x01, 0x01, 0x03, 0x70, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03,
      0x00, 0x00, 0x03, 0x00, 0x1e, 0xa0, 0x20, 0x81, 0x05, 0x96, 0x56, 0x69, 0x24,
      0xca, 0xe0, 0x10, 0x00, 0x00, 0x3e, 0x80, 0x00, 0x06, 0x1a, 0x80, 0x80},
     26,
     Real(1, 64, 64, 0, 8, 3, 6)},
    // 200x100 yuv422p10, --temporal-layers --ctu 32: two sub-layers, coded 200x104.
    {"X265_200x100_422_10bit_TwoSubLayers",
     {0x42, 0x01, 0x02, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9d, 0x08, 0x00, 0x00, 0x03,
      0x00, 0x00, 0x1e, 0x00, 0x00, 0xb0, 0x19, 0x20, 0x69, 0xf2, 0xb6, 0x59, 0x59, 0x8a,
      0xcd, 0x72, 0x65, 0x70, 0x08, 0x00, 0x00, 0x1f, 0x40, 0x00, 0x03, 0x0d, 0x40, 0x40},
     30,
     Real(2, 200, 104, 4, 10, 4, 5)},
    // 96x72 yuv444p12, --ctu 16.
    {"X265_96x72_444_12bit_Ctb16",
     {0x42, 0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x98, 0x08, 0x00, 0x00,
      0x03, 0x00, 0x00, 0x1e, 0x90, 0x06, 0x10, 0x24, 0x8a, 0x52, 0xca, 0xcd, 0x57,
      0x95, 0xc0, 0x20, 0x00, 0x00, 0x7d, 0x00, 0x00, 0x0c, 0x35, 0x01},
     26,
     Real(3, 96, 72, 0, 12, 4, 4)},
};

void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class RealSps : public testing::TestWithParam<RealCase> {};

TEST_P(RealSps, MatchesOtherTools) {
    const RealCase& c = GetParam();
    SequenceInfo info = Sentinel();
    ASSERT_EQ(ParseSps(c.nal.data(), c.nal.size(), &info), ParseStatus::kOk);
    ExpectSameInfo(info, c.want);
}

TEST_P(RealSps, EveryTruncationIsReported) {
    CheckEveryPrefix(GetParam().nal, GetParam().neededSize, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Encoder, RealSps, testing::ValuesIn(kRealCases),
                         [](const testing::TestParamInfo<RealCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(RealSpsTest, OutputSizeOfCroppedStream) {
    const RealCase& c = kRealCases[1];
    SequenceInfo info{};
    ASSERT_EQ(ParseSps(c.nal.data(), c.nal.size(), &info), ParseStatus::kOk);
    EXPECT_EQ(info.Width(), 200u);
    EXPECT_EQ(info.Height(), 100u);
}

// ---------------------------------------------------------------------------
// Sequence changes.

struct ResetCase {
    const char* name;
    std::function<void(SequenceInfo&)> edit;
    bool reset;
};

const ResetCase kResetCases[] = {
    {"Same", [](SequenceInfo&) {}, false},
    {"OtherSpsId", [](SequenceInfo& s) { s.spsId = 3; }, false},
    {"OtherLatency", [](SequenceInfo& s) { s.maxLatencyIncreasePlus1 = 0; }, false},
    {"OtherProfileAndLevel",
     [](SequenceInfo& s) {
         s.profileIdc = 2;
         s.levelIdc = 120;
     },
     false},
    {"OtherCtbSize", [](SequenceInfo& s) { s.log2CtbSize = 5; }, false},
    {"WindowMovedSameSize",
     [](SequenceInfo& s) {
         s.cropLeft = 0;
         s.cropRight = 8;
         s.cropTop = 0;
         s.cropBottom = 8;
     },
     false},
    {"OutputNarrower", [](SequenceInfo& s) { s.cropRight += 2; }, true},
    {"OutputShorter", [](SequenceInfo& s) { s.cropBottom += 2; }, true},
    {"CodedTallerSameOutput",
     [](SequenceInfo& s) {
         s.codedHeight += 8;
         s.cropBottom += 8;
     },
     true},
    {"CodedWiderSameOutput",
     [](SequenceInfo& s) {
         s.codedWidth += 16;
         s.cropLeft += 16;
     },
     true},
    {"ChromaFormat", [](SequenceInfo& s) { s.chromaFormatIdc = 1; }, true},
    {"SeparatePlanes", [](SequenceInfo& s) { s.separateColourPlanes = true; }, true},
    {"LumaDepth", [](SequenceInfo& s) { s.bitDepthLuma = 10; }, true},
    {"ChromaDepth", [](SequenceInfo& s) { s.bitDepthChroma = 10; }, true},
    {"DpbSize", [](SequenceInfo& s) { s.maxDecPicBuffering = 6; }, true},
    {"ReorderDepth", [](SequenceInfo& s) { s.maxNumReorderPics = 1; }, true},
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class SequenceChange : public testing::TestWithParam<ResetCase> {};

TEST_P(SequenceChange, NeedsResetOnlyForOutputAndBuffers) {
    SequenceInfo current = DefaultInfo();
    current.chromaFormatIdc = 3;
    current.codedWidth = 1920;
    current.codedHeight = 1088;
    current.cropLeft = 4;
    current.cropRight = 4;
    current.cropTop = 4;
    current.cropBottom = 4;
    SequenceInfo next = current;
    GetParam().edit(next);
    EXPECT_EQ(SequenceChangeNeedsReset(current, next), GetParam().reset);
    EXPECT_EQ(SequenceChangeNeedsReset(next, current), GetParam().reset);
}

INSTANTIATE_TEST_SUITE_P(Table, SequenceChange, testing::ValuesIn(kResetCases),
                         [](const testing::TestParamInfo<ResetCase>& p) {
                             return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------
// Bit reader.

BitReader ReaderOver(const std::vector<uint8_t>& bytes) {
    return BitReader(bytes.data(), bytes.size());
}

TEST(BitReaderTest, FixedWidthReadsAcrossBytesAndRefills) {
    const std::vector<uint8_t> data = {0xa5, 0xff, 0x00, 0x12, 0x34, 0x56, 0x78,
                                       0x9a, 0xbc, 0xde, 0xf0, 0x0f};
    BitReader br = ReaderOver(data);
    EXPECT_EQ(br.ReadBits(0), 0u);
    EXPECT_EQ(br.ReadBits(1), 1u);
    EXPECT_EQ(br.ReadBits(3), 0x2u);
    EXPECT_EQ(br.ReadBits(6), 0x17u);        // 0101 11
    EXPECT_EQ(br.ReadBits(32), 0xfc0048d1u);  // crosses the first refill
    EXPECT_EQ(br.ReadBits(32), 0x59e26af3u);
    EXPECT_EQ(br.ReadBits(22), 0x1ef00fu);
    EXPECT_FALSE(br.Failed());
    EXPECT_EQ(br.ReadBits(1), 0u);
    EXPECT_EQ(br.error(), BitReader::Error::kEnd);
}

TEST(BitReaderTest, DropsEmulationPreventionBytes) {
    struct Case {
        std::vector<uint8_t> raw;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x03}, {0x00, 0x00}},
        // After an escape the zero run restarts: the next 03 is data.
        {{0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},
        {{0x00, 0x00, 0x03, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x03}},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {{0x00, 0x03, 0x00}, {0x00, 0x03, 0x00}},
        {{0x01, 0x00, 0x00, 0x03, 0x02, 0x10, 0x00, 0x00, 0x03},
         {0x01, 0x00, 0x00, 0x02, 0x10, 0x00, 0x00}},
        {{0x00, 0x00, 0x04, 0x03}, {0x00, 0x00, 0x04, 0x03}},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03,
          0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00},
         std::vector<uint8_t>(18, 0x00)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.raw));
        auto copy = ExactCopy(c.raw.data(), c.raw.size());
        BitReader br(copy.get(), c.raw.size());
        std::vector<uint8_t> got;
        for (;;) {
            uint32_t byte = br.ReadBits(8);
            if (br.Failed()) break;
            got.push_back(static_cast<uint8_t>(byte));
        }
        EXPECT_EQ(got, c.payload);
        EXPECT_EQ(br.error(), BitReader::Error::kEnd);
    }
}

TEST(BitReaderTest, ExpGolombCodes) {
    struct Case {
        std::string bits;
        uint32_t ue;
        int32_t se;
    };
    const std::string zeros31(31, '0');
    const Case cases[] = {
        {"1", 0, 0},
        {"010", 1, 1},
        {"011", 2, -1},
        {"00100", 3, 2},
        {"00101", 4, -2},
        {"0001000", 7, 4},
        {"000000001 11111111", 510, -255},
        {"0000000000000000 1 0000000000000000", 65535, 32768},
        // 31 leading zeros: the largest values.
        {zeros31 + "1" + std::string(30, '1') + "0", 0xfffffffdu, 2147483647},
        {zeros31 + "1" + std::string(31, '1'), 0xfffffffeu, -2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        BitWriter w;
        w.Bits(c.bits);
        w.Bits("1");  // a marker after the code
        const std::vector<uint8_t> data = Escape(w.bytes(), 0);
        BitReader ue = ReaderOver(data);
        BitReader se = ReaderOver(data);
        EXPECT_EQ(ue.ReadUe(), c.ue);
        EXPECT_TRUE(ue.ReadFlag());
        EXPECT_FALSE(ue.Failed());
        EXPECT_EQ(se.ReadSe(), c.se);
        EXPECT_TRUE(se.ReadFlag());
        EXPECT_FALSE(se.Failed());
    }
}

TEST(BitReaderTest, SignedCodesAtBothEnds) {
    BitWriter w;
    w.Se(2147483647);   // codeNum 2^32 - 3
    w.Se(-2147483647);  // codeNum 2^32 - 2
    w.Se(-5);
    // Unescaped, these codes would hold 00 00 03.
    const std::vector<uint8_t> data = Escape(w.bytes(), 0);
    ASSERT_NE(data.size(), w.bytes().size());
    BitReader br = ReaderOver(data);
    EXPECT_EQ(br.ReadSe(), 2147483647);
    EXPECT_EQ(br.ReadSe(), -2147483647);
    EXPECT_EQ(br.ReadSe(), -5);
    EXPECT_FALSE(br.Failed());
}

TEST(BitReaderTest, ThirtyTwoLeadingZerosIsABadCode) {
    for (unsigned zeros : {32u, 33u, 40u}) {
        SCOPED_TRACE(zeros);
        BitWriter w;
        w.U(zeros, 0);
        w.U(zeros + 1, 1);
        w.U(16, 0xffff);
        const std::vector<uint8_t> data = Escape(w.bytes(), 0);
        BitReader ue = ReaderOver(data);
        EXPECT_EQ(ue.ReadUe(), 0u);
        EXPECT_EQ(ue.error(), BitReader::Error::kBadCode);
        // Data is left, but the reader stays failed.
        EXPECT_EQ(ue.ReadBits(8), 0u);
        EXPECT_EQ(ue.error(), BitReader::Error::kBadCode);
        BitReader se = ReaderOver(data);
        EXPECT_EQ(se.ReadSe(), 0);
        EXPECT_EQ(se.error(), BitReader::Error::kBadCode);
    }
}

TEST(BitReaderTest, CodeCutByTheEndIsTruncated) {
    struct Case {
        std::vector<uint8_t> data;
        unsigned skip;  // bits read before the code
    };
    const Case cases[] = {
        {{}, 0},
        {{0x00}, 0},              // zeros up to the end
        {{0x00, 0x00, 0x00}, 0},
        {{0x01}, 1},              // 0000001: no room for the suffix
        {{0x00, 0x01, 0xff}, 0},  // 15 zeros, 1, then 8 of 15 suffix bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        auto copy = ExactCopy(c.data.data(), c.data.size());
        BitReader br(copy.get(), c.data.size());
        br.ReadBits(c.skip);
        EXPECT_EQ(br.ReadUe(), 0u);
        EXPECT_EQ(br.error(), BitReader::Error::kEnd);
    }
}

TEST(BitReaderTest, FailureSticksAndReadsGiveZero) {
    const std::vector<uint8_t> data = {0xff};
    BitReader br = ReaderOver(data);
    EXPECT_EQ(br.ReadBits(4), 0xfu);
    EXPECT_EQ(br.ReadBits(8), 0u);  // four bits left
    EXPECT_TRUE(br.Failed());
    // The four bits that were there stay out of reach.
    EXPECT_EQ(br.ReadBits(4), 0u);
    EXPECT_FALSE(br.ReadFlag());
    EXPECT_EQ(br.ReadUe(), 0u);
    EXPECT_EQ(br.error(), BitReader::Error::kEnd);
}

TEST(BitReaderTest, StopsAtSizeEvenWhenMoreBytesFollow) {
    // The bytes past `size` would complete a value or an escape.
    const uint8_t data[] = {0x80, 0x00, 0x00, 0x03, 0xff};
    BitReader one(data, 1);
    EXPECT_TRUE(one.ReadFlag());
    EXPECT_EQ(one.ReadBits(7), 0u);
    EXPECT_FALSE(one.Failed());
    EXPECT_EQ(one.ReadBits(1), 0u);
    EXPECT_TRUE(one.Failed());

    BitReader three(data, 3);
    EXPECT_EQ(three.ReadBits(24), 0x800000u);
    EXPECT_EQ(three.ReadBits(8), 0u);
    EXPECT_EQ(three.error(), BitReader::Error::kEnd);

    BitReader none(nullptr, 16);
    EXPECT_EQ(none.ReadBits(1), 0u);
    EXPECT_TRUE(none.Failed());
}

}  // namespace
}  // namespace h265dec
