// The NAL index of the unit being decoded (bitstream/nal_index.h), in the
// engine's memory. The codec passes one unit in several requests: the
// header phase, then the rest of the unit, and after a size change the
// whole unit again, twice. The index is found once: a request offers it to
// the next request with data, which takes it when it passes exactly the
// bytes offered, and scans anew otherwise. A request ends every offer it
// did not make itself; so does a new call of the codec's (SetParams).
#ifndef H265DEC_ENGINE_UNIT_INDEX_H
#define H265DEC_ENGINE_UNIT_INDEX_H

#include <cstddef>
#include <cstdint>

#include "bitstream/nal_index.h"
#include "engine/engine_memory.h"

namespace h265dec {

class UnitIndex final : private NalIndexStorage {
public:
    UnitIndex() = default;
    UnitIndex(const UnitIndex&) = delete;
    UnitIndex& operator=(const UnitIndex&) = delete;

    // The index of data[0, size): the part offered when that is what the
    // request passes, else a new scan. False when memory is short.
    bool For(const EngineMemory& memory, const uint8_t* data, size_t size, NalIndex* index);
    // The next request may take the unit's entries from entry `i` of
    // `part` (a part of the unit's index) on: the rest after its header
    // phase; or the whole unit again.
    void OfferFrom(const NalIndex& part, size_t i);
    void OfferWhole() { offering_ = data_ != nullptr ? 0 : kNone; }
    // What this request offered is what the next one may take.
    void EndRequest();
    void Withdraw();
    void Release(const EngineMemory& memory);

private:
    NalEntry* AddNal() override;
    SpsEntry* AddSps() override;
    NalIndex Whole() const;

    static constexpr size_t kNone = SIZE_MAX;

    const EngineMemory* memory_ = nullptr;  // while scanning
    GrowingBlock nals_;
    GrowingBlock sps_;
    size_t nalCount_ = 0;
    size_t spsCount_ = 0;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t offered_ = kNone;  // the entry the offer starts at, for this request
    size_t offering_ = kNone;  // made by this request, for the next
};

}  // namespace h265dec

#endif  // H265DEC_ENGINE_UNIT_INDEX_H
