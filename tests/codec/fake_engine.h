// A scripted stand-in for the decoding engine: records every request the
// codec makes and answers from a script. State is static because the codec
// calls a plain function.
#ifndef H265DEC_TESTS_CODEC_FAKE_ENGINE_H
#define H265DEC_TESTS_CODEC_FAKE_ENGINE_H

#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "engine/engine_command.h"

namespace h265dec {
namespace fake {

enum class Kind {
    kCreate,
    kDelete,
    kSetCores,
    kSetParams,
    kDecode,
    kBufferInfo,
    kReset,
    kFlush,
    kSetHashCheck,
    kSetMessages,
    kStartDecoder,
    kOther
};

const char* KindName(Kind kind);
std::ostream& operator<<(std::ostream& out, Kind kind);

// One request as the codec made it.
struct Request {
    Kind kind = Kind::kOther;
    EngineHandle* handle = nullptr;
    uint32_t commandClass = 0;
    uint32_t subCommand = 0;
    uint32_t requestSize = 0;
    uint32_t resultSize = 0;
    // Create.
    uint32_t outputFormat = 0;
    uint32_t sharedDisplayBuffers = 0;
    AlignedAllocateFn allocate = nullptr;
    AlignedFreeFn free = nullptr;
    void* allocatorContext = nullptr;
    // Set cores.
    uint32_t coreCount = 0;
    // Set messages.
    MessageFn messageCallback = nullptr;
    void* messageUser = nullptr;
    int32_t messageLevel = 0;
    // Set params.
    uint32_t decodeMode = 0;
    uint32_t displayWidth = 0;
    uint32_t frameSkipMode = 0;
    uint32_t outputOrder = 0;
    // Decode.
    uint32_t timestamp = 0;
    uint32_t byteCount = 0;
    const uint8_t* data = nullptr;
    std::vector<uint8_t> bytes;  // the data as it was during the request, up to 1 MiB
    OutputBufferDesc output{};
};

// Answer to a request other than decode and buffer info.
struct Answer {
    int32_t status = 0;
    uint32_t error = 0;
};

// Geometry of a picture the fake hands out. Zero chroma fields are derived
// from the luma ones (halves).
struct Picture {
    uint32_t yWidth = 0, yHeight = 0, yStride = 0;
    uint32_t uWidth = 0, uHeight = 0, uStride = 0;
    uint32_t vWidth = 0, vHeight = 0, vStride = 0;
    uint8_t seed = 0;  // distinguishes pictures in the pattern
    // Hand out these numbers without writing anything (for pictures the
    // request's buffers cannot hold).
    bool describeOnly = false;
};

Picture MakePicture(uint32_t width, uint32_t height, uint8_t seed, uint32_t stride = 0);
void PrintTo(const Picture& p, std::ostream* out);

struct DecodeAnswer {
    int32_t status = 0;
    uint32_t error = 0;
    uint32_t consumed = 0;
    bool hasPicture = false;
    Picture picture;
    PictureFacts facts{};  // handed out with the picture
    bool throwBadAlloc = false;  // as an allocation inside the engine that throws
};

DecodeAnswer Failure(uint32_t error);
DecodeAnswer WithPicture(const Picture& picture, int32_t status = 0, uint32_t error = 0);

struct BufferInfoAnswer {
    int32_t status = 0;
    uint32_t error = 0;
    uint32_t count = 3;
    uint32_t sizes[3] = {0, 0, 0};
    uint32_t codedLumaSamples = 0;
};

BufferInfoAnswer SizesFor(uint32_t width, uint32_t height);

// Sample value the fake writes at (plane, row, column) of a picture; bytes
// between a row's width and its stride get kPadding.
uint8_t PatternByte(int plane, uint32_t row, uint32_t column, uint8_t seed);
constexpr uint8_t kPadding = 0xEE;

// The script and the record.
struct Engine {
    static void Reset();
    static int32_t Command(EngineHandle* handle, void* request, void* result);

    static std::vector<Request> requests;
    static std::deque<Answer> createAnswers, deleteAnswers, setCoresAnswers, setParamsAnswers, resetAnswers,
        flushAnswers, setHashCheckAnswers, startDecoderAnswers;
    static std::deque<DecodeAnswer> decodeAnswers;          // empty: success, nothing handed out
    static std::deque<BufferInfoAnswer> bufferInfoAnswers;  // empty: bufferInfoDefault
    static BufferInfoAnswer bufferInfoDefault;
    // Problems the fake saw (a write that would not fit, an unknown request).
    static std::vector<std::string> violations;
    // Handles handed out so far, in order.
    static std::vector<EngineHandle*> handles;

    static std::vector<Kind> Kinds();
    static std::vector<Request> OfKind(Kind kind);
    static const Request& LastOfKind(Kind kind);
};

}  // namespace fake
}  // namespace h265dec

#endif  // H265DEC_TESTS_CODEC_FAKE_ENGINE_H
