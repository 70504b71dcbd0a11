#include "codec/byte_stream_input.h"

#include <algorithm>
#include <cstring>

#include "codec/heap.h"
#include "h265dec/vcodec.h"

namespace h265dec {
namespace {

constexpr size_t kFirstCapacity = 64 * 1024;

}  // namespace

void ByteStreamInput::Start(size_t bound) {
    finder_ = AccessUnitFinder();
    bound_ = bound;
    refusals_ = 0;
    ending_ = false;
    piece_ = nullptr;
    pieceSize_ = 0;
    pieceScanned_ = 0;
    pieceStart_ = 0;
    bufferStart_ = 0;
    held_ = 0;
    handedFromBuffer_ = false;
}

void ByteStreamInput::Stop() {
    HeapRelease(buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
    Start(0);
}

void ByteStreamInput::Put(const uint8_t* data, size_t size, const ChunkMarks& marks) {
    if (piece_ != nullptr) {
        // The previous piece was left before its end: its rest is lost, and
        // so is every unit that held a byte of it.
        finder_.Drop();
        bufferStart_ = finder_.Scanned();
        held_ = 0;
    }
    piece_ = data;
    pieceSize_ = size;
    pieceScanned_ = 0;
    pieceStart_ = finder_.Scanned();
    marks_ = marks;
}

void ByteStreamInput::End() {
    piece_ = nullptr;
    pieceSize_ = 0;
    pieceScanned_ = 0;
    pieceStart_ = finder_.Scanned();
    ending_ = true;
}

uint32_t ByteStreamInput::TakeRefusals() {
    const uint32_t codes = refusals_;
    refusals_ = 0;
    return codes;
}

bool ByteStreamInput::Next(Unit* unit) {
    if (handedFromBuffer_) {
        handedFromBuffer_ = false;
        // The unit handed out is done with. What follows it (the next unit's
        // bytes before its first slice, as a rule) moves to the start when
        // that costs no more than the bytes it frees.
        const uint64_t keep = std::clamp(finder_.KeepFrom(), bufferStart_, bufferStart_ + held_);
        const auto dead = static_cast<size_t>(keep - bufferStart_);
        if (dead > 0 && dead >= held_ - dead) {
            std::memmove(buffer_, buffer_ + dead, held_ - dead);
            held_ -= dead;
            bufferStart_ = keep;
        }
    }
    for (;;) {
        FoundUnit found;
        if (finder_.Pop(&found)) {
            if (Hand(found, unit)) return true;
            continue;
        }
        if (piece_ != nullptr && pieceScanned_ < pieceSize_) {
            const size_t scanned = finder_.Scan(piece_ + pieceScanned_, pieceSize_ - pieceScanned_, marks_);
            // A scan takes bytes or finds a unit; never neither.
            pieceScanned_ = scanned > 0 ? pieceScanned_ + scanned : pieceSize_;
            continue;
        }
        if (ending_) {
            if (!finder_.Finished()) {
                finder_.Finish();
                continue;
            }
            // A new stream begins, with the buffer kept.
            const size_t bound = bound_;
            const uint32_t refusals = refusals_;
            Start(bound);
            refusals_ = refusals;
            return false;
        }
        if (piece_ != nullptr) KeepTail();
        return false;
    }
}

bool ByteStreamInput::Hand(const FoundUnit& found, Unit* unit) {
    const uint64_t size = found.end - found.start;
    if (size > bound_) {
        refusals_ |= H265DEC_ERROR_PICTURE_TOO_LARGE;
        return false;
    }
    unit->size = static_cast<size_t>(size);
    unit->marks = found.marks;
    if (piece_ != nullptr && found.start >= pieceStart_) {
        unit->data = piece_ + (found.start - pieceStart_);
        return true;
    }
    // Lost with bytes that could not be kept (refused when they were).
    if (found.start < bufferStart_) return false;
    if (!Hold(found.start, found.end)) {
        refusals_ |= H265DEC_ERROR_NO_MEMORY;
        return false;
    }
    unit->data = buffer_ + (found.start - bufferStart_);
    handedFromBuffer_ = true;
    return true;
}

bool ByteStreamInput::Hold(uint64_t from, uint64_t to) {
    const uint64_t end = bufferStart_ + held_;
    if (to <= end) return true;
    if (piece_ == nullptr || !Room(from, to)) return false;
    // The buffer ends where the piece's bytes not yet held begin.
    const uint64_t newEnd = bufferStart_ + held_;
    std::memcpy(buffer_ + held_, piece_ + (newEnd - pieceStart_), static_cast<size_t>(to - newEnd));
    held_ += static_cast<size_t>(to - newEnd);
    return true;
}

bool ByteStreamInput::Room(uint64_t from, uint64_t to) {
    const auto need = static_cast<size_t>(to - from);
    if (to - bufferStart_ <= capacity_) return true;
    const auto dead = static_cast<size_t>(from - bufferStart_);
    if (need <= capacity_) {
        std::memmove(buffer_, buffer_ + dead, held_ - dead);
    } else {
        const size_t capacity = std::max(need, std::min(std::max(2 * capacity_, kFirstCapacity), bound_));
        auto* grown = static_cast<uint8_t*>(HeapAllocate(capacity));
        if (grown == nullptr) return false;
        if (held_ > dead) std::memcpy(grown, buffer_ + dead, held_ - dead);
        HeapRelease(buffer_);
        buffer_ = grown;
        capacity_ = capacity;
    }
    held_ -= dead;
    bufferStart_ = from;
    return true;
}

void ByteStreamInput::KeepTail() {
    const uint64_t end = finder_.Scanned();
    if (end - finder_.KeepFrom() > bound_) {
        // A unit too long to hold: it goes, and so does whatever it holds.
        finder_.Drop();
        refusals_ |= H265DEC_ERROR_PICTURE_TOO_LARGE;
    }
    uint64_t keep = finder_.KeepFrom();
    if (keep >= bufferStart_ + held_) {
        bufferStart_ = keep;
        held_ = 0;
    }
    keep = std::max(keep, bufferStart_);
    if (!Hold(keep, end)) {
        finder_.Drop();
        refusals_ |= H265DEC_ERROR_NO_MEMORY;
        bufferStart_ = end;
        held_ = 0;
    }
    piece_ = nullptr;
    pieceSize_ = 0;
    pieceScanned_ = 0;
}

}  // namespace h265dec
