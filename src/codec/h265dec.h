// H265Dec: the VCodec implementation that drives the decoding engine.
#ifndef H265DEC_CODEC_H265DEC_H
#define H265DEC_CODEC_H265DEC_H

#include <cstdint>

#include "cpu/cpu_score.h"
#include "engine/engine_command.h"
#include "h265dec/vcodec.h"

namespace h265dec {

constexpr uint32_t kCodecId = 12;
constexpr uint32_t kPlaneBlockSize = 6144000;  // one 2560x1600 picture, 4:2:0
constexpr uint32_t kPlaneHeaderSize = 64;
constexpr uint32_t kFrameBufferSize = kPlaneBlockSize + kPlaneHeaderSize;
constexpr uint32_t kMaxDrainPictures = 1024;  // bounds a drain against a misbehaving engine
constexpr uint32_t kErrorPictureTooLarge = H265DEC_ERROR_PICTURE_TOO_LARGE;

class H265Dec final : public VCodec {
public:
    // `command` is the engine entry; tests pass a double.
    explicit H265Dec(EngineCommandFn command = EngineCommand);
#if H265DEC_MSVC_LAYOUT
    ~H265Dec();
    // Frees the storage that create obtained when bit 0 of flags is set.
    void Destroy(unsigned int flags) override;
#else
    ~H265Dec() override;
#endif

    int32_t Open(OpenSettings settings) override;
    int32_t Close() override;
    int32_t GetCodecId(int32_t* id) override;
    int32_t SetFrameCallback(void* userData, FrameCallback frameCallback, uint32_t callbackParam) override;
    int32_t GetRecommendedSettings(RecommendedSettings** settings, uint32_t unused) override;
    int32_t Decode(const uint8_t* data, int32_t size, uint32_t frameTag, uint32_t unused) override;
    int32_t Control(int32_t key, int32_t* value, uint32_t unused) override;

    // Read-only views for tests.
    bool IsOpen() const { return opened != 0; }
    const EngineHandle* Engine() const { return engine; }
    const uint8_t* FrameBuffer() const { return frameBuffer; }
    const OutputBufferDesc* OutputDesc() const { return outputDesc; }

private:
    // Engine requests; each ORs its error code into errorFlags and returns
    // whether the engine reported success.
    bool Send(void* request, void* result);
    bool SendControl(uint32_t subCommand);  // a request of three words, status result
    bool EngineSetParams(uint32_t decodeMode);
    bool EngineDecode(const uint8_t* data, int32_t size, EngineDecodeResult* result);
    bool EngineGetBufferInfo(EngineBufferInfoResult* result);
    bool EngineReset();
    bool EngineFlush();
    bool EngineDelete();
    bool EngineSetThreadMode(uint32_t mode);
    // Lays the plane block out for the sizes of the last buffer query; false
    // (with 0x2C recorded) when they exceed the block.
    bool LayOutPlaneBlock(const EngineBufferInfoResult& info);
    void Undo();
    // Copies the picture and calls the host; false when it does not fit.
    bool DeliverPicture(const DisplayedPicture& picture, uint32_t frameTag);
    int32_t Drain(int32_t* value);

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

    // Extensions.
    int32_t threadModeRequested = H265DEC_THREAD_MODE_LOW_DELAY;  // for the next Open
    int32_t extraDelay = 0;  // of the open state
};

// Copies the displayed picture into the packed layout of the frame buffer,
// after a PlaneHeader when `planeHeader` is set; bytes between the planes
// keep what they held.
void CopyPictureToFrameBuffer(const DisplayedPicture& picture, uint8_t* frameBuffer, bool planeHeader,
                              int32_t picWidth, int32_t picHeight);

}  // namespace h265dec

#endif  // H265DEC_CODEC_H265DEC_H
