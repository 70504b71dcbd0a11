// A libavcodec without patches/libavcodec/0016 (the system's, in the
// packagers' build; the module's own copies carry it) decodes every picture
// whose PPS enables tiles and WPP together wrongly, in every thread mode,
// and says nothing. The engine notes the two flags of each PPS as the stream
// passes and reports each picture decoded under such a PPS as damaged, with
// kErrorUnsupportedStream, instead of handing it out as sound. The engine's
// calls are marked "tiles with WPP"; when every build's libavcodec decodes
// them, delete this file, its test and those calls.
#ifndef H265DEC_ENGINE_COMPAT_TILES_WITH_WPP_H
#define H265DEC_ENGINE_COMPAT_TILES_WITH_WPP_H

#include <cstddef>
#include <cstdint>

#include "bitstream/nal_index.h"

namespace h265dec {

// Whether a PPS NAL unit (`nal` at its two-byte header, `size` bytes up to
// the next start code) sets tiles_enabled_flag and
// entropy_coding_sync_enabled_flag both. False when it ends before them:
// libavcodec keeps no such PPS.
bool PpsEnablesTilesWithWpp(const uint8_t* nal, size_t size);

class TilesWithWppPictures {
public:
    // H265DEC_PATCHED_LIBAVCODEC: set by the build (src/engine/CMakeLists.txt).
    static constexpr bool kNeeded = !H265DEC_PATCHED_LIBAVCODEC;

    // Takes in the PPS of layer 0 in `part`, in order; whether the picture
    // whose first slice segment is in `part` is decoded under a PPS that
    // enables both (false when there is none, or its PPS is unknown).
    bool Take(const NalIndex& part);
    void Clear() { *this = TilesWithWppPictures(); }

private:
    static constexpr size_t kMaxPps = 64;
    bool tilesWithWpp_[kMaxPps] = {};
};

}  // namespace h265dec

#endif  // H265DEC_ENGINE_COMPAT_TILES_WITH_WPP_H
