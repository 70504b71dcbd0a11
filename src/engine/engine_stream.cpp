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

// The data up to the end of its first slice: what tells the sequence of its
// picture. Parameter sets after it are for later pictures; the frame decode
// of the rest takes them in.
size_t ThroughFirstSlice(const uint8_t* data, size_t size) {
    NalReader reader(data, size);
    NalUnit nal;
    while (reader.Next(&nal)) {
        if (nal.payloadSize >= 2 && IsVclNal(nal.type)) return nal.payloadOffset + nal.payloadSize;
    }
    return size;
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
        // At most 16888 x 16888 (ParseSps): it fits.
        result->codedLumaSamples = sequence_.codedWidth * sequence_.codedHeight;
    }
    return kEngineOk;
}

bool EngineInstance::NeedsNoSliceThreads(const uint8_t* data, size_t size) const {
    if (!SliceThreadRiceWorkaround::kNeeded) return false;  // persistent Rice
    NalReader reader(data, size);
    NalUnit nal;
    while (reader.Next(&nal)) {
        if (nal.payloadSize < 2 || nal.type != kNalSps || nal.layerId != 0) continue;
        const uint8_t* payload = data + nal.payloadOffset;
        SequenceInfo info;
        SpsRest rest;
        if (ParseSps(payload, nal.payloadSize, &info, &rest) == ParseStatus::kOk &&
            SliceThreadRiceWorkaround::SpsNeedsIt(payload, nal.payloadSize, rest)) {
            return true;
        }
    }
    return false;
}

uint32_t EngineInstance::TakeSequence(const uint8_t* data, size_t size) {
    // Tried on a copy: a unit refused below leaves the parameter sets as they were.
    SequenceActivation activation = activation_;
    UnitSequence unit;
    activation.Take(data, size, &unit);
    // The unit names no sequence but has one that cannot be read.
    if (unit.malformedSps > 0 && !unit.found) return kErrorBadParameterSet;
    const bool withoutSliceThreads = NeedsNoSliceThreads(data, size);
    if (unit.found) {
        const SequenceInfo& next = unit.sequence;
        const bool change = haveSequence_ && SequenceChangeNeedsReset(sequence_, next);
        // The decoder is rebuilt without slice threads before such an SPS goes
        // in, which must not drop pictures it holds.
        const bool rebuild = withoutSliceThreads && SliceThreadsActive();
        // A change the decoder cannot follow in place: refuse the whole unit.
        if ((change || rebuild) && picturesDecoded_) return kErrorSequenceChange;
        sequence_ = next;
        haveSequence_ = true;
        pool_.LimitPictures(next.codedWidth, next.codedHeight);
    }
    if (withoutSliceThreads) riceWorkaround_.Engage();  // persistent Rice
    activation_ = activation;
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
    // leading units (delimiters, garbage) are not worth keeping. Nor is an
    // SPS that cannot be read: libavcodec gives up the whole packet it is
    // in, and would lose the picture that these go in front of.
    static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
    NalReader reader(data, size);
    NalUnit nal;
    while (reader.Next(&nal)) {
        if (nal.payloadSize < 2 || !IsParameterSet(nal.type)) continue;
        const uint8_t* payload = data + nal.payloadOffset;
        SequenceInfo info;
        if (nal.type == kNalSps && nal.layerId == 0 &&
            ParseSps(payload, nal.payloadSize, &info) != ParseStatus::kOk) {
            continue;
        }
        const size_t bytes = sizeof kStartCode + nal.payloadSize;
        if (pendingSize_ + bytes > kMaxPendingBytes) pendingSize_ = 0;
        if (!pending_.Reserve(memory_, pendingSize_ + bytes, 0, pendingSize_)) return kErrorEngineNoMemory;
        std::memcpy(pending_.data() + pendingSize_, kStartCode, sizeof kStartCode);
        std::memcpy(pending_.data() + pendingSize_ + sizeof kStartCode, payload, nal.payloadSize);
        pendingSize_ += bytes;
    }
    return kEngineOk;
}

uint32_t EngineInstance::DecodeHeaders(const uint8_t* data, size_t size, EngineDecodeResult* result) {
    size_t consumed = LeadingParameterSetBytes(data, size);
    // Its first slice tells which of its SPS is the sequence.
    if (uint32_t error = TakeSequence(data, ThroughFirstSlice(data, size))) return error;
    if (uint32_t error = KeepParameterSets(data, consumed)) return error;
    result->bytesConsumed = static_cast<uint32_t>(consumed);
    return kEngineOk;
}

bool EngineInstance::BuffersFit(const OutputBufferDesc& output) const {
    return OutputLayout::For(displayWidth_, sequence_.Width(), sequence_.Height()).FitsIn(output);
}

}  // namespace h265dec
