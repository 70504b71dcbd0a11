// Splits an Annex B byte stream into access units, incrementally.
#ifndef H265DEC_BITSTREAM_ANNEXB_SPLITTER_H
#define H265DEC_BITSTREAM_ANNEXB_SPLITTER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "bitstream/access_unit_finder.h"

namespace h265dec {

// The most bytes one access unit of a picture of `lumaSamples` can take: a
// coding tree unit holds at most 5/3 of its raw bits (a limit of the
// standard), emulation prevention adds at most half again, and at 4:4:4 and
// 16 bits that makes 15 bytes per luma sample; 16 MiB more for the
// parameter sets, SEI and slice headers around the slice data. 526 MiB for
// the largest picture of any level (8192x4352), 75 MiB for 2560x1600.
constexpr uint64_t MaxAccessUnitBytes(uint64_t lumaSamples) { return lumaSamples * 15 + (uint64_t{16} << 20); }

struct AccessUnit {
    // Stream bytes from the first NAL unit's start code (with its zero_byte,
    // when there is one) to the end of the last NAL unit, trailing zeros
    // removed; everything in between as it was in the stream.
    std::vector<uint8_t> data;
    std::vector<uint32_t> nalTypes;   // nal_unit_type of each NAL unit, in order
    bool hasParameterSets = false;    // a VPS, SPS or PPS is among them
};

// Feed bytes with Push, as they arrive, in chunks of any size; call Finish
// at the end of the stream; take the units with Pop. A unit is complete once
// the next one has begun (see below), or at Finish.
//
// A unit starts at an access unit delimiter, or at a slice whose
// first_slice_segment_in_pic_flag is 1 that follows the current unit's
// slices. VPS, SPS, PPS, prefix SEI and the other leading non-VCL NAL units
// (41..44, 48..55) that follow the slices go with the next slice: when it
// starts a picture, the new unit begins at the first of them; when it
// continues the current picture (a slice segment with the flag 0), they stay
// in the current unit, between its slices. So a unit whose slices are
// followed by such NAL units is complete only with the next slice; at Finish
// they form a unit of their own. Everything else joins the current unit.
// Bytes before the first start code are dropped, and so are NAL units too
// short to hold a NAL header when no unit is open around them.
//
// A unit that grows beyond the bound set with LimitUnitBytes is dropped
// while it grows: its bytes are not kept, it is never handed out, and
// TakeOversized counts it. Each byte of a unit is copied once into the
// held bytes; a unit that fills them is handed out without a further copy.
class AnnexBSplitter {
public:
    // 0, the default: no bound.
    void LimitUnitBytes(uint64_t maxBytes) { maxUnitBytes_ = maxBytes; }
    void Push(const uint8_t* data, size_t size);
    void Finish();
    bool Pop(AccessUnit* unit);
    // Units dropped for their size since the last call.
    uint64_t TakeOversized() {
        const uint64_t count = oversized_;
        oversized_ = 0;
        return count;
    }

    // Bytes held for the unit in progress; for tests of the buffering.
    size_t BufferedBytes() const { return buf_.size(); }

private:
    // Moves or copies the units the finder has found out of the held bytes.
    void TakeFound();
    // Appends data to the held bytes, growing them at most to the bound.
    void Hold(const uint8_t* data, size_t size);
    // Gives up the unit in progress when it has passed the bound.
    void DropOversized();

    AccessUnitFinder finder_;
    std::vector<uint8_t> buf_;  // the stream from offset bufStart_ on
    uint64_t bufStart_ = 0;
    std::deque<AccessUnit> ready_;
    uint64_t maxUnitBytes_ = 0;
    uint64_t oversized_ = 0;
};

}  // namespace h265dec

#endif  // H265DEC_BITSTREAM_ANNEXB_SPLITTER_H
