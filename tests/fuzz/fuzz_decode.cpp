// libFuzzer entry for the whole decoding path: a fresh codec object is
// opened, fed the access units cut from the input, drained and closed. Any
// crash, sanitizer report or broken invariant is a finding.
//
// Input: byte 0 holds options (bits below), byte 1 a frame-tag mask, the
// rest is an Annex B stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "codec/h265dec.h"
#include "bitstream/annexb_splitter.h"
#include "fuzz_check.h"

namespace {

enum Option : uint8_t {
    kPlaneHeader = 1 << 0,
    kTagsFromMask = 1 << 1,  // unit i gets tag 0 when bit i % 8 of the mask is set
    kRetrySizeChange = 1 << 2,  // as a host does: a tag-0 unit refused with 0x2A goes again
    kDrainHalfway = 1 << 3,
    kTwoCores = 1 << 4,
    kThroughput = 1 << 5,
    kNoCallback = 1 << 6,
    kReopenHalfway = 1 << 7,  // Open on the open object, parameter sets follow
};

// Bounds the work of one input.
constexpr size_t kMaxUnits = 48;

// The access units of the stream, as a host cuts them, at most kMaxUnits.
std::vector<h265dec::AccessUnit> CutUnits(const uint8_t* data, size_t size) {
    h265dec::AnnexBSplitter splitter;
    splitter.Push(data, size);
    splitter.Finish();
    std::vector<h265dec::AccessUnit> units;
    for (h265dec::AccessUnit unit; units.size() < kMaxUnits && splitter.Pop(&unit);) units.push_back(std::move(unit));
    return units;
}

struct Harness {
    h265dec::H265Dec* codec = nullptr;
    bool header = false;
    bool withCallback = false;
    int callbacks = 0;

    static void OnFrame(void* user, uint8_t* frameBuffer, int32_t frameSize, uint32_t /*tag*/, float last) {
        auto* self = static_cast<Harness*>(user);
        ++self->callbacks;
        h265dec::H265Dec& codec = *self->codec;
        FUZZ_CHECK(frameBuffer == codec.FrameBuffer() && last == 0.0f);
        int32_t width = 0, height = 0;
        codec.Control(H265DEC_KEY_PICTURE_WIDTH, &width, 0);
        codec.Control(H265DEC_KEY_PICTURE_HEIGHT, &height, 0);
        FUZZ_CHECK(width >= 1 && height >= 1);
        const int64_t luma = int64_t{width} * height;
        FUZZ_CHECK(luma <= 4096000 && frameSize == luma * 3 / 2);
        if (self->header) {
            PlaneHeader h;
            std::memcpy(&h, frameBuffer, sizeof(h));
            FUZZ_CHECK(h.yRowLength == width && h.uRowLength == width / 2 && h.vRowLength == width / 2 &&
                       h.width == width && h.height == height && h.word8 == 0 && h.word9 == 1);
        }
    }

    void CheckInvariants() const {
        const bool all = codec->Engine() != nullptr && codec->FrameBuffer() != nullptr &&
                         codec->OutputDesc() != nullptr;
        const bool none = codec->Engine() == nullptr && codec->FrameBuffer() == nullptr &&
                          codec->OutputDesc() == nullptr;
        FUZZ_CHECK(codec->IsOpen() ? all : none);
    }

    uint32_t Flags() const {
        int32_t flags = 0;
        codec->Control(H265DEC_KEY_ERROR_FLAGS, &flags, 0);
        return static_cast<uint32_t>(flags);
    }

    int32_t Decode(const h265dec::AccessUnit& unit, uint32_t tag) {
        const int before = callbacks;
        const int32_t result = codec->Decode(unit.data.data(), static_cast<int32_t>(unit.data.size()), tag, 0);
        FUZZ_CHECK(result == 0 || result == 1);
        FUZZ_CHECK(callbacks - before <= 1);
        CheckInvariants();
        return result;
    }

    void Drain(uint32_t tag) {
        const int before = callbacks;
        int32_t value = static_cast<int32_t>(tag);
        FUZZ_CHECK(codec->Control(H265DEC_KEY_DRAIN, &value, 0) == 1);
        FUZZ_CHECK(value >= 0 && (!withCallback || value == callbacks - before));
        CheckInvariants();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const uint8_t tagMask = data[1];
    const std::vector<h265dec::AccessUnit> units = CutUnits(data + 2, size - 2);

    h265dec::H265Dec codec;
    Harness harness;
    harness.codec = &codec;
    harness.header = (options & kPlaneHeader) != 0;
    int32_t value = harness.header ? 1 : 0;
    codec.Control(H265DEC_KEY_PLANE_HEADER, &value, 0);
    value = (options & kThroughput) != 0 ? H265DEC_THREAD_MODE_THROUGHPUT : H265DEC_THREAD_MODE_LOW_DELAY;
    FUZZ_CHECK(codec.Control(H265DEC_KEY_THREAD_MODE, &value, 0) == 1);
    harness.withCallback = (options & kNoCallback) == 0;
    if (harness.withCallback) codec.SetFrameCallback(&harness, &Harness::OnFrame, 0);

    OpenSettings settings = {};
    settings.coreCount = (options & kTwoCores) != 0 ? 2 : 1;
    FUZZ_CHECK(codec.Open(settings) == 1);
    harness.CheckInvariants();

    uint32_t nextTag = 1;
    for (size_t i = 0; i < units.size(); ++i) {
        if (i == units.size() / 2 && i > 0) {
            if ((options & kDrainHalfway) != 0) harness.Drain(nextTag++);
            if ((options & kReopenHalfway) != 0) {
                FUZZ_CHECK(codec.Open(settings) == 1);
                harness.CheckInvariants();
            }
        }
        const h265dec::AccessUnit& unit = units[i];
        const bool tagZero = (options & kTagsFromMask) != 0 ? ((tagMask >> (i % 8)) & 1) != 0
                                                          : unit.hasParameterSets;
        const uint32_t flagsBefore = harness.Flags();
        const int32_t result = harness.Decode(unit, tagZero ? 0 : nextTag++);
        const uint32_t flags = harness.Flags();
        FUZZ_CHECK((flags & flagsBefore) == flagsBefore);  // the word only gathers
        const uint32_t sizeChange = H265DEC_ERROR_SIZE_CHANGE;
        if (result == 0 && tagZero && (options & kRetrySizeChange) != 0 &&
            (flags & sizeChange) == sizeChange && (flagsBefore & sizeChange) != sizeChange) {
            harness.Decode(unit, nextTag++);
        }
    }
    harness.Drain(nextTag++);
    FUZZ_CHECK(codec.Close() == 1);
    harness.CheckInvariants();
    FUZZ_CHECK(codec.Close() == 0);
    return 0;
}
