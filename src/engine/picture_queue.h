// Pictures taken out of libavcodec before their turn. It finishes several
// pictures for one unit at times (an IDR picture outputs at once every
// picture the previous sequence still held) and refuses the next unit until
// they are taken out; they wait here, in display order, each with its
// unit's ordinal as its pts, and go out one per request.
#ifndef H265DEC_ENGINE_PICTURE_QUEUE_H
#define H265DEC_ENGINE_PICTURE_QUEUE_H

#include <cstddef>
#include <cstdint>

struct AVFrame;

namespace h265dec {

class PictureQueue {
public:
    // libavcodec holds back at most a DPB (16 pictures and the one being
    // decoded) plus one per further frame thread; the queue never holds more
    // than it did.
    static constexpr size_t kCapacity = 32;

    PictureQueue() = default;
    ~PictureQueue() { Release(); }
    PictureQueue(const PictureQueue&) = delete;
    PictureQueue& operator=(const PictureQueue&) = delete;

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == kCapacity; }

    // Takes `frame`'s picture to the back, leaving `frame` empty; false, with
    // `frame` as it was, when the queue is full or a slot cannot be had.
    bool Push(AVFrame* frame);
    // Moves the front picture into the empty `frame`.
    void Pop(AVFrame* frame);
    // Drops every picture waiting; the slots stay for later.
    void Clear();
    // Drops the pictures and frees the slots.
    void Release();

private:
    AVFrame* slots_[kCapacity] = {};  // obtained on first use
    size_t first_ = 0;
    size_t count_ = 0;
};

}  // namespace h265dec

#endif  // H265DEC_ENGINE_PICTURE_QUEUE_H
