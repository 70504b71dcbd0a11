#include "bitstream/access_unit_finder.h"

#include <algorithm>
#include <cstring>

#include "bitstream/nal_reader.h"

namespace h265dec {

size_t AccessUnitFinder::Scan(const uint8_t* data, size_t size, const ChunkMarks& marks) {
    if (finished_ || data == nullptr || size == 0 || readyCount_ > 0) return 0;
    const uint64_t base = scanned_;
    recent_[recentCount_ % kRecentChunks] = {base, marks};
    ++recentCount_;
    size_t at = 0;
    size_t scanned = size;
    if (nalOpen_ && TakeHeader(data, base, size)) {
        scanned = static_cast<size_t>(payload_ + sizeof header_ - base);
        at = size;
    }
    while (at < size) {
        const void* hit = std::memchr(data + at, 1, size - at);
        if (hit == nullptr) break;
        const auto one = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        const uint64_t zeros = ZerosBefore(data, at, one);
        at = one + 1;
        zeroRun_ = 0;
        if (zeros < 2) continue;
        StartCode(data, base, one, zeros);
        if (readyCount_ > 0) {
            scanned = at;
            break;
        }
        if (TakeHeader(data, base, size)) {
            scanned = static_cast<size_t>(payload_ + sizeof header_ - base);
            break;
        }
    }
    // A scan that found a unit ends on a start code's 01 or on a slice
    // header's third byte, which is not zero either.
    zeroRun_ = readyCount_ > 0 ? 0 : ZerosBefore(data, at, size);
    scanned_ = base + scanned;
    if (nalOpen_) CaptureHeader(data, base, scanned_);
    return scanned;
}

bool AccessUnitFinder::TakeHeader(const uint8_t* data, uint64_t base, size_t size) {
    const size_t before = headerBytes_;
    CaptureHeader(data, base, base + size);
    if (before >= sizeof header_ || headerBytes_ < sizeof header_) return false;
    // A slice that starts a picture after the unit's slices closes the unit
    // as soon as its header shows it, not at its own end: the next unit's
    // first slice is then not yet scanned. Its third byte, with the flag
    // set, is no zero: the NAL unit is long enough to count.
    const uint32_t type = (header_[0] >> 1) & 0x3Fu;
    if (!IsVclNal(type) || !unitHasVcl_ || !IsFirstSliceOfPicture(header_, sizeof header_)) return false;
    if (leadStart_ != kNone) {
        CloseUnitBeforeLead();
    } else {
        CloseUnit();
    }
    return true;
}

uint64_t AccessUnitFinder::ZerosBefore(const uint8_t* data, size_t from, size_t to) const {
    size_t k = to;
    while (k > from && data[k - 1] == 0) --k;
    return k == from ? zeroRun_ + (to - from) : to - k;
}

void AccessUnitFinder::StartCode(const uint8_t* data, uint64_t base, size_t at, uint64_t zeros) {
    const uint64_t code = base + at - 2;
    if (nalOpen_) {
        CaptureHeader(data, base, code);
        EndNal(code, zeros - 2);
    }
    // One zero byte before 00 00 01 makes it the 4-byte form; zeros before
    // that are trailing zeros of the previous unit.
    nalStart_ = zeros >= 3 ? code - 1 : code;
    nalMarks_ = MarksAt(nalStart_);
    nalOpen_ = true;
    payload_ = code + 3;
    headerBytes_ = 0;
}

void AccessUnitFinder::CaptureHeader(const uint8_t* data, uint64_t base, uint64_t limit) {
    const uint64_t stop = std::min<uint64_t>(payload_ + sizeof header_, limit);
    for (uint64_t offset = payload_ + headerBytes_; offset < stop; ++offset) {
        header_[headerBytes_++] = data[offset - base];
    }
}

const ChunkMarks& AccessUnitFinder::MarksAt(uint64_t offset) const {
    // The newest chunk that begins at or before the offset; a start code is
    // never longer than the chunks remembered.
    const size_t count = std::min(recentCount_, kRecentChunks);
    for (size_t i = 1; i < count; ++i) {
        const Chunk& chunk = recent_[(recentCount_ - i) % kRecentChunks];
        if (chunk.base <= offset) return chunk.marks;
    }
    return recent_[(recentCount_ - count) % kRecentChunks].marks;
}

void AccessUnitFinder::EndNal(uint64_t end, uint64_t zerosBefore) {
    nalOpen_ = false;
    // Zero bytes before the next start code are its zero_byte or
    // trailing_zero_8bits: no part of this NAL unit.
    const uint64_t e = std::max(payload_, end - zerosBefore);
    const uint64_t length = e - payload_;
    if (length < 2) return;  // no NAL header to classify

    const uint32_t type = (header_[0] >> 1) & 0x3Fu;
    const bool vcl = IsVclNal(type);
    const bool firstSlice = vcl && IsFirstSliceOfPicture(header_, static_cast<size_t>(std::min<uint64_t>(length, 3)));
    if (dropping_) {
        if (nalStart_ < droppedBefore_ || !(type == kNalAud || LeadsAccessUnit(type) || firstSlice)) return;
        dropping_ = false;
    }
    if (type == kNalAud) {
        CloseUnit();
    } else if (vcl) {
        // A slice that starts a picture closed the unit at its header
        // (TakeHeader); any other stays in it with the leading units before it.
        leadStart_ = kNone;
    } else if (unitHasVcl_ && leadStart_ == kNone && LeadsAccessUnit(type)) {
        leadStart_ = nalStart_;
        leadMarks_ = nalMarks_;
        leadUnitEnd_ = unitEnd_;
    }

    if (unitStart_ == kNone) {
        unitStart_ = nalStart_;
        unitMarks_ = nalMarks_;
    }
    unitEnd_ = e;
    if (vcl) unitHasVcl_ = true;
}

void AccessUnitFinder::CloseUnit() {
    leadStart_ = kNone;
    if (unitStart_ == kNone) return;
    ready_[(readyFirst_ + readyCount_) % kReadyUnits] = {unitStart_, unitEnd_, unitMarks_};
    ++readyCount_;
    unitStart_ = kNone;
    unitHasVcl_ = false;
}

void AccessUnitFinder::CloseUnitBeforeLead() {
    const uint64_t nextStart = leadStart_;
    const ChunkMarks nextMarks = leadMarks_;
    const uint64_t nextEnd = unitEnd_;
    unitEnd_ = leadUnitEnd_;
    CloseUnit();
    unitStart_ = nextStart;
    unitMarks_ = nextMarks;
    unitEnd_ = nextEnd;
}

void AccessUnitFinder::Finish() {
    if (finished_) return;
    finished_ = true;
    if (nalOpen_) EndNal(scanned_, zeroRun_);
    if (leadStart_ != kNone) CloseUnitBeforeLead();
    CloseUnit();
}

bool AccessUnitFinder::Pop(FoundUnit* unit) {
    while (readyCount_ > 0) {
        *unit = ready_[readyFirst_];
        readyFirst_ = (readyFirst_ + 1) % kReadyUnits;
        --readyCount_;
        if (unit->start >= droppedBefore_) return true;
    }
    return false;
}

uint64_t AccessUnitFinder::KeepFrom() const {
    // Zero bytes at the end may begin the next start code.
    uint64_t keep = std::max(scanned_ - std::min<uint64_t>(zeroRun_, 3), droppedBefore_);
    for (uint64_t start : {nalOpen_ ? nalStart_ : kNone, leadStart_, unitStart_}) {
        if (start != kNone && start >= droppedBefore_) keep = std::min(keep, start);
    }
    for (size_t i = 0; i < readyCount_; ++i) {
        const uint64_t start = ready_[(readyFirst_ + i) % kReadyUnits].start;
        if (start >= droppedBefore_) keep = std::min(keep, start);
    }
    return keep;
}

void AccessUnitFinder::Drop() {
    droppedBefore_ = scanned_ - std::min<uint64_t>(zeroRun_, 3);
    dropping_ = true;
    unitStart_ = kNone;
    unitHasVcl_ = false;
    leadStart_ = kNone;
}

}  // namespace h265dec
