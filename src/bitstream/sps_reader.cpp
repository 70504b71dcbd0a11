#include "bitstream/sps_reader.h"

#include <algorithm>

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

// --- The rest of the SPS, read only as far as the range extension ---------
//
// What libavcodec 5.1 makes of these bits decides whether its slice threads
// are safe, so they are read as it reads them (its hevc_ps.c), retries and
// ignored errors included. Wherever the two readings could part (a code it
// reads differently, a value it refuses, a read past the end), the answer
// is "maybe", which callers treat as "yes".

constexpr uint32_t kMaxShortTermRpsSets = 64;
constexpr uint32_t kMaxLongTermRefsSps = 32;
constexpr uint32_t kMaxRefsPerDirection = 16;
constexpr uint32_t kMaxPredictedDeltaPocs = 32;
constexpr uint32_t kMaxAbsDeltaMinus1 = 32767;
constexpr uint32_t kMaxCpbCount = 32;
// libavcodec reads scaling list coefficients with a short Exp-Golomb reader
// that takes codes of up to 15 leading zeros the standard way.
constexpr uint32_t kMaxShortGolombCode = 65534;

// The payload's bits as libavcodec counts them: the RBSP up to its stop bit.
// -1 when the payload holds 00 00 00 or 00 00 02 before its last byte, where
// libavcodec may cut or unescape the unit differently.
int64_t PayloadBits(const uint8_t* payload, size_t size) {
    unsigned zeros = 0;
    uint64_t rbspBytes = 0;
    uint64_t lastNonZero = 0;  // RBSP bytes up to and including the last nonzero one
    uint8_t lastByte = 0;
    bool oddRun = false;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = payload[i];
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        if (zeros >= 2 && byte < 3) oddRun = true;
        zeros = byte == 0 ? zeros + 1 : 0;
        ++rbspBytes;
        if (byte != 0) {
            if (oddRun) return -1;
            lastNonZero = rbspBytes;
            lastByte = byte;
        }
    }
    if (lastNonZero == 0) return 0;
    unsigned trailing = 1;  // the stop bit and the zero bits after it
    while ((lastByte & 1u) == 0) {
        lastByte >>= 1;
        ++trailing;
    }
    return static_cast<int64_t>(8 * lastNonZero) - trailing;
}

// scaling_list_data(); false where libavcodec refuses it or reads it otherwise.
bool SkipScalingListData(BitReader& br) {
    auto readSe = [&br](int32_t* value) {
        BitReader probe = br;
        if (probe.ReadUe() > kMaxShortGolombCode) return false;
        *value = br.ReadSe();
        return true;
    };
    for (uint32_t sizeId = 0; sizeId < 4; ++sizeId) {
        const uint32_t step = sizeId == 3 ? 3 : 1;
        for (uint32_t matrixId = 0; matrixId < 6; matrixId += step) {
            if (!br.ReadFlag()) {  // scaling_list_pred_mode_flag
                if (uint64_t{br.ReadUe()} * step > matrixId) return false;
                continue;
            }
            const uint32_t coefficients = std::min(64u, 1u << (4 + (sizeId << 1)));
            int32_t value = 0;
            if (sizeId > 1 && (!readSe(&value) || value < -7 || value > 247)) return false;
            for (uint32_t i = 0; i < coefficients; ++i) {
                if (!readSe(&value)) return false;
            }
        }
    }
    return !br.Failed();
}

// st_ref_pic_set(index) of the SPS; deltaPocs holds the earlier sets' counts.
bool SkipShortTermRps(BitReader& br, uint32_t index, uint32_t* deltaPocs) {
    if (index != 0 && br.ReadFlag()) {  // inter_ref_pic_set_prediction_flag
        br.SkipBits(1);                 // delta_rps_sign
        if (br.ReadUe() > kMaxAbsDeltaMinus1) return false;
        uint32_t count = 0;
        for (uint32_t j = 0; j <= deltaPocs[index - 1]; ++j) {
            const bool used = br.ReadFlag();
            if (used || br.ReadFlag()) ++count;  // used_by_curr_pic_flag, use_delta_flag
        }
        if (count >= kMaxPredictedDeltaPocs) return false;
        deltaPocs[index] = count;
        return !br.Failed();
    }
    const uint32_t negative = br.ReadUe();
    const uint32_t positive = br.ReadUe();
    if (negative >= kMaxRefsPerDirection || positive >= kMaxRefsPerDirection) return false;
    for (uint32_t i = 0; i < negative + positive; ++i) {
        if (br.ReadUe() > kMaxAbsDeltaMinus1) return false;  // delta_poc_sX_minus1
        br.SkipBits(1);                                       // used_by_curr_pic_sX_flag
    }
    deltaPocs[index] = negative + positive;
    return !br.Failed();
}

// hrd_parameters(1, maxSubLayersMinus1). libavcodec stops at a CPB count out
// of range and reads the VUI on from there.
void SkipHrd(BitReader& br, uint32_t maxSubLayers) {
    const bool nalParams = br.ReadFlag();
    const bool vclParams = br.ReadFlag();
    bool subPicParams = false;
    if (nalParams || vclParams) {
        subPicParams = br.ReadFlag();
        if (subPicParams) br.SkipBits(8 + 5 + 1 + 5);
        br.SkipBits(4 + 4);
        if (subPicParams) br.SkipBits(4);
        br.SkipBits(5 + 5 + 5);
    }
    for (uint32_t i = 0; i < maxSubLayers && !br.Failed(); ++i) {
        bool lowDelay = false;
        uint64_t cpbCount = 1;
        bool fixedRate = br.ReadFlag();            // fixed_pic_rate_general_flag
        if (!fixedRate) fixedRate = br.ReadFlag();  // fixed_pic_rate_within_cvs_flag
        if (fixedRate) {
            br.ReadUe();  // elemental_duration_in_tc_minus1
        } else {
            lowDelay = br.ReadFlag();
        }
        if (!lowDelay) {
            cpbCount = uint64_t{br.ReadUe()} + 1;
            if (cpbCount > kMaxCpbCount) return;
        }
        const int parts = (nalParams ? 1 : 0) + (vclParams ? 1 : 0);
        for (int part = 0; part < parts; ++part) {
            for (uint64_t c = 0; c < cpbCount; ++c) {
                br.ReadUe();  // bit_rate_value_minus1
                br.ReadUe();  // cpb_size_value_minus1
                if (subPicParams) {
                    br.ReadUe();
                    br.ReadUe();
                }
                br.SkipBits(1);  // cbr_flag
            }
        }
    }
}

// vui_parameters() with libavcodec's two departures: a default display
// window that looks like timing information is not read, and timing
// information where the window belongs is read again from there.
void SkipVui(BitReader& br, int64_t payloadBits, uint32_t maxSubLayers) {
    auto left = [&br, payloadBits] { return payloadBits - static_cast<int64_t>(br.BitsRead()); };
    if (br.ReadFlag() && br.ReadBits(8) == 255) br.SkipBits(32);  // aspect ratio, SAR
    if (br.ReadFlag()) br.SkipBits(1);                             // overscan
    if (br.ReadFlag()) {                                           // video signal type
        br.SkipBits(3 + 1);
        if (br.ReadFlag()) br.SkipBits(24);  // colour description
    }
    if (br.ReadFlag()) {  // chroma location
        br.ReadUe();
        br.ReadUe();
    }
    br.SkipBits(3);  // neutral chroma, field sequence, frame field info
    const BitReader backup = br;
    BitReader peek = br;
    const bool windowLooksLikeTiming = left() >= 68 && peek.ReadBits(21) == 0x100000;
    if (!windowLooksLikeTiming && br.ReadFlag()) {  // default_display_window_flag
        for (int i = 0; i < 4; ++i) br.ReadUe();
    }
    // Once only: back to where the window belongs, and read timing from there.
    bool retried = false;
    auto retry = [&](bool tooFewBits) {
        if (!tooFewBits || retried) return false;
        br = backup;
        retried = true;
        return true;
    };
    for (;;) {
        if (br.ReadFlag()) {  // vui_timing_info_present_flag
            if (retry(left() < 66)) continue;
            br.SkipBits(64);
            if (br.ReadFlag()) br.ReadUe();                 // POC proportional to timing
            if (br.ReadFlag()) SkipHrd(br, maxSubLayers);  // HRD parameters present
        }
        if (br.ReadFlag()) {  // bitstream_restriction_flag
            if (retry(left() < 8)) continue;
            br.SkipBits(3);
            for (int i = 0; i < 5; ++i) br.ReadUe();
        }
        if (!retry(left() < 1)) return;
    }
}

// Reads on from log2_min_luma_transform_block_size_minus2 to the flag.
bool MayUsePersistentRice(BitReader br, int64_t payloadBits, uint32_t maxSubLayersMinus1,
                          uint32_t log2PocLsb) {
    if (payloadBits < 0) return true;
    for (int i = 0; i < 4; ++i) br.ReadUe();  // transform block sizes and depths
    if (br.ReadFlag() && br.ReadFlag() && !SkipScalingListData(br)) return true;
    br.SkipBits(2);        // amp, sample adaptive offset
    if (br.ReadFlag()) {   // pcm_enabled_flag
        br.SkipBits(4 + 4);
        br.ReadUe();
        br.ReadUe();
        br.SkipBits(1);
    }
    const uint32_t rpsSets = br.ReadUe();
    if (br.Failed() || rpsSets > kMaxShortTermRpsSets) return true;
    uint32_t deltaPocs[kMaxShortTermRpsSets] = {};
    for (uint32_t i = 0; i < rpsSets; ++i) {
        if (!SkipShortTermRps(br, i, deltaPocs)) return true;
    }
    if (br.ReadFlag()) {  // long_term_ref_pics_present_flag
        const uint32_t refs = br.ReadUe();
        if (refs > kMaxLongTermRefsSps) return true;
        for (uint32_t i = 0; i < refs; ++i) br.SkipBits(log2PocLsb + 1);
    }
    br.SkipBits(2);  // temporal MVP, strong intra smoothing
    if (br.ReadFlag()) SkipVui(br, payloadBits, maxSubLayersMinus1 + 1);
    bool rice = false;
    if (br.ReadFlag() && br.ReadFlag()) {  // sps_extension_present, sps_range_extension
        br.SkipBits(7 + 7);                // the other extension flags; the range ones before it
        rice = br.ReadFlag();
    }
    return rice || br.Failed() || static_cast<int64_t>(br.BitsRead()) > payloadBits;
}

}  // namespace

ParseStatus ParseSps(const uint8_t* nal, size_t size, SequenceInfo* info) {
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

    if (br.ReadFlag()) {  // conformance_window_flag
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
    }

    uint32_t bitDepthLumaMinus8 = br.ReadUe();
    uint32_t bitDepthChromaMinus8 = br.ReadUe();
    H265DEC_CHECK(br, bitDepthLumaMinus8 <= kMaxBitDepthMinus8 &&
                          bitDepthChromaMinus8 <= kMaxBitDepthMinus8);
    sps.bitDepthLuma = bitDepthLumaMinus8 + 8;
    sps.bitDepthChroma = bitDepthChromaMinus8 + 8;
    uint32_t log2PocLsbMinus4 = br.ReadUe();
    H265DEC_CHECK(br, log2PocLsbMinus4 <= kMaxLog2PocLsbMinus4);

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

    sps.persistentRiceAdaptation =
        MayUsePersistentRice(br, PayloadBits(nal + 2, size - 2), maxSubLayersMinus1, log2PocLsbMinus4 + 4);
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
