// Byte-stream input (key 271): every fixture and every damaged stream, cut
// into pieces of 1, 7 and 4,096 bytes and at seeded random places (those
// above the default capacity at the random places alone), gives
// exactly the pictures that one access unit per call gives (the host's
// splitter, key 270, each unit with the tag and value of the piece that held
// its first byte): the same bytes, tags, values and records, in both thread
// modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture_host.h"

namespace h265dec {
namespace test {
namespace {

// Where each piece begins: cuts[j] is the offset of piece j.
using Cuts = std::vector<size_t>;

Cuts EverySoMany(size_t size, size_t step) {
    Cuts cuts;
    for (size_t at = 0; at < size; at += step) cuts.push_back(at);
    return cuts;
}

// Pieces of 1 to 3,000 bytes, and now and then an empty one, from a fixed
// generator seeded by the stream's name.
Cuts RandomCuts(size_t size, const std::string& name) {
    uint32_t state = 2166136261u;
    for (char c : name) state = (state ^ static_cast<uint8_t>(c)) * 16777619u;
    Cuts cuts;
    for (size_t at = 0; at < size;) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        cuts.push_back(at);
        if (state % 16 != 0) at += 1 + state / 16 % 3000;
    }
    return cuts;
}

// The piece that holds offset `at`.
size_t PieceOf(const Cuts& cuts, size_t at) {
    return static_cast<size_t>(std::upper_bound(cuts.begin(), cuts.end(), at) - cuts.begin()) - 1;
}

// Every other piece carries a value; the tag is the piece's number (0 too).
bool PieceHasValue(size_t piece) { return piece % 2 == 0; }
int64_t PieceValue(size_t piece) { return (int64_t{1} << 40) + static_cast<int64_t>(piece); }

struct StreamCase {
    std::string stream;  // under tests/fixtures, without .hevc
    int32_t threadMode;
    int32_t capacity;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.stream << " mode " << c.threadMode; }

std::string StreamCaseName(const testing::TestParamInfo<StreamCase>& info) {
    std::string name = info.param.stream;
    std::replace(name.begin(), name.end(), '/', '_');
    return name + (info.param.threadMode == H265DEC_THREAD_MODE_THROUGHPUT ? "_throughput" : "_lowdelay");
}

std::vector<StreamCase> StreamCases() {
    std::vector<StreamCase> cases;
    for (const FixtureRow& row : Fixtures()) {
        const int32_t capacity = row.width * row.height > H265DEC_CAPACITY_DEFAULT ? H265DEC_CAPACITY_MAX : 0;
        for (int32_t mode : {H265DEC_THREAD_MODE_LOW_DELAY, H265DEC_THREAD_MODE_THROUGHPUT})
            cases.push_back({row.name, mode, capacity});
    }
    for (const char* damaged : {"bitflip_p_slice", "bitflip_66x34", "truncated_last_unit", "truncated_file",
                                "garbage_before", "pps_absent_near_end", "damage_before_size_change",
                                "sps_absent_then_idr", "fuzzed_partial_pictures", "random", "empty"}) {
        for (int32_t mode : {H265DEC_THREAD_MODE_LOW_DELAY, H265DEC_THREAD_MODE_THROUGHPUT})
            cases.push_back({std::string("damaged/") + damaged, mode, 0});
    }
    return cases;
}

constexpr int32_t kCores = 4;

// One unit per call, as the host's splitter cuts them, each with the tag
// and value its first byte's piece has under `cuts`.
std::vector<Picture> DecodeUnits(const StreamCase& c, const std::vector<uint8_t>& stream, const Cuts& cuts,
                                 int32_t* flags) {
    Host host(kCores, c.threadMode, /*header=*/false, c.capacity, {{H265DEC_KEY_AUTO_HEADER_PHASE, 1}});
    EXPECT_TRUE(host.opened());
    auto from = stream.begin();
    for (const AccessUnit& unit : SplitStream(stream)) {
        from = std::search(from, stream.end(), unit.data.begin(), unit.data.end());
        EXPECT_NE(from, stream.end());
        const size_t piece = PieceOf(cuts, static_cast<size_t>(from - stream.begin()));
        from += static_cast<std::ptrdiff_t>(unit.data.size());
        if (PieceHasValue(piece)) host.SetUnitValue(PieceValue(piece));
        host.codec()->Decode(unit.data.data(), static_cast<int32_t>(unit.data.size()),
                             static_cast<uint32_t>(piece), 0);
    }
    host.Drain();
    *flags = host.Flags();
    return host.pictures();
}

// The stream in the pieces `cuts` gives, each with its tag and value.
std::vector<Picture> DecodePieces(const StreamCase& c, const std::vector<uint8_t>& stream, const Cuts& cuts,
                                  int32_t* flags) {
    Host host(kCores, c.threadMode, /*header=*/false, c.capacity, {{H265DEC_KEY_BYTE_STREAM, 1}});
    EXPECT_TRUE(host.opened());
    const bool damaged = c.stream.rfind("damaged/", 0) == 0;
    for (size_t piece = 0; piece < cuts.size(); ++piece) {
        const size_t end = piece + 1 < cuts.size() ? cuts[piece + 1] : stream.size();
        if (PieceHasValue(piece)) host.SetUnitValue(PieceValue(piece));
        const int32_t result = host.codec()->Decode(stream.data() + cuts[piece],
                                                    static_cast<int32_t>(end - cuts[piece]),
                                                    static_cast<uint32_t>(piece), 0);
        // A piece that completes no unit decodes nothing and fails nothing.
        if (!damaged) {
            EXPECT_EQ(result, 1) << "piece " << piece;
        }
    }
    host.Drain();
    *flags = host.Flags();
    return host.pictures();
}

class ByteStream : public testing::TestWithParam<StreamCase> {};

TEST_P(ByteStream, AnyCutGivesThePicturesOfOneUnitPerCall) {
    const StreamCase& c = GetParam();
    const std::vector<uint8_t> stream = ReadFile(FixturePath(c.stream, ".hevc"));
    std::vector<std::pair<std::string, Cuts>> cutsByName = {{"random", RandomCuts(stream.size(), c.stream)}};
    // Pictures above the default capacity take long to decode and cut no
    // differently: the random cuts alone.
    if (c.capacity == 0) {
        cutsByName.push_back({"1 byte", EverySoMany(stream.size(), 1)});
        cutsByName.push_back({"7 bytes", EverySoMany(stream.size(), 7)});
        cutsByName.push_back({"4096 bytes", EverySoMany(stream.size(), 4096)});
    }
    // With frame threads, which picture a report of damage goes with
    // depends on the host's timing (a pause between one-unit calls moves
    // it too, and pieces make many calls): damage is compared in low delay.
    const bool damageSure = c.stream.rfind("damaged/", 0) != 0 || c.threadMode == H265DEC_THREAD_MODE_LOW_DELAY;
    const int32_t flagsCompared = damageSure ? -1 : ~H265DEC_ERROR_DAMAGED_STREAM;
    for (const auto& [name, cuts] : cutsByName) {
        SCOPED_TRACE("pieces of " + name);
        int32_t unitFlags = 0;
        int32_t pieceFlags = 0;
        std::vector<Picture> expected = DecodeUnits(c, stream, cuts, &unitFlags);
        std::vector<Picture> got = DecodePieces(c, stream, cuts, &pieceFlags);
        EXPECT_EQ(pieceFlags & flagsCompared, unitFlags & flagsCompared);
        if (!damageSure) {
            for (Picture& p : expected) p.info.damaged = 0;
            for (Picture& p : got) p.info.damaged = 0;
        }
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const Picture& a = got[i];
            const Picture& b = expected[i];
            EXPECT_EQ(a.width, b.width);
            EXPECT_EQ(a.height, b.height);
            EXPECT_EQ(a.frameSize, b.frameSize);
            EXPECT_EQ(a.frameTag, b.frameTag);
            EXPECT_EQ(a.value, b.value);
            EXPECT_TRUE(a.bytes == b.bytes);
            EXPECT_EQ(std::memcmp(&a.info, &b.info, sizeof a.info), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ByteStream, testing::ValuesIn(StreamCases()), StreamCaseName);

// A piece may deliver several pictures, so each callback is one of a series:
// Decode, Close, Open and the drain are refused there (0x2D) and the series
// goes on; release makes no further callback.
class NestingHost {
public:
    explicit NestingHost(bool releaseInside) : releaseInside_(releaseInside) {
        TheModule().create(&codec_);
        codec_->SetFrameCallback(this, &NestingHost::OnFrame, 0);
        int32_t on = 1;
        codec_->Control(H265DEC_KEY_BYTE_STREAM, &on, 0);
        OpenSettings settings = {};
        settings.coreCount = 2;
        EXPECT_EQ(1, codec_->Open(settings));
    }
    ~NestingHost() {
        if (!released_) TheModule().release(codec_);
    }

    void Feed(const std::vector<uint8_t>& stream) {
        for (size_t at = 0; at < stream.size() && !released_; at += 4096) {
            const auto size = static_cast<int32_t>(std::min<size_t>(4096, stream.size() - at));
            codec_->Decode(stream.data() + at, size, 1, 0);
            if (!released_ && refusals_ > 0 && callCodes_ < 0) {
                callCodes_ = 0;
                codec_->Control(H265DEC_KEY_CALL_ERRORS, &callCodes_, 0);
            }
        }
        if (!released_) {
            int32_t tag = 2;
            codec_->Control(H265DEC_KEY_DRAIN, &tag, 0);
        }
    }

    std::vector<std::string> lines;
    int refusals_ = 0;      // nested calls that gave 0
    int32_t callCodes_ = -1;  // of the Decode whose callback made them
    bool released_ = false;

private:
    static void OnFrame(void* user, uint8_t* frame, int32_t size, uint32_t, float) {
        auto* self = static_cast<NestingHost*>(user);
        int32_t width = 0, height = 0;
        self->codec_->Control(H265DEC_KEY_PICTURE_WIDTH, &width, 0);
        self->codec_->Control(H265DEC_KEY_PICTURE_HEIGHT, &height, 0);
        self->lines.push_back(Md5Line(self->lines.size(), width, height, frame, static_cast<size_t>(size)));
        if (self->lines.size() != 3) return;
        if (self->releaseInside_) {
            TheModule().release(self->codec_);
            self->released_ = true;
            return;
        }
        OpenSettings settings = {};
        int32_t tag = 5;
        const uint8_t bytes[] = {0, 0, 1, 2, 1, 0xC0};
        self->refusals_ += self->codec_->Decode(bytes, sizeof bytes, 3, 0) == 0;
        self->refusals_ += self->codec_->Control(H265DEC_KEY_DRAIN, &tag, 0) == 0;
        self->refusals_ += self->codec_->Close() == 0;
        self->refusals_ += self->codec_->Open(settings) == 0;
    }

    VCodec* codec_ = nullptr;
    bool releaseInside_;
};

TEST(ByteStreamCallback, CallsThatWouldChangeTheDecoderAreRefusedAndEveryPictureComes) {
    NestingHost host(/*releaseInside=*/false);
    host.Feed(ReadFile(FixturePath("i420_bframes", ".hevc")));
    EXPECT_EQ(host.refusals_, 4);
    EXPECT_EQ(host.callCodes_, H265DEC_ERROR_REFUSED_IN_CALLBACK);
    EXPECT_EQ(host.lines, ReadLines(FixturePath("i420_bframes", ".md5")));
}

TEST(ByteStreamCallback, ReleaseInsideEndsTheCallbacks) {
    NestingHost host(/*releaseInside=*/true);
    host.Feed(ReadFile(FixturePath("i420_bframes", ".hevc")));
    EXPECT_TRUE(host.released_);
    EXPECT_EQ(host.lines.size(), 3u);
}

}  // namespace
}  // namespace test
}  // namespace h265dec
