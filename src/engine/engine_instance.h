// One decoder instance behind the command interface: libavcodec's HEVC
// decoder plus what the command contract needs on top of it (header-only
// mode, sequence-change detection, output into the caller's buffers).
#ifndef H265DEC_ENGINE_ENGINE_INSTANCE_H
#define H265DEC_ENGINE_ENGINE_INSTANCE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/av_log_filter.h"
#include "engine/engine_command.h"
#include "bitstream/sps_reader.h"
#include "engine/libavcodec_5_1_workarounds.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct AVBufferPool;

namespace h265dec {

class EngineInstance {
public:
    static constexpr uint32_t kMagic = 0x48455643;  // "HEVC"

    // Builds an instance in memory from `allocate`; null with *error set on
    // failure, after everything obtained has been returned.
    static EngineInstance* Create(AlignedAllocateFn allocate, AlignedFreeFn free, uint32_t* error);
    // Stops the instance and returns all of its memory.
    void Destroy();

    bool IsValid() const { return magic_ == kMagic; }

    uint32_t SetCores(uint32_t cores);
    uint32_t SetThreadMode(uint32_t mode);
    uint32_t SetParams(const EngineSetParamsRequest& request);
    // Returns the error code; *failed says whether the request failed.
    uint32_t Decode(const EngineDecodeRequest& request, EngineDecodeResult* result, bool* failed);
    uint32_t GetBufferInfo(EngineBufferInfoResult* result) const;
    uint32_t Reset();
    uint32_t Flush();

    void* Allocate(size_t size) const;
    void Free(void* block) const { free_(nullptr, block); }
    AlignedFreeFn FreeFunction() const { return free_; }

private:
    EngineInstance(AlignedAllocateFn allocate, AlignedFreeFn free);
    ~EngineInstance() = default;

    uint32_t OpenDecoder(uint32_t cores, uint32_t threadMode);
    // Reopens the decoder with other threads; what it knew of the stream is gone.
    uint32_t ReopenDecoder(uint32_t cores, uint32_t threadMode);
    void CloseDecoder();
    uint32_t DecodeHeaders(const uint8_t* data, size_t size, EngineDecodeResult* result, bool* failed);
    uint32_t DecodePicture(const EngineDecodeRequest& request, EngineDecodeResult* result, bool* failed);
    uint32_t DrainOne(const EngineDecodeRequest& request, EngineDecodeResult* result);
    // Reads every SPS in the data; on success the sequence they announce.
    // `next` is the last SPS of the data; `withoutSliceThreads` tells whether
    // any of them needs the decoder without slice threads.
    uint32_t ScanSequence(const uint8_t* data, size_t size, bool* found, SequenceInfo* next,
                          bool* withoutSliceThreads) const;
    // Takes in the sequence the data's SPS announce; kErrorSequenceChange when
    // it changes what the decoder cannot follow after pictures were decoded,
    // or when it needs the decoder without slice threads.
    uint32_t TakeSequence(const uint8_t* data, size_t size);
    // True while libavcodec decodes with more than one slice thread.
    bool SliceThreadsActive() const;
    size_t LeadingParameterSetBytes(const uint8_t* data, size_t size) const;
    uint32_t KeepParameterSets(const uint8_t* data, size_t size);
    bool BuffersFit(const OutputBufferDesc& output) const;
    // The engine's code for a libavcodec error.
    uint32_t DecoderError(int ret);
    uint32_t ReceivePicture(const OutputBufferDesc& output, EngineDecodeResult* result);
    // Converts frame_ into the request's buffers and releases it.
    uint32_t WriteFrame(const OutputBufferDesc& output, EngineDecodeResult* result);
    bool EnsurePacketCapacity(size_t size);

    static int GetBuffer(AVCodecContext* context, AVFrame* frame, int flags);

    uint32_t magic_ = kMagic;
    AlignedAllocateFn allocate_;
    AlignedFreeFn free_;
    LogSink logSink_;

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVBufferPool* pool_ = nullptr;
    size_t poolBufferSize_ = 0;
    uint32_t cores_ = 1;
    uint32_t threadMode_ = kThreadModeLowDelay;
    SliceThreadRiceWorkaround riceWorkaround_;  // libavcodec 5.1
    std::mutex poolMutex_;  // frame threads ask for buffers from their own threads
    // The largest coded picture libavcodec may have a buffer for (width << 32
    // | height): that of the sequence the caller lays its buffers out for.
    std::atomic<uint64_t> frameLimit_{0};
    // Why a picture buffer was refused, on whichever thread asked; taken by
    // the request that sees it.
    std::atomic<uint32_t> bufferError_{0};
    // Buffers refused for their size whose ENOMEM has not come back yet.
    std::atomic<uint32_t> sizeRefusals_{0};

    uint32_t decodeMode_ = kDecodeModeFull;
    uint32_t displayWidth_ = 0;
    bool haveSequence_ = false;
    SequenceInfo sequence_{};
    bool picturesDecoded_ = false;  // a picture went to the decoder under sequence_
    bool afterReset_ = false;
    bool draining_ = false;

    // Parameter sets taken in by header-only requests, sent to the decoder in
    // front of the next picture data.
    uint8_t* pending_ = nullptr;
    size_t pendingSize_ = 0;
    size_t pendingCapacity_ = 0;
    // Padded copy of the data handed to libavcodec.
    uint8_t* packetBuffer_ = nullptr;
    size_t packetCapacity_ = 0;
};

}  // namespace h265dec

#endif  // H265DEC_ENGINE_ENGINE_INSTANCE_H
