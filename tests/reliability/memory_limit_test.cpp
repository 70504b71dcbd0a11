// Under a limit on the address space every failure to obtain memory, the
// module's or libavcodec's (a buffer, a thread's stack), is named as memory:
// each call gives 0x2B or 0x402B and no other code. Each run is a child
// process of its own with the limit set; the sanitizers' runtimes reserve
// more address space than any such limit leaves, so not under them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reliability_support.h"
#include "sanitizer.h"

namespace h265dec {
namespace test {
namespace {

// The codes of every call that recorded any, as the child saw them.
struct Report {
    bool opened = false;
    int pictures = 0;
    int openCodes = 0;            // how many of the codes are Open's, the first
    std::vector<uint32_t> codes;  // of every call, one after the other
};

std::vector<uint32_t> CallCodeList(VCodec* codec) {
    CallCodes record{};
    codec->Control(H265DEC_KEY_CALL_CODES, reinterpret_cast<int32_t*>(&record), 0);
    return std::vector<uint32_t>(record.codes, record.codes + record.count);
}

// Bytes of address space this process holds now.
size_t AddressSpaceInUse() {
    std::FILE* status = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (status != nullptr) {
        if (std::fscanf(status, "%lu", &pages) != 1) pages = 0;
        std::fclose(status);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct LimitCase {
    const char* name;
    int32_t cores;
    int32_t threadMode;
    const char* fixture;  // decoded after Open, with the largest capacity
    // The decoder's threads need more than the frame buffer: some limit
    // fails Open where the decoder starts, with 0x402B.
    bool openMeetsTheThreads;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

int counted = 0;
void CountPicture(void*, uint8_t*, int32_t, uint32_t, float) { ++counted; }

// In the child: opens and decodes under `headroom` bytes above what it holds.
[[maybe_unused]] Report RunLimited(const LimitCase& c, const std::vector<AccessUnit>& units, size_t headroom) {
    Report report;
    VCodec* codec = nullptr;
    create(&codec);
    if (codec == nullptr) return report;
    codec->SetFrameCallback(nullptr, CountPicture, 0);
    int32_t mode = c.threadMode;
    codec->Control(H265DEC_KEY_THREAD_MODE, &mode, 0);
    int32_t capacity = H265DEC_CAPACITY_MAX;
    codec->Control(H265DEC_KEY_CAPACITY, &capacity, 0);
    const size_t limit = AddressSpaceInUse() + headroom;
    const rlimit space{limit, limit};
    setrlimit(RLIMIT_AS, &space);
    OpenSettings settings{};
    settings.coreCount = c.cores;
    report.opened = codec->Open(settings) == 1;
    auto take = [&] {
        for (uint32_t code : CallCodeList(codec)) report.codes.push_back(code);
    };
    take();
    report.openCodes = static_cast<int>(report.codes.size());
    if (report.opened) {
        uint32_t tag = 1;
        for (const AccessUnit& unit : units) {
            codec->Decode(unit.data.data(), static_cast<int32_t>(unit.data.size()), unit.hasParameterSets ? 0 : tag++, 0);
            take();
        }
        int32_t value = 1;
        codec->Control(H265DEC_KEY_DRAIN, &value, 0);
        take();
    }
    release(codec);
    report.pictures = counted;
    return report;
}

class MemoryLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(MemoryLimit, EveryCodeIsAMemoryCode) {
#if defined(H265DEC_UNDER_SANITIZER)
    GTEST_SKIP() << "the sanitizer's runtime needs more address space than the limit leaves";
#else
    const LimitCase& c = GetParam();
    const std::vector<AccessUnit> units = SplitFixture(c.fixture);
    int refusedOpens = 0;
    int refusedForTheDecoder = 0;
    int memoryCodes = 0;
    // From too little to open at all, to enough for the stream.
    for (size_t headroom = 4 << 20; headroom <= (160u << 20); headroom += 4 << 20) {
        int channel[2];
        ASSERT_EQ(0, pipe(channel));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(channel[0]);
            const Report r = RunLimited(c, units, headroom);
            const int32_t head[4] = {r.opened ? 1 : 0, r.pictures, r.openCodes, static_cast<int32_t>(r.codes.size())};
            ssize_t ignored = write(channel[1], head, sizeof head);
            ignored = write(channel[1], r.codes.data(), r.codes.size() * sizeof(uint32_t));
            (void)ignored;
            _exit(0);
        }
        close(channel[1]);
        int32_t head[4] = {0, 0, 0, 0};
        const bool got = read(channel[0], head, sizeof head) == static_cast<ssize_t>(sizeof head);
        std::vector<uint32_t> codes(got ? static_cast<size_t>(head[3]) : 0);
        if (!codes.empty()) {
            ASSERT_EQ(static_cast<ssize_t>(codes.size() * sizeof(uint32_t)),
                      read(channel[0], codes.data(), codes.size() * sizeof(uint32_t)));
        }
        close(channel[0]);
        int status = 0;
        waitpid(child, &status, 0);
        std::string seen;
        for (uint32_t code : codes) seen += " " + std::to_string(code);
        SCOPED_TRACE("headroom " + std::to_string(headroom >> 20) + " MiB, opened " + std::to_string(head[0]) +
                     ", " + std::to_string(head[1]) + " pictures, codes" + seen);
        ASSERT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not finish";
        // Open succeeds, or fails with a memory code (checked below as every
        // code is): the decoder and its threads start inside it.
        if (head[0] == 0) {
            ++refusedOpens;
            EXPECT_GT(head[2], 0) << "Open failed without a code";
            const auto openCodes = codes.begin() + std::min<size_t>(codes.size(), static_cast<size_t>(head[2]));
            if (std::find(codes.begin(), openCodes, H265DEC_ERROR_ENGINE_NO_MEMORY) != openCodes) {
                ++refusedForTheDecoder;
            }
        }
        // Memory codes, and after them only what follows from them: the
        // frame decodes refused until the next header phase after a buffer
        // of the module's, damage after a parameter set or picture that
        // libavcodec could not keep.
        bool bufferShort = false;
        bool memorySeen = false;
        for (uint32_t code : codes) {
            const bool memory = code == H265DEC_ERROR_NO_MEMORY || code == H265DEC_ERROR_ENGINE_NO_MEMORY;
            const bool follows = (bufferShort && code == H265DEC_ERROR_NO_BUFFERS) ||
                                 (memorySeen && code == H265DEC_ERROR_DAMAGED_STREAM);
            EXPECT_TRUE(memory || follows) << std::hex << "code 0x" << code;
            bufferShort |= code == H265DEC_ERROR_NO_MEMORY;
            memorySeen |= memory;
            memoryCodes += memory ? 1 : 0;
        }
        // Enough memory: every picture, no code.
        if (head[0] == 1 && codes.empty()) {
            EXPECT_EQ(static_cast<int>(ReferenceMd5(c.fixture).size()), head[1]);
            break;
        }
    }
    // The limits reached the failures this case is about.
    EXPECT_GT(memoryCodes, 0);
    EXPECT_GT(refusedOpens, 0);
    if (c.openMeetsTheThreads) {
        EXPECT_GT(refusedForTheDecoder, 0);
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryLimit,
    testing::Values(LimitCase{"one_core", 1, H265DEC_THREAD_MODE_LOW_DELAY, "cap_3840x2160", false},
                    LimitCase{"slice_threads_4", 4, H265DEC_THREAD_MODE_LOW_DELAY, "cap_3840x2160", false},
                    LimitCase{"frame_threads_4", 4, H265DEC_THREAD_MODE_THROUGHPUT, "cap_3840x2160", true},
                    LimitCase{"frame_threads_8", 8, H265DEC_THREAD_MODE_THROUGHPUT, "cap_3840x2160", true}),
    [](const testing::TestParamInfo<LimitCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace test
}  // namespace h265dec
