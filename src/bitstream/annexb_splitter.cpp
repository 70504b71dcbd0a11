#include "bitstream/annexb_splitter.h"

#include <algorithm>
#include <utility>

#include "bitstream/nal_reader.h"

namespace h265dec {

void AnnexBSplitter::Push(const uint8_t* data, size_t size) {
    if (finder_.Finished() || data == nullptr || size == 0) return;
    buf_.insert(buf_.end(), data, data + size);
    for (size_t at = 0; at < size;) {
        at += finder_.Scan(data + at, size - at);
        TakeFound();
    }
    // Move only when it costs no more than the bytes dropped, so feeding a
    // long unit byte by byte stays linear.
    const auto keep = static_cast<size_t>(finder_.KeepFrom() - bufStart_);
    if (keep == 0 || keep < buf_.size() - keep) return;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(keep));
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
        const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(found.start - bufStart_);
        unit.data.assign(from, from + static_cast<std::ptrdiff_t>(found.end - found.start));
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
