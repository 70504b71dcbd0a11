#include "bitstream/sequence_activation.h"

#include "bitstream/nal_reader.h"

namespace h265dec {

void SequenceActivation::Take(const NalIndex& unit, UnitSequence* found) {
    *found = UnitSequence{};
    bool sliceSeen = false;
    for (size_t i = 0; i < unit.count; ++i) {
        const NalEntry& nal = unit.nals[i];
        if (nal.payloadSize < 3 || nal.layerId != 0) continue;
        if (nal.type == kNalSps) {
            const SpsEntry& sps = unit.Sps(nal);
            if (sps.status != ParseStatus::kOk) {
                ++found->malformedSps;
                continue;
            }
            sps_[sps.info.spsId] = sps.info;
            haveSps_[sps.info.spsId] = true;
            if (!sliceSeen) {
                found->found = true;
                found->sequence = sps.info;
            }
        } else if (nal.type == kNalPps) {
            if (nal.ppsId == NalEntry::kNoId || nal.spsId == NalEntry::kNoId) continue;
            havePps_[nal.ppsId] = true;
            ppsSpsId_[nal.ppsId] = nal.spsId;
        } else if (nal.firstSlice && !sliceSeen) {
            sliceSeen = true;
            if (nal.ppsId != NalEntry::kNoId && havePps_[nal.ppsId] && haveSps_[ppsSpsId_[nal.ppsId]]) {
                found->found = true;
                found->sequence = sps_[ppsSpsId_[nal.ppsId]];
            }
        }
    }
}

}  // namespace h265dec
