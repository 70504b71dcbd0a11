#include "reliability_support.h"

namespace h265dec {
namespace test {

int32_t MessageLog::Register(VCodec* codec, int32_t level) {
    settings = MessageSettings{&MessageLog::OnMessage, this, level, 0};
    return codec->Control(H265DEC_KEY_MESSAGE_CALLBACK, reinterpret_cast<int32_t*>(&settings), 0);
}

void MessageLog::OnMessage(void* user, int32_t level, const char* text) {
    auto* self = static_cast<MessageLog*>(user);
    Line line{level, text, std::this_thread::get_id() != self->owner_, self->ended_.load()};
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::move(line));
}

std::vector<MessageLog::Line> MessageLog::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t MessageLog::Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Line& line : lines_) count += line.text.find(text) != std::string::npos ? 1 : 0;
    return count;
}

uint32_t ErrorFlags(VCodec* codec) {
    int32_t flags = 0;
    codec->Control(H265DEC_KEY_ERROR_FLAGS, &flags, 0);
    return static_cast<uint32_t>(flags);
}

Host::Host(VCodec* codec, bool planeHeader) : codec_(codec), planeHeader_(planeHeader) {
    codec_->SetFrameCallback(this, &Host::OnFrame, 0);
    int32_t on = planeHeader ? 1 : 0;
    codec_->Control(H265DEC_KEY_PLANE_HEADER, &on, 0);
}

void Host::OnFrame(void* user, uint8_t* frame, int32_t size, uint32_t /*tag*/, float /*last*/) {
    auto* self = static_cast<Host*>(user);
    ++self->callbacks_;
    int32_t width = 0, height = 0;
    self->codec_->Control(H265DEC_KEY_PICTURE_WIDTH, &width, 0);
    self->codec_->Control(H265DEC_KEY_PICTURE_HEIGHT, &height, 0);
    const uint8_t* planes = frame + (self->planeHeader_ ? 64 : 0);
    self->md5_.push_back(Md5Line(self->md5_.size(), width, height, planes, size < 0 ? 0 : static_cast<size_t>(size)));
}

void Host::Record(const std::string& what, int32_t result) {
    steps_.push_back({what, result, ErrorFlags(codec_), md5_.size()});
}

int32_t Host::Open(int32_t cores) {
    OpenSettings settings = {};
    settings.coreCount = cores;
    const int32_t result = codec_->Open(settings);
    Record("Open", result);
    return result;
}

int32_t Host::DecodeRaw(const uint8_t* data, int32_t size, uint32_t tag) {
    const int32_t result = codec_->Decode(data, size, tag, 0);
    Record("Decode", result);
    return result;
}

int32_t Host::Decode(const AccessUnit& unit) {
    const auto* data = unit.data.data();
    const auto size = static_cast<int32_t>(unit.data.size());
    if (!unit.hasParameterSets) return DecodeRaw(data, size, nextTag_++);
    int32_t result = DecodeRaw(data, size, 0);
    const uint32_t sizeChange = H265DEC_ERROR_SIZE_CHANGE;
    if (result == 0 && (ErrorFlags(codec_) & sizeChange) == sizeChange) {
        // Nothing of the unit was decoded: what the decoder holds of the old
        // size comes out first, then the recovery starts the new one.
        Drain();
        result = DecodeRaw(data, size, nextTag_++);
    }
    return result;
}

int32_t Host::Drain() {
    int32_t value = static_cast<int32_t>(nextTag_++);
    const int32_t result = codec_->Control(H265DEC_KEY_DRAIN, &value, 0);
    Record("Drain", result);
    return result == 1 ? value : 0;
}

int32_t Host::Close() {
    const int32_t result = codec_->Close();
    Record("Close", result);
    return result;
}

void Host::DecodeAll(const std::vector<AccessUnit>& units) {
    for (const AccessUnit& unit : units) Decode(unit);
    Drain();
}

}  // namespace test
}  // namespace h265dec
