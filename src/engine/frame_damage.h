// The damage marks the module's own libavcodec keeps with each picture
// (patches/libavcodec/0009): damage in the picture itself, or in a picture it
// is predicted from, until an IRAP picture ends the chain. The system's
// libavcodec keeps none: there only the log tells of damage.
#ifndef H265DEC_ENGINE_FRAME_DAMAGE_H
#define H265DEC_ENGINE_FRAME_DAMAGE_H

struct AVCodecContext;
struct AVFrame;

namespace h265dec {

enum class FrameDamage { kNone, kOwn, kByReference };

// Whether the libavcodec the engine runs on keeps the marks.
bool KeepsDamageMarks();

// The mark of a decoded picture, final once libavcodec has handed it out.
FrameDamage DamageOf(const AVFrame& frame);

// Marks the picture that `context` (a decoder context of ours, or one of
// its frame-thread copies) decodes now as damaged in itself, so that the
// pictures predicted from it are marked too: for damage that libavcodec
// only logs.
void NoteDamage(AVCodecContext* context);

}  // namespace h265dec

#endif  // H265DEC_ENGINE_FRAME_DAMAGE_H
