// Four objects decode four streams on four threads at once, each with
// decoder threads of its own, and every picture must still be the
// reference's. Built under ThreadSanitizer too (scripts/test.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer wherever the binary is run from. libavcodec is not
// built with it: what that library's own code does through the intercepted
// calls (its frees, copies) is not weighed, its locks still are.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1";
}
#endif

namespace h265dec {
namespace test {
namespace {

constexpr int kRounds = 2;

struct Mode {
    const char* name;
    int32_t cores;
    int32_t threadMode;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

struct Job {
    std::string fixture;
    std::vector<AccessUnit> units;
    std::vector<std::vector<std::string>> rounds;  // pictures of each round
    uint32_t flags = 0;
    bool opened = true;
};

void Decode(Job* job, const Mode& mode, std::atomic<int>* waiting) {
    // Start together, so that the objects really overlap.
    waiting->fetch_sub(1);
    while (waiting->load() > 0) std::this_thread::yield();
    VCodec* codec = nullptr;
    create(&codec);
    if (codec == nullptr) {
        job->opened = false;
        return;
    }
    int32_t threadMode = mode.threadMode;
    codec->Control(H265DEC_KEY_THREAD_MODE, &threadMode, 0);
    for (int round = 0; round < kRounds; ++round) {
        Host host(codec);
        job->opened &= host.Open(mode.cores) == 1;
        host.DecodeAll(job->units);
        host.Close();
        job->rounds.push_back(host.md5());
    }
    job->flags = ErrorFlags(codec);
    release(codec);
}

class ManyObjects : public testing::TestWithParam<Mode> {};

TEST_P(ManyObjects, FourStreamsOnFourThreadsDecodeExactly) {
    const Mode& mode = GetParam();
    std::vector<Job> jobs(4);
    const char* fixtures[] = {"i420_bframes", "main10", "window_left_top", "size_change"};
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].fixture = fixtures[i];
        jobs[i].units = SplitFixture(fixtures[i]);
    }
    std::atomic<int> waiting{static_cast<int>(jobs.size())};
    std::vector<std::thread> threads;
    for (Job& job : jobs) threads.emplace_back(Decode, &job, mode, &waiting);
    for (std::thread& t : threads) t.join();

    for (const Job& job : jobs) {
        SCOPED_TRACE(job.fixture);
        EXPECT_TRUE(job.opened);
        const std::vector<std::string> reference = ReferenceMd5(job.fixture);
        ASSERT_EQ(job.rounds.size(), static_cast<size_t>(kRounds));
        for (const auto& pictures : job.rounds) EXPECT_EQ(pictures, reference);
        const uint32_t expected = job.fixture == "size_change" ? uint32_t{H265DEC_ERROR_SIZE_CHANGE} : 0u;
        EXPECT_EQ(job.flags, expected) << std::hex << job.flags;
    }
}

std::string ModeName(const testing::TestParamInfo<Mode>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Modes, ManyObjects,
                         testing::Values(Mode{"low_delay_2_cores", 2, H265DEC_THREAD_MODE_LOW_DELAY},
                                         Mode{"throughput_2_cores", 2, H265DEC_THREAD_MODE_THROUGHPUT},
                                         Mode{"one_core", 1, H265DEC_THREAD_MODE_LOW_DELAY}),
                         ModeName);

}  // namespace
}  // namespace test
}  // namespace h265dec
