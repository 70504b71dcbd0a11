#include "engine/engine_instance.h"

#include <cstring>

#include "bitstream/nal_index.h"
#include "bitstream/nal_reader.h"
#include "engine/output_layout.h"

namespace h265dec {
namespace {

// Parameter sets kept for the next picture beyond this are stale repeats.
constexpr size_t kMaxPendingBytes = 1 << 20;

bool EndsHeaders(uint32_t type) {
    return IsVclNal(type) || type == kNalSeiPrefix || type == kNalSeiSuffix;
}

// The unit up to its first slice, that slice included: what tells the
// sequence of its picture. Parameter sets after it are for later pictures;
// the frame decode of the rest takes them in.
NalIndex ThroughFirstSlice(const NalIndex& unit) {
    const size_t slice = unit.Find(IsVclNal);
    return unit.First(slice < unit.count ? slice + 1 : unit.count);
}

}  // namespace

uint32_t EngineInstance::GetBufferInfo(EngineBufferInfoResult* result) const {
    std::memset(reinterpret_cast<uint8_t*>(result) + sizeof(EngineResultHead), 0,
                sizeof(*result) - sizeof(EngineResultHead));
    result->minInputBufferCount = 1;
    result->minInputBufferSizes[0] = 5;
    result->minOutputBufferCount = 3;
    if (haveSequence_) {
        const OutputLayout layout = SequenceLayout();
        // The sizes are 32-bit words: what does not fit wraps.
        result->minOutputBufferCount = layout.planes;
        result->minOutputBufferSizes[0] = static_cast<uint32_t>(layout.lumaSize);
        for (uint32_t i = 1; i < layout.planes; ++i) {
            result->minOutputBufferSizes[i] = static_cast<uint32_t>(layout.chromaSize);
        }
        // At most 16888 x 16888 (ParseSps): they fit.
        result->codedLumaSamples = sequence_.codedWidth * sequence_.codedHeight;
        result->outputLumaSamples = sequence_.Width() * sequence_.Height();
    }
    return kEngineOk;
}

bool EngineInstance::NeedsNoSliceThreads(const NalIndex& unit) const {
    if (!SliceThreadRiceWorkaround::kNeeded) return false;  // persistent Rice
    for (size_t i = 0; i < unit.count; ++i) {
        const NalEntry& nal = unit.nals[i];
        if (nal.payloadSize < 2 || nal.type != kNalSps || nal.layerId != 0) continue;
        const SpsEntry& sps = unit.Sps(nal);
        if (sps.status == ParseStatus::kOk &&
            SliceThreadRiceWorkaround::SpsNeedsIt(unit.Payload(nal), nal.payloadSize, sps.rest)) {
            return true;
        }
    }
    return false;
}

uint32_t EngineInstance::TakeSequence(const NalIndex& part) {
    // Tried on a copy: a unit refused below leaves the parameter sets as they were.
    SequenceActivation activation = activation_;
    UnitSequence unit;
    activation.Take(part, &unit);
    // The unit names no sequence but has one that cannot be read.
    if (unit.malformedSps > 0 && !unit.found) return kErrorBadParameterSet;
    const bool withoutSliceThreads = NeedsNoSliceThreads(part);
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

size_t EngineInstance::LeadingParameterSets(const NalIndex& unit) { return unit.Find(EndsHeaders); }

uint32_t EngineInstance::KeepParameterSets(const NalIndex& part) {
    // Only parameter sets matter to the decoder before a picture; other
    // leading units (delimiters, garbage) are not worth keeping. Nor is an
    // SPS that cannot be read: libavcodec gives up the whole packet it is
    // in, and would lose the picture that these go in front of.
    static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
    for (size_t i = 0; i < part.count; ++i) {
        const NalEntry& nal = part.nals[i];
        if (nal.payloadSize < 2 || !IsParameterSet(nal.type)) continue;
        if (nal.type == kNalSps && nal.layerId == 0 && part.Sps(nal).status != ParseStatus::kOk) continue;
        const uint8_t* payload = part.Payload(nal);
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
    NalIndex unit;
    if (!unitIndex_.For(memory_, data, size, &unit)) return kErrorEngineNoMemory;
    const size_t leading = LeadingParameterSets(unit);
    // Its first slice tells which of its SPS is the sequence.
    if (uint32_t error = TakeSequence(ThroughFirstSlice(unit))) return error;
    if (TilesWithWppPictures::kNeeded) tilesWithWpp_.Take(unit.First(leading));  // tiles with WPP
    if (uint32_t error = KeepParameterSets(unit.First(leading))) return error;
    result->bytesConsumed = static_cast<uint32_t>(unit.BytesBefore(leading));
    // The frame decode of the rest reads the same index.
    unitIndex_.OfferFrom(unit, leading);
    return kEngineOk;
}

bool EngineInstance::BuffersFit(const OutputBufferDesc& output) const {
    return SequenceLayout().FitsIn(output);
}

OutputLayout EngineInstance::SequenceLayout() const {
    return OutputLayout::For(displayWidth_, sequence_.Width(), sequence_.Height(),
                             FormatOf(sequence_.chromaFormatIdc, sequence_.bitDepthLuma));
}

}  // namespace h265dec
