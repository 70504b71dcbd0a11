// The engine's queue of pictures taken out of libavcodec early: first in,
// first out, bounded, and every reference it holds given back.
#include "engine/picture_queue.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace h265dec {
namespace {

// A frame holding a buffer of its own, told apart by its pts.
AVFrame* Picture(int64_t pts) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_GRAY8;
    frame->width = frame->height = 16;
    av_frame_get_buffer(frame, 0);
    frame->pts = pts;
    return frame;
}

TEST(PictureQueue, HandsOutInTheOrderTakenAndRefusesBeyondItsCapacity) {
    PictureQueue queue;
    AVFrame* frame = av_frame_alloc();
    for (int round = 0; round < 2; ++round) {  // the slots are used again
        for (size_t i = 0; i < PictureQueue::kCapacity; ++i) {
            AVFrame* picture = Picture(static_cast<int64_t>(i));
            ASSERT_TRUE(queue.Push(picture));
            EXPECT_EQ(nullptr, picture->buf[0]);  // taken, not copied
            av_frame_free(&picture);
        }
        EXPECT_TRUE(queue.full());
        AVFrame* extra = Picture(99);
        EXPECT_FALSE(queue.Push(extra));
        EXPECT_NE(nullptr, extra->buf[0]);  // left with the caller
        av_frame_free(&extra);
        for (size_t i = 0; i < PictureQueue::kCapacity; ++i) {
            queue.Pop(frame);
            EXPECT_EQ(static_cast<int64_t>(i), frame->pts);
            av_frame_unref(frame);
        }
        EXPECT_TRUE(queue.empty());
    }
    av_frame_free(&frame);
}

TEST(PictureQueue, ClearAndReleaseGiveBackWhatIsWaiting) {
    PictureQueue queue;
    for (int64_t i = 0; i < 3; ++i) {
        AVFrame* picture = Picture(i);
        AVBufferRef* held = av_buffer_ref(picture->buf[0]);
        ASSERT_TRUE(queue.Push(picture));
        av_frame_free(&picture);
        EXPECT_EQ(2, av_buffer_get_ref_count(held));
        if (i == 1) {
            queue.Clear();
            EXPECT_TRUE(queue.empty());
        }
        if (i == 2) queue.Release();
        EXPECT_EQ(i == 0 ? 2 : 1, av_buffer_get_ref_count(held)) << i;
        av_buffer_unref(&held);
    }
}

}  // namespace
}  // namespace h265dec
