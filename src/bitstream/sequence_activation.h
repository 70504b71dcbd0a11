// Which sequence a picture decodes under. Its first slice segment names a
// PPS, and the PPS names an SPS: that SPS is the active one, whichever SPS
// came last. Streams may carry several SPS (of different sizes, say) and
// switch between them through the PPS of each picture.
#ifndef H265DEC_BITSTREAM_SEQUENCE_ACTIVATION_H
#define H265DEC_BITSTREAM_SEQUENCE_ACTIVATION_H

#include <cstddef>
#include <cstdint>

#include "bitstream/nal_index.h"
#include "bitstream/sps_reader.h"

namespace h265dec {

struct UnitSequence {
    // The unit announces a sequence: an SPS in it, or a picture whose PPS
    // names a known SPS.
    bool found = false;
    SequenceInfo sequence{};
    // SPS of the unit that could not be read; skipped, as a decoder skips them.
    uint32_t malformedSps = 0;
};

// Keeps the SPS (by id) and the PPS (by id: the SPS it names) of layer 0
// seen so far. Copyable, so that a caller can try a
// unit on a copy and keep it only when it takes the unit in.
class SequenceActivation {
public:
    // Takes in the unit's parameter sets in order and finds its sequence:
    // the SPS that the PPS named by the unit's first slice segment names,
    // or, without such a slice or when the PPS or SPS is unknown, the unit's
    // last SPS. A malformed SPS is skipped (counted in the result), a
    // malformed PPS left for the decoder to report.
    void Take(const NalIndex& unit, UnitSequence* found);
    void Clear() { *this = SequenceActivation(); }

private:
    static constexpr uint32_t kMaxSps = 16;
    static constexpr uint32_t kMaxPps = 64;
    bool haveSps_[kMaxSps] = {};
    SequenceInfo sps_[kMaxSps] = {};
    bool havePps_[kMaxPps] = {};
    uint8_t ppsSpsId_[kMaxPps] = {};
};

}  // namespace h265dec

#endif  // H265DEC_BITSTREAM_SEQUENCE_ACTIVATION_H
