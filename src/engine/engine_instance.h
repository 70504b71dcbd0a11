// One decoder instance behind the command interface: libavcodec's HEVC
// decoder plus what the command contract needs on top of it (header-only
// mode, sequence-change detection, output into the caller's buffers).
//
// Its member functions are defined by concern:
//   engine_instance.cpp  the decoder's life: open, rebuild, settings, reset,
//                        and a picture request from data to outcome
//   engine_stream.cpp    the stream and parameter-set state: the sequence
//                        the SPS announce, parameter sets kept for later
//   engine_output.cpp    pictures out: receiving, draining, conversion into
//                        the caller's buffers (in bands over the threads)
// The picture buffers libavcodec decodes into are the PicturePool's.
#ifndef H265DEC_ENGINE_ENGINE_INSTANCE_H
#define H265DEC_ENGINE_ENGINE_INSTANCE_H

#include <cstddef>
#include <cstdint>

#include "bitstream/sequence_activation.h"
#include "bitstream/sps_reader.h"
#include "engine/av_log_filter.h"
#include "engine/compat/persistent_rice_slice_threads.h"
#include "engine/compat/tiles_with_wpp.h"
#include "engine/engine_command.h"
#include "engine/engine_memory.h"
#include "engine/output_layout.h"
#include "engine/picture_pool.h"
#include "engine/picture_queue.h"
#include "engine/unit_index.h"
#include "engine/unit_table.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace h265dec {

struct I420Target;
struct SourcePicture;

class EngineInstance {
public:
    static constexpr uint32_t kMagic = 0x48455643;  // "HEVC"

    // Builds an instance in memory from `allocate`, whose pictures go out in
    // I420 or, `native`, in their own format; null with *error set on
    // failure, after everything obtained has been returned.
    static EngineInstance* Create(AlignedAllocateFn allocate, AlignedFreeFn free, bool native, uint32_t* error);
    // Stops the instance and returns all of its memory.
    void Destroy();

    bool IsValid() const { return magic_ == kMagic; }

    uint32_t SetCores(uint32_t cores);
    uint32_t SetThreadMode(uint32_t mode);
    uint32_t SetHashCheck(bool enabled) {
        hashCheck_ = enabled;
        return kEngineOk;
    }
    uint32_t SetMessages(MessageFn callback, void* user, int32_t level) {
        SetLogMessages(&logSink_, callback, user, level);
        return kEngineOk;
    }
    uint32_t SetParams(const EngineSetParamsRequest& request);
    // Opens the decoder with the threads and mode set so far, so that a
    // shortage of memory for it fails the request that makes the instance
    // ready (the last one of Open) rather than its first picture. An open
    // decoder is left as it is.
    uint32_t StartDecoder();
    // Returns the error code; IsFailure tells whether the request failed.
    uint32_t Decode(const EngineDecodeRequest& request, EngineDecodeResult* result);
    uint32_t GetBufferInfo(EngineBufferInfoResult* result) const;
    uint32_t Reset();
    uint32_t Flush();

    AlignedFreeFn FreeFunction() const { return memory_.free; }

private:
    explicit EngineInstance(const EngineMemory& memory);
    ~EngineInstance() = default;

    // --- decoder life (engine_instance.cpp)
    // Opens the decoder with the threads and mode set by then (cores_,
    // threadMode_): once per instance (StartDecoder), and again only after
    // it was dropped or rebuilt.
    uint32_t OpenDecoder();
    // Opens the decoder for the next picture unless it is open as it must
    // be (persistent Rice), or was dropped since StartDecoder.
    uint32_t EnsureDecoder();
    // Closes an open decoder for other threads; what it knew of the stream
    // is gone.
    void DropDecoder();
    void CloseDecoder();
    // Forgets the stream: its sequence, parameter sets kept, pictures decoded.
    void ForgetStream();
    // True while libavcodec decodes with more than one slice thread.
    bool SliceThreadsActive() const;
    uint32_t DecodePicture(const EngineDecodeRequest& request, EngineDecodeResult* result);
    // The request with data, its NAL index read once (unitIndex_).
    uint32_t DecodeData(const EngineDecodeRequest& request, EngineDecodeResult* result);
    // Picture data before a layout fits: only its parameter sets are kept;
    // `error` unless keeping them failed.
    uint32_t HoldParameterSets(const NalIndex& unit, uint32_t error);
    // The kept parameter sets, then the data, padded, as the packet to send.
    uint32_t BuildPacket(const uint8_t* data, size_t size);
    // Sends the packet, queueing the pictures libavcodec has ready until it
    // takes it, then hands out at most one picture; *pictureError is what
    // handing it out gave.
    uint32_t SendPacket(const OutputBufferDesc& output, EngineDecodeResult* result, uint32_t* pictureError);
    // Whether libavcodec logged errors that no request has reported yet.
    bool TakeLoggedErrors();
    // Whether allocations of libavcodec's failed that no request has
    // reported yet (LogSink::AllocationFailures). Taken after
    // TakeLoggedErrors, so that the failure behind an error taken is too.
    bool TakeAllocationFailures();
    // The request's code from what sending and taking out gave, whether
    // libavcodec logged errors and whether its allocations failed, that no
    // request reported yet; *secondError a further code of its (0: none).
    uint32_t DecodeOutcome(uint32_t sendError, uint32_t pictureError, bool logged, bool memoryShort,
                           uint32_t* secondError);

    // --- stream and parameter-set state (engine_stream.cpp)
    uint32_t DecodeHeaders(const uint8_t* data, size_t size, EngineDecodeResult* result);
    // Whether an SPS of the unit needs the decoder without slice threads.
    bool NeedsNoSliceThreads(const NalIndex& unit) const;  // persistent Rice
    // Takes in the unit's parameter sets and the sequence its picture
    // activates (SequenceActivation); kErrorSequenceChange, taking in
    // nothing, when that sequence changes what the decoder cannot follow
    // after pictures were decoded, or when it needs the decoder without
    // slice threads.
    uint32_t TakeSequence(const NalIndex& part);
    // The entries before the unit's first slice or SEI: its header phase.
    static size_t LeadingParameterSets(const NalIndex& unit);
    uint32_t KeepParameterSets(const NalIndex& part);
    bool BuffersFit(const OutputBufferDesc& output) const;
    // How a picture of the sequence lies in the output buffers.
    OutputLayout SequenceLayout() const;

    // --- pictures out (engine_output.cpp)
    // Hands out the next held picture; at the end of them ends the drain.
    uint32_t DrainOne(const EngineDecodeRequest& request, EngineDecodeResult* result);
    // Leaves the draining state, ready for new data.
    void EndDrain();
    // The next picture in display order into frame_: the queue's first, else
    // libavcodec's; libavcodec's answer (0: frame_ holds it).
    int NextPicture();
    uint32_t ReceivePicture(const OutputBufferDesc& output, EngineDecodeResult* result);
    // The engine's code for a libavcodec error.
    uint32_t DecoderError(int ret);
    // Converts frame_ into the request's buffers and releases it; damage
    // when it differs from its unit's hash.
    uint32_t WriteFrame(const OutputBufferDesc& output, EngineDecodeResult* result);
    // What else is known of the picture in frame_, from its unit's record
    // (null when the unit is unknown).
    void DescribeFacts(const AVFrame& frame, const UnitRecord* unit, PictureFacts* facts) const;
    // I420 conversion, in bands over the slice threads where they idle.
    void Convert(const SourcePicture& source, const I420Target& target);

    // The format the pictures of a sequence go out in.
    OutputFormat FormatOf(uint32_t chromaFormat, uint32_t bitDepth) const {
        return nativeOutput_ ? OutputFormat::Native(chromaFormat, bitDepth) : OutputFormat::I420();
    }

    uint32_t magic_ = kMagic;
    bool nativeOutput_ = false;
    EngineMemory memory_;
    PicturePool pool_;
    LogSink logSink_;  // its owner is pool_, for the buffer callback

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    PictureQueue queue_;
    uint32_t cores_ = 1;
    uint32_t threadMode_ = kThreadModeLowDelay;
    bool hashCheck_ = false;  // compare pictures with the decoded picture hashes of their units
    SliceThreadRiceWorkaround riceWorkaround_;  // persistent Rice
    TilesWithWppPictures tilesWithWpp_;          // tiles with WPP

    uint32_t decodeMode_ = kDecodeModeFull;
    uint32_t displayWidth_ = 0;
    // The parameter sets seen, which tell the sequence of each picture. They
    // outlive a reset, as libavcodec's own do.
    SequenceActivation activation_;
    bool haveSequence_ = false;
    SequenceInfo sequence_{};
    bool picturesDecoded_ = false;  // a picture went to the decoder under sequence_
    bool afterReset_ = false;
    bool draining_ = false;
    // A held picture's failure that the drain request itself reported; the
    // first drained picture's result carries it.
    uint32_t drainDamage_ = kEngineOk;
    // The log sink's error and allocation-failure counts as the last request
    // reported them.
    uint32_t errorsReported_ = 0;
    uint32_t failuresReported_ = 0;

    // Parameter sets taken in by header-only requests, sent to the decoder in
    // front of the next picture data.
    GrowingBlock pending_;
    size_t pendingSize_ = 0;
    // Padded copy of the data handed to libavcodec.
    GrowingBlock packetBuffer_;
    // The units whose pictures may still come out.
    UnitTable units_;
    // The NAL units of the unit the current and next requests pass.
    UnitIndex unitIndex_;
};

}  // namespace h265dec

#endif  // H265DEC_ENGINE_ENGINE_INSTANCE_H
