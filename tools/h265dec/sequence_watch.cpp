/*
 * Remembers the latest layer-0 SPS and whether slices have passed since the last drain, so a new
 * SPS asks for a drain only when both matter.
 */
#include "sequence_watch.h"

#include <algorithm>

#include "bitstream/nal_reader.h"

namespace h265dec {
namespace host {

bool SequenceWatch::DrainBefore(const AccessUnit& unit) {
    const auto& types = unit.nalTypes;
    bool drain = false;
    if (std::find(types.begin(), types.end(), kNalSps) != types.end()) {
        bool found = false;
        SequenceInfo next{};
        NalReader reader(unit.data.data(), unit.data.size());
        NalUnit nal;
        while (reader.Next(&nal)) {
            if (nal.payloadSize < 2 || nal.type != kNalSps || nal.layerId != 0) continue;
            SequenceInfo info;
            // A malformed SPS is the module's to report; it changes nothing here.
            if (ParseSps(unit.data.data() + nal.payloadOffset, nal.payloadSize, &info) != ParseStatus::kOk) continue;
            next = info;
            found = true;
        }
        // Only the unit's last parsed SPS is compared: with A stored, B then A compares A with A.
        if (found) {
            // Runs before the overwrite below, while sequence_ is still the old one; the first SPS
            // never drains.
            drain = haveSequence_ && picturesPassed_ && SequenceChangeNeedsReset(sequence_, next);
            sequence_ = next;
            haveSequence_ = true;
        }
    }
    // Cleared before the slice check, so a draining unit's own slices count towards the next
    // drain.
    if (drain) picturesPassed_ = false;
    if (std::any_of(types.begin(), types.end(), [](uint32_t t) { return IsVclNal(t); }))
        picturesPassed_ = true;
    return drain;
}

}  // namespace host
}  // namespace h265dec
