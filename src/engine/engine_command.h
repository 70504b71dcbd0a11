// The decoding engine's command interface: one entry point, request and result
// records that start with their own size, and the engine's error codes.
//
// Records are laid out from 32-bit words; address fields take the width of an
// address, so on a 32-bit target the sizes are the fixed ones the codec and
// the engine agree on (checked below) and on wider targets each size word
// states sizeof().
#ifndef H265DEC_ENGINE_ENGINE_COMMAND_H
#define H265DEC_ENGINE_ENGINE_COMMAND_H

#include <cstdint>

namespace h265dec {

using AlignedAllocateFn = void* (*)(void* context, uint32_t alignment, uint32_t size);
using AlignedFreeFn = void (*)(void* context, void* block);

struct EngineHandle;
using EngineCommandFn = int32_t (*)(EngineHandle* handle, void* request, void* result);

struct EngineHandle {
    uint32_t recordSize;  // sizeof(EngineHandle); the engine refuses any other value
    EngineCommandFn commandEntry;
    void* engineInstance;
};

// Command classes and control sub-commands.
enum : uint32_t {
    kCommandCreate = 5,
    kCommandDelete = 6,
    kCommandControl = 7,
    kCommandDecode = 8,
};
enum : uint32_t {
    kControlSetParams = 1,
    kControlReset = 2,
    kControlGetBufferInfo = 5,
    kControlSetCores = 7,
    // Beyond the engine's basic commands, for this module's keys:
    kControlFlush = 10,          // later decode requests hand out the held pictures
    kControlSetThreadMode = 11,  // low-delay (slice threads) or throughput (frame threads too)
    kControlSetHashCheck = 12,   // compare pictures with their decoded picture hashes
    kControlSetMessages = 13,    // where libavcodec's messages about the decoder go
    kControlStartDecoder = 14,   // open the decoder with the settings made so far: the last request of Open
};
enum : uint32_t {
    kThreadModeLowDelay = 0,
    kThreadModeThroughput = 1,
};

enum : uint32_t {
    kOutputFormatPlanar420 = 1,
    kOutputFormatNative = 2,  // ours: the source's own sample format (output_layout.h)
    kDecodeModeFull = 0,
    kDecodeModeHeaderOnly = 1,
    kFrameSkipNone = 0x7FFFFFFF,
    kOutputOrderDisplay = 0,
    kMaxOutputBuffers = 64,
    kMaxCores = 8,
};

// Error codes the engine reports in the second word of every result.
enum : uint32_t {
    kEngineOk = 0,
    kErrorClassEngine = 0x2000,  // alone: core count outside 1..kMaxCores
    kErrorClassFatal = 0x4000,
    kErrorNullHandle = 0x2015,
    kErrorBadHandleSize = 0x2016,
    kErrorNoInstance = 0x2017,
    kErrorNoBufferCount = 0x201B,
    kErrorNullBuffer = 0x201C,
    kErrorZeroBufferSize = 0x201D,
    kErrorNullData = 0x201E,
    kErrorShortData = 0x2027,
    kErrorBuffersTooSmall = 0x2028,
    kErrorRecordSize = 0x2029,
    kErrorBadParameterSet = 0x2030,
    kErrorDamagedStream = 0x2031,
    kErrorUnsupportedStream = 0x2032,
    kErrorBadCommand = 0x2033,
    kErrorSequenceChange = 0x2A,  // an SPS changed size, DPB size or reorder depth mid-stream
    kErrorNoMemory = 0x2B,
    kErrorEngineNoMemory = kErrorClassFatal | kErrorNoMemory,
};

// Whether a request with this error code failed (status nonzero). Only
// kErrorBuffersTooSmall is no failure: the request's data was taken in, and
// the caller lays its buffers out anew for the sequence it announced.
constexpr bool IsFailure(uint32_t error) { return error != kEngineOk && error != kErrorBuffersTooSmall; }

// Common heads.
struct EngineRequestHead {
    uint32_t size;
    uint32_t commandClass;
};
struct EngineControlHead {
    uint32_t size;
    uint32_t commandClass;
    uint32_t subCommand;
};
struct EngineResultHead {
    uint32_t size;
    uint32_t errorCode;
};

struct EngineCreateRequest {
    uint32_t size;
    uint32_t commandClass;  // kCommandCreate
    uint32_t outputFormat;
    uint32_t sharedDisplayBuffers;
    AlignedAllocateFn allocate;
    AlignedFreeFn free;
    void* allocatorContext;
};
struct EngineCreateResult {
    uint32_t size;
    uint32_t errorCode;
    EngineHandle* handle;
};

struct EngineSetCoresRequest {
    uint32_t size;
    uint32_t commandClass;  // kCommandControl
    uint32_t subCommand;    // kControlSetCores
    uint32_t coreCount;
};

struct EngineSetThreadModeRequest {
    uint32_t size;
    uint32_t commandClass;  // kCommandControl
    uint32_t subCommand;    // kControlSetThreadMode
    uint32_t threadMode;
};

struct EngineSetHashCheckRequest {
    uint32_t size;
    uint32_t commandClass;  // kCommandControl
    uint32_t subCommand;    // kControlSetHashCheck
    uint32_t enabled;
};

// Receives a message libavcodec logged about the decoder: its level
// (libavutil's) and one line, on whichever thread logged it.
using MessageFn = void (*)(void* user, int32_t level, const char* line);

struct EngineSetMessagesRequest {
    uint32_t size;
    uint32_t commandClass;  // kCommandControl
    uint32_t subCommand;    // kControlSetMessages
    int32_t level;          // the least severe passed on
    MessageFn callback;     // null: none
    void* user;
};

struct EngineDeleteRequest {
    uint32_t size;
    uint32_t commandClass;  // kCommandDelete
};

struct EngineSetParamsRequest {
    uint32_t size;
    uint32_t commandClass;  // kCommandControl
    uint32_t subCommand;    // kControlSetParams
    uint32_t decodeMode;
    uint32_t displayWidth;
    uint32_t frameSkipMode;
    uint32_t outputOrder;
};

// Shared by Reset, GetBufferInfo, Flush and StartDecoder.
using EngineControlRequest = EngineControlHead;
// Shared by SetCores, Delete, SetParams, Reset, Flush and StartDecoder.
using EngineStatusResult = EngineResultHead;

// The output buffers offered with a decode request.
struct OutputBufferDesc {
    uint32_t bufferCount;
    uint8_t* buffers[kMaxOutputBuffers];
    uint32_t bufferSizes[kMaxOutputBuffers];
};

struct EngineDecodeRequest {
    uint32_t size;
    uint32_t commandClass;  // kCommandDecode
    uint32_t timestamp;
    uint32_t byteCount;
    const uint8_t* data;
    OutputBufferDesc output;
};

// The picture handed out for display, as written into the request's buffers.
struct DisplayedPicture {
    uint8_t* yAddress;
    uint8_t* uAddress;
    uint8_t* vAddress;
    uint32_t yWidth, yHeight, yStride;
    uint32_t uWidth, uHeight, uStride;
    uint32_t vWidth, vHeight, vStride;
};

// PictureFacts.damaged: damage reported in the picture itself, or in a
// picture it is predicted from (until an IRAP picture ends the chain).
enum : uint8_t {
    kDamagedItself = 1,
    kDamagedByReference = 2,
};

// What else is known of the picture handed out (twelve words of the result
// record that are the engine's to use). Code values are those of the VUI and SEI
// syntax; 0 where the field says "unknown" unless noted.
struct PictureFacts {
    uint32_t unitTimestamp;  // the timestamp of the decode request that carried its unit
    uint32_t frameRateNum;   // VUI timing: time_scale / num_units_in_tick, reduced; 0 / 0 without
    uint32_t frameRateDen;
    uint16_t sarWidth;       // 0:0 without
    uint16_t sarHeight;
    uint8_t fullRange;       // video_full_range_flag
    uint8_t colourPrimaries;
    uint8_t transferCharacteristics;
    uint8_t matrixCoefficients;
    int8_t chromaSampleLocation;  // chroma_sample_loc_type_top_field; -1 for a source not 4:2:0
    uint8_t picStruct;            // 0 frame, 1 top field, 2 bottom field, 7 doubling, 8 tripling
    uint8_t bitDepthLuma;
    uint8_t bitDepthChroma;
    uint8_t chromaFormat;         // chroma_format_idc
    uint8_t irap;
    uint8_t damaged;              // kDamagedItself, kDamagedByReference or 0
    uint8_t hashCheck;            // H265DEC_HASH_* of the public header
    uint8_t hashKind;             // 0 none, else hash_type + 1
    uint8_t unused[3];
    // Not a fact of the picture: a second code of the same decode request
    // (sending failed, and so did taking a picture out), 0 for none. The
    // codes stay apart: OR-ed, 0x2031 and 0x2032 would read as 0x2033.
    uint32_t secondError;
    uint32_t reserved[3];
};

struct EngineDecodeResult {
    uint32_t size;
    uint32_t errorCode;
    uint32_t bytesConsumed;
    uint32_t outputPresent;
    DisplayedPicture picture;
    PictureFacts facts;
};
static_assert(sizeof(PictureFacts) == 48, "the twelve words after the picture");

struct EngineBufferInfoResult {
    uint32_t size;
    uint32_t errorCode;
    uint32_t minInputBufferCount;
    uint32_t minOutputBufferCount;
    uint32_t minInputBufferSizes[kMaxOutputBuffers];
    uint32_t minOutputBufferSizes[kMaxOutputBuffers];
    // Ours, in the last words: luma samples of the sequence's coded picture,
    // before the conformance window crops it (what its buffers hold), and
    // of its output picture; 0 while no sequence is known.
    uint32_t codedLumaSamples;
    uint32_t outputLumaSamples;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(EngineHandle) == 12, "handle record");
static_assert(sizeof(EngineCreateRequest) == 28 && sizeof(EngineCreateResult) == 12, "create");
static_assert(sizeof(EngineSetCoresRequest) == 16 && sizeof(EngineStatusResult) == 8, "set cores");
static_assert(sizeof(EngineDeleteRequest) == 8, "delete");
static_assert(sizeof(EngineSetParamsRequest) == 28, "set params");
static_assert(sizeof(EngineDecodeRequest) == 536 && sizeof(EngineDecodeResult) == 112, "decode");
static_assert(sizeof(EngineSetMessagesRequest) == 24, "set messages");
static_assert(sizeof(EngineControlRequest) == 12 && sizeof(EngineBufferInfoResult) == 536,
              "buffer info, reset");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// 64-bit addresses (Linux x86-64 and 64-bit Windows alike): each address field
// 8 bytes at a multiple of 8, the words between them unchanged.
static_assert(sizeof(EngineHandle) == 24, "handle record");
static_assert(sizeof(EngineCreateRequest) == 40 && sizeof(EngineCreateResult) == 16, "create");
static_assert(sizeof(EngineSetCoresRequest) == 16 && sizeof(EngineStatusResult) == 8, "set cores");
static_assert(sizeof(EngineDeleteRequest) == 8, "delete");
static_assert(sizeof(EngineSetParamsRequest) == 28, "set params");
static_assert(sizeof(EngineDecodeRequest) == 800 && sizeof(EngineDecodeResult) == 128, "decode");
static_assert(sizeof(EngineSetMessagesRequest) == 32, "set messages");
static_assert(sizeof(EngineControlRequest) == 12 && sizeof(EngineBufferInfoResult) == 536,
              "buffer info, reset");
#endif
// Address-free requests of our own: one size on every target.
static_assert(sizeof(EngineSetThreadModeRequest) == 16 && sizeof(EngineSetHashCheckRequest) == 16,
              "thread mode, hash check");

// The engine's single entry point. Status 0 means success; the result's
// errorCode says more in either case.
int32_t EngineCommand(EngineHandle* handle, void* request, void* result);

// Allocator callbacks handed to the engine: any power-of-two alignment, null
// for no memory or a bad alignment; stateless and safe from any thread.
void* AlignedAllocate(void* context, uint32_t alignment, uint32_t size);
void AlignedFree(void* context, void* block);

// The version of the libavcodec the engine decodes with, as
// avcodec_version() gives it.
uint32_t LibavcodecVersion();

}  // namespace h265dec

#endif  // H265DEC_ENGINE_ENGINE_COMMAND_H
