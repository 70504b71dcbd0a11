// libavcodec before 61 (Debian 12's 5.1, major 59): its HEVC slice threads
// dereference a thread context that does not exist yet when a WPP slice of a
// sequence with persistent Rice adaptation comes without entry points. So
// before such a sequence goes in, the engine rebuilds the decoder without
// slice threads (refusing the unit with kErrorSequenceChange while it holds
// pictures), and keeps it so until the decoder is reopened for other
// reasons. The engine's calls are marked "persistent Rice"; when no build
// uses a libavcodec older than 61 any more, delete this file, its test and
// those calls.
#ifndef H265DEC_ENGINE_COMPAT_PERSISTENT_RICE_SLICE_THREADS_H
#define H265DEC_ENGINE_COMPAT_PERSISTENT_RICE_SLICE_THREADS_H

#include <cstddef>
#include <cstdint>

#include "bitstream/sps_reader.h"

extern "C" {
#include <libavcodec/version.h>
}

struct AVCodecContext;

// libavcodec 61 (FFmpeg 7.1) decodes such sequences with slice threads
// cleanly; 60 was never tried, so it keeps the workaround.
#define H265DEC_SLICE_THREADS_FAIL_ON_PERSISTENT_RICE (LIBAVCODEC_VERSION_MAJOR < 61)

namespace h265dec {

// Whether the rest of an SPS NAL unit (`nal`, `size` as for ParseSps; `rest`
// from it) may enable persistent_rice_adaptation_enabled_flag, read the way
// libavcodec before 61 reads it, whatever the profile. Also true when the rest
// could not be read that far, or reads two ways (the VUI layouts libavcodec
// accepts): a caller that must avoid the flag then avoids it too.
bool SpsMayUsePersistentRice(const uint8_t* nal, size_t size, const SpsRest& rest);

class SliceThreadRiceWorkaround {
public:
    static constexpr bool kNeeded = H265DEC_SLICE_THREADS_FAIL_ON_PERSISTENT_RICE;

    // Whether the SPS makes the decoder give up its slice threads.
    static bool SpsNeedsIt(const uint8_t* nal, size_t size, const SpsRest& rest) {
        return kNeeded && SpsMayUsePersistentRice(nal, size, rest);
    }

    // The decoder was given such an SPS: from now on it runs without slice
    // threads, until Forget.
    void Engage() { engaged_ = true; }
    void Forget() { engaged_ = false; }
    bool engaged() const { return engaged_; }
    // For a decoder about to open: while engaged, frame threads only in
    // throughput mode, one thread in low delay.
    void RestrictThreads(AVCodecContext* context, bool throughput) const;

private:
    bool engaged_ = false;
};

}  // namespace h265dec

#endif  // H265DEC_ENGINE_COMPAT_PERSISTENT_RICE_SLICE_THREADS_H
