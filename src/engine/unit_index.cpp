#include "engine/unit_index.h"

namespace h265dec {
namespace {

// Entries a unit of one slice per picture and its parameter sets and SEI
// need, many times over; more grow the block.
constexpr size_t kMinNals = 64;
constexpr size_t kMinSps = 4;

}  // namespace

NalIndex UnitIndex::Whole() const {
    NalIndex index;
    index.data = data_;
    index.nals = reinterpret_cast<const NalEntry*>(nals_.data());
    index.count = nalCount_;
    index.sps = reinterpret_cast<const SpsEntry*>(sps_.data());
    index.end = size_;
    return index;
}

bool UnitIndex::For(const EngineMemory& memory, const uint8_t* data, size_t size, NalIndex* index) {
    const size_t offered = offered_;
    offered_ = kNone;
    if (offered != kNone) {
        const NalIndex part = Whole().From(offered);
        if (data == data_ + part.origin && size == size_ - part.origin) {
            *index = part;
            return true;
        }
    }
    memory_ = &memory;
    nalCount_ = spsCount_ = 0;
    data_ = data;
    size_ = size;
    const bool indexed = IndexUnit(data, size, this);
    memory_ = nullptr;
    if (!indexed) {
        data_ = nullptr;
        nalCount_ = spsCount_ = 0;
        return false;
    }
    *index = Whole();
    return true;
}

NalEntry* UnitIndex::AddNal() {
    if (!nals_.Reserve(*memory_, (nalCount_ + 1) * sizeof(NalEntry), kMinNals * sizeof(NalEntry),
                       nalCount_ * sizeof(NalEntry))) {
        return nullptr;
    }
    return reinterpret_cast<NalEntry*>(nals_.data()) + nalCount_++;
}

SpsEntry* UnitIndex::AddSps() {
    if (!sps_.Reserve(*memory_, (spsCount_ + 1) * sizeof(SpsEntry), kMinSps * sizeof(SpsEntry),
                      spsCount_ * sizeof(SpsEntry))) {
        return nullptr;
    }
    return reinterpret_cast<SpsEntry*>(sps_.data()) + spsCount_++;
}

void UnitIndex::OfferFrom(const NalIndex& part, size_t i) {
    const auto* first = reinterpret_cast<const NalEntry*>(nals_.data());
    offering_ = data_ != nullptr ? static_cast<size_t>(part.nals + i - first) : kNone;
}

void UnitIndex::EndRequest() {
    offered_ = offering_;
    offering_ = kNone;
}

void UnitIndex::Withdraw() { offered_ = offering_ = kNone; }

void UnitIndex::Release(const EngineMemory& memory) {
    nals_.Release(memory);
    sps_.Release(memory);
    nalCount_ = spsCount_ = 0;
    data_ = nullptr;
    Withdraw();
}

}  // namespace h265dec
