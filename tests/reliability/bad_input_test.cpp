// Bad input through the public interface: each case gives the documented
// result and code, delivers only what it should, and crashes nothing.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace h265dec {
namespace test {
namespace {

struct Streams {
    std::vector<AccessUnit> noreorder = SplitFixture("i420_noreorder");
    std::vector<AccessUnit> overCapacity = SplitFixture("over_capacity");
    std::vector<std::string> reference = ReferenceMd5("i420_noreorder");
};

const Streams& TheStreams() {
    static const Streams streams;
    return streams;
}

// '<W>x<H> <md5>' of an MD5 line, without its index.
std::string Picture(const std::string& line) { return line.substr(line.find(' ') + 1); }

int32_t Size(const std::vector<uint8_t>& bytes) { return static_cast<int32_t>(bytes.size()); }

// The state a case starts from.
enum class Start {
    kCreated,      // never opened
    kClosed,       // opened, first unit decoded, closed
    kOpen,         // opened, nothing decoded
    kHeadersKnown  // opened, first unit (parameter sets and picture 0) decoded
};

struct BadInputCase {
    const char* name;
    Start start;
    std::function<int32_t(Host&, const Streams&)> action;
    int32_t result;
    uint32_t flags;  // the whole word afterwards
    int pictures;    // delivered by the action
    int picture;     // reference index of the one delivered, when one is
    bool hashCheck = false;  // key 268 on from the first Open
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

std::function<int32_t(Host&, const Streams&)> DecodeSecondUnit(int32_t size, uint32_t tag) {
    return [size, tag](Host& host, const Streams& s) {
        return host.DecodeRaw(s.noreorder.at(1).data.data(), size, tag);
    };
}

std::vector<uint8_t> Joined(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A filler-data NAL unit of `size` bytes, as may follow a picture's slices.
std::vector<uint8_t> Filler(size_t size) {
    std::vector<uint8_t> nal = {0, 0, 1, 38 << 1, 1};
    nal.resize(size - 1, 0xFF);
    nal.push_back(0x80);
    return nal;
}

std::vector<uint8_t> WithFlippedSliceBits(const std::vector<uint8_t>& unit) {
    std::vector<uint8_t> out(unit);
    // Past the slice header; no flip may make a zero byte (a start code could form).
    for (size_t at : {out.size() / 3, out.size() / 2, out.size() * 2 / 3}) {
        while ((out[at] ^ 0x10) == 0) ++at;
        out[at] ^= 0x10;
    }
    return out;
}

const uint32_t kShort = H265DEC_ERROR_SHORT_DATA;

const BadInputCase kCases[] = {
    {"decode_before_open_tag0", Start::kCreated,
     [](Host& h, const Streams& s) { return h.DecodeRaw(s.noreorder[0].data.data(), Size(s.noreorder[0].data), 0); },
     0, H265DEC_ERROR_NULL_HANDLE, 0, -1},
    {"decode_before_open_tagged", Start::kCreated, DecodeSecondUnit(100, 7), 0, H265DEC_ERROR_NULL_HANDLE, 0, -1},
    {"decode_after_close", Start::kClosed, DecodeSecondUnit(100, 7), 0, H265DEC_ERROR_NULL_HANDLE, 0, -1},
    {"null_data_tag0", Start::kOpen, [](Host& h, const Streams&) { return h.DecodeRaw(nullptr, 100, 0); }, 0,
     H265DEC_ERROR_NULL_DATA, 0, -1},
    {"null_data_tagged", Start::kHeadersKnown, [](Host& h, const Streams&) { return h.DecodeRaw(nullptr, 100, 7); },
     1, H265DEC_ERROR_NULL_DATA, 0, -1},
    {"null_data_no_bytes_tagged", Start::kHeadersKnown,
     [](Host& h, const Streams&) { return h.DecodeRaw(nullptr, 0, 7); }, 1, H265DEC_ERROR_NULL_DATA, 0, -1},
    // A count of 4 or less, negative counts included: refused without failing
    // in the frame phase, as a failure in the header phase.
    {"count_0_tagged", Start::kHeadersKnown, DecodeSecondUnit(0, 7), 1, kShort, 0, -1},
    {"count_1_tagged", Start::kHeadersKnown, DecodeSecondUnit(1, 7), 1, kShort, 0, -1},
    {"count_2_tagged", Start::kHeadersKnown, DecodeSecondUnit(2, 7), 1, kShort, 0, -1},
    {"count_3_tagged", Start::kHeadersKnown, DecodeSecondUnit(3, 7), 1, kShort, 0, -1},
    {"count_4_tagged", Start::kHeadersKnown, DecodeSecondUnit(4, 7), 1, kShort, 0, -1},
    {"count_minus_1_tagged", Start::kHeadersKnown, DecodeSecondUnit(-1, 7), 1, kShort, 0, -1},
    {"count_int_min_tagged", Start::kHeadersKnown, DecodeSecondUnit(INT_MIN, 7), 1, kShort, 0, -1},
    {"count_0_tag0", Start::kHeadersKnown, DecodeSecondUnit(0, 0), 0, kShort, 0, -1},
    {"count_4_tag0", Start::kHeadersKnown, DecodeSecondUnit(4, 0), 0, kShort, 0, -1},
    {"count_minus_5_tag0", Start::kHeadersKnown, DecodeSecondUnit(-5, 0), 0, kShort, 0, -1},
    {"count_int_min_tag0", Start::kHeadersKnown, DecodeSecondUnit(INT_MIN, 0), 0, kShort, 0, -1},
    // No parameter sets yet: no buffers to decode into (tagged), or buffers
    // laid out for no sequence at all (tag 0).
    {"no_parameter_sets_tagged", Start::kOpen,
     [](Host& h, const Streams& s) { return h.DecodeRaw(s.noreorder[1].data.data(), Size(s.noreorder[1].data), 7); },
     1, H265DEC_ERROR_NO_BUFFERS, 0, -1},
    {"no_parameter_sets_tag0", Start::kOpen,
     [](Host& h, const Streams& s) { return h.DecodeRaw(s.noreorder[1].data.data(), Size(s.noreorder[1].data), 0); },
     1, H265DEC_ERROR_EMPTY_BUFFER, 0, -1},
    // Above capacity: the header phase lays nothing out; later frames find no buffers.
    {"picture_above_capacity", Start::kOpen,
     [](Host& h, const Streams& s) {
         return h.DecodeRaw(s.overCapacity[0].data.data(), Size(s.overCapacity[0].data), 0);
     },
     0, H265DEC_ERROR_PICTURE_TOO_LARGE, 0, -1},
    {"frame_after_picture_above_capacity", Start::kOpen,
     [](Host& h, const Streams& s) {
         h.DecodeRaw(s.overCapacity[0].data.data(), Size(s.overCapacity[0].data), 0);
         return h.DecodeRaw(s.overCapacity[1].data.data(), Size(s.overCapacity[1].data), 7);
     },
     1, H265DEC_ERROR_PICTURE_TOO_LARGE | H265DEC_ERROR_NO_BUFFERS, 0, -1},
    // A unit far larger than any picture: 16 MiB of filler after the slice.
    {"unit_of_16_mib", Start::kHeadersKnown,
     [](Host& h, const Streams& s) {
         const std::vector<uint8_t> unit = Joined(s.noreorder[1].data, Filler(16 << 20));
         return h.DecodeRaw(unit.data(), Size(unit), 7);
     },
     1, 0, 1, 1},
    // Flipped bits that only the picture's hash shows.
    {"damaged_slice", Start::kHeadersKnown,
     [](Host& h, const Streams& s) {
         const std::vector<uint8_t> unit = WithFlippedSliceBits(s.noreorder[1].data);
         return h.DecodeRaw(unit.data(), Size(unit), 7);
     },
     1, H265DEC_ERROR_DAMAGED_STREAM, 1, -1, true},
    // Two pictures in one call: the first comes out, the second's slices are
    // refused as damage; never two pictures from one call.
    {"second_picture_in_unit", Start::kOpen,
     [](Host& h, const Streams& s) {
         const std::vector<uint8_t> unit = Joined(s.noreorder[0].data, s.noreorder[1].data);
         return h.DecodeRaw(unit.data(), Size(unit), 0);
     },
     1, H265DEC_ERROR_DAMAGED_STREAM, 1, 0},
};

class BadInput : public testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, GivesItsResultAndCode) {
    const BadInputCase& c = GetParam();
    const Streams& streams = TheStreams();
    VCodec* codec = nullptr;
    ASSERT_NE(create(&codec), nullptr);
    int32_t hashCheck = c.hashCheck ? 1 : 0;
    codec->Control(H265DEC_KEY_HASH_CHECK, &hashCheck, 0);
    {
        Host host(codec);
        if (c.start != Start::kCreated) {
            ASSERT_EQ(host.Open(1), 1);
            if (c.start != Start::kOpen) {
                ASSERT_EQ(host.Decode(streams.noreorder[0]), 1);
            }
            if (c.start == Start::kClosed) {
                ASSERT_EQ(host.Close(), 1);
            }
        }
        ASSERT_EQ(ErrorFlags(codec), 0u);
        const int before = host.callbacks();
        EXPECT_EQ(c.action(host, streams), c.result);
        EXPECT_EQ(ErrorFlags(codec), c.flags) << std::hex << ErrorFlags(codec);
        EXPECT_EQ(host.callbacks() - before, c.pictures);
        if (c.picture >= 0 && host.callbacks() > before) {
            EXPECT_EQ(Picture(host.md5().back()), Picture(streams.reference.at(static_cast<size_t>(c.picture))));
        }
        // Whatever happened, the object still works: a fresh open decodes.
        const size_t first = host.md5().size();
        ASSERT_EQ(host.Open(1), 1);
        ASSERT_EQ(host.Decode(streams.noreorder[0]), 1);
        ASSERT_EQ(host.md5().size(), first + 1);
        EXPECT_EQ(Picture(host.md5().back()), Picture(streams.reference[0]));
    }
    release(codec);
}

std::string CaseName(const testing::TestParamInfo<BadInputCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, testing::ValuesIn(kCases), CaseName);

TEST(BadInputControl, KeysOutsideThoseServedGiveZeroAndTouchNothing) {
    VCodec* codec = nullptr;
    ASSERT_NE(create(&codec), nullptr);
    Host host(codec);
    const int32_t keys[] = {INT_MIN, -1, 0, 1, 14, 17, 25, 27, 43, 45, 255, 259, 1000, INT_MAX};
    for (bool open : {false, true}) {
        if (open) {
            ASSERT_EQ(host.Open(1), 1);
        }
        for (int32_t key : keys) {
            int32_t value = 0x5A5A5A5A;
            EXPECT_EQ(codec->Control(key, &value, 0), 0) << "key " << key;
            EXPECT_EQ(value, 0x5A5A5A5A) << "key " << key;
        }
        // Served keys with a value they do not take.
        for (int32_t mode : {-1, 2, INT_MAX}) {
            int32_t value = mode;
            EXPECT_EQ(codec->Control(H265DEC_KEY_THREAD_MODE, &value, 0), 0);
            EXPECT_EQ(value, mode);
        }
    }
    host.Close();
    int32_t value = 0x5A5A5A5A;
    EXPECT_EQ(codec->Control(H265DEC_KEY_DRAIN, &value, 0), 0) << "drain when closed";
    EXPECT_EQ(value, 0x5A5A5A5A);
    EXPECT_EQ(ErrorFlags(codec), 0u);
    release(codec);
}

// libavcodec and the C library allocate some things once per process (or
// once per thread count); one full life first keeps them out of the weighing.
void WarmUp(const Streams& streams) {
    for (int32_t cores : {1, 2}) {
        VCodec* codec = nullptr;
        create(&codec);
        Host host(codec);
        host.Open(cores);
        for (size_t i = 0; i < 3; ++i) host.Decode(streams.noreorder[i]);
        host.Drain();
        host.Open(cores);
        release(codec);
    }
}

TEST(BadInputLifecycle, ReleaseOfAnOpenObjectFreesEverything) {
    const Streams& streams = TheStreams();
    WarmUp(streams);
    for (int32_t cores : {1, 2}) {
        const size_t before = HeapInUse();
        {
            VCodec* codec = nullptr;
            ASSERT_NE(create(&codec), nullptr);
            Host host(codec);
            ASSERT_EQ(host.Open(cores), 1);
            for (size_t i = 0; i < 3; ++i) host.Decode(streams.noreorder[i]);
            release(codec);
        }
        EXPECT_EQ(HeapInUse(), before) << "cores " << cores;
    }
}

TEST(BadInputLifecycle, OpenTwiceReplacesTheFirstOpenState) {
    const Streams& streams = TheStreams();
    WarmUp(streams);
    VCodec* codec = nullptr;
    ASSERT_NE(create(&codec), nullptr);
    // Nothing of the test's own may be allocated between the weighings.
    static int delivered = 0;
    codec->SetFrameCallback(nullptr, [](void*, uint8_t*, int32_t, uint32_t, float) { ++delivered; }, 0);
    const AccessUnit& first = streams.noreorder[0];
    OpenSettings settings = {};
    settings.coreCount = 1;
    ASSERT_EQ(codec->Open(settings), 1);
    const size_t once = HeapInUse();
    ASSERT_EQ(codec->Open(settings), 1);
    EXPECT_EQ(HeapInUse(), once) << "the first open state was not released";
    // Also after a picture, which adds the plane block and the picture pool.
    ASSERT_EQ(codec->Decode(first.data.data(), Size(first.data), 0, 0), 1);
    ASSERT_EQ(codec->Open(settings), 1);
    EXPECT_EQ(HeapInUse(), once);
    ASSERT_EQ(codec->Decode(first.data.data(), Size(first.data), 0, 0), 1);
    EXPECT_EQ(delivered, 2);
    EXPECT_EQ(ErrorFlags(codec), 0u);
    release(codec);
}

}  // namespace
}  // namespace test
}  // namespace h265dec
