// libFuzzer entry for byte-stream input (key 271): the input's stream is
// decoded twice, in pieces cut where the input says, and one access unit per
// call as the host's splitter cuts it (key 270), each unit with the tag and
// value of the piece that held its first byte. Both must deliver the same
// pictures (on one core, to the byte) with the same tags and values; any
// crash, sanitizer report or broken invariant is a finding.
//
// Input: byte 0 holds options (bits below), byte 1 seeds the piece sizes,
// the rest is an Annex B stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "codec/h265dec.h"
#include "fuzz_check.h"

namespace {

enum Option : uint8_t {
    kTwoCores = 1 << 0,
    kThroughput = 1 << 1,
    kDrainHalfway = 1 << 2,  // the stream ends halfway (a drain) and a second begins
    kEmptyPieces = 1 << 3,   // some calls pass no bytes
};

// Even pieces go with a value, every piece with its number as tag.
constexpr int64_t kValueBase = int64_t{1} << 40;
bool PieceHasValue(size_t piece) { return piece % 2 == 0; }

// What a picture comes with, beyond its bytes.
struct Delivered {
    std::string digest;  // the frame buffer's bytes, hashed
    uint32_t tag;
    int64_t value;
    int32_t width, height;
};

struct Host {
    h265dec::H265Dec codec;
    std::vector<Delivered> pictures;
    size_t pieces = 0;  // values up to kValueBase + pieces - 1 were given

    static void OnFrame(void* user, uint8_t* frame, int32_t size, uint32_t tag, float) {
        auto* self = static_cast<Host*>(user);
        Delivered d{};
        d.tag = tag;
        self->codec.Control(H265DEC_KEY_PICTURE_WIDTH, &d.width, 0);
        self->codec.Control(H265DEC_KEY_PICTURE_HEIGHT, &d.height, 0);
        FUZZ_CHECK(size == d.width * d.height * 3 / 2 && frame == self->codec.FrameBuffer());
        self->codec.Control(H265DEC_KEY_PICTURE_VALUE, reinterpret_cast<int32_t*>(&d.value), 0);
        FUZZ_CHECK(d.value == H265DEC_VALUE_UNSET ||
                   (d.value >= kValueBase && d.value < kValueBase + static_cast<int64_t>(self->pieces) &&
                    PieceHasValue(static_cast<size_t>(d.value - kValueBase))));
        // A cheap digest that sees every byte.
        uint64_t h = 1469598103934665603u;
        for (int32_t i = 0; i < size; ++i) h = (h ^ frame[i]) * 1099511628211u;
        d.digest = std::to_string(h);
        self->pictures.push_back(d);
    }

    Host(uint8_t options, int32_t key) {
        codec.SetFrameCallback(this, &Host::OnFrame, 0);
        int32_t value = (options & kThroughput) != 0 ? H265DEC_THREAD_MODE_THROUGHPUT : H265DEC_THREAD_MODE_LOW_DELAY;
        FUZZ_CHECK(codec.Control(H265DEC_KEY_THREAD_MODE, &value, 0) == 1);
        value = 1;
        FUZZ_CHECK(codec.Control(key, &value, 0) == 1);
        FUZZ_CHECK(codec.Control(H265DEC_KEY_DELIVER_BEFORE_RESET, &value, 0) == 1);
        OpenSettings settings = {};
        settings.coreCount = (options & kTwoCores) != 0 ? 2 : 1;
        FUZZ_CHECK(codec.Open(settings) == 1);
    }

    void Decode(const uint8_t* data, size_t size, size_t piece) {
        pieces = std::max(pieces, piece + 1);
        if (PieceHasValue(piece)) {
            int64_t value = kValueBase + static_cast<int64_t>(piece);
            FUZZ_CHECK(codec.Control(H265DEC_KEY_UNIT_VALUE, reinterpret_cast<int32_t*>(&value), 0) == 1);
        }
        const int32_t result = codec.Decode(data, static_cast<int32_t>(size), static_cast<uint32_t>(piece), 0);
        FUZZ_CHECK(result == 0 || result == 1);
    }

    void Drain(uint32_t tag) {
        int32_t value = static_cast<int32_t>(tag);
        FUZZ_CHECK(codec.Control(H265DEC_KEY_DRAIN, &value, 0) == 1);
    }
};

// Where each piece of `size` bytes begins, from a fixed generator.
std::vector<size_t> Cuts(size_t size, uint8_t seed, bool empty) {
    uint32_t state = 0x9E3779B9u ^ seed;
    const uint32_t limit = 1u << (seed % 12);
    std::vector<size_t> cuts;
    for (size_t at = 0; at < size;) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        cuts.push_back(at);
        if (!empty || state % 8 != 0) at += 1 + state % limit;
    }
    return cuts;
}

size_t PieceOf(const std::vector<size_t>& cuts, size_t at) {
    return static_cast<size_t>(std::upper_bound(cuts.begin(), cuts.end(), at) - cuts.begin()) - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const std::vector<uint8_t> stream(data + 2, data + size);
    const std::vector<size_t> cuts = Cuts(stream.size(), data[1], (options & kEmptyPieces) != 0);
    // The two streams: up to a cut halfway and the rest, or the whole.
    const size_t half = (options & kDrainHalfway) != 0 && cuts.size() > 1 ? cuts[cuts.size() / 2] : stream.size();

    Host pieces(options, H265DEC_KEY_BYTE_STREAM);
    for (size_t j = 0; j < cuts.size(); ++j) {
        if (cuts[j] == half) pieces.Drain(1000);
        const size_t end = j + 1 < cuts.size() ? cuts[j + 1] : stream.size();
        pieces.Decode(stream.data() + cuts[j], end - cuts[j], j);
    }
    pieces.Drain(1001);

    Host units(options, H265DEC_KEY_AUTO_HEADER_PHASE);
    for (const auto& [from, to] : {std::make_pair(size_t{0}, half), std::make_pair(half, stream.size())}) {
        if (from == to) continue;
        h265dec::AnnexBSplitter splitter;
        splitter.Push(stream.data() + from, to - from);
        splitter.Finish();
        auto at = stream.begin() + static_cast<std::ptrdiff_t>(from);
        for (h265dec::AccessUnit unit; splitter.Pop(&unit);) {
            at = std::search(at, stream.end(), unit.data.begin(), unit.data.end());
            FUZZ_CHECK(at != stream.end());
            units.Decode(unit.data.data(), unit.data.size(), PieceOf(cuts, static_cast<size_t>(at - stream.begin())));
            at += static_cast<std::ptrdiff_t>(unit.data.size());
        }
        units.Drain(from == 0 && half != stream.size() ? 1000 : 1001);
    }

    // Threads decode damaged data differently from run to run (which rows a
    // slice thread finished, which errors a frame thread reported in time):
    // the pictures' bytes are compared on one core without them.
    const bool exact = (options & (kTwoCores | kThroughput)) == 0;
    FUZZ_CHECK(pieces.pictures.size() == units.pictures.size());
    for (size_t i = 0; i < pieces.pictures.size(); ++i) {
        const Delivered& a = pieces.pictures[i];
        const Delivered& b = units.pictures[i];
        FUZZ_CHECK((a.digest == b.digest || !exact) && a.tag == b.tag && a.value == b.value &&
                   a.width == b.width && a.height == b.height);
    }
    // The word may differ by damage that frame threads report late.
    int32_t flagsPieces = 0, flagsUnits = 0;
    pieces.codec.Control(H265DEC_KEY_ERROR_FLAGS, &flagsPieces, 0);
    units.codec.Control(H265DEC_KEY_ERROR_FLAGS, &flagsUnits, 0);
    FUZZ_CHECK(((flagsPieces ^ flagsUnits) & (exact ? -1 : ~H265DEC_ERROR_DAMAGED_STREAM)) == 0);
    FUZZ_CHECK(pieces.codec.Close() == 1 && units.codec.Close() == 1);
    return 0;
}
