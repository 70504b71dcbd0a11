#include "bitstream/sps_reader.h"

#include "bitstream/bit_reader.h"
#include "bitstream/nal_reader.h"

namespace h265dec {
namespace {

constexpr uint32_t kMaxSubLayersMinus1 = 6;
constexpr uint32_t kMaxSpsId = 15;
constexpr uint32_t kMaxPictureSide = 16888;  // sqrt(8 * MaxLumaPs) of the top level
constexpr uint32_t kMaxBitDepthMinus8 = 8;
constexpr uint32_t kMaxLog2PocLsbMinus4 = 12;
constexpr uint32_t kMaxDpbSizeMinus1 = 15;
constexpr uint32_t kMinLog2Ctb = 4;
constexpr uint32_t kMaxLog2Ctb = 6;

// Profile flags, compatibility flags and constraint flags after the profile idc.
constexpr unsigned kProfileTailBits = 32 + 4 + 43 + 1;
// A sub-layer profile: space, tier, idc and the same tail.
constexpr unsigned kSubLayerProfileBits = 2 + 1 + 5 + kProfileTailBits;

// Turns the state after a group of reads into a status: the reader's failure
// wins over the range check, so a cut unit reads as truncated, not as a field
// that happened to come out zero.
ParseStatus Check(const BitReader& br, bool inRange) {
    if (br.Failed()) {
        return br.error() == BitReader::Error::kBadCode ? ParseStatus::kOutOfRange
                                                        : ParseStatus::kTruncated;
    }
    return inRange ? ParseStatus::kOk : ParseStatus::kOutOfRange;
}

#define H265DEC_CHECK(br, cond)                                         \
    do {                                                                \
        ParseStatus check_status_ = Check((br), (cond));                \
        if (check_status_ != ParseStatus::kOk) return check_status_;    \
    } while (0)

ParseStatus ReadProfileTierLevel(BitReader& br, uint32_t maxSubLayersMinus1, SequenceInfo* out) {
    br.SkipBits(2 + 1);  // general_profile_space, general_tier_flag
    out->profileIdc = br.ReadBits(5);
    br.SkipBits(kProfileTailBits);
    out->levelIdc = br.ReadBits(8);

    bool profilePresent[kMaxSubLayersMinus1] = {};
    bool levelPresent[kMaxSubLayersMinus1] = {};
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = br.ReadFlag();
        levelPresent[i] = br.ReadFlag();
    }
    if (maxSubLayersMinus1 > 0) br.SkipBits(2 * (8 - maxSubLayersMinus1));  // reserved_zero_2bits
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) br.SkipBits(kSubLayerProfileBits);
        if (levelPresent[i]) br.SkipBits(8);
    }
    return Check(br, true);
}

// conformance_window_flag and the window, scaled to luma samples.
ParseStatus ReadConformanceWindow(BitReader& br, SequenceInfo* out) {
    SequenceInfo& sps = *out;
    if (!br.ReadFlag()) return Check(br, true);  // conformance_window_flag
    // Offsets count chroma samples; planes coded separately are all full size.
    bool fullChroma = sps.chromaFormatIdc == 0 || sps.chromaFormatIdc == 3;
    uint64_t subWidth = fullChroma ? 1 : 2;
    uint64_t subHeight = (fullChroma || sps.chromaFormatIdc == 2) ? 1 : 2;
    uint64_t left = br.ReadUe() * subWidth;
    uint64_t right = br.ReadUe() * subWidth;
    uint64_t top = br.ReadUe() * subHeight;
    uint64_t bottom = br.ReadUe() * subHeight;
    H265DEC_CHECK(br, left + right < sps.codedWidth && top + bottom < sps.codedHeight);
    sps.cropLeft = static_cast<uint32_t>(left);
    sps.cropRight = static_cast<uint32_t>(right);
    sps.cropTop = static_cast<uint32_t>(top);
    sps.cropBottom = static_cast<uint32_t>(bottom);
    return ParseStatus::kOk;
}

// sps_sub_layer_ordering_info_present_flag and the entries that follow.
ParseStatus ReadOrderingInfo(BitReader& br, uint32_t maxSubLayersMinus1, SequenceInfo* out) {
    SequenceInfo& sps = *out;
    // Without per-sub-layer info only the highest sub-layer is sent; either
    // way the last entry read is the one for HighestTid.
    bool orderingInfoPresent = br.ReadFlag();
    for (uint32_t i = orderingInfoPresent ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        uint32_t maxDecPicBufferingMinus1 = br.ReadUe();
        uint32_t maxNumReorderPics = br.ReadUe();
        uint32_t maxLatencyIncreasePlus1 = br.ReadUe();
        H265DEC_CHECK(br, maxDecPicBufferingMinus1 <= kMaxDpbSizeMinus1 &&
                              maxNumReorderPics <= maxDecPicBufferingMinus1);
        sps.maxDecPicBuffering = maxDecPicBufferingMinus1 + 1;
        sps.maxNumReorderPics = maxNumReorderPics;
        sps.maxLatencyIncreasePlus1 = maxLatencyIncreasePlus1;
    }
    return ParseStatus::kOk;
}

}  // namespace

ParseStatus ParseSps(const uint8_t* nal, size_t size, SequenceInfo* info, SpsRest* rest) {
    if (nal == nullptr || size < 1) return ParseStatus::kTruncated;
    if (nal[0] & 0x80) return ParseStatus::kOutOfRange;  // forbidden_zero_bit
    if (((nal[0] >> 1) & 0x3f) != kNalSps) return ParseStatus::kNotSps;
    if (size < 2) return ParseStatus::kTruncated;
    uint32_t layerId = NalLayerId(nal);
    uint32_t temporalIdPlus1 = nal[1] & 7u;
    if (layerId != 0 || temporalIdPlus1 == 0) return ParseStatus::kOutOfRange;

    BitReader br(nal + 2, size - 2);
    SequenceInfo sps{};

    br.SkipBits(4);  // sps_video_parameter_set_id
    uint32_t maxSubLayersMinus1 = br.ReadBits(3);
    br.SkipBits(1);  // sps_temporal_id_nesting_flag
    H265DEC_CHECK(br, maxSubLayersMinus1 <= kMaxSubLayersMinus1);
    ParseStatus status = ReadProfileTierLevel(br, maxSubLayersMinus1, &sps);
    if (status != ParseStatus::kOk) return status;

    sps.spsId = br.ReadUe();
    H265DEC_CHECK(br, sps.spsId <= kMaxSpsId);
    sps.chromaFormatIdc = br.ReadUe();
    H265DEC_CHECK(br, sps.chromaFormatIdc <= 3);
    if (sps.chromaFormatIdc == 3) sps.separateColourPlanes = br.ReadFlag();
    sps.codedWidth = br.ReadUe();
    sps.codedHeight = br.ReadUe();
    H265DEC_CHECK(br, sps.codedWidth >= 1 && sps.codedWidth <= kMaxPictureSide &&
                          sps.codedHeight >= 1 && sps.codedHeight <= kMaxPictureSide);

    status = ReadConformanceWindow(br, &sps);
    if (status != ParseStatus::kOk) return status;

    uint32_t bitDepthLumaMinus8 = br.ReadUe();
    uint32_t bitDepthChromaMinus8 = br.ReadUe();
    H265DEC_CHECK(br, bitDepthLumaMinus8 <= kMaxBitDepthMinus8 &&
                          bitDepthChromaMinus8 <= kMaxBitDepthMinus8);
    sps.bitDepthLuma = bitDepthLumaMinus8 + 8;
    sps.bitDepthChroma = bitDepthChromaMinus8 + 8;
    uint32_t log2PocLsbMinus4 = br.ReadUe();
    H265DEC_CHECK(br, log2PocLsbMinus4 <= kMaxLog2PocLsbMinus4);

    status = ReadOrderingInfo(br, maxSubLayersMinus1, &sps);
    if (status != ParseStatus::kOk) return status;

    uint32_t log2MinCbMinus3 = br.ReadUe();
    uint32_t log2DiffMaxMin = br.ReadUe();
    // Bound each term first so the sum cannot wrap.
    H265DEC_CHECK(br, log2MinCbMinus3 <= kMaxLog2Ctb - 3 && log2DiffMaxMin <= kMaxLog2Ctb);
    sps.log2MinCbSize = log2MinCbMinus3 + 3;
    sps.log2CtbSize = sps.log2MinCbSize + log2DiffMaxMin;
    uint32_t minCbMask = (1u << sps.log2MinCbSize) - 1;
    H265DEC_CHECK(br, sps.log2CtbSize >= kMinLog2Ctb && sps.log2CtbSize <= kMaxLog2Ctb &&
                          (sps.codedWidth & minCbMask) == 0 &&
                          (sps.codedHeight & minCbMask) == 0);

    if (rest != nullptr) *rest = {br.BitsRead(), maxSubLayersMinus1, log2PocLsbMinus4 + 4};
    *info = sps;
    return ParseStatus::kOk;
}

bool SequenceChangeNeedsReset(const SequenceInfo& current, const SequenceInfo& next) {
    return current.Width() != next.Width() || current.Height() != next.Height() ||
           current.codedWidth != next.codedWidth || current.codedHeight != next.codedHeight ||
           current.chromaFormatIdc != next.chromaFormatIdc ||
           current.separateColourPlanes != next.separateColourPlanes ||
           current.bitDepthLuma != next.bitDepthLuma ||
           current.bitDepthChroma != next.bitDepthChroma ||
           current.maxDecPicBuffering != next.maxDecPicBuffering ||
           current.maxNumReorderPics != next.maxNumReorderPics;
}

}  // namespace h265dec
