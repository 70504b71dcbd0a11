#include "bitstream/nal_reader.h"

#include <cstring>

namespace h265dec {
namespace {

// Offset of the next 00 00 01 at or after `from`, or `size` when there is none.
size_t FindStartCode(const uint8_t* data, size_t size, size_t from) {
    size_t i = from;
    while (size >= 3 && i + 3 <= size) {
        const void* hit = std::memchr(data + i + 2, 1, size - i - 2);
        if (hit == nullptr) return size;
        size_t one = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        if (data[one - 1] == 0 && data[one - 2] == 0) return one - 2;
        i = one - 1;
    }
    return size;
}

}  // namespace

bool NalReader::Next(NalUnit* nal) {
    size_t code = FindStartCode(data_, size_, pos_);
    if (code >= size_) {
        pos_ = size_;
        return false;
    }
    size_t payload = code + 3;
    size_t next = FindStartCode(data_, size_, payload);
    size_t end = next;
    // Zero bytes before the next start code belong to it (zero_byte) or are
    // trailing_zero_8bits; neither is part of this unit.
    while (end > payload && data_[end - 1] == 0) --end;
    // Zero bytes after the previous unit lead this unit's start code.
    size_t start = code;
    while (start > floor_ && data_[start - 1] == 0) --start;
    nal->startCodeOffset = start;
    nal->payloadOffset = payload;
    nal->payloadSize = end - payload;
    const bool hasHeader = nal->payloadSize >= 2;
    nal->type = hasHeader ? (data_[payload] >> 1) & 0x3F : 0;
    nal->layerId = hasHeader ? NalLayerId(data_ + payload) : 0;
    pos_ = next;
    floor_ = end;
    return true;
}

bool ParameterSetsBeforeFirstSlice(const uint8_t* data, size_t size) {
    NalReader reader(data, size);
    NalUnit nal;
    while (reader.Next(&nal)) {
        if (nal.payloadSize < 2) continue;
        if (IsVclNal(nal.type)) return false;
        if (IsParameterSet(nal.type)) return true;
    }
    return false;
}

}  // namespace h265dec
