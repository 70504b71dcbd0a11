#include "engine/engine_instance.h"

#include <cstring>

#include "bitstream/nal_reader.h"
#include "engine/output_layout.h"

namespace h265dec {
namespace {

// Parameter sets kept for the next picture beyond this are stale repeats.
constexpr size_t kMaxPendingBytes = 1 << 20;

bool EndsHeaders(uint32_t type) {
    return IsVclNal(type) || type == kNalSeiPrefix || type == kNalSeiSuffix;
}

}  // namespace

uint32_t EngineInstance::GetBufferInfo(EngineBufferInfoResult* result) const {
    std::memset(reinterpret_cast<uint8_t*>(result) + sizeof(EngineResultHead), 0,
                sizeof(*result) - sizeof(EngineResultHead));
    result->minInputBufferCount = 1;
    result->minInputBufferSizes[0] = 5;
    result->minOutputBufferCount = 3;
    if (haveSequence_) {
        // The sizes are 32-bit words: what does not fit wraps.
        const auto luma = static_cast<uint32_t>(
            OutputLayout::For(displayWidth_, sequence_.Width(), sequence_.Height()).lumaSize);
        result->minOutputBufferSizes[0] = luma;
        result->minOutputBufferSizes[1] = luma / 4;
        result->minOutputBufferSizes[2] = luma / 4;
    }
    return kEngineOk;
}

uint32_t EngineInstance::ScanSequence(const uint8_t* data, size_t size, bool* found,
                                      SequenceInfo* next, bool* withoutSliceThreads) const {
    *found = false;
    *withoutSliceThreads = false;
    NalReader reader(data, size);
    NalUnit nal;
    while (reader.Next(&nal)) {
        if (nal.payloadSize < 2 || nal.type != kNalSps || nal.layerId != 0) continue;
        const uint8_t* payload = data + nal.payloadOffset;
        SequenceInfo info;
        SpsRest rest;
        if (ParseSps(payload, nal.payloadSize, &info, &rest) != ParseStatus::kOk) return kErrorBadParameterSet;
        *next = info;
        *found = true;
        if (SliceThreadRiceWorkaround::SpsNeedsIt(payload, nal.payloadSize, rest)) {  // libavcodec 5.1
            *withoutSliceThreads = true;
        }
    }
    return kEngineOk;
}

uint32_t EngineInstance::TakeSequence(const uint8_t* data, size_t size) {
    bool found = false;
    SequenceInfo next{};
    bool withoutSliceThreads = false;
    if (uint32_t error = ScanSequence(data, size, &found, &next, &withoutSliceThreads)) return error;
    if (!found) return kEngineOk;
    const bool change = haveSequence_ && SequenceChangeNeedsReset(sequence_, next);
    // The decoder is rebuilt without slice threads before such an SPS goes
    // in, which must not drop pictures it holds.
    const bool rebuild = withoutSliceThreads && SliceThreadsActive();
    // A change the decoder cannot follow in place: refuse the whole unit.
    if ((change || rebuild) && picturesDecoded_) return kErrorSequenceChange;
    if (withoutSliceThreads) riceWorkaround_.Engage();  // libavcodec 5.1
    sequence_ = next;
    haveSequence_ = true;
    pool_.LimitPictures(next.codedWidth, next.codedHeight);
    return kEngineOk;
}

size_t EngineInstance::LeadingParameterSetBytes(const uint8_t* data, size_t size) const {
    NalReader reader(data, size);
    NalUnit nal;
    while (reader.Next(&nal)) {
        if (nal.payloadSize >= 2 && EndsHeaders(nal.type)) return nal.startCodeOffset;
    }
    return size;
}

uint32_t EngineInstance::KeepParameterSets(const uint8_t* data, size_t size) {
    // Only parameter sets matter to the decoder before a picture; other
    // leading units (delimiters, garbage) are not worth keeping.
    NalReader reader(data, size);
    NalUnit nal;
    bool any = false;
    while (reader.Next(&nal)) {
        if (nal.payloadSize >= 2 && IsParameterSet(nal.type)) any = true;
    }
    if (!any) return kEngineOk;
    if (pendingSize_ + size > kMaxPendingBytes) pendingSize_ = 0;
    if (!pending_.Reserve(memory_, pendingSize_ + size, 0, pendingSize_)) return kErrorEngineNoMemory;
    std::memcpy(pending_.data() + pendingSize_, data, size);
    pendingSize_ += size;
    return kEngineOk;
}

uint32_t EngineInstance::DecodeHeaders(const uint8_t* data, size_t size, EngineDecodeResult* result) {
    size_t consumed = LeadingParameterSetBytes(data, size);
    if (uint32_t error = TakeSequence(data, consumed)) return error;
    if (uint32_t error = KeepParameterSets(data, consumed)) return error;
    result->bytesConsumed = static_cast<uint32_t>(consumed);
    return kEngineOk;
}

bool EngineInstance::BuffersFit(const OutputBufferDesc& output) const {
    return OutputLayout::For(displayWidth_, sequence_.Width(), sequence_.Height()).FitsIn(output);
}

}  // namespace h265dec
