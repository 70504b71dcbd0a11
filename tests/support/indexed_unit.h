// A unit's NAL index (bitstream/nal_index.h) held in vectors, for the tests
// that hand a unit to what reads the index.
#ifndef H265DEC_TESTS_SUPPORT_INDEXED_UNIT_H
#define H265DEC_TESTS_SUPPORT_INDEXED_UNIT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "bitstream/nal_index.h"

namespace h265dec {
namespace test {

class IndexedUnit final : private NalIndexStorage {
public:
    IndexedUnit(const uint8_t* data, size_t size) {
        IndexUnit(data, size, this);
        nalCopy_.assign(nals_.begin(), nals_.end());
        spsCopy_.assign(sps_.begin(), sps_.end());
        index_.data = data;
        index_.nals = nalCopy_.data();
        index_.count = nalCopy_.size();
        index_.sps = spsCopy_.data();
        index_.end = size;
    }
    IndexedUnit(const IndexedUnit&) = delete;
    IndexedUnit& operator=(const IndexedUnit&) = delete;

    const NalIndex& index() const { return index_; }
    operator const NalIndex&() const { return index_; }

private:
    // A deque keeps each record where it was handed out.
    NalEntry* AddNal() override { return &nals_.emplace_back(); }
    SpsEntry* AddSps() override { return &sps_.emplace_back(); }

    std::deque<NalEntry> nals_;
    std::deque<SpsEntry> sps_;
    std::vector<NalEntry> nalCopy_;
    std::vector<SpsEntry> spsCopy_;
    NalIndex index_;
};

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_SUPPORT_INDEXED_UNIT_H
