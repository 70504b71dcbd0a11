#include "engine/frame_damage.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

#if H265DEC_PATCHED_LIBAVCODEC
extern "C" void avpriv_hevc_note_damage(AVCodecContext* avctx);
#endif

namespace h265dec {
namespace {

// The patch's HEVC_DAMAGE_OWN and HEVC_DAMAGE_REFERENCE, in an atomic int
// that is the whole of the frame's opaque_ref.
constexpr int kOwn = 1;
constexpr int kReference = 2;

}  // namespace

bool KeepsDamageMarks() { return H265DEC_PATCHED_LIBAVCODEC != 0; }

FrameDamage DamageOf(const AVFrame& frame) {
#if H265DEC_PATCHED_LIBAVCODEC
    if (frame.opaque_ref == nullptr || frame.opaque_ref->size < sizeof(int)) return FrameDamage::kNone;
    const int marks = __atomic_load_n(reinterpret_cast<const int*>(frame.opaque_ref->data), __ATOMIC_ACQUIRE);
    return (marks & kOwn) != 0 ? FrameDamage::kOwn : (marks & kReference) != 0 ? FrameDamage::kByReference
                                                                                  : FrameDamage::kNone;
#else
    (void)frame;
    return FrameDamage::kNone;
#endif
}

void NoteDamage(AVCodecContext* context) {
#if H265DEC_PATCHED_LIBAVCODEC
    avpriv_hevc_note_damage(context);
#else
    (void)context;
#endif
}

}  // namespace h265dec
