// H265Dec: the VCodec implementation that drives the decoding engine.
#ifndef H265DEC_CODEC_H265DEC_H
#define H265DEC_CODEC_H265DEC_H

#include <cstdint>

#include "bitstream/annexb_splitter.h"
#include "codec/byte_stream_input.h"
#include "codec/call_codes.h"
#include "codec/frame_layout.h"
#include "cpu/cpu_score.h"
#include "engine/engine_command.h"
#include "h265dec/vcodec.h"

namespace h265dec {

constexpr uint32_t kCodecId = 12;
constexpr uint32_t kPlaneBlockSize = 6144000;  // one 2560x1600 picture, 4:2:0
constexpr uint32_t kFrameBufferSize = kPlaneBlockSize + kPlaneHeaderSize;
constexpr uint32_t kMaxDrainPictures = 1024;  // bounds a drain against a misbehaving engine
constexpr uint32_t kErrorPictureTooLarge = H265DEC_ERROR_PICTURE_TOO_LARGE;
constexpr uint32_t kDefaultCapacity = H265DEC_CAPACITY_DEFAULT;  // luma samples
constexpr uint32_t kMaxCapacity = H265DEC_CAPACITY_MAX;
// Values of key 261 waiting for their pictures; more than any stream holds back.
constexpr uint32_t kUnitValueSlots = 64;

// Bytes of the three 4:2:0 planes of a picture of `lumaSamples`, as the
// engine's minimum output sizes add up.
constexpr uint64_t PlaneBytes(uint64_t lumaSamples) { return lumaSamples + 2 * (lumaSamples / 4); }
static_assert(PlaneBytes(kDefaultCapacity) == kPlaneBlockSize, "default capacity fills the plane block");
// The largest coded picture (before cropping) of a sequence the object
// takes at `capacity` luma samples: the decoder's buffers hold coded
// pictures, so a small window on a huge picture would hold memory the
// capacity does not show. Twice leaves every real crop (1088 rows shown as
// 1080, left/top windows) far inside.
constexpr uint64_t MaxCodedLumaSamples(uint64_t capacity) { return 2 * capacity; }
// The longest access unit that byte-stream input (key 271) holds, at
// `capacity` luma samples: what a picture of the capacity can need, the
// command-line host's bound too.
constexpr uint64_t MaxHeldUnitBytes(uint64_t capacity) { return MaxAccessUnitBytes(capacity); }

class H265Dec final : public VCodec {
public:
    // `command` is the engine entry; tests pass a double.
    explicit H265Dec(EngineCommandFn command = EngineCommand) noexcept;
#if H265DEC_MSVC_LAYOUT
    ~H265Dec();
    // Frees the storage that create obtained when bit 0 of flags is set.
    void Destroy(unsigned int flags) override;
#else
    ~H265Dec() override;
#endif

    // No exception leaves an operation: one thrown inside gives result 0,
    // recorded as no memory when an allocation threw.
    int32_t Open(OpenSettings settings) noexcept override;
    int32_t Close() noexcept override;
    int32_t GetCodecId(int32_t* id) noexcept override;
    int32_t SetFrameCallback(void* userData, FrameCallback frameCallback, uint32_t callbackParam) noexcept override;
    int32_t GetRecommendedSettings(RecommendedSettings** settings, uint32_t unused) noexcept override;
    int32_t Decode(const uint8_t* data, int32_t size, uint32_t frameTag, uint32_t unused) noexcept override;
    int32_t Control(int32_t key, int32_t* value, uint32_t unused) noexcept override;

    // The exported release: destroys the object, or, called from inside one
    // of its frame callbacks, makes no further callback and destroys it when
    // the outermost call returns.
    static void Release(H265Dec* codec) noexcept;

    // Read-only views for tests.
    bool IsOpen() const { return opened != 0; }
    const EngineHandle* Engine() const { return engine; }
    const uint8_t* FrameBuffer() const { return frameBuffer; }
    const OutputBufferDesc* OutputDesc() const { return outputDesc; }
    uint32_t PlaneBlockSize() const { return planeBlockSize; }
    uint32_t FrameBufferSize() const { return frameBufferSize; }

private:
    // ORs a code into the error word and adds it to the current call's codes.
    void Record(uint32_t code) {
        errorFlags |= code;
        callCodes.Add(code);
    }
    // Runs an operation's body; an exception from it becomes result 0.
    template <class Body>
    int32_t Guarded(Body body) noexcept;
    // Runs Open, Close, Decode or the drain as one call with codes of its
    // own: refused inside the callback of a series of deliveries; made from
    // inside a callback, its codes join the outer call's.
    template <class Body>
    int32_t Call(Body body) noexcept;
    int32_t OpenState(const OpenSettings& settings);
    int32_t CloseState();
    // One access unit; `timestamp` carries its key-261 value (0: none).
    int32_t DecodeUnit(const uint8_t* data, int32_t size, uint32_t frameTag, uint32_t timestamp);
    // A piece of a byte stream (key 271), then the units it completes.
    int32_t DecodeStream(const uint8_t* data, int32_t size, uint32_t frameTag);
    int32_t DecodeStreamUnits();
    // The timestamp that takes `value` to the engine and back.
    uint32_t UnitTimestamp(int64_t value);
    int32_t ReadPictureInfo(int32_t* value) const;
    // Drops what an open state holds whose engine refused to go, which is
    // abandoned: the object is then closed.
    void ForgetOpenState();

    // Every engine request goes through here: while one runs, libavcodec
    // may call the host's message callback on this thread.
    int32_t EngineRequest(EngineHandle* handle, void* request, void* result);
    // Engine requests; each ORs its error code into errorFlags and returns
    // whether the engine reported success.
    bool Send(void* request, void* result);
    bool SendControl(uint32_t subCommand);  // a request of three words, status result
    bool EngineSetParams(uint32_t decodeMode);
    bool EngineDecode(const uint8_t* data, int32_t size, uint32_t timestamp, EngineDecodeResult* result);
    bool EngineGetBufferInfo(EngineBufferInfoResult* result);
    bool EngineReset();
    bool EngineFlush();
    bool EngineDelete();
    bool EngineSetThreadMode(uint32_t mode);
    // Key 274's record, with `callback`, to the open state's engine;
    // `record`: as a step of a call, its code recorded.
    bool EngineSetMessages(MessageCallback callback, bool record);
    // Takes the sizes of a buffer query and lays the plane block out for
    // them, obtaining or growing the block first; false, with 0x2C (above
    // the capacity) or 0x2B (memory short) recorded, when it cannot.
    bool LayOutPlaneBlock(const EngineBufferInfoResult& info);
    // Points the output descriptor's buffers where the engine writes: into
    // the plane block as its sizes divide it, or with key 273 at the frame
    // buffer's planes as the plane header of the moment places them.
    void PlaceOutputBuffers();
    // Replaces the plane block (none with key 273) and the frame buffer by
    // ones that hold `planeBytes`, where they are smaller; false, with both
    // kept, when memory is short.
    bool GrowBuffers(uint64_t planeBytes);
    void Undo();
    // Copies the picture and calls the host; false when it does not fit.
    bool DeliverPicture(const EngineDecodeResult& result, uint32_t frameTag);
    int32_t Drain(int32_t* value);
    // Hands out every picture the engine still holds, with `frameTag`; how many.
    int32_t DeliverHeldPictures(uint32_t frameTag);

    EngineCommandFn command_;

    int32_t opened = 0;
    int32_t picWidth = 0;
    int32_t picHeight = 0;
    FrameCallback frameCallback = nullptr;
    uint32_t callbackParam = 0;
    void* userData = nullptr;
    EngineHandle* engine = nullptr;
    uint8_t* frameBuffer = nullptr;
    int32_t planeHeaderEnabled = 0;
    CpuScore cpuScore;
    OutputBufferDesc* outputDesc = nullptr;
    uint32_t errorFlags = 0;

    // Beyond the fields above: the extension keys' state.
    int32_t threadModeRequested = H265DEC_THREAD_MODE_LOW_DELAY;  // for the next Open
    int32_t extraDelay = 0;  // of the open state
    uint32_t capacityRequested = kDefaultCapacity;  // for the next Open
    uint32_t capacity = kDefaultCapacity;           // of the open state
    uint32_t planeBlockSize = 0;   // bytes of outputDesc->buffers[0] (0 with key 273: none)
    uint32_t frameBufferSize = 0;  // bytes of frameBuffer, header room included
    int32_t hashCheckRequested = 0;
    int32_t autoHeaderPhaseRequested = 0;  // key 270, for the next Open
    bool autoHeaderPhase = false;          // of the open state
    int32_t byteStreamRequested = 0;       // key 271, for the next Open
    bool byteStream = false;               // of the open state
    ByteStreamInput streamInput;
    uint32_t picturesDelivered = 0;        // counts the pictures a drain delivers
    int32_t nativeRequested = 0;           // key 272, for the next Open
    bool native = false;                   // of the open state
    int32_t oneCopyRequested = 0;          // key 273, for the next Open
    bool oneCopy = false;                  // of the open state
    int32_t deliverBeforeReset = 0;  // key 265
    MessageSettings messages{};      // key 274, sent to every open state's engine
    int32_t engineRequests = 0;      // engine requests in progress
    CallCodeList callCodes;        // what the current or last call recorded
    // Calls of Open, Close, Decode and the drain in progress, the inner ones
    // made from inside a frame callback; series of deliveries in progress
    // (drain, delivery before a recovery); a release made inside a callback.
    int32_t activeCalls = 0;
    int32_t activeSeries = 0;
    // Counts one in progress (a series, an engine request) while it lives.
    struct InProgress {
        int32_t& active;
        explicit InProgress(int32_t& count) : active(++count) {}
        ~InProgress() { --active; }
        InProgress(const InProgress&) = delete;
        InProgress& operator=(const InProgress&) = delete;
    };
    bool releasePending = false;
    bool destroying = false;  // a release is destroying the object
    // Key 261's value for the next Decode, and the values of units that
    // went to the engine under a nonzero timestamp, by timestamp.
    bool unitValuePending = false;
    int64_t unitValue = H265DEC_VALUE_UNSET;
    uint32_t lastUnitTimestamp = 0;
    struct UnitValue {
        uint32_t timestamp;
        int64_t value;
    };
    UnitValue unitValues[kUnitValueSlots] = {};
    // The facts of the picture being or last delivered.
    bool pictureDelivered = false;
    PictureFacts pictureFacts{};
    int64_t pictureValue = H265DEC_VALUE_UNSET;
};

// Copies the displayed picture into the packed layout of the frame buffer
// (frame_layout.h), after a PlaneHeader when `planeHeader` is set; bytes
// between the planes keep what they held. Planes already there (key 273)
// are not copied; the header is written all the same.
void CopyPictureToFrameBuffer(const DisplayedPicture& picture, uint8_t* frameBuffer, bool planeHeader,
                              const FrameFormat& format);

}  // namespace h265dec

#endif  // H265DEC_CODEC_H265DEC_H
