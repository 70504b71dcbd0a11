// Key 272: every chroma format and depth in the source's own format, each
// picture's bytes those of HM's picture (the fixture's .native.framemd5), in
// every thread mode, through the plane block and straight into the frame
// buffer (key 273), with the plane header on and off.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_host.h"

namespace h265dec {
namespace test {
namespace {

constexpr uint32_t kHeaderBytes = sizeof(PlaneHeader);

struct NativeCase {
    const char* fixture;
    int32_t chromaFormat, bitDepth;
    int32_t cores, threadMode;
    bool oneCopy, header;
};

std::string NativeName(const testing::TestParamInfo<NativeCase>& info) {
    const NativeCase& c = info.param;
    return std::string(c.fixture) + "_cores" + std::to_string(c.cores) +
           (c.threadMode == H265DEC_THREAD_MODE_THROUGHPUT ? "_throughput" : "_lowdelay") +
           (c.oneCopy ? "_onecopy" : "") + (c.header ? "_header" : "");
}

std::vector<NativeCase> NativeCases() {
    struct Source {
        const char* fixture;
        int32_t chromaFormat, bitDepth;
    };
    const Source sources[] = {{"i420_noreorder", 1, 8}, {"main10", 1, 10},  {"main12", 1, 12},
                              {"yuv422", 2, 8},         {"yuv422_10", 2, 10}, {"yuv444", 3, 8},
                              {"yuv444_10", 3, 10},     {"yuv444_12", 3, 12}, {"yuv400", 0, 8},
                              {"yuv400_10", 0, 10}};
    struct Mode {
        int32_t cores, threadMode;
        bool oneCopy, header;
    };
    const Mode modes[] = {{1, H265DEC_THREAD_MODE_LOW_DELAY, false, false},
                          {4, H265DEC_THREAD_MODE_LOW_DELAY, true, true},
                          {4, H265DEC_THREAD_MODE_THROUGHPUT, false, true},
                          {4, H265DEC_THREAD_MODE_THROUGHPUT, true, false}};
    std::vector<NativeCase> cases;
    for (const Source& s : sources) {
        for (const Mode& m : modes) {
            cases.push_back({s.fixture, s.chromaFormat, s.bitDepth, m.cores, m.threadMode, m.oneCopy, m.header});
        }
    }
    return cases;
}

// The size and MD5 columns of a framemd5 file's picture lines.
std::vector<std::pair<int32_t, std::string>> FrameMd5Pictures(const std::string& fixture) {
    std::vector<std::pair<int32_t, std::string>> pictures;
    for (const std::string& line : ReadLines(FixturePath(fixture, ".native.framemd5"))) {
        if (line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ',');) fields.push_back(field.substr(field.find_first_not_of(' ')));
        pictures.emplace_back(std::stoi(fields.at(4)), fields.at(5));
    }
    return pictures;
}

class NativeFormat : public testing::TestWithParam<NativeCase> {};

TEST_P(NativeFormat, EveryPictureIsHmsInTheSourcesOwnFormat) {
    const NativeCase& c = GetParam();
    Host host(c.cores, c.threadMode, c.header, 0,
              {{H265DEC_KEY_NATIVE_FORMAT, 1}, {H265DEC_KEY_ONE_COPY, c.oneCopy ? 1 : 0}});
    ASSERT_TRUE(host.opened());
    for (const auto& unit : SplitFixture(c.fixture)) EXPECT_EQ(host.Decode(unit), 1);
    host.Drain();
    const auto expected = FrameMd5Pictures(c.fixture);
    ASSERT_EQ(host.pictures().size(), expected.size());
    const size_t base = c.header ? kHeaderBytes : 0;
    const int32_t bytes = c.bitDepth > 8 ? 2 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const Picture& p = host.pictures()[i];
        EXPECT_EQ(p.frameSize, expected[i].first);
        EXPECT_EQ(Md5Hex(p.bytes.data() + base, static_cast<size_t>(p.frameSize)), expected[i].second);
        EXPECT_EQ(p.info.chromaFormat, c.chromaFormat);
        EXPECT_EQ(p.info.bitDepthLuma, c.bitDepth);
        if (!c.header) continue;
        PlaneHeader h;
        std::memcpy(&h, p.bytes.data(), sizeof(h));
        const int32_t chromaWidth = c.chromaFormat == 0 ? 0 : c.chromaFormat == 3 ? p.width : p.width / 2;
        EXPECT_EQ(h.yRowLength, p.width * bytes);
        EXPECT_EQ(h.uRowLength, chromaWidth * bytes);
        EXPECT_EQ(h.width, p.width);
        EXPECT_EQ(h.height, p.height);
        if (sizeof(void*) == 8) {
            const uint32_t luma = static_cast<uint32_t>(p.width * p.height * bytes);
            const uint32_t chroma = static_cast<uint32_t>((p.frameSize - static_cast<int32_t>(luma)) / 2);
            EXPECT_EQ(h.uPlane, kHeaderBytes + luma);
            EXPECT_EQ(h.vPlane, kHeaderBytes + luma + chroma);
        }
    }
    EXPECT_EQ(host.Flags(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NativeFormat, testing::ValuesIn(NativeCases()), NativeName);

// The key at the next Open only; the default, 8-bit 4:2:0, as before it.
TEST(NativeFormat, TakesEffectAtTheNextOpenAndTheDefaultStaysI420) {
    Host host(1);
    int32_t on = 1;
    ASSERT_EQ(host.codec()->Control(H265DEC_KEY_NATIVE_FORMAT, &on, 0), 1);
    for (const auto& unit : SplitFixture("main10")) host.Decode(unit);
    host.Drain();
    EXPECT_EQ(host.Md5Lines(), ReadLines(FixturePath("main10", ".md5")));
    OpenSettings settings = {};
    settings.coreCount = 1;
    ASSERT_EQ(host.codec()->Open(settings), 1);
    host.pictures().clear();
    for (const auto& unit : SplitFixture("main10")) host.Decode(unit);
    host.Drain();
    ASSERT_EQ(host.pictures().size(), FrameMd5Pictures("main10").size());
    EXPECT_EQ(host.pictures()[0].frameSize, FrameMd5Pictures("main10")[0].first);
}

}  // namespace
}  // namespace test
}  // namespace h265dec
