// A decoded picture's key, interlaced and field-order flags. FFmpeg 6.1 moved
// them from fields of their own into AVFrame.flags (AV_FRAME_FLAG_KEY and
// the others) and deprecated the fields; Debian 12's 5.1 has only the fields.
#ifndef H265DEC_ENGINE_COMPAT_FRAME_FLAGS_H
#define H265DEC_ENGINE_COMPAT_FRAME_FLAGS_H

struct AVFrame;

namespace h265dec {

struct FrameFlags {
    bool key;
    bool interlaced;
    bool topFieldFirst;
};

FrameFlags ReadFrameFlags(const AVFrame& frame);

}  // namespace h265dec

#endif  // H265DEC_ENGINE_COMPAT_FRAME_FLAGS_H
