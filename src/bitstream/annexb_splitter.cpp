#include "bitstream/annexb_splitter.h"

#include <algorithm>
#include <utility>

#include "bitstream/nal_reader.h"

namespace h265dec {

void AnnexBSplitter::Push(const uint8_t* data, size_t size) {
    if (finder_.Finished() || data == nullptr || size == 0) return;
    Hold(data, size);
    for (size_t at = 0; at < size;) {
        at += finder_.Scan(data + at, size - at);
        TakeFound();
        DropOversized();
    }
    // Move only when it costs no more than the bytes dropped, or when few
    // are left, so feeding a long unit byte by byte stays linear and a large
    // unit begins at the start of the held bytes.
    constexpr size_t kFewBytes = 64 * 1024;
    const auto keep = static_cast<size_t>(finder_.KeepFrom() - bufStart_);
    const size_t left = buf_.size() - keep;
    if (keep == 0 || (keep < left && left > kFewBytes)) return;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(keep));
    bufStart_ += keep;
}

void AnnexBSplitter::Hold(const uint8_t* data, size_t size) {
    const size_t needed = buf_.size() + size;
    if (maxUnitBytes_ != 0 && needed > buf_.capacity()) {
        // Doubling as a vector does, but never to more than the bound: past
        // half of it, straight to the bound, so the last growth copies half
        // of it at most.
        const uint64_t most = maxUnitBytes_ + size;
        uint64_t next = std::max<uint64_t>(needed, 2 * uint64_t{buf_.capacity()});
        if (next > most / 2) next = std::max<uint64_t>(needed, most);
        buf_.reserve(static_cast<size_t>(next));
    }
    buf_.insert(buf_.end(), data, data + size);
}

void AnnexBSplitter::DropOversized() {
    if (maxUnitBytes_ == 0 || finder_.Scanned() - finder_.KeepFrom() <= maxUnitBytes_) return;
    if (!finder_.Dropping()) ++oversized_;
    finder_.Drop();
    const auto keep = static_cast<size_t>(finder_.KeepFrom() - bufStart_);
    std::vector<uint8_t> rest(buf_.begin() + static_cast<std::ptrdiff_t>(keep), buf_.end());
    buf_.swap(rest);
    bufStart_ += keep;
}

void AnnexBSplitter::Finish() {
    if (finder_.Finished()) return;
    finder_.Finish();
    TakeFound();
    buf_.clear();
    buf_.shrink_to_fit();
}

bool AnnexBSplitter::Pop(AccessUnit* unit) {
    if (ready_.empty()) return false;
    *unit = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

void AnnexBSplitter::TakeFound() {
    FoundUnit found;
    while (finder_.Pop(&found)) {
        AccessUnit unit;
        const auto from = static_cast<std::ptrdiff_t>(found.start - bufStart_);
        const auto to = static_cast<std::ptrdiff_t>(found.end - bufStart_);
        if (from == 0 && static_cast<size_t>(to) >= buf_.size() / 2) {
            // The unit is most of the held bytes: they become the unit, and
            // what follows it is held anew.
            std::vector<uint8_t> rest(buf_.begin() + to, buf_.end());
            buf_.resize(static_cast<size_t>(to));
            unit.data = std::move(buf_);
            buf_ = std::move(rest);
            bufStart_ = found.end;
        } else {
            unit.data.assign(buf_.begin() + from, buf_.begin() + to);
        }
        NalReader reader(unit.data.data(), unit.data.size());
        NalUnit nal;
        while (reader.Next(&nal)) {
            if (nal.payloadSize < 2) continue;
            unit.nalTypes.push_back(nal.type);
            if (IsParameterSet(nal.type)) unit.hasParameterSets = true;
        }
        ready_.push_back(std::move(unit));
    }
}

}  // namespace h265dec
