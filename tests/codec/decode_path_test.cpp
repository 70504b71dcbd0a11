// How often the way from Decode to libavcodec does its costly steps, counted
// where they happen (the test links avcodec_open2 and the NAL scan through
// the linker's wrappers): the decoder opens once per Open, inside Open,
// whatever the threads, the mode or the keys, and a size-change recovery
// opens nothing;
// each Decode finds its unit's NAL units once, through the header phase,
// the frame decode and the recovery alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitstream/nal_index.h"
#include "codec/h265dec.h"
#include "reliability_support.h"

extern "C" {
#include <libavcodec/avcodec.h>

int __real_avcodec_open2(AVCodecContext* context, const AVCodec* codec, AVDictionary** options);
}

namespace {
int g_opens = 0;
int g_scans = 0;
}  // namespace

extern "C" int __wrap_avcodec_open2(AVCodecContext* context, const AVCodec* codec, AVDictionary** options) {
    ++g_opens;
    return __real_avcodec_open2(context, codec, options);
}

// h265dec::IndexUnit(const uint8_t*, size_t, NalIndexStorage*)
extern "C" bool __real__ZN7h265dec9IndexUnitEPKhmPNS_15NalIndexStorageE(const uint8_t* data, size_t size,
                                                                       h265dec::NalIndexStorage* storage);
extern "C" bool __wrap__ZN7h265dec9IndexUnitEPKhmPNS_15NalIndexStorageE(const uint8_t* data, size_t size,
                                                                       h265dec::NalIndexStorage* storage) {
    ++g_scans;
    return __real__ZN7h265dec9IndexUnitEPKhmPNS_15NalIndexStorageE(data, size, storage);
}

namespace h265dec {
namespace test {
namespace {

struct PathCase {
    const char* name;
    const char* fixture;
    int32_t cores;
    int32_t threadMode;
    bool hashCheck;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

std::string PathName(const testing::TestParamInfo<PathCase>& info) { return info.param.name; }

class DecodePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(DecodePathTest, OpensTheDecoderOncePerOpenAndFindsEachUnitsNalUnitsOnce) {
    const PathCase& c = GetParam();
    const std::vector<AccessUnit> units = SplitFixture(c.fixture);
    ASSERT_FALSE(units.empty());
    H265Dec codec;
    int32_t mode = c.threadMode;
    codec.Control(H265DEC_KEY_THREAD_MODE, &mode, 0);
    int32_t hash = c.hashCheck ? 1 : 0;
    codec.Control(H265DEC_KEY_HASH_CHECK, &hash, 0);
    for (int open = 1; open <= 2; ++open) {
        g_opens = 0;
        Host host(&codec);
        ASSERT_EQ(1, host.Open(c.cores));
        // Open itself opens it, so that a decoder that cannot be made fails Open.
        EXPECT_EQ(1, g_opens) << "Open " << open << " before any picture";
        uint32_t tag = 1;
        for (size_t i = 0; i < units.size(); ++i) {
            const auto* data = units[i].data.data();
            const auto size = static_cast<int32_t>(units[i].data.size());
            g_scans = 0;
            const int32_t result = host.DecodeRaw(data, size, units[i].hasParameterSets ? 0 : tag++);
            EXPECT_EQ(1, g_scans) << "unit " << i;
            int32_t codes = 0;
            codec.Control(H265DEC_KEY_CALL_ERRORS, &codes, 0);
            if (result == 0 && codes == H265DEC_ERROR_SIZE_CHANGE) {
                // The header phase met a size change: drain, and the unit
                // again with a tag runs the recovery.
                host.Drain();
                g_scans = 0;
                EXPECT_EQ(1, host.DecodeRaw(data, size, tag++));
                EXPECT_EQ(1, g_scans) << "unit " << i << " again";
            }
        }
        host.Drain();
        EXPECT_EQ(1, g_opens) << "Open " << open;
        EXPECT_EQ(ReferenceMd5(c.fixture), host.md5()) << "Open " << open;
        ASSERT_EQ(1, host.Close());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DecodePathTest,
    testing::Values(PathCase{"one_core", "i420_bframes", 1, H265DEC_THREAD_MODE_LOW_DELAY, false},
                    PathCase{"low_delay_4", "i420_bframes", 4, H265DEC_THREAD_MODE_LOW_DELAY, false},
                    PathCase{"throughput_4", "i420_bframes", 4, H265DEC_THREAD_MODE_THROUGHPUT, false},
                    PathCase{"hash_check", "i420_bframes", 2, H265DEC_THREAD_MODE_LOW_DELAY, true},
                    PathCase{"size_change", "size_change", 4, H265DEC_THREAD_MODE_THROUGHPUT, false}),
    PathName);

}  // namespace
}  // namespace test
}  // namespace h265dec
