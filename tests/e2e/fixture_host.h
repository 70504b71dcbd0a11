// The host the end-to-end tests play: the module loaded with dlopen and
// driven through VCodec only, every picture collected with what the module
// says of it; and the table of fixtures with the cases decoded from it.
#ifndef H265DEC_TESTS_E2E_FIXTURE_HOST_H
#define H265DEC_TESTS_E2E_FIXTURE_HOST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "fixtures.h"
#include "loaded_module.h"
#include "h265dec/vcodec.h"

extern "C" {
#include <libavcodec/version.h>
}

namespace h265dec {
namespace test {

struct Picture {
    int32_t width, height, frameSize;
    uint32_t frameTag;
    float last;
    std::vector<uint8_t> bytes;  // the whole frame buffer as handed over, header included
    int64_t value;               // key 262 inside the callback
    PictureInfo info;            // key 264 inside the callback
};

// A host: collects every picture with the sizes the module reports.
class Host {
public:
    // capacity: key 259 before Open, 0 to leave the default; `keys`: more
    // keys and their values, set before Open.
    explicit Host(int32_t cores, int32_t threadMode = H265DEC_THREAD_MODE_LOW_DELAY, bool header = false,
                  int32_t capacity = 0, std::vector<std::pair<int32_t, int32_t>> keys = {}) {
        LoadedModule& module = TheModule();
        module.create(&codec_);
        codec_->SetFrameCallback(this, &Host::OnFrame, 0);
        int32_t mode = threadMode;
        codec_->Control(H265DEC_KEY_THREAD_MODE, &mode, 0);
        int32_t on = header ? 1 : 0;
        codec_->Control(H265DEC_KEY_PLANE_HEADER, &on, 0);
        // The recovery from a size change delivers the pictures held first.
        int32_t deliver = 1;
        codec_->Control(H265DEC_KEY_DELIVER_BEFORE_RESET, &deliver, 0);
        if (capacity != 0) codec_->Control(H265DEC_KEY_CAPACITY, &capacity, 0);
        for (auto& key : keys) codec_->Control(key.first, &key.second, 0);
        OpenSettings settings = {};
        settings.coreCount = cores;
        opened_ = codec_->Open(settings);
        header_ = header;
    }
    ~Host() { TheModule().release(codec_); }

    bool opened() const { return opened_ == 1; }
    VCodec* codec() { return codec_; }
    std::vector<Picture>& pictures() { return pictures_; }

    int32_t Flags() { return Key(H265DEC_KEY_ERROR_FLAGS); }
    int32_t Key(int32_t key) {
        int32_t value = 0;
        codec_->Control(key, &value, 0);
        return value;
    }
    void SetUnitValue(int64_t value) {
        codec_->Control(H265DEC_KEY_UNIT_VALUE, reinterpret_cast<int32_t*>(&value), 0);
    }

    // Decodes a unit the way the README tells a host to: retry a tag-0 unit
    // that changes the sequence with a nonzero tag. With `value`, the unit
    // goes with it (set again for the retry); `tagZero` passes every unit
    // with frame tag 0.
    int32_t Decode(const h265dec::AccessUnit& unit, const int64_t* value = nullptr, bool tagZero = false) {
        const auto* data = unit.data.data();
        const auto size = static_cast<int32_t>(unit.data.size());
        if (value != nullptr) SetUnitValue(*value);
        if (!unit.hasParameterSets && !tagZero) return codec_->Decode(data, size, nextTag_++, 0);
        int32_t result = codec_->Decode(data, size, 0, 0);
        if (result == 0 && Key(H265DEC_KEY_CALL_ERRORS) == H265DEC_ERROR_SIZE_CHANGE) {
            if (value != nullptr) SetUnitValue(*value);
            result = codec_->Decode(data, size, nextTag_++, 0);
        }
        return result;
    }

    // Passes the unit with the next number as its tag, parameter sets or not.
    int32_t DecodeNumbered(const h265dec::AccessUnit& unit) {
        return codec_->Decode(unit.data.data(), static_cast<int32_t>(unit.data.size()), nextTag_++, 0);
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
        Picture picture{0, 0, frameSize, frameTag, last, {}, 0, {}};
        self->codec_->Control(H265DEC_KEY_PICTURE_WIDTH, &picture.width, 0);
        self->codec_->Control(H265DEC_KEY_PICTURE_HEIGHT, &picture.height, 0);
        self->codec_->Control(H265DEC_KEY_PICTURE_VALUE, reinterpret_cast<int32_t*>(&picture.value), 0);
        picture.info.size = sizeof(picture.info);
        self->codec_->Control(H265DEC_KEY_PICTURE_INFO, reinterpret_cast<int32_t*>(&picture.info), 0);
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
    bool needsOurPatches = false;  // the notes name a fix in patches/libavcodec/
};

inline std::vector<FixtureRow> Fixtures() {
    std::vector<FixtureRow> rows;
    for (const std::string& line : ReadLines(FixturePath("fixtures", ".txt"))) {
        if (line[0] == '#') continue;
        std::istringstream fields(line);
        FixtureRow row;
        fields >> row.name >> row.width >> row.height >> row.pictures;
        row.needsOurPatches = line.find("needs patches/libavcodec/") != std::string::npos;
        rows.push_back(row);
    }
    return rows;
}

struct DecodeCase {
    std::string fixture;
    int32_t cores;
    int32_t threadMode;
    int32_t capacity;  // 0: the default
    bool needsOurPatches;
    bool oneCopy = false;  // key 273
};

inline std::string CaseName(const testing::TestParamInfo<DecodeCase>& info) {
    return info.param.fixture + "_cores" + std::to_string(info.param.cores) +
           (info.param.threadMode == H265DEC_THREAD_MODE_THROUGHPUT ? "_throughput" : "_lowdelay") +
           (info.param.oneCopy ? "_one_copy" : "");
}

// Fixtures above the default capacity decode with the largest one.
inline std::vector<DecodeCase> DecodeCases() {
    std::vector<DecodeCase> cases;
    for (const FixtureRow& row : Fixtures()) {
        if (row.name == "params_only") continue;
        const int32_t capacity = row.width * row.height > H265DEC_CAPACITY_DEFAULT ? H265DEC_CAPACITY_MAX : 0;
        if (capacity != 0) {
            // Large and slow: the modes the capacity tests need.
            for (int32_t cores : {1, 4})
                cases.push_back({row.name, cores, H265DEC_THREAD_MODE_LOW_DELAY, capacity, row.needsOurPatches});
            cases.push_back({row.name, 4, H265DEC_THREAD_MODE_THROUGHPUT, capacity, row.needsOurPatches});
            continue;
        }
        for (int32_t cores : {1, 4, 8})
            cases.push_back({row.name, cores, H265DEC_THREAD_MODE_LOW_DELAY, capacity, row.needsOurPatches});
        for (int32_t cores : {1, 2, 4, 8})
            cases.push_back({row.name, cores, H265DEC_THREAD_MODE_THROUGHPUT, capacity, row.needsOurPatches});
    }
    return cases;
}

// Where libavcodec older than 7.1 (Debian 12's 5.1, the system build's)
// decodes a fixture wrongly by itself, as a bare loop on it shows too.
inline const char* OldLibavcodecFault(const DecodeCase& c) {
    if (LIBAVCODEC_VERSION_MAJOR >= 61) return nullptr;
    if (c.fixture == "pps_between_slices") return "libavcodec 5.1 refuses an identical PPS between slices";
    if (c.fixture == "wpp_deblock" && c.threadMode == H265DEC_THREAD_MODE_LOW_DELAY && c.cores > 1) {
        return "libavcodec 5.1's slice threads deblock WPP with nonzero offsets wrongly";
    }
    return nullptr;
}

// What a whole fixture leaves in the error word: the code of a size change
// when its pictures have more than one size, else nothing.
inline int32_t ExpectedFlags(const std::string& fixture) {
    std::set<std::string> sizes;
    for (const std::string& line : ReadLines(FixturePath(fixture, ".md5"))) {
        std::istringstream fields(line);
        std::string index, size;
        fields >> index >> size;
        sizes.insert(size);
    }
    return sizes.size() > 1 ? H265DEC_ERROR_SIZE_CHANGE : 0;
}

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_E2E_FIXTURE_HOST_H
