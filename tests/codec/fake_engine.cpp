#include "fake_engine.h"

#include <cstring>
#include <memory>
#include <new>

namespace h265dec {
namespace fake {

std::vector<Request> Engine::requests;
std::deque<Answer> Engine::createAnswers, Engine::deleteAnswers, Engine::setCoresAnswers,
    Engine::setParamsAnswers, Engine::resetAnswers, Engine::flushAnswers, Engine::setHashCheckAnswers,
    Engine::startDecoderAnswers;
std::deque<DecodeAnswer> Engine::decodeAnswers;
std::deque<BufferInfoAnswer> Engine::bufferInfoAnswers;
BufferInfoAnswer Engine::bufferInfoDefault;
std::vector<std::string> Engine::violations;
std::vector<EngineHandle*> Engine::handles;

namespace {

int g_instanceMarker;  // what the fake puts into engineInstance
std::vector<std::unique_ptr<EngineHandle>> g_handleStore;
std::vector<EngineHandle*> g_liveHandles;

bool IsLive(EngineHandle* handle) {
    for (EngineHandle* live : g_liveHandles) {
        if (live == handle) return true;
    }
    return false;
}

Answer Next(std::deque<Answer>& answers) {
    if (answers.empty()) return {};
    Answer answer = answers.front();
    answers.pop_front();
    return answer;
}

int32_t Finish(void* result, const Answer& answer) {
    static_cast<EngineResultHead*>(result)->errorCode = answer.error;
    return answer.status;
}

bool WritePlane(uint8_t* buffer, uint32_t bufferSize, int plane, uint32_t width, uint32_t height,
                uint32_t stride, uint8_t seed) {
    if (uint64_t{stride} * height > bufferSize || width > stride || buffer == nullptr) return false;
    for (uint32_t row = 0; row < height; ++row) {
        uint8_t* line = buffer + size_t{row} * stride;
        for (uint32_t column = 0; column < stride; ++column) {
            line[column] = column < width ? PatternByte(plane, row, column, seed) : kPadding;
        }
    }
    return true;
}

int32_t Decode(const EngineDecodeRequest& request, EngineDecodeResult* result) {
    DecodeAnswer answer;
    if (!Engine::decodeAnswers.empty()) {
        answer = Engine::decodeAnswers.front();
        Engine::decodeAnswers.pop_front();
    }
    if (answer.throwBadAlloc) throw std::bad_alloc();
    result->errorCode = answer.error;
    result->bytesConsumed = answer.consumed;
    result->facts.secondError = answer.facts.secondError;  // with a picture or without
    if (answer.hasPicture) {
        result->facts = answer.facts;
        const Picture& p = answer.picture;
        const OutputBufferDesc& out = request.output;
        if (!p.describeOnly) {
            bool fits =
                out.bufferCount >= 3 &&
                WritePlane(out.buffers[0], out.bufferSizes[0], 0, p.yWidth, p.yHeight, p.yStride, p.seed) &&
                WritePlane(out.buffers[1], out.bufferSizes[1], 1, p.uWidth, p.uHeight, p.uStride, p.seed) &&
                WritePlane(out.buffers[2], out.bufferSizes[2], 2, p.vWidth, p.vHeight, p.vStride, p.seed);
            if (!fits) {
                Engine::violations.push_back("picture does not fit the offered buffers");
                return -1;
            }
        }
        result->outputPresent = 1;
        DisplayedPicture& d = result->picture;
        d.yAddress = out.buffers[0];
        d.uAddress = out.buffers[1];
        d.vAddress = out.buffers[2];
        d.yWidth = p.yWidth;
        d.yHeight = p.yHeight;
        d.yStride = p.yStride;
        d.uWidth = p.uWidth;
        d.uHeight = p.uHeight;
        d.uStride = p.uStride;
        d.vWidth = p.vWidth;
        d.vHeight = p.vHeight;
        d.vStride = p.vStride;
    }
    return answer.status;
}

}  // namespace

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kCreate: return "create";
        case Kind::kDelete: return "delete";
        case Kind::kSetCores: return "set-cores";
        case Kind::kSetParams: return "set-params";
        case Kind::kDecode: return "decode";
        case Kind::kBufferInfo: return "buffer-info";
        case Kind::kReset: return "reset";
        case Kind::kFlush: return "flush";
        case Kind::kSetHashCheck: return "set-hash-check";
        case Kind::kSetMessages: return "set-messages";
        case Kind::kStartDecoder: return "start-decoder";
        case Kind::kOther: return "other";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, Kind kind) {
    return out << KindName(kind);
}

void PrintTo(const Picture& p, std::ostream* out) {
    *out << "Y " << p.yWidth << "x" << p.yHeight << "/" << p.yStride << " U " << p.uWidth << "x" << p.uHeight
         << "/" << p.uStride << " V " << p.vWidth << "x" << p.vHeight << "/" << p.vStride;
}

Picture MakePicture(uint32_t width, uint32_t height, uint8_t seed, uint32_t stride) {
    Picture p;
    p.yWidth = width;
    p.yHeight = height;
    p.yStride = stride != 0 ? stride : width;
    p.uWidth = p.vWidth = width / 2;
    p.uHeight = p.vHeight = height / 2;
    p.uStride = p.vStride = p.yStride / 2;
    p.seed = seed;
    return p;
}

DecodeAnswer Failure(uint32_t error) {
    DecodeAnswer answer;
    answer.status = -1;
    answer.error = error;
    return answer;
}

DecodeAnswer WithPicture(const Picture& picture, int32_t status, uint32_t error) {
    DecodeAnswer answer;
    answer.status = status;
    answer.error = error;
    answer.hasPicture = true;
    answer.picture = picture;
    return answer;
}

BufferInfoAnswer SizesFor(uint32_t width, uint32_t height) {
    BufferInfoAnswer answer;
    answer.sizes[0] = width * height;
    answer.sizes[1] = width * height / 4;
    answer.sizes[2] = width * height / 4;
    return answer;
}

uint8_t PatternByte(int plane, uint32_t row, uint32_t column, uint8_t seed) {
    // Never kPadding, so a copied padding byte always shows.
    uint32_t v = (static_cast<uint32_t>(plane) * 71u + row * 13u + column * 7u + seed * 31u) % 0xE0u;
    return static_cast<uint8_t>(v);
}

void Engine::Reset() {
    requests.clear();
    createAnswers.clear();
    deleteAnswers.clear();
    setCoresAnswers.clear();
    setParamsAnswers.clear();
    resetAnswers.clear();
    flushAnswers.clear();
    setHashCheckAnswers.clear();
    startDecoderAnswers.clear();
    decodeAnswers.clear();
    bufferInfoAnswers.clear();
    bufferInfoDefault = SizesFor(64, 32);
    violations.clear();
    handles.clear();
    g_handleStore.clear();
    g_liveHandles.clear();
}

int32_t Engine::Command(EngineHandle* handle, void* request, void* result) {
    Request r;
    r.handle = handle;
    const auto* words = static_cast<const uint32_t*>(request);
    r.requestSize = words[0];
    r.commandClass = words[1];
    r.resultSize = static_cast<const uint32_t*>(result)[0];
    switch (r.commandClass) {
        case kCommandCreate: r.kind = Kind::kCreate; break;
        case kCommandDelete: r.kind = Kind::kDelete; break;
        case kCommandDecode: r.kind = Kind::kDecode; break;
        case kCommandControl:
            r.subCommand = words[2];
            switch (r.subCommand) {
                case kControlSetParams: r.kind = Kind::kSetParams; break;
                case kControlSetCores: r.kind = Kind::kSetCores; break;
                case kControlGetBufferInfo: r.kind = Kind::kBufferInfo; break;
                case kControlReset: r.kind = Kind::kReset; break;
                case kControlFlush: r.kind = Kind::kFlush; break;
                case kControlSetHashCheck: r.kind = Kind::kSetHashCheck; break;
                case kControlSetMessages: r.kind = Kind::kSetMessages; break;
                case kControlStartDecoder: r.kind = Kind::kStartDecoder; break;
                default: break;
            }
            break;
        default: break;
    }

    // Each record must carry its own size, as the engine demands.
    struct Sizes {
        uint32_t request, result;
    };
    Sizes expected{0, 0};
    switch (r.kind) {
        case Kind::kCreate: expected = {sizeof(EngineCreateRequest), sizeof(EngineCreateResult)}; break;
        case Kind::kDelete: expected = {sizeof(EngineDeleteRequest), sizeof(EngineStatusResult)}; break;
        case Kind::kSetCores: expected = {sizeof(EngineSetCoresRequest), sizeof(EngineStatusResult)}; break;
        case Kind::kSetParams: expected = {sizeof(EngineSetParamsRequest), sizeof(EngineStatusResult)}; break;
        case Kind::kDecode: expected = {sizeof(EngineDecodeRequest), sizeof(EngineDecodeResult)}; break;
        case Kind::kBufferInfo:
            expected = {sizeof(EngineControlRequest), sizeof(EngineBufferInfoResult)};
            break;
        case Kind::kReset:
        case Kind::kFlush:
        case Kind::kStartDecoder: expected = {sizeof(EngineControlRequest), sizeof(EngineStatusResult)}; break;
        case Kind::kSetHashCheck:
            expected = {sizeof(EngineSetHashCheckRequest), sizeof(EngineStatusResult)};
            break;
        case Kind::kSetMessages:
            expected = {sizeof(EngineSetMessagesRequest), sizeof(EngineStatusResult)};
            break;
        case Kind::kOther: break;
    }
    if (r.kind == Kind::kOther || r.requestSize != expected.request || r.resultSize != expected.result) {
        violations.push_back(std::string("bad record sizes or command: ") + KindName(r.kind));
    }

    switch (r.kind) {
        case Kind::kCreate: {
            const auto& q = *static_cast<const EngineCreateRequest*>(request);
            r.outputFormat = q.outputFormat;
            r.sharedDisplayBuffers = q.sharedDisplayBuffers;
            r.allocate = q.allocate;
            r.free = q.free;
            r.allocatorContext = q.allocatorContext;
            break;
        }
        case Kind::kSetCores:
            r.coreCount = static_cast<const EngineSetCoresRequest*>(request)->coreCount;
            break;
        case Kind::kSetMessages: {
            const auto& q = *static_cast<const EngineSetMessagesRequest*>(request);
            r.messageCallback = q.callback;
            r.messageUser = q.user;
            r.messageLevel = q.level;
            break;
        }
        case Kind::kSetParams: {
            const auto& q = *static_cast<const EngineSetParamsRequest*>(request);
            r.decodeMode = q.decodeMode;
            r.displayWidth = q.displayWidth;
            r.frameSkipMode = q.frameSkipMode;
            r.outputOrder = q.outputOrder;
            break;
        }
        case Kind::kDecode: {
            const auto& q = *static_cast<const EngineDecodeRequest*>(request);
            r.timestamp = q.timestamp;
            r.byteCount = q.byteCount;
            r.data = q.data;
            // Small ones only: a test of the bound passes tens of megabytes.
            if (q.data != nullptr && static_cast<int32_t>(q.byteCount) > 0 && q.byteCount <= (1u << 20)) {
                r.bytes.assign(q.data, q.data + q.byteCount);
            }
            r.output = q.output;
            break;
        }
        default: break;
    }
    requests.push_back(r);

    if (r.kind == Kind::kCreate) {
        auto* created = static_cast<EngineCreateResult*>(result);
        Answer answer = Next(createAnswers);
        created->errorCode = answer.error;
        if (answer.status != 0) return answer.status;
        // Like the engine: recordSize is left for the codec to fill in.
        g_handleStore.push_back(std::make_unique<EngineHandle>(EngineHandle{0, nullptr, &g_instanceMarker}));
        created->handle = g_handleStore.back().get();
        handles.push_back(created->handle);
        g_liveHandles.push_back(created->handle);
        return 0;
    }

    // The engine's handle checks.
    if (handle == nullptr) return Finish(result, {-1, kErrorNullHandle});
    if (!IsLive(handle)) {
        violations.push_back(std::string("request on a deleted or unknown handle: ") + KindName(r.kind));
        return Finish(result, {-1, kErrorNoInstance});
    }
    if (handle->recordSize != sizeof(EngineHandle)) {
        violations.push_back("handle without its record size");
        return Finish(result, {-1, kErrorBadHandleSize});
    }

    switch (r.kind) {
        case Kind::kDelete: {
            Answer answer = Next(deleteAnswers);
            if (answer.status == 0) {
                for (auto it = g_liveHandles.begin(); it != g_liveHandles.end(); ++it) {
                    if (*it == handle) {
                        g_liveHandles.erase(it);
                        break;
                    }
                }
            }
            return Finish(result, answer);
        }
        case Kind::kSetCores: return Finish(result, Next(setCoresAnswers));
        case Kind::kSetParams: return Finish(result, Next(setParamsAnswers));
        case Kind::kReset: return Finish(result, Next(resetAnswers));
        case Kind::kFlush: return Finish(result, Next(flushAnswers));
        case Kind::kSetHashCheck: return Finish(result, Next(setHashCheckAnswers));
        case Kind::kSetMessages: return Finish(result, {0, kEngineOk});
        case Kind::kStartDecoder: return Finish(result, Next(startDecoderAnswers));
        case Kind::kDecode:
            return Decode(*static_cast<const EngineDecodeRequest*>(request),
                          static_cast<EngineDecodeResult*>(result));
        case Kind::kBufferInfo: {
            BufferInfoAnswer answer = bufferInfoDefault;
            if (!bufferInfoAnswers.empty()) {
                answer = bufferInfoAnswers.front();
                bufferInfoAnswers.pop_front();
            }
            auto* info = static_cast<EngineBufferInfoResult*>(result);
            info->errorCode = answer.error;
            info->minOutputBufferCount = answer.count;
            for (int i = 0; i < 3; ++i) info->minOutputBufferSizes[i] = answer.sizes[i];
            info->codedLumaSamples = answer.codedLumaSamples;
            return answer.status;
        }
        default: return Finish(result, {-1, kErrorBadCommand});
    }
}

std::vector<Kind> Engine::Kinds() {
    std::vector<Kind> kinds;
    for (const Request& r : requests) kinds.push_back(r.kind);
    return kinds;
}

std::vector<Request> Engine::OfKind(Kind kind) {
    std::vector<Request> found;
    for (const Request& r : requests) {
        if (r.kind == kind) found.push_back(r);
    }
    return found;
}

const Request& Engine::LastOfKind(Kind kind) {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
        if (it->kind == kind) return *it;
    }
    static const Request none;
    return none;
}

}  // namespace fake
}  // namespace h265dec
