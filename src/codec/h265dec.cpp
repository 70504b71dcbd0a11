#include "codec/h265dec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "bitstream/nal_reader.h"
#include "codec/heap.h"
#include "cpu/recommended_settings.h"

namespace h265dec {

H265Dec::H265Dec(EngineCommandFn command) noexcept : command_(command) {}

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

template <class Body>
int32_t H265Dec::Guarded(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        Record(kErrorNoMemory);
    } catch (...) {
    }
    return 0;
}

template <class Body>
int32_t H265Dec::Call(Body body) noexcept {
    const CallCodeList outer = callCodes;
    callCodes = CallCodeList{};
    int32_t result = 0;
    // A series of deliveries goes on after the callback returns, and an
    // engine request after a message callback on this thread: a call that
    // would change the decoder under it waits for the host to return.
    if (activeSeries > 0 || releasePending || engineRequests > 0) {
        Record(H265DEC_ERROR_REFUSED_IN_CALLBACK);
    } else {
        ++activeCalls;
        result = Guarded(body);
        --activeCalls;
    }
    if (activeCalls > 0) {
        const CallCodeList inner = callCodes;
        callCodes = outer;
        callCodes.Append(inner);
    } else if (releasePending) {
        Release(this);
    }
    return result;
}

void H265Dec::Release(H265Dec* codec) noexcept {
    // A release from a message callback of the Close that a release runs.
    if (codec->destroying) return;
    if (codec->activeCalls > 0) {
        codec->releasePending = true;
        // Nor any further message, from any thread.
        if (codec->messages.callback != nullptr && codec->opened == 1) codec->EngineSetMessages(nullptr, false);
        return;
    }
    codec->releasePending = false;
    codec->destroying = true;
#if H265DEC_MSVC_LAYOUT
    codec->Destroy(1);  // the same slot 0 that a host's delete would call
#else
    codec->~H265Dec();
    HeapRelease(codec);
#endif
}

// --- Engine requests -------------------------------------------------------

int32_t H265Dec::EngineRequest(EngineHandle* handle, void* request, void* result) {
    InProgress busy(engineRequests);
    return command_(handle, request, result);
}

bool H265Dec::Send(void* request, void* result) {
    int32_t status = EngineRequest(engine, request, result);
    Record(static_cast<EngineResultHead*>(result)->errorCode);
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

bool H265Dec::EngineDecode(const uint8_t* data, int32_t size, uint32_t timestamp, EngineDecodeResult* result) {
    EngineDecodeRequest request;
    request.size = sizeof(request);
    request.commandClass = kCommandDecode;
    request.timestamp = timestamp;
    // A negative count is short data to the engine, never a huge one.
    request.byteCount = size < 0 ? 0u : static_cast<uint32_t>(size);
    request.data = data;
    request.output.bufferCount = 0;
    std::memset(request.output.buffers, 0, sizeof(request.output.buffers));
    std::memset(request.output.bufferSizes, 0, sizeof(request.output.bufferSizes));
    // The plane header may have been switched since the layout.
    if (oneCopy && outputDesc != nullptr && outputDesc->buffers[0] != nullptr) PlaceOutputBuffers();
    if (outputDesc != nullptr) {
        request.output.bufferCount = outputDesc->bufferCount;
        for (int i = 0; i < 3; ++i) {
            request.output.buffers[i] = outputDesc->buffers[i];
            request.output.bufferSizes[i] = outputDesc->bufferSizes[i];
        }
    }
    std::memset(result, 0, sizeof(*result));
    result->size = sizeof(*result);
    const bool ok = Send(&request, result);
    Record(result->facts.secondError);
    return ok;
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

// The host's message callback goes to the engine as it is.
static_assert(std::is_same<MessageCallback, MessageFn>::value, "the message callback's type");

bool H265Dec::EngineSetMessages(MessageCallback callback, bool record) {
    EngineSetMessagesRequest request{sizeof(request), kCommandControl, kControlSetMessages,
                                     messages.level, callback, messages.userData};
    EngineStatusResult result{sizeof(result), 0};
    return record ? Send(&request, &result) : EngineRequest(engine, &request, &result) == 0;
}

bool H265Dec::EngineDelete() {
    EngineDeleteRequest request{sizeof(request), kCommandDelete};
    EngineStatusResult result{sizeof(result), 0};
    return Send(&request, &result);
}

// --- Open and close --------------------------------------------------------

int32_t H265Dec::Open(OpenSettings settings) noexcept {
    return Call([&] { return OpenState(settings); });
}

int32_t H265Dec::OpenState(const OpenSettings& settings) {
    if (opened == 1 && CloseState() == 0) ForgetOpenState();

    outputDesc = static_cast<OutputBufferDesc*>(HeapAllocate(sizeof(OutputBufferDesc)));
    if (outputDesc == nullptr) {
        Record(kErrorNoMemory);
        return 0;
    }
    std::memset(outputDesc, 0, sizeof(OutputBufferDesc));

    const uint32_t format = nativeRequested != 0 ? kOutputFormatNative : kOutputFormatPlanar420;
    EngineCreateRequest create{sizeof(create), kCommandCreate, format, 0, AlignedAllocate, AlignedFree, nullptr};
    EngineCreateResult created{sizeof(created), 0, nullptr};
    int32_t status = EngineRequest(nullptr, &create, &created);
    Record(created.errorCode);
    if (status != 0) {
        HeapRelease(outputDesc);
        outputDesc = nullptr;
        return 0;
    }
    engine = created.handle;
    engine->recordSize = sizeof(EngineHandle);
    engine->commandEntry = command_;  // the entry that made it, the engine or a test's stand-in

    // Before anything that could make the decoder log.
    if (messages.callback != nullptr && !EngineSetMessages(messages.callback, true)) {
        Undo();
        return 0;
    }

    if (threadModeRequested == H265DEC_THREAD_MODE_THROUGHPUT &&
        !EngineSetThreadMode(kThreadModeThroughput)) {
        Undo();
        return 0;
    }
    if (hashCheckRequested != 0) {
        EngineSetHashCheckRequest hashCheck{sizeof(hashCheck), kCommandControl, kControlSetHashCheck, 1};
        EngineStatusResult result{sizeof(result), 0};
        if (!Send(&hashCheck, &result)) {
            Undo();
            return 0;
        }
    }
    if (settings.coreCount > 1) {
        // The refusal of a core count is not recorded.
        EngineSetCoresRequest cores{sizeof(cores), kCommandControl, kControlSetCores,
                                    static_cast<uint32_t>(settings.coreCount)};
        EngineStatusResult result{sizeof(result), 0};
        if (EngineRequest(engine, &cores, &result) != 0) {
            if (result.errorCode != kErrorClassEngine) Record(result.errorCode);
            Undo();
            return 0;
        }
    }
    // The decoder opens once, with every setting above: a decoder that
    // cannot be made (no memory for it or its threads) fails Open.
    if (!SendControl(kControlStartDecoder)) {
        Undo();
        return 0;
    }

    frameBuffer = FrameBufferNew(kFrameBufferSize);
    if (frameBuffer == nullptr) {
        Record(kErrorNoMemory);
        Undo();
        return 0;
    }
    frameBufferSize = kFrameBufferSize;
    planeBlockSize = 0;
    capacity = capacityRequested;
    byteStream = byteStreamRequested != 0;
    autoHeaderPhase = autoHeaderPhaseRequested != 0 || byteStream;
    if (byteStream) streamInput.Start(static_cast<size_t>(MaxHeldUnitBytes(capacity)));
    oneCopy = oneCopyRequested != 0;
    native = nativeRequested != 0;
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

static_assert(H265DEC_VERSION_MAJOR == H265DEC_PROJECT_VERSION_MAJOR &&
                  H265DEC_VERSION_MINOR == H265DEC_PROJECT_VERSION_MINOR &&
                  H265DEC_VERSION_PATCH == H265DEC_PROJECT_VERSION_PATCH,
              "the header's version macros follow the project's version");

int32_t H265Dec::Close() noexcept {
    return Call([&] { return CloseState(); });
}

int32_t H265Dec::CloseState() {
    if (opened == 0) return 0;
    if (!EngineDelete()) return 0;
    engine = nullptr;
    ForgetOpenState();
    return 1;
}

void H265Dec::ForgetOpenState() {
    engine = nullptr;
    FrameBufferDelete(frameBuffer);
    frameBuffer = nullptr;
    frameBufferSize = 0;
    if (outputDesc != nullptr && outputDesc->buffers[0] != nullptr) {
        if (!oneCopy) PlaneBlockDelete(outputDesc->buffers[0]);
        outputDesc->buffers[0] = nullptr;
    }
    planeBlockSize = 0;
    HeapRelease(outputDesc);
    outputDesc = nullptr;
    streamInput.Stop();
    byteStream = false;
    native = false;
    opened = 0;
}

// --- Decoding --------------------------------------------------------------

int32_t H265Dec::SetFrameCallback(void* userDataIn, FrameCallback callback, uint32_t param) noexcept {
    userData = userDataIn;
    frameCallback = callback;
    callbackParam = param;
    return 1;
}

namespace {

uint64_t NeededPlaneBytes(const EngineBufferInfoResult& info) {
    const uint32_t count = info.minOutputBufferCount;
    return uint64_t{info.minOutputBufferSizes[0]} + (count > 1 ? info.minOutputBufferSizes[1] : 0) +
           (count > 2 ? info.minOutputBufferSizes[2] : 0);
}

}  // namespace

bool H265Dec::LayOutPlaneBlock(const EngineBufferInfoResult& info) {
    for (int i = 0; i < 3; ++i) outputDesc->bufferSizes[i] = info.minOutputBufferSizes[i];
    const uint32_t count = info.minOutputBufferCount;
    const uint64_t needed = NeededPlaneBytes(info);
    // In the source's own format the sizes tell no picture size: the engine does.
    const bool aboveCapacity = native ? info.outputLumaSamples > capacity : needed > PlaneBytes(capacity);
    if (aboveCapacity || info.codedLumaSamples > MaxCodedLumaSamples(capacity)) {
        // A picture above capacity: the engine then refuses frame decodes.
        Record(kErrorPictureTooLarge);
        outputDesc->bufferCount = 0;
        return false;
    }
    // Never below the default block: below the default capacity both
    // buffers are obtained once, at their full size.
    if (!GrowBuffers(std::max<uint64_t>(needed, kPlaneBlockSize))) {
        // The sizes stored are not those of the block: no frame decode may
        // use it until a header phase lays it out again.
        Record(kErrorNoMemory);
        outputDesc->bufferCount = 0;
        return false;
    }
    outputDesc->bufferCount = count;
    PlaceOutputBuffers();
    return true;
}

void H265Dec::PlaceOutputBuffers() {
    OutputBufferDesc& d = *outputDesc;
    if (oneCopy) {
        // The planes as the host receives them; in I420 chroma never more
        // than the quarter of luma that the frame buffer keeps for each.
        const uint64_t chroma = native ? (d.bufferCount > 1 ? d.bufferSizes[1] : 0) : d.bufferSizes[0] / 4;
        const FramePlanes planes = FrameBufferPlanes(frameBuffer, planeHeaderEnabled != 0, d.bufferSizes[0], chroma);
        d.buffers[0] = planes.y;
        d.buffers[1] = planes.u;
        d.buffers[2] = planes.v;
        for (int i = 1; i < 3 && !native; ++i) d.bufferSizes[i] = std::min(d.bufferSizes[i], d.bufferSizes[0] / 4);
        return;
    }
    if (d.bufferCount > 1) d.buffers[1] = d.buffers[0] + d.bufferSizes[0];
    if (d.bufferCount > 2) d.buffers[2] = d.buffers[1] + d.bufferSizes[1];
}

bool H265Dec::GrowBuffers(uint64_t planeBytes) {
    const bool growBlock = !oneCopy && planeBytes > planeBlockSize;
    const bool growFrame = planeBytes + kPlaneHeaderSize > frameBufferSize;
    if (!growBlock && !growFrame) return true;
    // At most 6 bytes a luma sample of kMaxCapacity (4:4:4, 16-bit samples)
    // and the header: fits a size_t of any target.
    const auto blockBytes = static_cast<size_t>(planeBytes);
    uint8_t* block = growBlock ? PlaneBlockNew(blockBytes) : nullptr;
    uint8_t* frame = growFrame ? FrameBufferNew(blockBytes + kPlaneHeaderSize) : nullptr;
    if ((growBlock && block == nullptr) || (growFrame && frame == nullptr)) {
        PlaneBlockDelete(block);
        FrameBufferDelete(frame);
        return false;
    }
    if (growBlock) {
        PlaneBlockDelete(outputDesc->buffers[0]);
        outputDesc->buffers[0] = block;
        planeBlockSize = static_cast<uint32_t>(planeBytes);
    }
    if (growFrame) {
        FrameBufferDelete(frameBuffer);
        frameBuffer = frame;
        frameBufferSize = static_cast<uint32_t>(planeBytes + kPlaneHeaderSize);
    }
    return true;
}

int32_t H265Dec::Decode(const uint8_t* data, int32_t size, uint32_t frameTag, uint32_t /*unused*/) noexcept {
    return Call([&] {
        if (byteStream) return DecodeStream(data, size, frameTag);
        const uint32_t timestamp = unitValuePending ? UnitTimestamp(unitValue) : 0;
        unitValuePending = false;
        return DecodeUnit(data, size, frameTag, timestamp);
    });
}

uint32_t H265Dec::UnitTimestamp(int64_t value) {
    // A value from key 261 travels as the engine's timestamp and comes back
    // with the picture; 0 means none.
    uint32_t timestamp = ++lastUnitTimestamp;
    if (timestamp == 0) timestamp = ++lastUnitTimestamp;
    unitValues[timestamp % kUnitValueSlots] = {timestamp, value};
    return timestamp;
}

int32_t H265Dec::DecodeStream(const uint8_t* data, int32_t size, uint32_t frameTag) {
    ChunkMarks marks;
    marks.tag = frameTag;
    marks.value = unitValuePending ? unitValue : H265DEC_VALUE_UNSET;
    unitValuePending = false;
    if (data == nullptr || size < 0) {
        Record(data == nullptr ? kErrorNullData : kErrorShortData);
        return 0;
    }
    streamInput.Put(data, static_cast<size_t>(size), marks);
    return DecodeStreamUnits();
}

int32_t H265Dec::DecodeStreamUnits() {
    // One call may deliver the pictures of several units: each callback is
    // one of a series, as in a drain.
    InProgress series(activeSeries);
    int32_t result = 1;
    ByteStreamInput::Unit unit;
    for (;;) {
        const bool more = !releasePending && streamInput.Next(&unit);
        if (const uint32_t refused = streamInput.TakeRefusals()) {
            Record(refused);
            result = 0;
        }
        if (!more) return result;
        // A value of INT64_MIN is no value, as the picture tells it.
        const uint32_t timestamp = unit.marks.value != H265DEC_VALUE_UNSET ? UnitTimestamp(unit.marks.value) : 0;
        if (DecodeUnit(unit.data, static_cast<int32_t>(unit.size), unit.marks.tag, timestamp) == 0) result = 0;
    }
}

int32_t H265Dec::DecodeUnit(const uint8_t* data, int32_t size, uint32_t frameTag, uint32_t timestamp) {
    int32_t headerBytes = 0;
    EngineDecodeResult result;
    EngineBufferInfoResult info;

    const bool headerPhase = autoHeaderPhase ? data != nullptr && size > 0 &&
                                                   ParameterSetsBeforeFirstSlice(data, static_cast<size_t>(size))
                                             : frameTag == 0;
    if (headerPhase) {
        if (!EngineSetParams(kDecodeModeHeaderOnly)) return 0;
        if (EngineDecode(data, size, timestamp, &result)) {
            headerBytes = static_cast<int32_t>(result.bytesConsumed);
            if (!EngineGetBufferInfo(&info)) return 0;
            if (!LayOutPlaneBlock(info)) return 0;
        } else if (!autoHeaderPhase || (result.errorCode & 0xFF) != kErrorSequenceChange) {
            return 0;
        }
        // A size change with key 270: the frame phase below meets it too and
        // makes the recovery with the whole unit.
    }

    if (!EngineSetParams(kDecodeModeFull)) return 0;
    const int32_t remaining = size - headerBytes;
    bool decoded = EngineDecode(data + headerBytes, remaining, timestamp, &result);
    if (!decoded && (result.errorCode & 0xFF) == kErrorSequenceChange) {
        // The unit starts a sequence of another size: start the engine afresh,
        // let it learn the sequence, lay the block out anew and decode again.
        // With key 270 (and 271) the host has no turn to drain before it, so
        // the held pictures come out first as with key 265.
        if (deliverBeforeReset != 0 || autoHeaderPhase) DeliverHeldPictures(frameTag);
        if (!EngineReset()) return 0;
        if (!EngineDecode(data, size, timestamp, &result)) return 0;
        if (!EngineGetBufferInfo(&info)) return 0;
        if (!LayOutPlaneBlock(info)) return 0;
        if (!EngineDecode(data, size, timestamp, &result)) return 0;
    }

    if (result.outputPresent == 1) return DeliverPicture(result, frameTag) ? 1 : 0;
    return (result.errorCode & kErrorClassFatal) != 0 ? 0 : 1;
}

bool H265Dec::DeliverPicture(const EngineDecodeResult& result, uint32_t frameTag) {
    const DisplayedPicture& picture = result.picture;
    FrameFormat format;
    format.native = native;
    format.chromaFormat = result.facts.chromaFormat;
    format.bitDepth = result.facts.bitDepthLuma;
    const FrameLayout layout = FrameLayout::For(format, picture.yWidth, picture.yHeight);
    // Never copy past the frame buffer, whatever the engine reports.
    const uint64_t bytes = format.BytesPerSample();
    const uint64_t u = uint64_t{picture.uWidth} * picture.uHeight * bytes;
    const uint64_t v = uint64_t{picture.vWidth} * picture.vHeight * bytes;
    if (layout.lumaBytes + layout.chromaRoom + v > frameBufferSize - kPlaneHeaderSize || u > layout.chromaRoom ||
        v > layout.chromaRoom || picture.yWidth * bytes > picture.yStride ||
        picture.uWidth * bytes > picture.uStride || picture.vWidth * bytes > picture.vStride) {
        Record(kErrorPictureTooLarge);
        return false;
    }
    picWidth = static_cast<int32_t>(picture.yWidth);
    picHeight = static_cast<int32_t>(picture.yHeight);
    pictureDelivered = true;
    pictureFacts = result.facts;
    const uint32_t timestamp = result.facts.unitTimestamp;
    const UnitValue& slot = unitValues[timestamp % kUnitValueSlots];
    pictureValue = timestamp != 0 && slot.timestamp == timestamp ? slot.value : H265DEC_VALUE_UNSET;
    CopyPictureToFrameBuffer(picture, frameBuffer, planeHeaderEnabled != 0, format);
    // Without a registered callback the picture is still copied; there is no
    // one to call. Nor after a release from inside a callback.
    ++picturesDelivered;
    if (frameCallback != nullptr && !releasePending) {
        frameCallback(userData, frameBuffer, static_cast<int32_t>(layout.frameSize), frameTag, 0.0f);
    }
    return true;
}

int32_t H265Dec::Drain(int32_t* value) {
    if (opened == 0) return 0;
    const uint32_t before = picturesDelivered;
    if (byteStream) {
        // The last unit first, whose end only the end of the stream shows.
        streamInput.End();
        DecodeStreamUnits();
    }
    DeliverHeldPictures(static_cast<uint32_t>(*value));
    *value = static_cast<int32_t>(picturesDelivered - before);
    return 1;
}

int32_t H265Dec::DeliverHeldPictures(uint32_t frameTag) {
    InProgress series(activeSeries);
    int32_t delivered = 0;
    // Without output buffers laid out no picture was ever decoded in this
    // open state.
    if (outputDesc->buffers[0] != nullptr && EngineFlush()) {
        EngineDecodeResult result;
        for (uint32_t i = 0; i < kMaxDrainPictures && !releasePending; ++i) {
            EngineDecode(nullptr, 0, 0, &result);
            if (result.outputPresent != 1) break;
            if (DeliverPicture(result, frameTag)) ++delivered;
        }
    }
    return delivered;
}

// --- Small operations ------------------------------------------------------

int32_t H265Dec::GetCodecId(int32_t* id) noexcept {
    if (id == nullptr) return 0;
    *id = kCodecId;
    return 1;
}

int32_t H265Dec::GetRecommendedSettings(RecommendedSettings** settings, uint32_t /*unused*/) noexcept {
    if (settings == nullptr || *settings == nullptr) return 0;
    try {
        const RecommendedSettings recommended = RecommendedSettingsForClass(cpuScore.AssessCapability());
        **settings = recommended;
        return 1;
    } catch (const std::bad_alloc&) {
        errorFlags |= kErrorNoMemory;  // not a call that key 263 reports on
    } catch (...) {
    }
    return 0;
}

int32_t H265Dec::ReadPictureInfo(int32_t* value) const {
    uint32_t hostSize = 0;
    std::memcpy(&hostSize, value, sizeof(hostSize));
    if (!pictureDelivered || hostSize < H265DEC_PICTURE_INFO_MIN_SIZE) return 0;
    const PictureFacts& f = pictureFacts;
    PictureInfo info{};
    info.size = static_cast<uint32_t>(std::min<size_t>(hostSize, sizeof(info)));
    info.width = picWidth;
    info.height = picHeight;
    info.sarWidth = f.sarWidth;
    info.sarHeight = f.sarHeight;
    info.frameRateNum = f.frameRateNum;
    info.frameRateDen = f.frameRateDen;
    info.colourRange = f.fullRange != 0 ? H265DEC_RANGE_FULL : H265DEC_RANGE_LIMITED;
    info.colourPrimaries = f.colourPrimaries;
    info.transferCharacteristics = f.transferCharacteristics;
    info.matrixCoefficients = f.matrixCoefficients;
    info.chromaSampleLocation = f.chromaSampleLocation;
    info.picStruct = f.picStruct;
    info.bitDepthLuma = f.bitDepthLuma;
    info.bitDepthChroma = f.bitDepthChroma;
    info.chromaFormat = f.chromaFormat;
    info.irap = f.irap;
    info.damaged = f.damaged;
    info.value = pictureValue;
    info.hashCheck = f.hashCheck;
    info.hashKind = f.hashKind;
    std::memcpy(value, &info, info.size);
    return 1;
}

int32_t H265Dec::Control(int32_t key, int32_t* value, uint32_t /*unused*/) noexcept {
    if (value == nullptr) return 0;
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
            return Call([&] { return Drain(value); });
        case H265DEC_KEY_THREAD_MODE:
            if (*value != H265DEC_THREAD_MODE_LOW_DELAY && *value != H265DEC_THREAD_MODE_THROUGHPUT) return 0;
            threadModeRequested = *value;
            return 1;
        case H265DEC_KEY_EXTRA_DELAY:
            *value = opened == 1 ? extraDelay : 0;
            return 1;
        case H265DEC_KEY_CAPACITY: {
            const int64_t wanted = *value;
            if (wanted < kDefaultCapacity || wanted > kMaxCapacity) return 0;
            capacityRequested = static_cast<uint32_t>(wanted);
            return 1;
        }
        case H265DEC_KEY_CAPACITY_IN_FORCE:
            *value = static_cast<int32_t>(opened == 1 ? capacity : capacityRequested);
            return 1;
        case H265DEC_KEY_UNIT_VALUE:
            std::memcpy(&unitValue, value, sizeof(unitValue));
            unitValuePending = true;
            return 1;
        case H265DEC_KEY_PICTURE_VALUE: {
            const int64_t delivered = pictureDelivered ? pictureValue : H265DEC_VALUE_UNSET;
            std::memcpy(value, &delivered, sizeof(delivered));
            return 1;
        }
        case H265DEC_KEY_CALL_ERRORS:
            *value = static_cast<int32_t>(callCodes.Union());
            return 1;
        case H265DEC_KEY_CALL_CODES: {
            const CallCodes record = callCodes.Record();
            std::memcpy(value, &record, sizeof(record));
            return 1;
        }
        case H265DEC_KEY_PICTURE_INFO:
            return ReadPictureInfo(value);
        case H265DEC_KEY_MODULE_VERSION:
            *value = H265DEC_VERSION_MAJOR << 16 | H265DEC_VERSION_MINOR << 8 | H265DEC_VERSION_PATCH;
            return 1;
        case H265DEC_KEY_LIBAVCODEC_VERSION:
            *value = static_cast<int32_t>(LibavcodecVersion());
            return 1;
        case H265DEC_KEY_DELIVER_BEFORE_RESET:
            deliverBeforeReset = *value != 0 ? 1 : 0;
            return 1;
        case H265DEC_KEY_HASH_CHECK:
            hashCheckRequested = *value != 0 ? 1 : 0;
            return 1;
        case H265DEC_KEY_AUTO_HEADER_PHASE:
            autoHeaderPhaseRequested = *value != 0 ? 1 : 0;
            return 1;
        case H265DEC_KEY_BYTE_STREAM:
            byteStreamRequested = *value != 0 ? 1 : 0;
            return 1;
        case H265DEC_KEY_NATIVE_FORMAT:
            nativeRequested = *value != 0 ? 1 : 0;
            return 1;
        case H265DEC_KEY_ONE_COPY:
            oneCopyRequested = *value != 0 ? 1 : 0;
            return 1;
        case H265DEC_KEY_MESSAGE_CALLBACK: {
            std::memcpy(&messages, value, sizeof(messages));
            // At once while open, and not a call: nothing recorded.
            return opened == 0 || releasePending || EngineSetMessages(messages.callback, false) ? 1 : 0;
        }
        default:
            return 0;
    }
}

}  // namespace h265dec
