#include "engine/compat/persistent_rice_slice_threads.h"

#include <algorithm>

#include "bitstream/bit_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace h265dec {
namespace {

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

}  // namespace

bool SpsMayUsePersistentRice(const uint8_t* nal, size_t size, const SpsRest& rest) {
    if (nal == nullptr || size < 2) return true;
    const int64_t payloadBits = PayloadBits(nal + 2, size - 2);
    if (payloadBits < 0) return true;
    const uint32_t maxSubLayersMinus1 = rest.maxSubLayersMinus1;
    const uint32_t log2PocLsb = rest.log2MaxPocLsb;
    BitReader br(nal + 2, size - 2);
    br.SkipBits(static_cast<unsigned>(rest.bitOffset));  // what ParseSps read
    // From log2_min_luma_transform_block_size_minus2 on, to the flag.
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

void SliceThreadRiceWorkaround::RestrictThreads(AVCodecContext* context, bool throughput) const {
    if (!engaged_) return;
    context->thread_type = FF_THREAD_FRAME;
    if (!throughput) context->thread_count = 1;
}

}  // namespace h265dec
