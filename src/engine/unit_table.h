// What the engine keeps of each access unit it sends to libavcodec until the
// unit's picture comes out: the caller's timestamp, the decoded picture hash
// the unit carried, and whether libavcodec cannot decode its picture rightly.
// The unit's ordinal travels through libavcodec's reordering, frame threads
// and drain as the packet's pts, and comes back as the picture's.
#ifndef H265DEC_ENGINE_UNIT_TABLE_H
#define H265DEC_ENGINE_UNIT_TABLE_H

#include <cstddef>
#include <cstdint>

#include "bitstream/picture_hash_sei.h"

namespace h265dec {

struct UnitRecord {
    int64_t ordinal = 0;     // 0: an empty slot
    uint32_t timestamp = 0;  // of the decode request
    bool hasHash = false;
    PictureHashSei hash;
    bool undecodable = false;  // a feature libavcodec decodes wrongly (compat/tiles_with_wpp.h)
};

class UnitTable {
public:
    // More units than a decoder holds pictures back for, frame threads included.
    static constexpr size_t kSlots = 64;

    // A record for the next unit, with the ordinal that goes into its packet.
    UnitRecord& Begin(uint32_t timestamp) {
        ++last_;
        UnitRecord& record = slots_[static_cast<size_t>(last_) % kSlots];
        record = UnitRecord{};
        record.ordinal = last_;
        record.timestamp = timestamp;
        return record;
    }
    // The record of a picture's ordinal; null when it is gone or never was.
    const UnitRecord* Find(int64_t ordinal) const {
        if (ordinal <= 0) return nullptr;
        const UnitRecord& record = slots_[static_cast<size_t>(ordinal) % kSlots];
        return record.ordinal == ordinal ? &record : nullptr;
    }

private:
    int64_t last_ = 0;
    UnitRecord slots_[kSlots];
};

}  // namespace h265dec

#endif  // H265DEC_ENGINE_UNIT_TABLE_H
