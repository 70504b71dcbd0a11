// Splits an Annex B byte stream into access units, incrementally.
#ifndef H265DEC_BITSTREAM_ANNEXB_SPLITTER_H
#define H265DEC_BITSTREAM_ANNEXB_SPLITTER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace h265dec {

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
class AnnexBSplitter {
public:
    void Push(const uint8_t* data, size_t size);
    void Finish();
    bool Pop(AccessUnit* unit);

    // Bytes held for the unit in progress; for tests of the buffering.
    size_t BufferedBytes() const { return buf_.size(); }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    void Scan();
    void EndNal(size_t end);
    void CloseUnit();
    // Closes the unit before the leading NAL units that follow its slices.
    void CloseUnitBeforeLead();
    void Compact();

    std::vector<uint8_t> buf_;
    size_t scan_ = 0;         // next offset where a start code may begin
    size_t nalStart_ = kNone; // start code (zero_byte included) of the open NAL unit
    size_t nalPayload_ = 0;   // its NAL header
    size_t floor_ = 0;        // end of the last NAL unit's payload: zeros after it lead the next
    size_t unitStart_ = kNone;
    size_t unitEnd_ = 0;
    AccessUnit unit_;         // types and flags of the unit in progress
    bool unitHasVcl_ = false;
    // Leading NAL units after the unit's slices, whose place the next slice
    // decides: the start code of the first, the unit's end and type count
    // before it.
    size_t leadStart_ = kNone;
    size_t leadUnitEnd_ = 0;
    size_t leadTypes_ = 0;
    bool finished_ = false;
    std::deque<AccessUnit> ready_;
};

}  // namespace h265dec

#endif  // H265DEC_BITSTREAM_ANNEXB_SPLITTER_H
