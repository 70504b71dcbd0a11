#include "engine/compat/frame_flags.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace h265dec {

FrameFlags ReadFrameFlags(const AVFrame& frame) {
#if defined(AV_FRAME_FLAG_KEY)
    return {(frame.flags & AV_FRAME_FLAG_KEY) != 0, (frame.flags & AV_FRAME_FLAG_INTERLACED) != 0,
            (frame.flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0};
#else
    return {frame.key_frame != 0, frame.interlaced_frame != 0, frame.top_field_first != 0};
#endif
}

}  // namespace h265dec
