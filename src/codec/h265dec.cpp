#include "codec/h265dec.h"

#include <cstring>

#include "codec/heap.h"
#include "cpu/recommended_settings.h"

namespace h265dec {

H265Dec::H265Dec(EngineCommandFn command) : command_(command) {}

H265Dec::~H265Dec() {
    if (opened == 1) Close();
    opened = 0;
}

#if H265DEC_MSVC_LAYOUT
void H265Dec::Destroy(unsigned int flags) {
    this->~H265Dec();
    if ((flags & 1u) != 0) HeapRelease(this);
}
#endif

// --- Engine requests -------------------------------------------------------

bool H265Dec::Send(void* request, void* result) {
    int32_t status = command_(engine, request, result);
    errorFlags |= static_cast<EngineResultHead*>(result)->errorCode;
    return status == 0;
}

bool H265Dec::SendControl(uint32_t subCommand) {
    EngineControlRequest request{sizeof(request), kCommandControl, subCommand};
    EngineStatusResult result{sizeof(result), 0};
    return Send(&request, &result);
}

bool H265Dec::EngineSetParams(uint32_t decodeMode) {
    EngineSetParamsRequest request{sizeof(request), kCommandControl, kControlSetParams, decodeMode,
                                   0, kFrameSkipNone, kOutputOrderDisplay};
    EngineStatusResult result{sizeof(result), 0};
    return Send(&request, &result);
}

bool H265Dec::EngineDecode(const uint8_t* data, int32_t size, EngineDecodeResult* result) {
    EngineDecodeRequest request;
    request.size = sizeof(request);
    request.commandClass = kCommandDecode;
    request.timestamp = 0;
    // A negative count is short data to the engine, never a huge one.
    request.byteCount = size < 0 ? 0u : static_cast<uint32_t>(size);
    request.data = data;
    request.output.bufferCount = 0;
    std::memset(request.output.buffers, 0, sizeof(request.output.buffers));
    std::memset(request.output.bufferSizes, 0, sizeof(request.output.bufferSizes));
    if (outputDesc != nullptr) {
        request.output.bufferCount = outputDesc->bufferCount;
        for (int i = 0; i < 3; ++i) {
            request.output.buffers[i] = outputDesc->buffers[i];
            request.output.bufferSizes[i] = outputDesc->bufferSizes[i];
        }
    }
    std::memset(result, 0, sizeof(*result));
    result->size = sizeof(*result);
    return Send(&request, result);
}

bool H265Dec::EngineGetBufferInfo(EngineBufferInfoResult* result) {
    EngineControlRequest request{sizeof(request), kCommandControl, kControlGetBufferInfo};
    std::memset(result, 0, sizeof(*result));
    result->size = sizeof(*result);
    return Send(&request, result);
}

bool H265Dec::EngineReset() { return SendControl(kControlReset); }

bool H265Dec::EngineFlush() { return SendControl(kControlFlush); }

bool H265Dec::EngineSetThreadMode(uint32_t mode) {
    EngineSetThreadModeRequest request{sizeof(request), kCommandControl, kControlSetThreadMode, mode};
    EngineStatusResult result{sizeof(result), 0};
    return Send(&request, &result);
}

bool H265Dec::EngineDelete() {
    EngineDeleteRequest request{sizeof(request), kCommandDelete};
    EngineStatusResult result{sizeof(result), 0};
    return Send(&request, &result);
}

// --- Open and close --------------------------------------------------------

int32_t H265Dec::Open(OpenSettings settings) {
    if (opened == 1) Close();

    outputDesc = static_cast<OutputBufferDesc*>(HeapAllocate(sizeof(OutputBufferDesc)));
    if (outputDesc == nullptr) {
        errorFlags |= kErrorNoMemory;
        return 0;
    }
    std::memset(outputDesc, 0, sizeof(OutputBufferDesc));

    EngineCreateRequest create{sizeof(create), kCommandCreate, kOutputFormatPlanar420, 0,
                               AlignedAllocate, AlignedFree, nullptr};
    EngineCreateResult created{sizeof(created), 0, nullptr};
    int32_t status = command_(nullptr, &create, &created);
    errorFlags |= created.errorCode;
    if (status != 0) {
        HeapRelease(outputDesc);
        outputDesc = nullptr;
        return 0;
    }
    engine = created.handle;
    engine->recordSize = sizeof(EngineHandle);
    engine->commandEntry = EngineCommand;

    if (threadModeRequested == H265DEC_THREAD_MODE_THROUGHPUT &&
        !EngineSetThreadMode(kThreadModeThroughput)) {
        Undo();
        return 0;
    }
    if (settings.coreCount > 1) {
        // The refusal of a core count is not recorded.
        EngineSetCoresRequest cores{sizeof(cores), kCommandControl, kControlSetCores,
                                    static_cast<uint32_t>(settings.coreCount)};
        EngineStatusResult result{sizeof(result), 0};
        if (command_(engine, &cores, &result) != 0) {
            Undo();
            return 0;
        }
    }

    frameBuffer = ByteArrayNew(kFrameBufferSize);
    if (frameBuffer == nullptr) {
        errorFlags |= kErrorNoMemory;
        Undo();
        return 0;
    }
    opened = 1;
    // Frame threads keep one picture in flight per extra thread.
    extraDelay = threadModeRequested == H265DEC_THREAD_MODE_THROUGHPUT && settings.coreCount > 1
                     ? settings.coreCount - 1
                     : 0;
    return 1;
}

void H265Dec::Undo() {
    HeapRelease(outputDesc);
    outputDesc = nullptr;
    EngineDelete();
    engine = nullptr;
}

int32_t H265Dec::Close() {
    if (opened == 0) return 0;
    if (!EngineDelete()) return 0;
    engine = nullptr;
    ByteArrayDelete(frameBuffer);
    frameBuffer = nullptr;
    if (outputDesc->buffers[0] != nullptr) {
        HeapRelease(outputDesc->buffers[0]);
        outputDesc->buffers[0] = nullptr;
    }
    HeapRelease(outputDesc);
    outputDesc = nullptr;
    opened = 0;
    return 1;
}

// --- Decoding --------------------------------------------------------------

int32_t H265Dec::SetFrameCallback(void* userDataIn, FrameCallback callback, uint32_t param) {
    userData = userDataIn;
    frameCallback = callback;
    callbackParam = param;
    return 1;
}

bool H265Dec::LayOutPlaneBlock(const EngineBufferInfoResult& info) {
    const uint32_t count = info.minOutputBufferCount;
    const uint64_t needed = uint64_t{info.minOutputBufferSizes[0]} +
                            (count > 1 ? info.minOutputBufferSizes[1] : 0) +
                            (count > 2 ? info.minOutputBufferSizes[2] : 0);
    if (needed > kPlaneBlockSize) {
        // A picture above capacity: the engine then refuses frame decodes.
        errorFlags |= kErrorPictureTooLarge;
        outputDesc->bufferCount = 0;
        return false;
    }
    if (count > 1) outputDesc->buffers[1] = outputDesc->buffers[0] + outputDesc->bufferSizes[0];
    if (count > 2) outputDesc->buffers[2] = outputDesc->buffers[1] + outputDesc->bufferSizes[1];
    outputDesc->bufferCount = count;
    return true;
}

int32_t H265Dec::Decode(const uint8_t* data, int32_t size, uint32_t frameTag, uint32_t /*unused*/) {
    int32_t headerBytes = 0;
    EngineDecodeResult result;
    EngineBufferInfoResult info;

    if (frameTag == 0) {
        if (!EngineSetParams(kDecodeModeHeaderOnly)) return 0;
        if (!EngineDecode(data, size, &result)) return 0;
        headerBytes = static_cast<int32_t>(result.bytesConsumed);
        if (!EngineGetBufferInfo(&info)) return 0;
        for (int i = 0; i < 3; ++i) outputDesc->bufferSizes[i] = info.minOutputBufferSizes[i];
        if (outputDesc->buffers[0] == nullptr) {
            outputDesc->buffers[0] = static_cast<uint8_t*>(HeapAllocate(kPlaneBlockSize));
            if (outputDesc->buffers[0] == nullptr) {
                errorFlags |= kErrorNoMemory;
                return 0;
            }
        }
        if (!LayOutPlaneBlock(info)) return 0;
    }

    if (!EngineSetParams(kDecodeModeFull)) return 0;
    const int32_t remaining = size - headerBytes;
    bool decoded = EngineDecode(data + headerBytes, remaining, &result);
    if (!decoded && (result.errorCode & 0xFF) == kErrorSequenceChange) {
        // The unit starts a sequence of another size: start the engine afresh,
        // let it learn the sequence, lay the block out anew and decode again.
        if (!EngineReset()) return 0;
        if (!EngineDecode(data, size, &result)) return 0;
        if (!EngineGetBufferInfo(&info)) return 0;
        for (int i = 0; i < 3; ++i) outputDesc->bufferSizes[i] = info.minOutputBufferSizes[i];
        if (!LayOutPlaneBlock(info)) return 0;
        if (!EngineDecode(data, size, &result)) return 0;
    }

    if (result.outputPresent == 1) return DeliverPicture(result.picture, frameTag) ? 1 : 0;
    return (result.errorCode & kErrorClassFatal) != 0 ? 0 : 1;
}

bool H265Dec::DeliverPicture(const DisplayedPicture& picture, uint32_t frameTag) {
    // Never copy past the frame buffer, whatever the engine reports.
    const uint64_t luma = uint64_t{picture.yWidth} * picture.yHeight;
    const uint64_t chroma = uint64_t{picture.uWidth} * picture.uHeight;
    if (luma + luma / 4 + uint64_t{picture.vWidth} * picture.vHeight > kPlaneBlockSize ||
        chroma > luma / 4 || picture.yWidth > picture.yStride || picture.uWidth > picture.uStride ||
        picture.vWidth > picture.vStride) {
        errorFlags |= kErrorPictureTooLarge;
        return false;
    }
    picWidth = static_cast<int32_t>(picture.yWidth);
    picHeight = static_cast<int32_t>(picture.yHeight);
    CopyPictureToFrameBuffer(picture, frameBuffer, planeHeaderEnabled != 0, picWidth, picHeight);
    // Without a registered callback the picture is still copied; there is no one to call.
    if (frameCallback != nullptr) {
        frameCallback(userData, frameBuffer, picHeight * picWidth * 3 / 2, frameTag, 0.0f);
    }
    return true;
}

int32_t H265Dec::Drain(int32_t* value) {
    if (opened == 0) return 0;
    const uint32_t frameTag = static_cast<uint32_t>(*value);
    int32_t delivered = 0;
    // Without a plane block no picture was ever decoded in this open state.
    if (outputDesc->buffers[0] != nullptr && EngineFlush()) {
        EngineDecodeResult result;
        for (uint32_t i = 0; i < kMaxDrainPictures; ++i) {
            EngineDecode(nullptr, 0, &result);
            if (result.outputPresent != 1) break;
            if (DeliverPicture(result.picture, frameTag)) ++delivered;
        }
    }
    *value = delivered;
    return 1;
}

// --- Small operations ------------------------------------------------------

int32_t H265Dec::GetCodecId(int32_t* id) {
    *id = kCodecId;
    return 1;
}

int32_t H265Dec::GetRecommendedSettings(RecommendedSettings** settings, uint32_t /*unused*/) {
    **settings = RecommendedSettingsForClass(cpuScore.AssessCapability());
    return 1;
}

int32_t H265Dec::Control(int32_t key, int32_t* value, uint32_t /*unused*/) {
    switch (key) {
        case H265DEC_KEY_PICTURE_WIDTH:
            *value = picWidth;
            return 1;
        case H265DEC_KEY_PICTURE_HEIGHT:
            *value = picHeight;
            return 1;
        case H265DEC_KEY_PLANE_HEADER:
            planeHeaderEnabled = *value;
            return 1;
        case H265DEC_KEY_ERROR_FLAGS:
            *value = static_cast<int32_t>(errorFlags);
            return 1;
        case H265DEC_KEY_DRAIN:
            return Drain(value);
        case H265DEC_KEY_THREAD_MODE:
            if (*value != H265DEC_THREAD_MODE_LOW_DELAY && *value != H265DEC_THREAD_MODE_THROUGHPUT) return 0;
            threadModeRequested = *value;
            return 1;
        case H265DEC_KEY_EXTRA_DELAY:
            *value = opened == 1 ? extraDelay : 0;
            return 1;
        default:
            return 0;
    }
}

}  // namespace h265dec
