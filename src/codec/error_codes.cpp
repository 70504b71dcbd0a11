// The error codes of the public header are the engine's codes, which the
// codec passes on unchanged into the error word: each pair is checked here.
// (0x2C, the picture above capacity, is the codec's own.) So are the hash
// check's outcomes and the damage values, which go unchanged into
// PictureInfo.hashCheck and PictureInfo.damaged.
#include "engine/engine_command.h"
#include "engine/picture_hash.h"
#include "h265dec/vcodec.h"

namespace h265dec {

#define H265DEC_SAME_CODE(publicCode, engineCode) \
    static_assert(static_cast<uint32_t>(publicCode) == (engineCode), #publicCode " differs from " #engineCode)

H265DEC_SAME_CODE(H265DEC_ERROR_SIZE_CHANGE, kErrorSequenceChange);
H265DEC_SAME_CODE(H265DEC_ERROR_NO_MEMORY, kErrorNoMemory);
H265DEC_SAME_CODE(H265DEC_ERROR_ENGINE, kErrorClassEngine);
H265DEC_SAME_CODE(H265DEC_ERROR_FATAL, kErrorClassFatal);
H265DEC_SAME_CODE(H265DEC_ERROR_NULL_HANDLE, kErrorNullHandle);
H265DEC_SAME_CODE(H265DEC_ERROR_BAD_HANDLE, kErrorBadHandleSize);
H265DEC_SAME_CODE(H265DEC_ERROR_NO_INSTANCE, kErrorNoInstance);
H265DEC_SAME_CODE(H265DEC_ERROR_NO_BUFFERS, kErrorNoBufferCount);
H265DEC_SAME_CODE(H265DEC_ERROR_NULL_BUFFER, kErrorNullBuffer);
H265DEC_SAME_CODE(H265DEC_ERROR_EMPTY_BUFFER, kErrorZeroBufferSize);
H265DEC_SAME_CODE(H265DEC_ERROR_NULL_DATA, kErrorNullData);
H265DEC_SAME_CODE(H265DEC_ERROR_SHORT_DATA, kErrorShortData);
H265DEC_SAME_CODE(H265DEC_ERROR_BUFFERS_TOO_SMALL, kErrorBuffersTooSmall);
H265DEC_SAME_CODE(H265DEC_ERROR_RECORD_SIZE, kErrorRecordSize);
H265DEC_SAME_CODE(H265DEC_ERROR_BAD_PARAMETER_SET, kErrorBadParameterSet);
H265DEC_SAME_CODE(H265DEC_ERROR_DAMAGED_STREAM, kErrorDamagedStream);
H265DEC_SAME_CODE(H265DEC_ERROR_UNSUPPORTED, kErrorUnsupportedStream);
H265DEC_SAME_CODE(H265DEC_ERROR_BAD_COMMAND, kErrorBadCommand);
H265DEC_SAME_CODE(H265DEC_ERROR_ENGINE_NO_MEMORY, kErrorEngineNoMemory);

H265DEC_SAME_CODE(H265DEC_DAMAGED_ITSELF, kDamagedItself);
H265DEC_SAME_CODE(H265DEC_DAMAGED_BY_REFERENCE, kDamagedByReference);
H265DEC_SAME_CODE(H265DEC_HASH_NONE, static_cast<uint32_t>(HashCheck::kNone));
H265DEC_SAME_CODE(H265DEC_HASH_MATCHED, static_cast<uint32_t>(HashCheck::kMatched));
H265DEC_SAME_CODE(H265DEC_HASH_MISMATCHED, static_cast<uint32_t>(HashCheck::kMismatched));

#undef H265DEC_SAME_CODE

}  // namespace h265dec
