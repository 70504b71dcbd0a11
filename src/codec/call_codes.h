// The codes one call of the codec recorded, each once, in the order they
// arose: what keys 263 (their union) and 269 (the list) read.
#ifndef H265DEC_CODEC_CALL_CODES_H
#define H265DEC_CODEC_CALL_CODES_H

#include <cstdint>

#include "h265dec/vcodec.h"

namespace h265dec {

class CallCodeList {
public:
    // 0 is no code; a code already listed is not listed again. The union
    // keeps every code; the list, the first H265DEC_CALL_CODES_MAX (more
    // different codes than one call can meet).
    void Add(uint32_t code) {
        if (code == 0 || Holds(code)) return;
        union_ |= code;
        if (listed_ < H265DEC_CALL_CODES_MAX) codes_[listed_++] = code;
    }
    // The codes of a call made inside this one's frame callback, after its own.
    void Append(const CallCodeList& later) {
        for (uint32_t i = 0; i < later.listed_; ++i) Add(later.codes_[i]);
    }
    uint32_t Union() const { return union_; }
    CallCodes Record() const {
        CallCodes record{};
        record.count = listed_;
        for (uint32_t i = 0; i < listed_; ++i) record.codes[i] = codes_[i];
        return record;
    }

private:
    bool Holds(uint32_t code) const {
        for (uint32_t i = 0; i < listed_; ++i) {
            if (codes_[i] == code) return true;
        }
        return false;
    }

    uint32_t union_ = 0;
    uint32_t listed_ = 0;
    uint32_t codes_[H265DEC_CALL_CODES_MAX] = {};
};

}  // namespace h265dec

#endif  // H265DEC_CODEC_CALL_CODES_H
