// A stand-in module for the host's tests: it records every call the host
// makes and delivers small pictures on a fixed plan, so the host's side of
// the protocol (frame tags, the size-change retry, drain, exit status) shows
// without a real decoder.
//
// H265DEC_FAKE_LOG: file that gets one line per call.
// H265DEC_FAKE_MODE:
//   (unset)       every unit with a slice delivers one 16x8 picture
//   size-change   a tag-0 unit after pictures fails with 0x2A; its repeat
//                 with a nonzero tag delivers a 32x16 picture
//   refuse-retry  as size-change, but the repeat fails too
//   damage        the second picture comes with 0x2031, Decode still 1
//   bad-size      pictures come with a frameSize one byte short
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "h265dec/vcodec.h"

namespace {

class FakeCodec : public VCodec {
public:
    FakeCodec() {
        const char* mode = std::getenv("H265DEC_FAKE_MODE");
        mode_ = mode != nullptr ? mode : "";
        const char* log = std::getenv("H265DEC_FAKE_LOG");
        if (log != nullptr) log_ = std::fopen(log, "a");
    }
    ~FakeCodec() override {
        if (log_ != nullptr) std::fclose(log_);
    }

    int32_t Open(OpenSettings settings) override {
        Log("open cores=%d", settings.coreCount);
        open_ = true;
        return 1;
    }
    int32_t Close() override {
        Log("close");
        const bool was = open_;
        open_ = false;
        return was ? 1 : 0;
    }
    int32_t GetCodecId(int32_t* id) override {
        *id = 12;
        return 1;
    }
    int32_t SetFrameCallback(void* userData, FrameCallback callback, uint32_t) override {
        user_ = userData;
        callback_ = callback;
        return 1;
    }
    int32_t GetRecommendedSettings(RecommendedSettings**, uint32_t) override { return 0; }

    int32_t Decode(const uint8_t* data, int32_t size, uint32_t tag, uint32_t) override {
        Log("decode tag=%u bytes=%d", tag, size);
        bool params = false;
        bool slices = false;
        for (int32_t i = 0; i + 3 < size; ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                const int type = (data[i + 3] >> 1) & 0x3F;
                params = params || (type >= 32 && type <= 34);
                slices = slices || type < 32;
            }
        }
        const bool sizeChange = mode_ == "size-change" || mode_ == "refuse-retry";
        if (sizeChange && retryPending_) {
            retryPending_ = false;
            if (mode_ == "refuse-retry") return 0;
            width_ = 32;
            height_ = 16;
            return Deliver(tag);
        }
        if (sizeChange && tag == 0 && params && delivered_ > 0) {
            flags_ |= H265DEC_ERROR_SIZE_CHANGE;
            retryPending_ = true;
            return 0;
        }
        if (!slices) return 1;
        if (mode_ == "damage" && delivered_ == 1) flags_ |= H265DEC_ERROR_DAMAGED_STREAM;
        return Deliver(tag);
    }

    int32_t Control(int32_t key, int32_t* value, uint32_t) override {
        switch (key) {
        case H265DEC_KEY_PICTURE_WIDTH:
            *value = delivered_ > 0 ? width_ : 0;
            return 1;
        case H265DEC_KEY_PICTURE_HEIGHT:
            *value = delivered_ > 0 ? height_ : 0;
            return 1;
        case H265DEC_KEY_ERROR_FLAGS:
            *value = static_cast<int32_t>(flags_);
            return 1;
        case H265DEC_KEY_THREAD_MODE:
            Log("thread-mode %d", *value);
            return 1;
        case H265DEC_KEY_DELIVER_BEFORE_RESET:
            Log("deliver-before-reset %d", *value);
            return 1;
        case H265DEC_KEY_DRAIN: {
            if (!open_) return 0;
            Log("drain tag=%d", *value);
            const auto tag = static_cast<uint32_t>(*value);
            Deliver(tag);
            Deliver(tag);
            *value = 2;
            return 1;
        }
        default:
            return 0;
        }
    }

private:
    int32_t Deliver(uint32_t tag) {
        ++delivered_;
        frame_.assign(static_cast<size_t>(width_ * height_ * 3 / 2), static_cast<uint8_t>(tag));
        int32_t size = width_ * height_ * 3 / 2;
        if (mode_ == "bad-size") --size;
        if (callback_ != nullptr) callback_(user_, frame_.data(), size, tag, 0.0f);
        return 1;
    }

    void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (log_ == nullptr) return;
        va_list args;
        va_start(args, fmt);
        std::vfprintf(log_, fmt, args);
        va_end(args);
        std::fputc('\n', log_);
        std::fflush(log_);
    }

    std::string mode_;
    std::FILE* log_ = nullptr;
    void* user_ = nullptr;
    FrameCallback callback_ = nullptr;
    bool open_ = false;
    bool retryPending_ = false;
    int delivered_ = 0;
    int32_t width_ = 16;
    int32_t height_ = 8;
    uint32_t flags_ = 0;
    std::vector<uint8_t> frame_;
};

}  // namespace

VCodec* create(VCodec** codecOut) {
    VCodec* codec = new FakeCodec;
    if (codecOut != nullptr) *codecOut = codec;
    return codec;
}

void release(VCodec* codec) { delete codec; }
