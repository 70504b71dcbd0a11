#include "engine/engine_instance.h"

#include <cstring>
#include <new>
#include <utility>

#include "bitstream/sei_reader.h"
#include "engine/compat/drain_request.h"
#include "engine/compat/thread_safe_callbacks.h"
#include "engine/output_layout.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace h265dec {
namespace {

// Level 6.2's largest picture; anything above it is not HEVC we decode.
constexpr int64_t kMaxPixels = 35651584;

}  // namespace

EngineInstance::EngineInstance(const EngineMemory& memory)
    : memory_(memory), pool_(memory), logSink_(&pool_) {
    // Failures on threads of no decoder, before this one, are not its own.
    failuresReported_ = logSink_.AllocationFailures();
}

EngineInstance* EngineInstance::Create(AlignedAllocateFn allocate, AlignedFreeFn free, bool native,
                                       uint32_t* error) {
    const EngineMemory memory{allocate, free};
    void* block = memory.Allocate(sizeof(EngineInstance));
    if (block == nullptr) {
        *error = kErrorEngineNoMemory;
        return nullptr;
    }
    auto* instance = new (block) EngineInstance(memory);
    instance->nativeOutput_ = native;
    RegisterLogSink(&instance->logSink_);
    return instance;
}

void EngineInstance::Destroy() {
    CloseDecoder();
    UnregisterLogSink(&logSink_);
    pending_.Release(memory_);
    packetBuffer_.Release(memory_);
    unitIndex_.Release(memory_);
    magic_ = 0;
    const EngineMemory memory = memory_;
    this->~EngineInstance();
    memory.Free(this);
}

uint32_t EngineInstance::OpenDecoder() {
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
    context_->get_buffer2 = PicturePool::GetBuffer;
    // Low delay uses slice threads only: frame threads hold up to
    // thread_count - 1 pictures back beyond the stream's reorder depth.
    // Set explicitly: the defaults mix frame threads in, and thread_count 0
    // would mean one thread per processor.
    context_->thread_type = threadMode_ == kThreadModeThroughput ? (FF_THREAD_FRAME | FF_THREAD_SLICE)
                                                                 : FF_THREAD_SLICE;
    context_->thread_count = static_cast<int>(cores_);
    // A picture without WPP rows, slices or tiles still spreads over the
    // slice threads: the syntax on one, the reconstruction and the loop
    // filters behind it on the others (our patched libavcodec; others lack
    // the option and decode such a picture on one thread).
    if (threadMode_ == kThreadModeLowDelay && cores_ > 1)
        av_opt_set_int(context_->priv_data, "pipeline", 1, 0);
    riceWorkaround_.RestrictThreads(context_, threadMode_ == kThreadModeThroughput);  // persistent Rice
    DeclareThreadSafeCallbacks(context_);  // the pool's buffer callback is one
    // The conformance window is applied exactly in the copy; libavcodec's
    // own cropping may keep part of the left and top offsets for alignment.
    context_->apply_cropping = 0;
    context_->flags |= AV_CODEC_FLAG_UNALIGNED;
    // No AV_EF_CRCCHECK: libavcodec would hash every picture whose unit
    // carries an MD5. The hash check (SetHashCheck) computes it, once.
    context_->max_pixels = kMaxPixels;
    int ret = avcodec_open2(context_, codec, nullptr);
    if (ret < 0) {
        CloseDecoder();
        // EAGAIN: a frame thread could not be started, short of memory for
        // its stack (slice threads that cannot start fall back to one).
        const bool memory = ret == AVERROR(ENOMEM) || ret == AVERROR(EAGAIN);
        return memory ? kErrorEngineNoMemory : (kErrorUnsupportedStream | kErrorClassFatal);
    }
    return kEngineOk;
}

uint32_t EngineInstance::EnsureDecoder() {
    if (context_ != nullptr) {
        if (!riceWorkaround_.engaged() || !SliceThreadsActive()) return kEngineOk;
        // Persistent Rice: nothing decoded is held (TakeSequence saw to
        // that); the parameter sets the decoder had from before a reset are
        // lost with it.
        CloseDecoder();
    }
    return OpenDecoder();
}

uint32_t EngineInstance::StartDecoder() {
    if (context_ != nullptr) return kEngineOk;
    // What libavcodec logs and fails to allocate while it opens is about
    // this request, none of a picture's.
    LogScope scope(&logSink_);
    const uint32_t error = OpenDecoder();
    TakeLoggedErrors();
    // A failed allocation is memory whatever avcodec_open2 made of it; one
    // it went on without (fewer slice threads) cost nothing decoded.
    const bool memoryShort = TakeAllocationFailures();
    return error != kEngineOk && memoryShort ? kErrorEngineNoMemory : error;
}

void EngineInstance::CloseDecoder() {
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    queue_.Release();
    pool_.Close();
}

bool EngineInstance::SliceThreadsActive() const {
    return context_ != nullptr && (context_->active_thread_type & FF_THREAD_SLICE) != 0 &&
           context_->thread_count > 1;
}

void EngineInstance::ForgetStream() {
    pool_.ForgetSizeRefusals();
    haveSequence_ = false;
    picturesDecoded_ = false;
    draining_ = false;
    drainDamage_ = kEngineOk;
    pendingSize_ = 0;
    queue_.Clear();
}

void EngineInstance::DropDecoder() {
    if (context_ == nullptr) return;  // the stream's parameter sets wait for the first open
    CloseDecoder();
    riceWorkaround_.Forget();  // persistent Rice
    ForgetStream();
    activation_.Clear();  // the next decoder knows no parameter sets
    tilesWithWpp_.Clear();  // tiles with WPP
    afterReset_ = false;
    unitIndex_.Withdraw();
}

// libavcodec fixes its threads when the decoder opens: the requests of Open
// come before StartDecoder; a later change closes the open decoder, and the
// next picture opens it with the new threads.
uint32_t EngineInstance::SetCores(uint32_t cores) {
    if (cores < 1 || cores > kMaxCores) return kErrorClassEngine;
    if (cores == cores_) return kEngineOk;
    DropDecoder();
    cores_ = cores;
    return kEngineOk;
}

uint32_t EngineInstance::SetThreadMode(uint32_t mode) {
    if (mode != kThreadModeLowDelay && mode != kThreadModeThroughput) return kErrorBadCommand;
    if (mode == threadMode_) return kEngineOk;
    DropDecoder();
    threadMode_ = mode;
    return kEngineOk;
}

uint32_t EngineInstance::SetParams(const EngineSetParamsRequest& request) {
    if (request.decodeMode != kDecodeModeFull && request.decodeMode != kDecodeModeHeaderOnly) {
        return kErrorBadCommand;
    }
    if (request.outputOrder != kOutputOrderDisplay) return kErrorUnsupportedStream;
    // Only the frame decode after a header phase continues the same unit.
    if (decodeMode_ != kDecodeModeHeaderOnly || request.decodeMode != kDecodeModeFull) unitIndex_.Withdraw();
    decodeMode_ = request.decodeMode;
    displayWidth_ = request.displayWidth;
    return kEngineOk;
}

uint32_t EngineInstance::Reset() {
    if (context_ != nullptr) avcodec_flush_buffers(context_);
    ForgetStream();
    decodeMode_ = kDecodeModeFull;
    displayWidth_ = 0;
    afterReset_ = true;
    return kEngineOk;
}

uint32_t EngineInstance::Flush() {
    if (draining_) return kEngineOk;
    if (context_ == nullptr) {  // never opened: nothing is held
        draining_ = true;
        return kEngineOk;
    }
    LogScope scope(&logSink_);
    const DrainStart start = StartDrain(context_);
    if (start == DrainStart::kRefused) return kErrorDamagedStream;
    // The first picture drained carries an earlier one's failure.
    if (start == DrainStart::kStartedAfterFailure) drainDamage_ = kErrorDamagedStream;
    draining_ = true;
    return kEngineOk;
}

uint32_t EngineInstance::Decode(const EngineDecodeRequest& request, EngineDecodeResult* result) {
    std::memset(reinterpret_cast<uint8_t*>(result) + sizeof(EngineResultHead), 0,
                sizeof(*result) - sizeof(EngineResultHead));
    LogScope scope(&logSink_);
    if (draining_) {
        // A request without data hands out one held picture; one with data
        // ends the drain, whatever it left, and is decoded.
        if (request.data == nullptr || request.byteCount == 0) return DrainOne(request, result);
        EndDrain();
    }
    const uint32_t error = DecodeData(request, result);
    unitIndex_.EndRequest();
    return error;
}

uint32_t EngineInstance::DecodeData(const EngineDecodeRequest& request, EngineDecodeResult* result) {
    if (request.data == nullptr) return kErrorNullData;
    // The count is a signed quantity to the host: negative counts are short too.
    if (static_cast<int32_t>(request.byteCount) <= 4) return kErrorShortData;
    if (decodeMode_ == kDecodeModeHeaderOnly) {
        return DecodeHeaders(request.data, request.byteCount, result);
    }
    return DecodePicture(request, result);
}

uint32_t EngineInstance::DecodePicture(const EngineDecodeRequest& request, EngineDecodeResult* result) {
    if (uint32_t error = CheckOutputBuffers(request.output)) return error;
    const uint8_t* data = request.data;
    const size_t size = request.byteCount;
    NalIndex nals;
    if (!unitIndex_.For(memory_, data, size, &nals)) return kErrorEngineNoMemory;

    if (uint32_t error = TakeSequence(nals)) {
        // The size-change recovery passes the whole unit again.
        if (error == kErrorSequenceChange) unitIndex_.OfferWhole();
        return error;
    }
    result->bytesConsumed = static_cast<uint32_t>(size);
    const bool tilesWithWpp = TilesWithWppPictures::kNeeded && tilesWithWpp_.Take(nals);  // tiles with WPP

    // The first request after a reset only learns the sequence, so that the
    // caller can lay its buffers out before any picture is decoded.
    if (afterReset_) {
        afterReset_ = false;
        const uint32_t error = HoldParameterSets(nals, kEngineOk);
        if (error == kEngineOk) unitIndex_.OfferWhole();  // to decode it
        return error;
    }
    if (!haveSequence_) return kErrorBadParameterSet;
    if (!BuffersFit(request.output)) return HoldParameterSets(nals, kErrorBuffersTooSmall);

    // The unit's parameter sets wait for a decoder that could not open.
    if (uint32_t error = EnsureDecoder()) return HoldParameterSets(nals, error);
    if (uint32_t error = BuildPacket(data, size)) return error;
    UnitRecord& unit = units_.Begin(request.timestamp);
    if (hashCheck_) unit.hasHash = FindDecodedPictureHash(nals, &unit.hash);
    unit.undecodable = tilesWithWpp;
    packet_->pts = unit.ordinal;  // comes back as the picture's
    // Messages logged while it is decoded, on this thread or the slice
    // threads, are about this unit; frame threads name theirs.
    logSink_.sendingUnit.store(LogSink::UnitName(unit.ordinal), std::memory_order_relaxed);
    SetLogUnit(&logSink_, unit.ordinal);

    uint32_t pictureError = kEngineOk;
    const uint32_t sendError = SendPacket(request.output, result, &pictureError);
    uint32_t secondError = kEngineOk;
    // The log first: a frame thread counts a failed allocation before it logs
    // what became of its picture, so an error read comes with its failure.
    // (As arguments the two would be read in either order.)
    const bool logged = TakeLoggedErrors();
    const bool memoryShort = TakeAllocationFailures();
    const uint32_t error = DecodeOutcome(sendError, pictureError, logged, memoryShort, &secondError);
    result->facts.secondError = secondError;
    return error;
}

uint32_t EngineInstance::HoldParameterSets(const NalIndex& unit, uint32_t error) {
    const uint32_t kept = KeepParameterSets(unit.First(LeadingParameterSets(unit)));
    return kept != kEngineOk ? kept : error;
}

uint32_t EngineInstance::BuildPacket(const uint8_t* data, size_t size) {
    constexpr size_t kMinPacketCapacity = 256 * 1024;
    const size_t total = pendingSize_ + size;
    if (!packetBuffer_.Reserve(memory_, total + AV_INPUT_BUFFER_PADDING_SIZE, kMinPacketCapacity, 0)) {
        return kErrorEngineNoMemory;
    }
    uint8_t* packet = packetBuffer_.data();
    if (pendingSize_ > 0) std::memcpy(packet, pending_.data(), pendingSize_);
    std::memcpy(packet + pendingSize_, data, size);
    std::memset(packet + total, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    pendingSize_ = 0;
    if (total > INT32_MAX) return kErrorUnsupportedStream;
    packet_->data = packet;
    packet_->size = static_cast<int>(total);
    return kEngineOk;
}

uint32_t EngineInstance::SendPacket(const OutputBufferDesc& output, EngineDecodeResult* result,
                                    uint32_t* pictureError) {
    // libavcodec takes no packet while a picture it finished waits, and it
    // may finish several for one unit: they go to the queue until it takes
    // this one, so that no unit is lost. Bounded against a decoder that
    // keeps refusing.
    constexpr uint32_t kMaxTakeOuts = 1024;
    uint32_t takeOutError = kEngineOk;
    int ret = avcodec_send_packet(context_, packet_);
    for (uint32_t i = 0; ret == AVERROR(EAGAIN) && i < kMaxTakeOuts; ++i) {
        // Taking out may decode the unit before this one, with or without a
        // picture: either way there is room after it.
        const int got = avcodec_receive_frame(context_, frame_);
        if (got == AVERROR_EOF) break;
        uint32_t error = got < 0 && got != AVERROR(EAGAIN) ? DecoderError(got) : kEngineOk;
        if (got == 0 && !queue_.Push(frame_)) {
            // More than any decoder holds back, or no memory for its slot:
            // the picture goes rather than the unit.
            error = queue_.full() ? kErrorDamagedStream : kErrorEngineNoMemory;
            av_frame_unref(frame_);
        }
        if (takeOutError == kEngineOk) takeOutError = error;
        ret = avcodec_send_packet(context_, packet_);
        if (got == AVERROR(EAGAIN)) break;  // nothing came out and nothing made room
    }
    av_packet_unref(packet_);
    picturesDecoded_ = true;
    *pictureError = ReceivePicture(output, result);
    return ret < 0 ? DecoderError(ret) : takeOutError;
}

bool EngineInstance::TakeLoggedErrors() {
    // Frame threads log as they decode, between requests too: what no request
    // reported yet is reported by this one, and all of it by the drain's end.
    const uint32_t logged = logSink_.errorMessages.load(std::memory_order_acquire);
    const bool fresh = logged != errorsReported_;
    errorsReported_ = logged;
    return fresh;
}

bool EngineInstance::TakeAllocationFailures() {
    const uint32_t failures = logSink_.AllocationFailures();
    const bool fresh = failures != failuresReported_;
    failuresReported_ = failures;
    return fresh;
}

uint32_t EngineInstance::DecodeOutcome(uint32_t sendError, uint32_t pictureError, bool logged,
                                       bool memoryShort, uint32_t* secondError) {
    uint32_t error = sendError;
    uint32_t second = pictureError != kErrorBuffersTooSmall ? pictureError : kEngineOk;
    if (error == kEngineOk) std::swap(error, second);
    if (error == kEngineOk && logged) error = kErrorDamagedStream;
    // A picture buffer refused (no memory, or a picture larger than the
    // sequence) is no damage, whatever libavcodec made of it. An allocation
    // of libavcodec's that failed meanwhile is memory too, also where
    // libavcodec went on without a word (a parameter set it could not keep):
    // the damage that follows from it is reported with a later request.
    if (uint32_t refusal = pool_.TakeRefusal()) {
        error = refusal;
    } else if (memoryShort && (error == kEngineOk || error == kErrorDamagedStream)) {
        error = kErrorEngineNoMemory;
    }
    *secondError = second != error ? second : kEngineOk;
    return error == kEngineOk ? pictureError : error;
}

}  // namespace h265dec
