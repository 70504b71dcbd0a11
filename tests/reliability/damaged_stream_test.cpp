// The committed damaged streams (tests/fixtures/damaged/, made by its
// script) through the module as a host uses it: nothing crashes, pictures
// before the damage are the reference's, the codes are those of the damage,
// libavcodec says nothing on standard error, and each damaged picture says
// so (PictureInfo.damaged), in itself or by reference, in every mode and on
// every run.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace h265dec {
namespace test {
namespace {

// Whatever the process writes to fd 2 meanwhile.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() { Stop(); }
    std::string Stop() {
        if (saved_ < 0) return text_;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        std::rewind(file_);
        char buf[256];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text_.append(buf, n);
        std::fclose(file_);
        return text_;
    }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

// Peak resident set: reset, then read, in KiB; -1 where the system cannot.
bool ResetPeakResident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return out.good();
}

long PeakResidentKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

long ResidentKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

constexpr uint32_t kDamaged = H265DEC_ERROR_DAMAGED_STREAM;
constexpr uint32_t kNoBuffers = H265DEC_ERROR_NO_BUFFERS;
constexpr uint32_t kAny = ~0u;
// The module's own libavcodec finds damage that the system's decodes without
// a word (patches/libavcodec/0009): a code there, none here.
#if H265DEC_PRIVATE_LIBAVCODEC
constexpr uint32_t kFound = kDamaged;
#else
constexpr uint32_t kFound = 0;
#endif

struct DamagedCase {
    const char* stream;     // tests/fixtures/damaged/NAME.hevc
    const char* reference;  // fixture it was made from, or "" for none
    size_t intact;          // leading pictures that must be the reference's
    size_t minPictures, maxPictures;
    uint32_t required;      // codes that must be in the word
    uint32_t allowed;       // codes that may be
    bool callsMayFail;      // a Decode may return 0
    long peakMiB;           // most the resident set may grow by, 0: not weighed
    // Codes frame threads may add: their messages about a picture can land
    // on a later request than the one that reports the picture's refusal.
    uint32_t alsoWithFrameThreads = 0;
    bool hashCheck = false;  // key 268 on
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.stream; }

std::string CaseName(const DamagedCase& c) { return std::string(c.stream) + (c.hashCheck ? "_hash_check" : ""); }

const DamagedCase kCases[] = {
    // No reordering: the four pictures before the damaged one are untouched;
    // the damaged ones still come out, flagged by the stream's picture hashes
    // where the hash check is on. libavcodec alone decodes the flipped bits
    // without a word.
    {"bitflip_p_slice", "i420_noreorder", 4, 10, 10, kFound, kFound, false, 0},
    {"bitflip_p_slice", "i420_noreorder", 4, 10, 10, kDamaged, kDamaged, false, 0, 0, true},
    // B pyramid: every picture shown before POC 13 is independent of the last P.
    {"bitflip_last_p", "i420_bframes", 13, 17, 17, kFound, kFound, false, 0},
    {"bitflip_last_p", "i420_bframes", 13, 17, 17, kDamaged, kDamaged, false, 0, 0, true},
    // libavcodec may or may not notice a cut slice (its hash SEI was cut too).
    {"truncated_last_unit", "i420_noreorder", 9, 9, 10, 0, kDamaged, false, 0},
    {"truncated_file", "i420_bframes", 9, 9, 10, 0, kDamaged, false, 0},
    // Bytes before the first start code are no part of the stream.
    {"garbage_before", "i420_noreorder", 10, 10, 10, 0, 0, false, 0},
    {"empty", "", 0, 0, 0, 0, 0, false, 0},
    {"random", "", 0, 0, kAny, 0, kAny, true, 0},
    // Too large to hold: the header phase refuses it, and the frames after
    // it find no buffers.
    {"sps_16384x16384", "", 0, 0, 0, H265DEC_ERROR_PICTURE_TOO_LARGE,
     H265DEC_ERROR_PICTURE_TOO_LARGE | kNoBuffers, true, 0},
    {"sps_16896x16896", "", 0, 0, 0, H265DEC_ERROR_BAD_PARAMETER_SET,
     H265DEC_ERROR_BAD_PARAMETER_SET | kNoBuffers, true, 0},
    // libavcodec drops the SPS (and with it every picture) and logs why,
    // without naming a decoder.
    {"sps_bad_hrd", "", 0, 0, 0, kDamaged, kDamaged, false, 0},
    // The PPS names the second SPS, far above capacity: it is the sequence,
    // refused as such, and its pictures get no memory.
    {"pps_names_big_sps", "", 0, 0, 0, H265DEC_ERROR_PICTURE_TOO_LARGE, H265DEC_ERROR_PICTURE_TOO_LARGE | kNoBuffers,
     true, 24},
    // Coded 4096x4096, shown 64x64: the coded size is above twice the
    // capacity, so the sequence is refused before any picture memory.
    {"coded_4096_cropped_64", "", 0, 0, 0, H265DEC_ERROR_PICTURE_TOO_LARGE,
     H265DEC_ERROR_PICTURE_TOO_LARGE | kNoBuffers, true, 24},
    // Closed GOPs: the GOP after the damaged picture is intact, and a cut
    // last unit leaves the pictures held before it whole.
    {"bitflip_before_idr", "gop_idr6_b3", 6, 24, 24, kFound, kFound, false, 0},
    {"truncated_last_unit_gop", "gop_idr6_b3", 18, 23, 24, 0, kDamaged, false, 0},
    // Logged while a frame thread decodes the last picture: reported in
    // every mode all the same, by the drain at the latest. libavcodec before
    // 61 drops that picture.
    {"last_slice_nal_type", "", 0, 4, 5, kDamaged, kDamaged, false, 0},
    // Found by fuzzing: pictures with regions no slice wrote, used as
    // references. Its SPS asks for persistent Rice adaptation: decoded
    // without slice threads, it no longer makes libavcodec leak.
    {"fuzzed_partial_pictures", "", 0, 0, kAny, 0, kAny, true, 0},
};

struct Mode {
    int32_t cores;
    int32_t threadMode;
};

void PrintTo(const Mode& m, std::ostream* os) {
    *os << m.cores << (m.threadMode == H265DEC_THREAD_MODE_THROUGHPUT ? " cores, throughput" : " cores");
}

class DamagedStream : public testing::TestWithParam<std::tuple<DamagedCase, Mode>> {};

TEST_P(DamagedStream, DecodesWhatIsIntactAndReportsTheDamage) {
    const DamagedCase& c = std::get<0>(GetParam());
    const Mode& mode = std::get<1>(GetParam());
    const std::vector<uint8_t> bytes = ReadFile(FixturePath("damaged/" + std::string(c.stream), ".hevc"));
    ASSERT_TRUE(bytes.size() > 0 || std::string(c.stream) == "empty");
    const std::vector<AccessUnit> units = SplitStream(bytes);
    const std::vector<std::string> reference = c.reference[0] != '\0' ? ReferenceMd5(c.reference)
                                                                      : std::vector<std::string>{};

    const bool weighed = c.peakMiB > 0 && ResetPeakResident();
    const long residentBefore = ResidentKiB();
    StderrCapture capture;
    VCodec* codec = nullptr;
    ASSERT_NE(create(&codec), nullptr);
    int32_t threadMode = mode.threadMode;
    codec->Control(H265DEC_KEY_THREAD_MODE, &threadMode, 0);
    int32_t hashCheck = c.hashCheck ? 1 : 0;
    codec->Control(H265DEC_KEY_HASH_CHECK, &hashCheck, 0);
    std::vector<std::string> md5;
    std::vector<Step> steps;
    {
        Host host(codec);
        ASSERT_EQ(host.Open(mode.cores), 1);
        host.DecodeAll(units);
        EXPECT_EQ(host.Close(), 1);
        md5 = host.md5();
        steps = host.steps();
    }
    const uint32_t flags = ErrorFlags(codec);
    release(codec);
    const std::string logged = capture.Stop();
    if (weighed) {
        EXPECT_LT(PeakResidentKiB() - residentBefore, c.peakMiB * 1024) << "KiB at the peak";
    }

    ASSERT_LE(c.intact, md5.size());
    for (size_t i = 0; i < c.intact; ++i) EXPECT_EQ(md5[i], reference.at(i)) << "picture " << i;
    EXPECT_GE(md5.size(), c.minPictures);
    EXPECT_LE(md5.size(), c.maxPictures);
    EXPECT_EQ(flags & c.required, c.required) << std::hex << flags;
    const bool frameThreads = mode.threadMode == H265DEC_THREAD_MODE_THROUGHPUT;
    EXPECT_EQ(flags & ~(c.allowed | (frameThreads ? c.alsoWithFrameThreads : 0u)), 0u) << std::hex << flags;
    if (!c.callsMayFail) {
        for (const Step& step : steps) EXPECT_EQ(step.result, 1) << step.what;
    }
    // Frame threads parse parameter sets on their own threads, where a
    // message without a decoder named cannot be told from the host's.
    if (!frameThreads) {
        EXPECT_EQ(logged, "");
    }
}

// --- Which pictures say they are damaged -----------------------------------

// One picture as the host saw it: the unit it came from (key 261 / 262),
// PictureInfo.damaged, its planes' MD5.
struct Seen {
    int64_t unit;
    int32_t damaged;
    std::string md5;
    bool operator==(const Seen& o) const { return unit == o.unit && damaged == o.damaged && md5 == o.md5; }
};

struct Decoded {
    std::vector<Seen> pictures;
    std::vector<std::vector<uint32_t>> codes;  // of each unit's Decode calls, then of the drain
    bool operator==(const Decoded& o) const { return pictures == o.pictures && codes == o.codes; }
};

// Each unit with its index as value, tag 0 when it carries parameter sets
// (a refused size change passed again with a tag), the drain at the end.
Decoded DecodeWithValues(const std::vector<AccessUnit>& units, const Mode& mode) {
    struct Host {
        VCodec* codec;
        Decoded run;
        static void OnFrame(void* user, uint8_t* frame, int32_t size, uint32_t, float) {
            auto* self = static_cast<Host*>(user);
            PictureInfo info{};
            info.size = sizeof info;
            self->codec->Control(H265DEC_KEY_PICTURE_INFO, reinterpret_cast<int32_t*>(&info), 0);
            self->run.pictures.push_back({info.value, info.damaged, Md5Hex(frame, static_cast<size_t>(size))});
        }
        std::vector<uint32_t> Codes() const {
            CallCodes record{};
            codec->Control(H265DEC_KEY_CALL_CODES, reinterpret_cast<int32_t*>(&record), 0);
            return std::vector<uint32_t>(record.codes, record.codes + record.count);
        }
    } host{nullptr, {}};
    create(&host.codec);
    host.codec->SetFrameCallback(&host, &Host::OnFrame, 0);
    int32_t threadMode = mode.threadMode;
    host.codec->Control(H265DEC_KEY_THREAD_MODE, &threadMode, 0);
    OpenSettings settings{};
    settings.coreCount = mode.cores;
    host.codec->Open(settings);
    uint32_t tag = 1;
    for (size_t i = 0; i < units.size(); ++i) {
        const auto* data = units[i].data.data();
        const auto size = static_cast<int32_t>(units[i].data.size());
        auto value = static_cast<int64_t>(i);
        host.codec->Control(H265DEC_KEY_UNIT_VALUE, reinterpret_cast<int32_t*>(&value), 0);
        std::vector<uint32_t> codes;
        if (host.codec->Decode(data, size, units[i].hasParameterSets ? 0 : tag++, 0) == 0 &&
            host.Codes() == std::vector<uint32_t>{H265DEC_ERROR_SIZE_CHANGE}) {
            host.codec->Control(H265DEC_KEY_UNIT_VALUE, reinterpret_cast<int32_t*>(&value), 0);
            host.codec->Decode(data, size, tag++, 0);
        }
        host.run.codes.push_back(host.Codes());
    }
    int32_t drainTag = static_cast<int32_t>(tag);
    host.codec->Control(H265DEC_KEY_DRAIN, &drainTag, 0);
    host.run.codes.push_back(host.Codes());
    release(host.codec);
    return host.run;
}

struct MarkCase {
    const char* stream;         // tests/fixtures/damaged/NAME.hevc
    const char* source;         // the fixture it was made from
    std::set<int64_t> itself;   // units whose pictures are damaged in themselves
    std::set<int64_t> lost;     // units that give no picture
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.stream; }

const MarkCase kMarkCases[] = {
    // A cut WPP slice: its rows run out of data; every later picture predicts from it.
    {"cut_slice_idr", "i420_bframes", {0}, {}},
    // The damaged chain ends at the IDR picture after it: what follows is whole.
    {"bitflip_before_idr", "gop_idr6_b3", {11}, {}},
    // A unit lost (its header flipped): in every thread mode a call reports
    // it; nothing predicts from that picture.
    {"header_flip_lost", "i420_bframes", {}, {3}},
};

class DamageMarks : public testing::TestWithParam<std::tuple<MarkCase, Mode>> {};

TEST_P(DamageMarks, EveryDamagedPictureSaysSoInItselfOrByReference) {
#if !H265DEC_PRIVATE_LIBAVCODEC
    GTEST_SKIP() << "the system's libavcodec keeps no damage marks";
#endif
    const MarkCase& c = std::get<0>(GetParam());
    const Mode& mode = std::get<1>(GetParam());
    // The clean stream's pictures by unit; in display order they are the reference's.
    const Decoded clean = DecodeWithValues(SplitFixture(c.source), mode);
    std::vector<std::string> shown;
    std::map<int64_t, std::string> cleanByUnit;
    for (const Seen& p : clean.pictures) {
        shown.push_back(p.md5);
        cleanByUnit[p.unit] = p.md5;
    }
    std::vector<std::string> reference;
    for (const std::string& line : ReferenceMd5(c.source)) reference.push_back(line.substr(line.rfind(' ') + 1));
    ASSERT_EQ(shown, reference);

    const std::vector<AccessUnit> units = SplitFixture("damaged/" + std::string(c.stream));
    StderrCapture quiet;
    const Decoded run = DecodeWithValues(units, mode);
    std::set<int64_t> delivered;
    for (const Seen& p : run.pictures) {
        SCOPED_TRACE("unit " + std::to_string(p.unit));
        delivered.insert(p.unit);
        const bool differs = cleanByUnit.at(p.unit) != p.md5;
        if (c.itself.count(p.unit) != 0) {
            EXPECT_EQ(p.damaged, H265DEC_DAMAGED_ITSELF);
        } else if (differs) {
            EXPECT_EQ(p.damaged, H265DEC_DAMAGED_BY_REFERENCE);
        } else {
            EXPECT_EQ(p.damaged, 0);
        }
    }
    for (const auto& [unit, md5] : cleanByUnit) {
        EXPECT_EQ(delivered.count(unit) == 0, c.lost.count(unit) != 0) << "unit " << unit;
    }
    // A lost unit's damage is reported by its own call or a later one.
    for (int64_t unit : c.lost) {
        bool reported = false;
        for (size_t i = static_cast<size_t>(unit); i < run.codes.size(); ++i) {
            reported |= std::count(run.codes[i].begin(), run.codes[i].end(), uint32_t{kDamaged}) > 0;
        }
        EXPECT_TRUE(reported) << "unit " << unit;
    }
    // Frame threads' timing moves nothing.
    if (mode.threadMode == H265DEC_THREAD_MODE_THROUGHPUT) {
        const Decoded again = DecodeWithValues(units, mode);
        EXPECT_EQ(again.pictures, run.pictures);
    }
}

std::string MarkName(const testing::TestParamInfo<std::tuple<MarkCase, Mode>>& info) {
    const Mode& mode = std::get<1>(info.param);
    return std::string(std::get<0>(info.param).stream) + "_cores" + std::to_string(mode.cores) +
           (mode.threadMode == H265DEC_THREAD_MODE_THROUGHPUT ? "_throughput" : "");
}

INSTANTIATE_TEST_SUITE_P(Streams, DamageMarks,
                         testing::Combine(testing::ValuesIn(kMarkCases),
                                          testing::Values(Mode{1, H265DEC_THREAD_MODE_LOW_DELAY},
                                                          Mode{2, H265DEC_THREAD_MODE_LOW_DELAY},
                                                          Mode{2, H265DEC_THREAD_MODE_THROUGHPUT},
                                                          Mode{4, H265DEC_THREAD_MODE_THROUGHPUT})),
                         MarkName);

std::string DamagedName(const testing::TestParamInfo<std::tuple<DamagedCase, Mode>>& info) {
    const Mode& mode = std::get<1>(info.param);
    return CaseName(std::get<0>(info.param)) + "_cores" + std::to_string(mode.cores) +
           (mode.threadMode == H265DEC_THREAD_MODE_THROUGHPUT ? "_throughput" : "");
}

INSTANTIATE_TEST_SUITE_P(Streams, DamagedStream,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Mode{1, H265DEC_THREAD_MODE_LOW_DELAY},
                                                          Mode{2, H265DEC_THREAD_MODE_LOW_DELAY},
                                                          Mode{2, H265DEC_THREAD_MODE_THROUGHPUT})),
                         DamagedName);

// What no slice of a damaged picture wrote must not be what the heap held
// before: every block the decoder gets is filled with another byte each time
// (glibc's allocator; a sanitizer's ignores the setting).
std::vector<std::string> PicturesWithHeapFill(const DamagedCase& c, int fill) {
    const std::vector<AccessUnit> units =
        SplitStream(ReadFile(FixturePath("damaged/" + std::string(c.stream), ".hevc")));
    mallopt(M_PERTURB, fill);
    VCodec* codec = nullptr;
    create(&codec);
    std::vector<std::string> md5;
    {
        Host host(codec);
        host.Open(1);
        host.DecodeAll(units);
        md5 = host.md5();
    }
    release(codec);
    mallopt(M_PERTURB, 0);
    return md5;
}

class DamagedStreamHeap : public testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedStreamHeap, PicturesDoNotDependOnStaleMemory) {
    StderrCapture quiet;
    EXPECT_EQ(PicturesWithHeapFill(GetParam(), 0x55), PicturesWithHeapFill(GetParam(), 0xAA));
}

std::string StreamName(const testing::TestParamInfo<DamagedCase>& info) { return CaseName(info.param); }

INSTANTIATE_TEST_SUITE_P(Streams, DamagedStreamHeap, testing::ValuesIn(kCases), StreamName);

}  // namespace
}  // namespace test
}  // namespace h265dec
