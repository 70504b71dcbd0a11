// The committed damaged streams (tests/fixtures/damaged/, made by its
// script) through the module as a host uses it: nothing crashes, pictures
// before the damage are the reference's, the codes are those of the damage,
// and libavcodec says nothing on standard error.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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
    {"bitflip_p_slice", "i420_noreorder", 4, 10, 10, 0, 0, false, 0},
    {"bitflip_p_slice", "i420_noreorder", 4, 10, 10, kDamaged, kDamaged, false, 0, 0, true},
    // B pyramid: every picture shown before POC 13 is independent of the last P.
    {"bitflip_last_p", "i420_bframes", 13, 17, 17, 0, 0, false, 0},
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
    {"bitflip_before_idr", "gop_idr6_b3", 6, 24, 24, 0, 0, false, 0},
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
