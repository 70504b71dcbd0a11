#include "reliability_support.h"

#include <cstdio>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavutil/md5.h>
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define H265DEC_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define H265DEC_SANITIZER_HEAP 1
#endif
#endif

#if H265DEC_SANITIZER_HEAP
// The sanitizer runtimes' own count (not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace h265dec {
namespace test {

std::string FixturePath(const std::string& name, const std::string& extension) {
    return std::string(H265DEC_FIXTURES_DIR) + "/" + name + extension;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::vector<AccessUnit> SplitStream(const std::vector<uint8_t>& stream) {
    host::AnnexBSplitter splitter;
    splitter.Push(stream.data(), stream.size());
    splitter.Finish();
    std::vector<AccessUnit> units;
    for (AccessUnit unit; splitter.Pop(&unit);) units.push_back(std::move(unit));
    return units;
}

std::vector<AccessUnit> SplitFixture(const std::string& name) {
    return SplitStream(ReadFile(FixturePath(name, ".hevc")));
}

std::vector<std::string> ReferenceMd5(const std::string& name) { return ReadLines(FixturePath(name, ".md5")); }

std::string Md5Line(size_t index, int32_t width, int32_t height, const uint8_t* planes, size_t size) {
    uint8_t digest[16];
    av_md5_sum(digest, planes, size);
    char line[96];
    int n = std::snprintf(line, sizeof line, "%zu %dx%d ", index, width, height);
    for (uint8_t byte : digest) n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x", byte);
    return line;
}

size_t HeapInUse() {
#if H265DEC_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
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
