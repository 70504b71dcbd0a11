#include "engine/picture_queue.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace h265dec {

bool PictureQueue::Push(AVFrame* frame) {
    if (full()) return false;
    AVFrame*& slot = slots_[(first_ + count_) % kCapacity];
    if (slot == nullptr) slot = av_frame_alloc();
    if (slot == nullptr) return false;
    av_frame_move_ref(slot, frame);
    ++count_;
    return true;
}

void PictureQueue::Pop(AVFrame* frame) {
    av_frame_move_ref(frame, slots_[first_]);
    first_ = (first_ + 1) % kCapacity;
    --count_;
}

void PictureQueue::Clear() {
    for (; count_ > 0; --count_, first_ = (first_ + 1) % kCapacity) av_frame_unref(slots_[first_]);
    first_ = 0;
}

void PictureQueue::Release() {
    Clear();
    for (AVFrame*& slot : slots_) av_frame_free(&slot);
}

}  // namespace h265dec
