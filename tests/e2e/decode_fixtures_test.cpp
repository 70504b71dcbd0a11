// Decodes every fixture through the module as a host sees it: loaded with
// dlopen, driven through VCodec only. Expected pictures come from the
// encoder's reconstruction (or a hash-verified reference decoder).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "fixtures.h"
#include "h265dec/vcodec.h"

namespace {

using CreateFn = VCodec* (*)(VCodec**);
using ReleaseFn = void (*)(VCodec*);

struct Module {
    Module() {
        handle = dlopen(H265DEC_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            create = reinterpret_cast<CreateFn>(dlsym(handle, "create"));
            release = reinterpret_cast<ReleaseFn>(dlsym(handle, "release"));
        }
    }
    ~Module() {
        if (handle != nullptr) dlclose(handle);
    }
    void* handle = nullptr;
    CreateFn create = nullptr;
    ReleaseFn release = nullptr;
};

Module& TheModule() {
    static Module module;
    return module;
}

using h265dec::test::FixturePath;
using h265dec::test::Md5Line;
using h265dec::test::ReadFile;
using h265dec::test::ReadLines;
using h265dec::test::SplitFixture;

struct Picture {
    int32_t width, height, frameSize;
    uint32_t frameTag;
    float last;
    std::vector<uint8_t> bytes;  // the whole frame buffer as handed over, header included
};

// A host: collects every picture with the sizes the module reports.
class Host {
public:
    explicit Host(int32_t cores, int32_t threadMode = H265DEC_THREAD_MODE_LOW_DELAY, bool header = false) {
        Module& module = TheModule();
        module.create(&codec_);
        codec_->SetFrameCallback(this, &Host::OnFrame, 0);
        int32_t mode = threadMode;
        codec_->Control(H265DEC_KEY_THREAD_MODE, &mode, 0);
        int32_t on = header ? 1 : 0;
        codec_->Control(H265DEC_KEY_PLANE_HEADER, &on, 0);
        // The recovery from a size change delivers the pictures held first.
        int32_t deliver = 1;
        codec_->Control(H265DEC_KEY_DELIVER_BEFORE_RESET, &deliver, 0);
        OpenSettings settings = {};
        settings.coreCount = cores;
        opened_ = codec_->Open(settings);
        header_ = header;
    }
    ~Host() { TheModule().release(codec_); }

    bool opened() const { return opened_ == 1; }
    VCodec* codec() { return codec_; }
    std::vector<Picture>& pictures() { return pictures_; }

    int32_t Flags() {
        int32_t flags = 0;
        codec_->Control(H265DEC_KEY_ERROR_FLAGS, &flags, 0);
        return flags;
    }

    // Decodes a unit the way the README tells a host to: retry a tag-0 unit
    // that changes the sequence with a nonzero tag.
    int32_t Decode(const h265dec::AccessUnit& unit) {
        const auto* data = unit.data.data();
        const auto size = static_cast<int32_t>(unit.data.size());
        if (!unit.hasParameterSets) return codec_->Decode(data, size, nextTag_++, 0);
        int32_t result = codec_->Decode(data, size, 0, 0);
        if (result == 0 && (Flags() & H265DEC_ERROR_SIZE_CHANGE) == H265DEC_ERROR_SIZE_CHANGE) {
            result = codec_->Decode(data, size, nextTag_++, 0);
        }
        return result;
    }

    int32_t Drain() {
        int32_t value = static_cast<int32_t>(nextTag_++);
        codec_->Control(H265DEC_KEY_DRAIN, &value, 0);
        return value;
    }

    // '<index> <W>x<H> <md5>' of each picture's packed planes.
    std::vector<std::string> Md5Lines() const {
        std::vector<std::string> lines;
        for (size_t i = 0; i < pictures_.size(); ++i) {
            const Picture& p = pictures_[i];
            lines.push_back(Md5Line(i, p.width, p.height, p.bytes.data() + (header_ ? 64 : 0),
                                    static_cast<size_t>(p.frameSize)));
        }
        return lines;
    }

private:
    static void OnFrame(void* userData, uint8_t* frameBuffer, int32_t frameSize, uint32_t frameTag, float last) {
        auto* self = static_cast<Host*>(userData);
        Picture picture{0, 0, frameSize, frameTag, last, {}};
        self->codec_->Control(H265DEC_KEY_PICTURE_WIDTH, &picture.width, 0);
        self->codec_->Control(H265DEC_KEY_PICTURE_HEIGHT, &picture.height, 0);
        picture.bytes.assign(frameBuffer, frameBuffer + frameSize + (self->header_ ? 64 : 0));
        self->pictures_.push_back(std::move(picture));
    }

    VCodec* codec_ = nullptr;
    int32_t opened_ = 0;
    bool header_ = false;
    uint32_t nextTag_ = 1;
    std::vector<Picture> pictures_;
};

struct FixtureRow {
    std::string name;
    int width = 0, height = 0, pictures = 0;
};

std::vector<FixtureRow> Fixtures() {
    std::vector<FixtureRow> rows;
    for (const std::string& line : ReadLines(FixturePath("fixtures", ".txt"))) {
        if (line[0] == '#') continue;
        std::istringstream fields(line);
        FixtureRow row;
        fields >> row.name >> row.width >> row.height >> row.pictures;
        rows.push_back(row);
    }
    return rows;
}

struct DecodeCase {
    std::string fixture;
    int32_t cores;
    int32_t threadMode;
};

std::string CaseName(const testing::TestParamInfo<DecodeCase>& info) {
    return info.param.fixture + "_cores" + std::to_string(info.param.cores) +
           (info.param.threadMode == H265DEC_THREAD_MODE_THROUGHPUT ? "_throughput" : "_lowdelay");
}

std::vector<DecodeCase> DecodeCases() {
    std::vector<DecodeCase> cases;
    for (const FixtureRow& row : Fixtures()) {
        if (row.name == "over_capacity" || row.name == "params_only") continue;
        for (int32_t cores : {1, 4}) cases.push_back({row.name, cores, H265DEC_THREAD_MODE_LOW_DELAY});
        cases.push_back({row.name, 4, H265DEC_THREAD_MODE_THROUGHPUT});
    }
    return cases;
}

class DecodeFixture : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeFixture, EveryPictureMatchesTheReference) {
    ASSERT_NE(TheModule().create, nullptr) << dlerror();
    const DecodeCase& c = GetParam();
    Host host(c.cores, c.threadMode);
    ASSERT_TRUE(host.opened());
    for (const auto& unit : SplitFixture(c.fixture)) EXPECT_EQ(host.Decode(unit), 1);
    host.Drain();
    EXPECT_EQ(host.Md5Lines(), ReadLines(FixturePath(c.fixture, ".md5")));
    for (const Picture& p : host.pictures()) {
        EXPECT_EQ(p.frameSize, p.width * p.height * 3 / 2);
        EXPECT_EQ(p.last, 0.0f);
    }
    // A size change leaves its code; nothing else may be reported.
    const int32_t expected = c.fixture == "size_change" ? H265DEC_ERROR_SIZE_CHANGE : 0;
    EXPECT_EQ(host.Flags(), expected);
    EXPECT_EQ(host.codec()->Close(), 1);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeFixture, testing::ValuesIn(DecodeCases()), CaseName);

TEST(DecodeLowDelay, StreamWithoutReorderingDeliversEachPictureInItsOwnCall) {
    for (int32_t cores : {1, 4}) {
        Host host(cores);
        uint32_t tag = 1;
        for (const auto& unit : SplitFixture("i420_noreorder")) {
            const size_t before = host.pictures().size();
            const uint32_t frameTag = unit.hasParameterSets ? 0 : tag++;
            host.codec()->Decode(unit.data.data(), static_cast<int32_t>(unit.data.size()), frameTag, 0);
            ASSERT_EQ(host.pictures().size(), before + 1) << "cores " << cores;
            EXPECT_EQ(host.pictures().back().frameTag, frameTag);
        }
        int32_t extra = -1;
        host.codec()->Control(H265DEC_KEY_EXTRA_DELAY, &extra, 0);
        EXPECT_EQ(extra, 0);
        EXPECT_EQ(host.Drain(), 0);
    }
}

TEST(DecodeThroughput, HoldsBackAtMostCoresMinusOnePictures) {
    Host host(4, H265DEC_THREAD_MODE_THROUGHPUT);
    int32_t extra = -1;
    host.codec()->Control(H265DEC_KEY_EXTRA_DELAY, &extra, 0);
    EXPECT_EQ(extra, 3);
    auto units = SplitFixture("i420_noreorder");
    for (size_t i = 0; i < units.size(); ++i) {
        host.Decode(units[i]);
        EXPECT_GE(host.pictures().size() + 3, i + 1) << "after unit " << i;
    }
    host.Drain();
    EXPECT_EQ(host.Md5Lines(), ReadLines(FixturePath("i420_noreorder", ".md5")));
}

TEST(DecodeReorder, HeldBackPicturesArriveOnlyThroughTheDrain) {
    Host host(1);
    for (const auto& unit : SplitFixture("i420_bframes")) host.Decode(unit);
    const auto expected = ReadLines(FixturePath("i420_bframes", ".md5"));
    ASSERT_LT(host.pictures().size(), expected.size());
    const size_t before = host.pictures().size();
    EXPECT_EQ(host.Drain(), static_cast<int32_t>(expected.size() - before));
    EXPECT_EQ(host.Md5Lines(), expected);
}

TEST(DecodePlaneHeader, PlanesFollowTheHeaderAndItsWordsDescribeThem) {
    Host host(1, H265DEC_THREAD_MODE_LOW_DELAY, /*header=*/true);
    auto units = SplitFixture("hd1080_cropped");
    host.Decode(units.at(0));
    ASSERT_EQ(host.pictures().size(), 1u);
    const Picture& p = host.pictures()[0];
    EXPECT_EQ(p.frameSize, 3110400);
    PlaneHeader header;
    std::memcpy(&header, p.bytes.data(), sizeof(header));
    if (sizeof(void*) == 8) {
        EXPECT_EQ(header.yPlane, 64u);
        EXPECT_EQ(header.uPlane, 64u + 2073600u);
        EXPECT_EQ(header.vPlane, 64u + 2592000u);
    }
    const int32_t words[] = {header.yRowLength, header.uRowLength, header.vRowLength, header.width,
                             header.height, header.word8, header.word9};
    const int32_t expected[] = {1920, 960, 960, 1920, 1080, 0, 1};
    EXPECT_TRUE(std::equal(std::begin(words), std::end(words), std::begin(expected)));
    EXPECT_EQ(host.Md5Lines().at(0), ReadLines(FixturePath("hd1080_cropped", ".md5")).at(0));
}

TEST(DecodeCapacity, PictureAboveCapacityIsRefusedWithItsCode) {
    Host host(1);
    for (const auto& unit : SplitFixture("over_capacity")) host.Decode(unit);
    host.Drain();
    EXPECT_TRUE(host.pictures().empty());
    EXPECT_EQ(host.Flags() & H265DEC_ERROR_PICTURE_TOO_LARGE, H265DEC_ERROR_PICTURE_TOO_LARGE);
}

TEST(DecodeCapacity, PictureAtCapacityFillsTheFrameBufferExactly) {
    Host host(1, H265DEC_THREAD_MODE_LOW_DELAY, /*header=*/true);
    for (const auto& unit : SplitFixture("cap_2560x1600")) host.Decode(unit);
    host.Drain();
    ASSERT_FALSE(host.pictures().empty());
    EXPECT_EQ(host.pictures()[0].frameSize + 64, 6144064);
    EXPECT_EQ(host.Md5Lines(), ReadLines(FixturePath("cap_2560x1600", ".md5")));
}

TEST(DecodeParameterSets, UnitOfParameterSetsAloneDeliversNothingAndSetsTheLayout) {
    Host host(1);
    std::vector<uint8_t> params = ReadFile(FixturePath("params_only", ".hevc"));
    EXPECT_EQ(host.codec()->Decode(params.data(), static_cast<int32_t>(params.size()), 0, 0), 1);
    EXPECT_TRUE(host.pictures().empty());
    EXPECT_EQ(host.Flags(), H265DEC_ERROR_SHORT_DATA);
    // The slices of the same stream then decode with a nonzero tag.
    auto units = SplitFixture("i420_noreorder");
    const auto& first = units.at(0).data;
    const size_t headers = params.size();
    ASSERT_GT(first.size(), headers);
    EXPECT_EQ(0, std::memcmp(first.data(), params.data(), headers));
    EXPECT_EQ(host.codec()->Decode(first.data() + headers, static_cast<int32_t>(first.size() - headers), 5, 0), 1);
    ASSERT_EQ(host.pictures().size(), 1u);
    EXPECT_EQ(host.pictures()[0].frameTag, 5u);
    EXPECT_EQ(host.Md5Lines().at(0), ReadLines(FixturePath("i420_noreorder", ".md5")).at(0));
}

TEST(DecodeSizeChange, UnitWithFrameTagZeroFailsWithTheSizeChangeCode) {
    Host host(1);
    auto units = SplitFixture("size_change");
    size_t i = 0;
    for (; i < units.size(); ++i) {
        if (i > 0 && units[i].hasParameterSets) break;
        host.Decode(units[i]);
    }
    ASSERT_LT(i, units.size());
    const auto& change = units[i].data;
    EXPECT_EQ(host.codec()->Decode(change.data(), static_cast<int32_t>(change.size()), 0, 0), 0);
    EXPECT_EQ(host.Flags() & 0xFF, H265DEC_ERROR_SIZE_CHANGE);
    // With a nonzero tag the recovery runs and delivers the new size.
    const size_t before = host.pictures().size();
    EXPECT_EQ(host.codec()->Decode(change.data(), static_cast<int32_t>(change.size()), 9, 0), 1);
    ASSERT_EQ(host.pictures().size(), before + 1);
    EXPECT_EQ(host.pictures().back().width, 1920);
    EXPECT_EQ(host.pictures().back().height, 1080);
    EXPECT_EQ(host.pictures().back().frameSize, 3110400);
}

}  // namespace
