// The picture buffers libavcodec decodes into, from the engine's memory, on
// whichever thread asks (frame threads ask from their own). A picture larger
// than the sequence the caller lays its buffers out for gets none: it could
// never be handed out.
#ifndef H265DEC_ENGINE_PICTURE_POOL_H
#define H265DEC_ENGINE_PICTURE_POOL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/engine_memory.h"

struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;

namespace h265dec {

class PicturePool {
public:
    explicit PicturePool(const EngineMemory& memory) : memory_(memory) {}
    PicturePool(const PicturePool&) = delete;
    PicturePool& operator=(const PicturePool&) = delete;

    // libavcodec's get_buffer2. The context's opaque is a LogSink whose owner
    // is the pool.
    static int GetBuffer(AVCodecContext* context, AVFrame* frame, int flags);

    // Drops the pool; buffers still referenced keep it alive until released.
    void Close();
    // The largest coded picture that gets a buffer.
    void LimitPictures(uint32_t codedWidth, uint32_t codedHeight) {
        pictureLimit_.store(uint64_t{codedWidth} << 32 | codedHeight);
    }
    // Why a buffer was refused since the last call (0: none).
    uint32_t TakeRefusal() { return refusal_.exchange(0); }
    // libavcodec reports any refused buffer as ENOMEM, with frame threads
    // possibly requests later: true once for each buffer refused for its size.
    bool TakeSizeRefusal();
    void ForgetSizeRefusals() { sizeRefusals_.store(0); }

private:
    int Get(AVCodecContext* context, AVFrame* frame);

    EngineMemory memory_;  // the blocks' owner, for the pool and its buffers
    std::mutex mutex_;
    AVBufferPool* pool_ = nullptr;
    size_t bufferSize_ = 0;
    // width << 32 | height
    std::atomic<uint64_t> pictureLimit_{0};
    std::atomic<uint32_t> refusal_{0};
    // Buffers refused for their size whose ENOMEM has not come back yet.
    std::atomic<uint32_t> sizeRefusals_{0};
};

}  // namespace h265dec

#endif  // H265DEC_ENGINE_PICTURE_POOL_H
