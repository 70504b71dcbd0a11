#include "engine/picture_pool.h"

#include <cstring>

#include "common/block_placement.h"
#include "engine/av_log_filter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
}

namespace h265dec {
namespace {

void ReleaseBlock(void* opaque, uint8_t* data) { static_cast<const EngineMemory*>(opaque)->Free(data); }

AVBufferRef* AllocateBlock(void* opaque, size_t size) {
    auto* memory = static_cast<EngineMemory*>(opaque);
    // Pictures start at a page (common/block_placement.h).
    auto* block = static_cast<uint8_t*>(memory->Allocate(size, kPageSize));
    if (block == nullptr) return nullptr;
    // Zeroed, as libavcodec's own pools are: a damaged picture leaves parts
    // unwritten that it and later pictures read, and the host would be
    // handed stale heap bytes.
    std::memset(block, 0, size);
    AVBufferRef* buffer = av_buffer_create(block, size, ReleaseBlock, memory, 0);
    if (buffer == nullptr) memory->Free(block);
    return buffer;
}

}  // namespace

int PicturePool::GetBuffer(AVCodecContext* context, AVFrame* frame, int /*flags*/) {
    auto* sink = static_cast<LogSink*>(context->opaque);
    // A frame thread starts on the picture of the unit whose ordinal its
    // packet carried: what it logs from now on is about that unit.
    if (frame->pts > 0) SetLogUnit(sink, frame->pts);
    return static_cast<PicturePool*>(sink->owner)->Get(context, frame);
}

int PicturePool::Get(AVCodecContext* context, AVFrame* frame) {
    // A PPS may name another SPS than the one the caller laid out for, one
    // of any size up to libavcodec's limit.
    const uint64_t limit = pictureLimit_.load();
    if (static_cast<uint64_t>(frame->width) > (limit >> 32) ||
        static_cast<uint64_t>(frame->height) > (limit & 0xFFFFFFFFu)) {
        refusal_.store(kErrorBuffersTooSmall);
        sizeRefusals_.fetch_add(1);
        return AVERROR(EINVAL);
    }
    const auto format = static_cast<AVPixelFormat>(frame->format);
    int width = frame->width, height = frame->height;
    int alignment[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(context, &width, &height, alignment);
    int linesizes[4];
    if (av_image_fill_linesizes(linesizes, format, width) < 0) return AVERROR(EINVAL);
    ptrdiff_t strides[4];
    for (int i = 0; i < 4; ++i) {
        linesizes[i] = FFALIGN(linesizes[i], 64);
        strides[i] = linesizes[i];
    }
    size_t sizes[4];
    if (av_image_fill_plane_sizes(sizes, format, height, strides) < 0) return AVERROR(EINVAL);
    // Slack past the last plane for the decoder's over-reads, as libavcodec's own pools keep.
    size_t total = 16 + 64;
    for (size_t planeSize : sizes) total += planeSize;
    std::lock_guard<std::mutex> lock(mutex_);
    if (total != bufferSize_ || pool_ == nullptr) {
        av_buffer_pool_uninit(&pool_);
        pool_ = av_buffer_pool_init2(total, &memory_, AllocateBlock, nullptr);
        bufferSize_ = pool_ != nullptr ? total : 0;
    }
    frame->buf[0] = pool_ != nullptr ? av_buffer_pool_get(pool_) : nullptr;
    if (frame->buf[0] == nullptr) {
        refusal_.store(kErrorEngineNoMemory);
        return AVERROR(ENOMEM);
    }
    uint8_t* plane = frame->buf[0]->data;
    for (int i = 0; i < 4; ++i) {
        frame->data[i] = sizes[i] > 0 ? plane : nullptr;
        frame->linesize[i] = sizes[i] > 0 ? linesizes[i] : 0;
        plane += sizes[i];
    }
    frame->extended_data = frame->data;
    return 0;
}

void PicturePool::Close() {
    av_buffer_pool_uninit(&pool_);
    bufferSize_ = 0;
}

bool PicturePool::TakeSizeRefusal() {
    for (uint32_t refused = sizeRefusals_.load(); refused > 0;) {
        if (sizeRefusals_.compare_exchange_weak(refused, refused - 1)) return true;
    }
    return false;
}

}  // namespace h265dec
