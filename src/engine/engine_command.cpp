#include "engine/engine_command.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/engine_instance.h"

namespace h265dec {
namespace {

constexpr uint32_t kHandleAlignment = 128;

// Size words every command must carry: request, result.
struct RecordSizes {
    uint32_t request;
    uint32_t result;
};

bool ExpectedSizes(uint32_t commandClass, uint32_t subCommand, RecordSizes* sizes) {
    switch (commandClass) {
        case kCommandCreate:
            *sizes = {sizeof(EngineCreateRequest), sizeof(EngineCreateResult)};
            return true;
        case kCommandDelete:
            *sizes = {sizeof(EngineDeleteRequest), sizeof(EngineStatusResult)};
            return true;
        case kCommandDecode:
            *sizes = {sizeof(EngineDecodeRequest), sizeof(EngineDecodeResult)};
            return true;
        case kCommandControl:
            switch (subCommand) {
                case kControlSetParams:
                    *sizes = {sizeof(EngineSetParamsRequest), sizeof(EngineStatusResult)};
                    return true;
                case kControlSetCores:
                    *sizes = {sizeof(EngineSetCoresRequest), sizeof(EngineStatusResult)};
                    return true;
                case kControlSetThreadMode:
                    *sizes = {sizeof(EngineSetThreadModeRequest), sizeof(EngineStatusResult)};
                    return true;
                case kControlSetHashCheck:
                    *sizes = {sizeof(EngineSetHashCheckRequest), sizeof(EngineStatusResult)};
                    return true;
                case kControlSetMessages:
                    *sizes = {sizeof(EngineSetMessagesRequest), sizeof(EngineStatusResult)};
                    return true;
                case kControlGetBufferInfo:
                    *sizes = {sizeof(EngineControlRequest), sizeof(EngineBufferInfoResult)};
                    return true;
                case kControlReset:
                case kControlFlush:
                case kControlStartDecoder:
                    *sizes = {sizeof(EngineControlRequest), sizeof(EngineStatusResult)};
                    return true;
                default:
                    return false;
            }
        default:
            return false;
    }
}

int32_t Finish(EngineResultHead* result, uint32_t error) {
    result->errorCode = error;
    return IsFailure(error) ? -1 : 0;
}

int32_t Create(const EngineCreateRequest& request, EngineCreateResult* result) {
    result->handle = nullptr;
    if (request.allocate == nullptr || request.free == nullptr) {
        return Finish(reinterpret_cast<EngineResultHead*>(result), kErrorBadCommand);
    }
    if ((request.outputFormat != kOutputFormatPlanar420 && request.outputFormat != kOutputFormatNative) ||
        request.sharedDisplayBuffers != 0) {
        return Finish(reinterpret_cast<EngineResultHead*>(result), kErrorUnsupportedStream);
    }
    void* memory = request.allocate(request.allocatorContext, kHandleAlignment, sizeof(EngineHandle));
    if (memory == nullptr) {
        return Finish(reinterpret_cast<EngineResultHead*>(result), kErrorEngineNoMemory);
    }
    uint32_t error = kEngineOk;
    EngineInstance* instance =
        EngineInstance::Create(request.allocate, request.free, request.outputFormat == kOutputFormatNative, &error);
    if (instance == nullptr) {
        request.free(request.allocatorContext, memory);
        return Finish(reinterpret_cast<EngineResultHead*>(result), error);
    }
    auto* handle = new (memory) EngineHandle{0, nullptr, instance};
    result->handle = handle;
    return Finish(reinterpret_cast<EngineResultHead*>(result), kEngineOk);
}

// A request whose records and handle passed the checks.
int32_t Dispatch(EngineHandle* handle, EngineInstance* instance, uint32_t commandClass, uint32_t subCommand,
                 void* request, EngineResultHead* resultHead) {
    void* result = resultHead;
    switch (commandClass) {
        case kCommandDelete: {
            // The handle record goes back through the allocator it came from.
            AlignedFreeFn release = instance->FreeFunction();
            instance->Destroy();
            handle->engineInstance = nullptr;
            release(nullptr, handle);
            return Finish(resultHead, kEngineOk);
        }
        case kCommandDecode: {
            uint32_t error = instance->Decode(*static_cast<const EngineDecodeRequest*>(request),
                                              static_cast<EngineDecodeResult*>(result));
            return Finish(resultHead, error);
        }
        default:
            break;
    }
    uint32_t error = kEngineOk;
    switch (subCommand) {
        case kControlSetParams:
            error = instance->SetParams(*static_cast<const EngineSetParamsRequest*>(request));
            break;
        case kControlSetCores:
            error = instance->SetCores(static_cast<const EngineSetCoresRequest*>(request)->coreCount);
            break;
        case kControlSetThreadMode:
            error = instance->SetThreadMode(static_cast<const EngineSetThreadModeRequest*>(request)->threadMode);
            break;
        case kControlSetHashCheck:
            error = instance->SetHashCheck(static_cast<const EngineSetHashCheckRequest*>(request)->enabled != 0);
            break;
        case kControlSetMessages: {
            const auto& messages = *static_cast<const EngineSetMessagesRequest*>(request);
            error = instance->SetMessages(messages.callback, messages.user, messages.level);
            break;
        }
        case kControlGetBufferInfo:
            error = instance->GetBufferInfo(static_cast<EngineBufferInfoResult*>(result));
            break;
        case kControlReset:
            error = instance->Reset();
            break;
        case kControlFlush:
            error = instance->Flush();
            break;
        case kControlStartDecoder:
            error = instance->StartDecoder();
            break;
        default:
            error = kErrorBadCommand;
            break;
    }
    return Finish(resultHead, error);
}

}  // namespace

uint32_t LibavcodecVersion() { return avcodec_version(); }

int32_t EngineCommand(EngineHandle* handle, void* request, void* result) {
    if (request == nullptr || result == nullptr) return -1;
    const auto* head = static_cast<const EngineRequestHead*>(request);
    auto* resultHead = static_cast<EngineResultHead*>(result);
    const bool control = head->commandClass == kCommandControl;
    if (control && head->size < sizeof(EngineControlHead)) {
        // Too short to name its sub-command: nothing beyond the size word is read.
        return resultHead->size >= sizeof(EngineResultHead) ? Finish(resultHead, kErrorRecordSize) : -1;
    }
    const uint32_t subCommand = control ? static_cast<const EngineControlHead*>(request)->subCommand : 0;
    RecordSizes sizes{};
    if (!ExpectedSizes(head->commandClass, subCommand, &sizes)) {
        return resultHead->size >= sizeof(EngineResultHead) ? Finish(resultHead, kErrorBadCommand) : -1;
    }
    // The result's size word is checked before anything is written into it.
    if (resultHead->size != sizes.result) return -1;
    if (head->size != sizes.request) return Finish(resultHead, kErrorRecordSize);

    if (head->commandClass == kCommandCreate) {
        return Create(*static_cast<const EngineCreateRequest*>(request), static_cast<EngineCreateResult*>(result));
    }
    if (handle == nullptr) return Finish(resultHead, kErrorNullHandle);
    if (handle->recordSize != sizeof(EngineHandle)) return Finish(resultHead, kErrorBadHandleSize);
    auto* instance = static_cast<EngineInstance*>(handle->engineInstance);
    if (instance == nullptr || !instance->IsValid()) return Finish(resultHead, kErrorNoInstance);

    return Dispatch(handle, instance, head->commandClass, subCommand, request, resultHead);
}

}  // namespace h265dec
