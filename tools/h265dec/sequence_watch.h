// Tells the host when the decoder must give up the pictures it holds before
// the next access unit: the module's size-change recovery resets the decoder,
// and a reset drops them.
#ifndef H265DEC_TOOLS_SEQUENCE_WATCH_H
#define H265DEC_TOOLS_SEQUENCE_WATCH_H

#include "bitstream/annexb_splitter.h"
#include "bitstream/sps_reader.h"

namespace h265dec {
namespace host {

// Follows the SPS the way the module's engine does: the last SPS of layer 0
// in a unit becomes the sequence, whatever its id.
class SequenceWatch {
public:
    // Call for each unit before it is decoded. True when the unit's SPS
    // changes what needs a reset (picture size, DPB size, reorder depth, ...)
    // while pictures may be held, i.e. after a unit with slices since the
    // start or the last drain. A repeated SPS that changes none of that is
    // no reason: draining at every random access point would drop the
    // leading pictures of an open GOP.
    // The caller drains when told to.
    bool DrainBefore(const AccessUnit& unit);

private:
    bool haveSequence_ = false;
    SequenceInfo sequence_{};
    bool picturesPassed_ = false;
};

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_SEQUENCE_WATCH_H
