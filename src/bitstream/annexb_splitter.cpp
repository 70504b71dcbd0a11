#include "bitstream/annexb_splitter.h"

#include <cstring>
#include <utility>

#include "bitstream/nal_reader.h"

namespace h265dec {

void AnnexBSplitter::Push(const uint8_t* data, size_t size) {
    if (finished_ || data == nullptr || size == 0) return;
    buf_.insert(buf_.end(), data, data + size);
    Scan();
    Compact();
}

void AnnexBSplitter::Finish() {
    if (finished_) return;
    finished_ = true;
    if (nalStart_ != kNone) EndNal(buf_.size());
    if (leadStart_ != kNone) CloseUnitBeforeLead();
    CloseUnit();
    buf_.clear();
    buf_.shrink_to_fit();
}

bool AnnexBSplitter::Pop(AccessUnit* unit) {
    if (ready_.empty()) return false;
    *unit = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

void AnnexBSplitter::Scan() {
    const size_t n = buf_.size();
    while (scan_ + 3 <= n) {
        const uint8_t* base = buf_.data();
        const void* hit = std::memchr(base + scan_ + 2, 1, n - scan_ - 2);
        if (hit == nullptr) {
            // A start code may still begin in the last two bytes.
            scan_ = n - 2;
            return;
        }
        const size_t one = static_cast<size_t>(static_cast<const uint8_t*>(hit) - base);
        if (base[one - 1] != 0 || base[one - 2] != 0) {
            scan_ = one - 1;
            continue;
        }
        const size_t code = one - 2;
        if (nalStart_ != kNone) EndNal(code);
        // One zero byte before 00 00 01 makes it the 4-byte form; zeros
        // before that are trailing zeros of the previous unit.
        size_t start = code;
        if (start > floor_ && base[start - 1] == 0) --start;
        nalStart_ = start;
        nalPayload_ = one + 1;
        scan_ = one + 1;
    }
}

void AnnexBSplitter::EndNal(size_t end) {
    size_t e = end;
    while (e > nalPayload_ && buf_[e - 1] == 0) --e;
    const size_t start = nalStart_;
    const size_t payload = nalPayload_;
    nalStart_ = kNone;
    floor_ = e;
    if (e - payload < 2) return;  // no NAL header to classify

    const uint8_t* header = buf_.data() + payload;
    const uint32_t type = (header[0] >> 1) & 0x3Fu;
    const bool vcl = IsVclNal(type);
    if (type == kNalAud) {
        CloseUnit();
    } else if (vcl) {
        if (unitHasVcl_ && IsFirstSliceOfPicture(header, e - payload)) {
            if (leadStart_ != kNone) {
                CloseUnitBeforeLead();
            } else {
                CloseUnit();
            }
        }
        leadStart_ = kNone;  // a slice of the same picture: they stay between its slices
    } else if (unitHasVcl_ && leadStart_ == kNone && LeadsAccessUnit(type)) {
        leadStart_ = start;
        leadUnitEnd_ = unitEnd_;
        leadTypes_ = unit_.nalTypes.size();
    }

    if (unitStart_ == kNone) unitStart_ = start;
    unitEnd_ = e;
    unit_.nalTypes.push_back(type);
    if (IsParameterSet(type)) unit_.hasParameterSets = true;
    if (vcl) unitHasVcl_ = true;
}

void AnnexBSplitter::CloseUnit() {
    leadStart_ = kNone;
    if (unitStart_ == kNone) return;
    unit_.data.assign(buf_.begin() + static_cast<std::ptrdiff_t>(unitStart_),
                      buf_.begin() + static_cast<std::ptrdiff_t>(unitEnd_));
    ready_.push_back(std::move(unit_));
    unit_ = AccessUnit();
    unitStart_ = kNone;
    unitHasVcl_ = false;
}

void AnnexBSplitter::CloseUnitBeforeLead() {
    AccessUnit next;
    next.nalTypes.assign(unit_.nalTypes.begin() + static_cast<std::ptrdiff_t>(leadTypes_), unit_.nalTypes.end());
    unit_.nalTypes.resize(leadTypes_);
    const auto hasParameterSets = [](const std::vector<uint32_t>& types) {
        for (uint32_t t : types) {
            if (IsParameterSet(t)) return true;
        }
        return false;
    };
    unit_.hasParameterSets = hasParameterSets(unit_.nalTypes);
    next.hasParameterSets = hasParameterSets(next.nalTypes);
    const size_t nextStart = leadStart_;
    const size_t nextEnd = unitEnd_;
    unitEnd_ = leadUnitEnd_;
    CloseUnit();
    unit_ = std::move(next);
    unitStart_ = nextStart;
    unitEnd_ = nextEnd;
}

void AnnexBSplitter::Compact() {
    size_t keep;
    if (unitStart_ != kNone) {
        keep = unitStart_;
    } else if (nalStart_ != kNone) {
        keep = nalStart_;
    } else {
        // Before the first start code: keep what a start code split by the
        // chunk boundary, and its zero byte, may still need.
        keep = scan_ > 0 ? scan_ - 1 : 0;
    }
    // Move only when it costs no more than the bytes dropped, so feeding a
    // long unit byte by byte stays linear.
    if (keep == 0 || keep < buf_.size() - keep) return;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(keep));
    scan_ -= keep;
    floor_ = floor_ > keep ? floor_ - keep : 0;
    if (nalStart_ != kNone) {
        nalStart_ -= keep;
        nalPayload_ -= keep;
    }
    if (unitStart_ != kNone) {
        unitStart_ -= keep;
        unitEnd_ -= keep;
    }
    if (leadStart_ != kNone) {
        leadStart_ -= keep;
        leadUnitEnd_ -= keep;
    }
}

}  // namespace h265dec
