#include "engine/engine_instance.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bitstream/nal_reader.h"
#include "engine/picture_convert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace h265dec {
namespace {

constexpr uint32_t kBlockAlignment = 128;
// Level 6.2's largest picture; anything above it is not HEVC we decode.
constexpr int64_t kMaxPixels = 35651584;
// Parameter sets kept for the next picture beyond this are stale repeats.
constexpr size_t kMaxPendingBytes = 1 << 20;
constexpr size_t kMinPacketCapacity = 256 * 1024;

bool EndsHeaders(uint32_t type) {
    return IsVclNal(type) || type == kNalSeiPrefix || type == kNalSeiSuffix;
}

AVBufferRef* PoolAllocate(void* opaque, size_t size);
void PoolRelease(void* opaque, uint8_t* data);

// libavcodec's slice threads report a finished job through atomics that
// ThreadSanitizer does not see (the library is not built with it); these
// tell it that execute2 returns after every band.
#if defined(__SANITIZE_THREAD__)
#define H265DEC_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define H265DEC_THREAD_SANITIZER 1
#endif
#endif
#if H265DEC_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
void BandsDone(void* job) { __tsan_release(job); }
void BandsSeen(void* job) { __tsan_acquire(job); }
#else
void BandsDone(void*) {}
void BandsSeen(void*) {}
#endif

// One band of rows of the picture being converted.
struct ConvertJob {
    const SourcePicture* source;
    const I420Target* target;
    int bands;
};

int ConvertBand(AVCodecContext* /*context*/, void* arg, int band, int /*thread*/) {
    const auto& job = *static_cast<const ConvertJob*>(arg);
    // Even band starts keep the chroma rows of 4:2:0 and 4:2:2 whole.
    const int height = job.source->height;
    const int first = height * band / job.bands & ~1;
    const int last = band + 1 == job.bands ? height : height * (band + 1) / job.bands & ~1;
    if (last > first) {
        SourcePicture part = *job.source;
        part.cropTop += first;
        part.height = last - first;
        I420Target to = *job.target;
        to.planes[0] += to.strides[0] * static_cast<size_t>(first);
        to.planes[1] += to.strides[1] * static_cast<size_t>(first / 2);
        to.planes[2] += to.strides[2] * static_cast<size_t>(first / 2);
        ConvertToI420(part, to);
    }
    BandsDone(arg);
    return 0;
}

}  // namespace

EngineInstance::EngineInstance(AlignedAllocateFn allocate, AlignedFreeFn free)
    : allocate_(allocate), free_(free), logSink_(this) {}

EngineInstance* EngineInstance::Create(AlignedAllocateFn allocate, AlignedFreeFn free, uint32_t* error) {
    void* memory = allocate(nullptr, kBlockAlignment, sizeof(EngineInstance));
    if (memory == nullptr) {
        *error = kErrorEngineNoMemory;
        return nullptr;
    }
    auto* instance = new (memory) EngineInstance(allocate, free);
    RegisterLogSink(&instance->logSink_);
    *error = instance->OpenDecoder(1, kThreadModeLowDelay);
    if (*error != kEngineOk) {
        instance->Destroy();
        return nullptr;
    }
    return instance;
}

void EngineInstance::Destroy() {
    CloseDecoder();
    UnregisterLogSink(&logSink_);
    Free(pending_);
    Free(packetBuffer_);
    magic_ = 0;
    AlignedFreeFn release = free_;
    this->~EngineInstance();
    release(nullptr, this);
}

void* EngineInstance::Allocate(size_t size) const {
    if (size > UINT32_MAX) return nullptr;
    return allocate_(nullptr, kBlockAlignment, static_cast<uint32_t>(size));
}

uint32_t EngineInstance::OpenDecoder(uint32_t cores, uint32_t threadMode) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) return kErrorUnsupportedStream | kErrorClassFatal;
    context_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (context_ == nullptr || packet_ == nullptr || frame_ == nullptr) {
        CloseDecoder();
        return kErrorEngineNoMemory;
    }
    context_->opaque = &logSink_;
    context_->get_buffer2 = GetBuffer;
    // Low delay uses slice threads only: frame threads hold up to
    // thread_count - 1 pictures back beyond the stream's reorder depth.
    // Set explicitly: the defaults mix frame threads in, and thread_count 0
    // would mean one thread per processor.
    context_->thread_type = threadMode == kThreadModeThroughput ? (FF_THREAD_FRAME | FF_THREAD_SLICE)
                                                                : FF_THREAD_SLICE;
    context_->thread_count = static_cast<int>(cores);
    riceWorkaround_.RestrictThreads(context_, threadMode == kThreadModeThroughput);  // libavcodec 5.1
    // Our buffer callback is safe on any thread; without this, frame threads
    // would wait for the caller's thread to allocate each picture.
#if FF_API_THREAD_SAFE_CALLBACKS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    context_->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
    // The conformance window is applied exactly in the copy; libavcodec's
    // own cropping may keep part of the left and top offsets for alignment.
    context_->apply_cropping = 0;
    context_->flags |= AV_CODEC_FLAG_UNALIGNED;
    context_->err_recognition = AV_EF_CRCCHECK;
    context_->max_pixels = kMaxPixels;
    int ret = avcodec_open2(context_, codec, nullptr);
    if (ret < 0) {
        CloseDecoder();
        return ret == AVERROR(ENOMEM) ? kErrorEngineNoMemory : (kErrorUnsupportedStream | kErrorClassFatal);
    }
    cores_ = cores;
    threadMode_ = threadMode;
    return kEngineOk;
}

void EngineInstance::CloseDecoder() {
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    // Buffers still referenced elsewhere keep the pool alive until released.
    av_buffer_pool_uninit(&pool_);
    poolBufferSize_ = 0;
}

bool EngineInstance::SliceThreadsActive() const {
    return context_ != nullptr && (context_->active_thread_type & FF_THREAD_SLICE) != 0 &&
           context_->thread_count > 1;
}

uint32_t EngineInstance::ReopenDecoder(uint32_t cores, uint32_t threadMode) {
    CloseDecoder();
    riceWorkaround_.Forget();  // libavcodec 5.1
    sizeRefusals_.store(0);
    haveSequence_ = false;
    picturesDecoded_ = false;
    afterReset_ = false;
    draining_ = false;
    pendingSize_ = 0;
    return OpenDecoder(cores, threadMode);
}

uint32_t EngineInstance::SetCores(uint32_t cores) {
    if (cores < 1 || cores > kMaxCores) return kErrorClassEngine;
    if (cores == cores_) return kEngineOk;
    // libavcodec fixes its threads when the decoder opens.
    return ReopenDecoder(cores, threadMode_);
}

uint32_t EngineInstance::SetThreadMode(uint32_t mode) {
    if (mode != kThreadModeLowDelay && mode != kThreadModeThroughput) return kErrorBadCommand;
    if (mode == threadMode_) return kEngineOk;
    return ReopenDecoder(cores_, mode);
}

uint32_t EngineInstance::SetParams(const EngineSetParamsRequest& request) {
    if (request.decodeMode != kDecodeModeFull && request.decodeMode != kDecodeModeHeaderOnly) {
        return kErrorBadCommand;
    }
    if (request.outputOrder != kOutputOrderDisplay) return kErrorUnsupportedStream;
    decodeMode_ = request.decodeMode;
    displayWidth_ = request.displayWidth;
    return kEngineOk;
}

uint32_t EngineInstance::Reset() {
    if (context_ == nullptr) return kErrorNoInstance;
    avcodec_flush_buffers(context_);
    sizeRefusals_.store(0);
    decodeMode_ = kDecodeModeFull;
    displayWidth_ = 0;
    haveSequence_ = false;
    picturesDecoded_ = false;
    draining_ = false;
    pendingSize_ = 0;
    afterReset_ = true;
    return kEngineOk;
}

uint32_t EngineInstance::Flush() {
    if (context_ == nullptr) return kErrorNoInstance;
    if (draining_) return kEngineOk;
    LogScope scope(&logSink_);
    int ret = avcodec_send_packet(context_, nullptr);
    if (ret < 0 && ret != AVERROR_EOF) return kErrorDamagedStream;
    draining_ = true;
    return kEngineOk;
}

uint32_t EngineInstance::GetBufferInfo(EngineBufferInfoResult* result) const {
    std::memset(reinterpret_cast<uint8_t*>(result) + sizeof(EngineResultHead), 0,
                sizeof(*result) - sizeof(EngineResultHead));
    result->minInputBufferCount = 1;
    result->minInputBufferSizes[0] = 5;
    result->minOutputBufferCount = 3;
    if (haveSequence_) {
        uint32_t stride = std::max(displayWidth_, sequence_.Width());
        uint32_t luma = stride * sequence_.Height();
        result->minOutputBufferSizes[0] = luma;
        result->minOutputBufferSizes[1] = luma / 4;
        result->minOutputBufferSizes[2] = luma / 4;
    }
    return kEngineOk;
}

uint32_t EngineInstance::Decode(const EngineDecodeRequest& request, EngineDecodeResult* result,
                                bool* failed) {
    std::memset(reinterpret_cast<uint8_t*>(result) + sizeof(EngineResultHead), 0,
                sizeof(*result) - sizeof(EngineResultHead));
    *failed = true;
    if (context_ == nullptr) return kErrorNoInstance;  // a rebuild ran out of memory
    LogScope scope(&logSink_);
    if (draining_) {
        // Draining reads no data: each request hands out one held picture.
        uint32_t error = DrainOne(request, result);
        *failed = error != kEngineOk;
        return error;
    }
    if (request.data == nullptr) return kErrorNullData;
    // The count is a signed quantity to the host: negative counts are short too.
    if (static_cast<int32_t>(request.byteCount) <= 4) return kErrorShortData;
    if (decodeMode_ == kDecodeModeHeaderOnly) {
        return DecodeHeaders(request.data, request.byteCount, result, failed);
    }
    return DecodePicture(request, result, failed);
}

namespace {

uint32_t CheckOutputBuffers(const OutputBufferDesc& output) {
    if (output.bufferCount == 0) return kErrorNoBufferCount;
    uint32_t count = std::min<uint32_t>(output.bufferCount, kMaxOutputBuffers);
    for (uint32_t i = 0; i < count; ++i) {
        if (output.buffers[i] == nullptr) return kErrorNullBuffer;
        if (output.bufferSizes[i] == 0) return kErrorZeroBufferSize;
    }
    return kEngineOk;
}

}  // namespace

uint32_t EngineInstance::ScanSequence(const uint8_t* data, size_t size, bool* found,
                                      SequenceInfo* next, bool* withoutSliceThreads) const {
    *found = false;
    *withoutSliceThreads = false;
    NalReader reader(data, size);
    NalUnit nal;
    while (reader.Next(&nal)) {
        if (nal.payloadSize < 2 || nal.type != kNalSps || nal.layerId != 0) continue;
        const uint8_t* payload = data + nal.payloadOffset;
        SequenceInfo info;
        SpsRest rest;
        if (ParseSps(payload, nal.payloadSize, &info, &rest) != ParseStatus::kOk) return kErrorBadParameterSet;
        *next = info;
        *found = true;
        if (SliceThreadRiceWorkaround::SpsNeedsIt(payload, nal.payloadSize, rest)) {  // libavcodec 5.1
            *withoutSliceThreads = true;
        }
    }
    return kEngineOk;
}

uint32_t EngineInstance::TakeSequence(const uint8_t* data, size_t size) {
    bool found = false;
    SequenceInfo next{};
    bool withoutSliceThreads = false;
    if (uint32_t error = ScanSequence(data, size, &found, &next, &withoutSliceThreads)) return error;
    if (!found) return kEngineOk;
    const bool change = haveSequence_ && SequenceChangeNeedsReset(sequence_, next);
    // The decoder is rebuilt without slice threads before such an SPS goes
    // in, which must not drop pictures it holds.
    const bool rebuild = withoutSliceThreads && SliceThreadsActive();
    // A change the decoder cannot follow in place: refuse the whole unit.
    if ((change || rebuild) && picturesDecoded_) return kErrorSequenceChange;
    if (withoutSliceThreads) riceWorkaround_.Engage();  // libavcodec 5.1
    sequence_ = next;
    haveSequence_ = true;
    frameLimit_.store(uint64_t{next.codedWidth} << 32 | next.codedHeight);
    return kEngineOk;
}

size_t EngineInstance::LeadingParameterSetBytes(const uint8_t* data, size_t size) const {
    NalReader reader(data, size);
    NalUnit nal;
    while (reader.Next(&nal)) {
        if (nal.payloadSize >= 2 && EndsHeaders(nal.type)) return nal.startCodeOffset;
    }
    return size;
}

uint32_t EngineInstance::KeepParameterSets(const uint8_t* data, size_t size) {
    // Only parameter sets matter to the decoder before a picture; other
    // leading units (delimiters, garbage) are not worth keeping.
    NalReader reader(data, size);
    NalUnit nal;
    bool any = false;
    while (reader.Next(&nal)) {
        if (nal.payloadSize >= 2 && IsParameterSet(nal.type)) any = true;
    }
    if (!any) return kEngineOk;
    if (pendingSize_ + size > kMaxPendingBytes) pendingSize_ = 0;
    if (pendingSize_ + size > pendingCapacity_) {
        size_t capacity = std::max(pendingSize_ + size, 2 * pendingCapacity_);
        auto* grown = static_cast<uint8_t*>(Allocate(capacity));
        if (grown == nullptr) return kErrorEngineNoMemory;
        if (pendingSize_ > 0) std::memcpy(grown, pending_, pendingSize_);
        Free(pending_);
        pending_ = grown;
        pendingCapacity_ = capacity;
    }
    std::memcpy(pending_ + pendingSize_, data, size);
    pendingSize_ += size;
    return kEngineOk;
}

uint32_t EngineInstance::DecodeHeaders(const uint8_t* data, size_t size, EngineDecodeResult* result,
                                       bool* failed) {
    size_t consumed = LeadingParameterSetBytes(data, size);
    if (uint32_t error = TakeSequence(data, consumed)) return error;
    if (uint32_t error = KeepParameterSets(data, consumed)) return error;
    result->bytesConsumed = static_cast<uint32_t>(consumed);
    *failed = false;
    return kEngineOk;
}

bool EngineInstance::BuffersFit(const OutputBufferDesc& output) const {
    if (output.bufferCount < 3) return false;
    uint32_t stride = std::max(displayWidth_, sequence_.Width());
    uint64_t luma = uint64_t{stride} * sequence_.Height();
    return output.bufferSizes[0] >= luma && output.bufferSizes[1] >= luma / 4 &&
           output.bufferSizes[2] >= luma / 4;
}

bool EngineInstance::EnsurePacketCapacity(size_t size) {
    if (size <= packetCapacity_) return true;
    size_t capacity = std::max({size, 2 * packetCapacity_, kMinPacketCapacity});
    auto* grown = static_cast<uint8_t*>(Allocate(capacity));
    if (grown == nullptr) return false;
    Free(packetBuffer_);
    packetBuffer_ = grown;
    packetCapacity_ = capacity;
    return true;
}

uint32_t EngineInstance::DecodePicture(const EngineDecodeRequest& request, EngineDecodeResult* result,
                                       bool* failed) {
    if (uint32_t error = CheckOutputBuffers(request.output)) return error;
    const uint8_t* data = request.data;
    const size_t size = request.byteCount;

    if (uint32_t error = TakeSequence(data, size)) return error;
    result->bytesConsumed = static_cast<uint32_t>(size);

    // The first request after a reset only learns the sequence, so that the
    // caller can lay its buffers out before any picture is decoded.
    if (afterReset_) {
        afterReset_ = false;
        uint32_t error = KeepParameterSets(data, LeadingParameterSetBytes(data, size));
        *failed = error != kEngineOk;
        return error;
    }
    if (!haveSequence_) return kErrorBadParameterSet;
    if (!BuffersFit(request.output)) {
        uint32_t error = KeepParameterSets(data, LeadingParameterSetBytes(data, size));
        *failed = error != kEngineOk;
        return error != kEngineOk ? error : kErrorBuffersTooSmall;
    }

    if (riceWorkaround_.engaged() && SliceThreadsActive()) {  // libavcodec 5.1
        // Nothing decoded is held (TakeSequence saw to that); the parameter
        // sets the decoder had from before a reset are lost with it.
        CloseDecoder();
        if (uint32_t error = OpenDecoder(cores_, threadMode_)) return error;
    }
    const size_t total = pendingSize_ + size;
    if (!EnsurePacketCapacity(total + AV_INPUT_BUFFER_PADDING_SIZE)) return kErrorEngineNoMemory;
    if (pendingSize_ > 0) std::memcpy(packetBuffer_, pending_, pendingSize_);
    std::memcpy(packetBuffer_ + pendingSize_, data, size);
    std::memset(packetBuffer_ + total, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    pendingSize_ = 0;
    if (total > INT32_MAX) return kErrorUnsupportedStream;
    packet_->data = packetBuffer_;
    packet_->size = static_cast<int>(total);

    const uint32_t errorsBefore = logSink_.errorMessages.load(std::memory_order_relaxed);
    int ret = avcodec_send_packet(context_, packet_);
    uint32_t output = kEngineOk;
    bool received = false;
    if (ret == AVERROR(EAGAIN)) {
        // All frame threads busy and a picture waiting: take it out, then the
        // packet goes in. Still one picture per request.
        output = ReceivePicture(request.output, result);
        received = true;
        ret = avcodec_send_packet(context_, packet_);
    }
    av_packet_unref(packet_);
    picturesDecoded_ = true;
    uint32_t error = ret < 0 ? DecoderError(ret) : kEngineOk;
    if (!received) output = ReceivePicture(request.output, result);
    if (output != kEngineOk && output != kErrorBuffersTooSmall) error |= output;
    // A picture buffer refused (no memory, or a picture larger than the
    // sequence) is no damage, whatever libavcodec made of it; with frame
    // threads it may log before it reports.
    const bool logged = logSink_.errorMessages.load(std::memory_order_acquire) != errorsBefore;
    if (uint32_t bufferError = bufferError_.exchange(0)) {
        error = bufferError;
    } else if (error == kEngineOk && logged) {
        error = kErrorDamagedStream;
    }
    if (error == kEngineOk) error = output;
    *failed = error != kEngineOk && error != kErrorBuffersTooSmall;
    return error;
}

uint32_t EngineInstance::DrainOne(const EngineDecodeRequest& request, EngineDecodeResult* result) {
    if (uint32_t error = CheckOutputBuffers(request.output)) return error;
    int ret = avcodec_receive_frame(context_, frame_);
    if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN)) {
        // Everything is out: the decoder starts afresh at the next IRAP
        // picture, keeping its parameter sets.
        avcodec_flush_buffers(context_);
        draining_ = false;
        return kEngineOk;
    }
    uint32_t error = ret < 0 ? DecoderError(ret) : WriteFrame(request.output, result);
    if (uint32_t bufferError = bufferError_.exchange(0)) error = bufferError;
    return error;
}

uint32_t EngineInstance::ReceivePicture(const OutputBufferDesc& output, EngineDecodeResult* result) {
    int ret = avcodec_receive_frame(context_, frame_);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return kEngineOk;
    if (ret < 0) return DecoderError(ret);
    return WriteFrame(output, result);
}

uint32_t EngineInstance::DecoderError(int ret) {
    if (ret != AVERROR(ENOMEM)) return kErrorDamagedStream;
    // libavcodec reports any refused picture buffer as ENOMEM, with frame
    // threads possibly requests later: one refused for its size is no
    // shortage of memory.
    for (uint32_t refused = sizeRefusals_.load(); refused > 0;) {
        if (sizeRefusals_.compare_exchange_weak(refused, refused - 1)) return kErrorBuffersTooSmall;
    }
    return kErrorEngineNoMemory;
}

uint32_t EngineInstance::WriteFrame(const OutputBufferDesc& output, EngineDecodeResult* result) {
    struct FrameRelease {
        AVFrame* frame;
        ~FrameRelease() { av_frame_unref(frame); }
    } release{frame_};

    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame_->format));
    if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_BE) != 0 ||
        (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0 || desc->comp[0].depth < 8 ||
        desc->comp[0].depth > 16 || desc->log2_chroma_w > 1 || desc->log2_chroma_h > desc->log2_chroma_w) {
        return kErrorUnsupportedStream;
    }
    const size_t cropX = frame_->crop_left + frame_->crop_right;
    const size_t cropY = frame_->crop_top + frame_->crop_bottom;
    if (frame_->width <= 0 || frame_->height <= 0 || cropX >= static_cast<size_t>(frame_->width) ||
        cropY >= static_cast<size_t>(frame_->height)) {
        return kErrorDamagedStream;
    }
    const uint32_t width = static_cast<uint32_t>(static_cast<size_t>(frame_->width) - cropX);
    const uint32_t height = static_cast<uint32_t>(static_cast<size_t>(frame_->height) - cropY);
    const uint32_t stride = std::max(displayWidth_, width);
    const uint64_t luma = uint64_t{stride} * height;
    // Never write past what the request offers.
    if (output.bufferCount < 3 || output.bufferSizes[0] < luma || output.bufferSizes[1] < luma / 4 ||
        output.bufferSizes[2] < luma / 4) {
        return kErrorBuffersTooSmall;
    }

    SourcePicture source{};
    source.planeCount = desc->nb_components >= 3 ? 3 : 1;
    for (int i = 0; i < source.planeCount; ++i) {
        source.planes[i] = frame_->data[i];
        source.strides[i] = frame_->linesize[i];
    }
    source.chromaShiftX = desc->log2_chroma_w;
    source.chromaShiftY = desc->log2_chroma_h;
    source.bitDepth = desc->comp[0].depth;
    source.cropLeft = static_cast<int>(frame_->crop_left);
    source.cropTop = static_cast<int>(frame_->crop_top);
    source.width = static_cast<int>(width);
    source.height = static_cast<int>(height);
    I420Target target{{output.buffers[0], output.buffers[1], output.buffers[2]},
                      {stride, stride / 2, stride / 2}};
    if (SliceThreadsActive() && height >= 64) {
        // The slice threads idle between pictures; the copy out of the
        // decoder's picture, a sizeable share of each picture's time with
        // several threads, runs in bands over them.
        ConvertJob job{&source, &target, static_cast<int>(cores_)};
        context_->execute2(context_, ConvertBand, &job, nullptr, job.bands);
        BandsSeen(&job);
    } else {
        ConvertToI420(source, target);
    }

    DisplayedPicture& picture = result->picture;
    picture.yAddress = output.buffers[0];
    picture.uAddress = output.buffers[1];
    picture.vAddress = output.buffers[2];
    picture.yWidth = width;
    picture.yHeight = height;
    picture.yStride = stride;
    picture.uWidth = picture.vWidth = width / 2;
    picture.uHeight = picture.vHeight = height / 2;
    picture.uStride = picture.vStride = stride / 2;
    result->outputPresent = 1;
    return kEngineOk;
}

int EngineInstance::GetBuffer(AVCodecContext* context, AVFrame* frame, int /*flags*/) {
    auto* self = static_cast<EngineInstance*>(static_cast<LogSink*>(context->opaque)->owner);
    // A PPS may name another SPS than the one the caller laid out for, one
    // of any size up to libavcodec's limit: such a picture could never be
    // handed out, so it gets no memory either.
    const uint64_t limit = self->frameLimit_.load();
    if (static_cast<uint64_t>(frame->width) > (limit >> 32) ||
        static_cast<uint64_t>(frame->height) > (limit & 0xFFFFFFFFu)) {
        self->bufferError_.store(kErrorBuffersTooSmall);
        self->sizeRefusals_.fetch_add(1);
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
    std::lock_guard<std::mutex> lock(self->poolMutex_);
    if (total != self->poolBufferSize_ || self->pool_ == nullptr) {
        av_buffer_pool_uninit(&self->pool_);
        self->pool_ = av_buffer_pool_init2(total, self, PoolAllocate, nullptr);
        self->poolBufferSize_ = self->pool_ != nullptr ? total : 0;
    }
    frame->buf[0] = self->pool_ != nullptr ? av_buffer_pool_get(self->pool_) : nullptr;
    if (frame->buf[0] == nullptr) {
        self->bufferError_.store(kErrorEngineNoMemory);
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

namespace {

AVBufferRef* PoolAllocate(void* opaque, size_t size) {
    auto* self = static_cast<EngineInstance*>(opaque);
    auto* block = static_cast<uint8_t*>(self->Allocate(size));
    if (block == nullptr) return nullptr;
    // Zeroed, as libavcodec's own pools are: a damaged picture leaves parts
    // unwritten that it and later pictures read, and the host would be
    // handed stale heap bytes.
    std::memset(block, 0, size);
    AVBufferRef* buffer = av_buffer_create(block, size, PoolRelease, self, 0);
    if (buffer == nullptr) self->Free(block);
    return buffer;
}

void PoolRelease(void* opaque, uint8_t* data) { static_cast<EngineInstance*>(opaque)->Free(data); }

}  // namespace

}  // namespace h265dec
