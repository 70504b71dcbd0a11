// The NAL units of one access unit, found once: where each lies, what it is,
// the ids its parameter set or first slice carries, and each SPS of layer 0
// read as far as ParseSps goes. Every reader of a unit's structure (the
// sequence it activates, the parameter sets kept, the picture hash, where
// its header phase ends) reads this record instead of the bytes again.
#ifndef H265DEC_BITSTREAM_NAL_INDEX_H
#define H265DEC_BITSTREAM_NAL_INDEX_H

#include <cstddef>
#include <cstdint>

#include "bitstream/sps_reader.h"

namespace h265dec {

struct NalEntry {
    static constexpr uint8_t kNoId = 0xFF;

    // As NalUnit gives them, counted from the unit's first byte.
    uint32_t startCodeOffset;
    uint32_t payloadOffset;
    uint32_t payloadSize;
    uint8_t type;     // valid only when payloadSize >= 2
    uint8_t layerId;  // valid only when payloadSize >= 2
    // Of layer 0, read where the unit is long enough (3 bytes and more):
    bool firstSlice;  // a slice with first_slice_segment_in_pic_flag
    uint8_t ppsId;    // a PPS's own id, or the one a first slice names; kNoId: none or unreadable
    uint8_t spsId;    // the SPS a PPS names; kNoId: none or unreadable
    uint16_t sps;     // an SPS of layer 0: its place among the unit's SpsEntry records
};

struct SpsEntry {
    ParseStatus status;
    SequenceInfo info;  // when kOk
    SpsRest rest;       // when kOk
};

// Where IndexUnit puts what it finds; the memory is the caller's.
class NalIndexStorage {
public:
    // Room for one more record, or null when there is none.
    virtual NalEntry* AddNal() = 0;
    virtual SpsEntry* AddSps() = 0;

protected:
    ~NalIndexStorage() = default;
};

// Finds the NAL units of data[0, size) into `storage`; false when it ran out
// of room (or the data reaches 4 GiB, beyond what the offsets count).
bool IndexUnit(const uint8_t* data, size_t size, NalIndexStorage* storage);

// The indexed unit, or a part of it: the entries from one on (a request for
// the rest of a unit), or the first ones (its start up to a slice).
struct NalIndex {
    const uint8_t* data = nullptr;  // the unit's first byte: entries' offsets count from it
    const NalEntry* nals = nullptr;
    size_t count = 0;
    const SpsEntry* sps = nullptr;
    size_t origin = 0;  // where the part's bytes start in the unit
    size_t end = 0;     // where they end

    const uint8_t* Payload(const NalEntry& nal) const { return data + nal.payloadOffset; }
    const SpsEntry& Sps(const NalEntry& nal) const { return sps[nal.sps]; }
    // The first `n` entries.
    NalIndex First(size_t n) const {
        NalIndex part = *this;
        part.count = n < count ? n : count;
        return part;
    }
    // The entries from `i` on, the part starting where entry `i`'s start code does.
    NalIndex From(size_t i) const {
        NalIndex part = *this;
        part.nals = nals + i;
        part.count = i < count ? count - i : 0;
        part.origin = i < count ? nals[i].startCodeOffset : end;
        return part;
    }
    // The first entry (of two header bytes or more) of a type `pick` takes,
    // or count when there is none.
    template <class Pick>
    size_t Find(Pick pick) const {
        for (size_t i = 0; i < count; ++i) {
            if (nals[i].payloadSize >= 2 && pick(nals[i].type)) return i;
        }
        return count;
    }
    // Bytes of the part before entry `i` (all of them for count).
    size_t BytesBefore(size_t i) const { return (i < count ? nals[i].startCodeOffset : end) - origin; }
};

}  // namespace h265dec

#endif  // H265DEC_BITSTREAM_NAL_INDEX_H
