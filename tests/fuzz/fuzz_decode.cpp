// libFuzzer entry for the whole decoding path: a fresh codec object is
// opened, fed the access units cut from the input, drained and closed. Any
// crash, sanitizer report or broken invariant is a finding.
//
// Input: byte 0 holds options (bits below), byte 1 a frame-tag mask (or,
// without kTagsFromMask, more options), the rest is an Annex B stream. Every
// unit goes with a value of its own (key 261); each picture's value and
// record (keys 262, 264) and each call's codes (key 263) are checked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <fstream>
#include <iterator>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "codec/h265dec.h"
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

// Byte 1 without kTagsFromMask.
enum MoreOption : uint8_t {
    kLargestCapacity = 1 << 0,
    kHashCheck = 1 << 1,
    kOneCopy = 1 << 2,  // key 273: pictures straight into the frame buffer
    kNative = 1 << 3,   // key 272: pictures in the source's own format
};

// Bounds the work of one input.
constexpr size_t kMaxUnits = 48;
// Unit i goes with kValueBase + i.
constexpr int64_t kValueBase = int64_t{1} << 40;

// The access units of the stream, as a host cuts them, at most kMaxUnits.
std::vector<h265dec::AccessUnit> CutUnits(const uint8_t* data, size_t size) {
    h265dec::AnnexBSplitter splitter;
    splitter.Push(data, size);
    splitter.Finish();
    std::vector<h265dec::AccessUnit> units;
    for (h265dec::AccessUnit unit; units.size() < kMaxUnits && splitter.Pop(&unit);) units.push_back(std::move(unit));
    return units;
}

// A unit every drain must leave the codec able to decode: the first of a
// fixture (parameter sets and an IDR picture, no reordering).
const h265dec::AccessUnit& GoodUnit() {
    static const h265dec::AccessUnit unit = [] {
        std::ifstream in(H265DEC_FIXTURES_DIR "/i420_noreorder.hevc", std::ios::binary);
        const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in), {}};
        h265dec::AnnexBSplitter splitter;
        splitter.Push(stream.data(), stream.size());
        splitter.Finish();
        h265dec::AccessUnit first;
        FUZZ_CHECK(splitter.Pop(&first) && first.hasParameterSets);
        return first;
    }();
    return unit;
}

struct Harness {
    h265dec::H265Dec* codec = nullptr;
    bool header = false;
    bool native = false;
    bool withCallback = false;
    int callbacks = 0;
    int64_t capacity = 4096000;
    int64_t lastValue = kValueBase - 1;  // of the last unit given

    // A picture's value is one that was given, or none; its record agrees with the keys.
    void CheckPictureFacts(int32_t width, int32_t height) const {
        int64_t value = 0;
        FUZZ_CHECK(codec->Control(H265DEC_KEY_PICTURE_VALUE, reinterpret_cast<int32_t*>(&value), 0) == 1);
        FUZZ_CHECK(value == H265DEC_VALUE_UNSET || (value >= kValueBase && value <= lastValue));
        PictureInfo info;
        std::memset(&info, 0xA5, sizeof(info));
        info.size = sizeof(info);
        FUZZ_CHECK(codec->Control(H265DEC_KEY_PICTURE_INFO, reinterpret_cast<int32_t*>(&info), 0) == 1);
        FUZZ_CHECK(info.size == sizeof(info) && info.width == width && info.height == height && info.value == value);
        FUZZ_CHECK(info.chromaFormat >= 0 && info.chromaFormat <= 3 && info.bitDepthLuma >= 8 &&
                   info.bitDepthLuma <= 16 && info.picStruct >= 0 && info.picStruct <= 2);
        FUZZ_CHECK((info.irap | info.colourRange) >= 0 && (info.irap | info.colourRange) <= 1);
        FUZZ_CHECK(info.damaged == 0 || info.damaged == H265DEC_DAMAGED_ITSELF ||
                   info.damaged == H265DEC_DAMAGED_BY_REFERENCE);
        FUZZ_CHECK(info.hashCheck >= H265DEC_HASH_NONE && info.hashCheck <= H265DEC_HASH_MISMATCHED &&
                   info.hashKind >= 0 && info.hashKind <= 3);
        for (uint32_t word : info.reserved) FUZZ_CHECK(word == 0);
    }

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
        self->CheckPictureFacts(width, height);
        // The rows and sizes of the format the picture comes in.
        int32_t bytes = 1, chromaWidth = width / 2, chromaHeight = height / 2;
        if (self->native) {
            PictureInfo info{};
            info.size = sizeof(info);
            FUZZ_CHECK(codec.Control(H265DEC_KEY_PICTURE_INFO, reinterpret_cast<int32_t*>(&info), 0) == 1);
            const int32_t f = info.chromaFormat;
            bytes = info.bitDepthLuma > 8 ? 2 : 1;
            chromaWidth = f == 0 ? 0 : f == 3 ? width : (width + 1) / 2;
            chromaHeight = f == 0 ? 0 : f == 1 ? (height + 1) / 2 : height;
        }
        const int64_t planes = self->native ? (luma + 2 * int64_t{chromaWidth} * chromaHeight) * bytes : luma * 3 / 2;
        FUZZ_CHECK(luma <= self->capacity && frameSize == planes);
        if (self->header) {
            PlaneHeader h;
            std::memcpy(&h, frameBuffer, sizeof(h));
            FUZZ_CHECK(h.yRowLength == width * bytes && h.uRowLength == chromaWidth * bytes &&
                       h.vRowLength == chromaWidth * bytes && h.width == width && h.height == height &&
                       h.word8 == 0 && h.word9 == 1);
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

    int32_t CallErrors() const {
        int32_t codes = 0;
        FUZZ_CHECK(codec->Control(H265DEC_KEY_CALL_ERRORS, &codes, 0) == 1);
        return codes;
    }

    int32_t Decode(const h265dec::AccessUnit& unit, uint32_t tag, int64_t value) {
        const int before = callbacks;
        const uint32_t flagsBefore = Flags();
        FUZZ_CHECK(codec->Control(H265DEC_KEY_UNIT_VALUE, reinterpret_cast<int32_t*>(&value), 0) == 1);
        lastValue = value;
        const int32_t result = codec->Decode(unit.data.data(), static_cast<int32_t>(unit.data.size()), tag, 0);
        FUZZ_CHECK(result == 0 || result == 1);
        FUZZ_CHECK(callbacks - before <= 1);
        // What the call added to the word is among its own codes, which the word holds.
        const auto codes = static_cast<uint32_t>(CallErrors());
        FUZZ_CHECK((Flags() & ~flagsBefore & ~codes) == 0 && (codes & ~Flags()) == 0);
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

    // After a drain, whatever came before, a good unit gives its picture
    // (by the next drain at the latest), as a host passes it: tag 0, and
    // again with a tag when it changes the sequence.
    void CheckGoodUnitDecodes(uint32_t* nextTag) {
        const h265dec::AccessUnit& unit = GoodUnit();
        const int before = callbacks;
        if (Decode(unit, 0, lastValue + 1) == 0 && (CallErrors() & 0xFF) == H265DEC_ERROR_SIZE_CHANGE) {
            Decode(unit, (*nextTag)++, lastValue + 1);
        }
        Drain((*nextTag)++);
        FUZZ_CHECK(!withCallback || callbacks == before + 1);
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
    const uint8_t more = (options & kTagsFromMask) != 0 ? 0 : tagMask;
    if ((more & kLargestCapacity) != 0) {
        value = H265DEC_CAPACITY_MAX;
        FUZZ_CHECK(codec.Control(H265DEC_KEY_CAPACITY, &value, 0) == 1);
        harness.capacity = H265DEC_CAPACITY_MAX;
    }
    value = (more & kHashCheck) != 0 ? 1 : 0;
    FUZZ_CHECK(codec.Control(H265DEC_KEY_HASH_CHECK, &value, 0) == 1);
    value = (more & kOneCopy) != 0 ? 1 : 0;
    FUZZ_CHECK(codec.Control(H265DEC_KEY_ONE_COPY, &value, 0) == 1);
    harness.native = (more & kNative) != 0;
    value = harness.native ? 1 : 0;
    FUZZ_CHECK(codec.Control(H265DEC_KEY_NATIVE_FORMAT, &value, 0) == 1);

    OpenSettings settings = {};
    settings.coreCount = (options & kTwoCores) != 0 ? 2 : 1;
    FUZZ_CHECK(codec.Open(settings) == 1);
    harness.CheckInvariants();

    uint32_t nextTag = 1;
    for (size_t i = 0; i < units.size(); ++i) {
        if (i == units.size() / 2 && i > 0) {
            if ((options & kDrainHalfway) != 0) {
                harness.Drain(nextTag++);
                harness.CheckGoodUnitDecodes(&nextTag);
            }
            if ((options & kReopenHalfway) != 0) {
                FUZZ_CHECK(codec.Open(settings) == 1);
                harness.CheckInvariants();
            }
        }
        const h265dec::AccessUnit& unit = units[i];
        const bool tagZero = (options & kTagsFromMask) != 0 ? ((tagMask >> (i % 8)) & 1) != 0
                                                          : unit.hasParameterSets;
        const uint32_t flagsBefore = harness.Flags();
        const int64_t unitValue = kValueBase + static_cast<int64_t>(i);
        const int32_t result = harness.Decode(unit, tagZero ? 0 : nextTag++, unitValue);
        const uint32_t flags = harness.Flags();
        FUZZ_CHECK((flags & flagsBefore) == flagsBefore);  // the word only gathers
        // As the README says: retry when this call stopped at a size change.
        if (result == 0 && tagZero && (options & kRetrySizeChange) != 0 &&
            harness.CallErrors() == H265DEC_ERROR_SIZE_CHANGE) {
            harness.Decode(unit, nextTag++, unitValue);
        }
    }
    harness.Drain(nextTag++);
    harness.CheckGoodUnitDecodes(&nextTag);
    FUZZ_CHECK(codec.Close() == 1);
    harness.CheckInvariants();
    FUZZ_CHECK(codec.Close() == 0);
    return 0;
}
