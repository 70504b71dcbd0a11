// Objects decode streams on several threads at once, each with decoder
// threads of its own, and every picture must still be the reference's: six
// objects on six threads (tiles with WPP among the streams, and one without
// WPP, which low delay with more cores decodes in libavcodec's slice-thread
// pipeline), and sixteen handed between four threads from one round to the
// next. Built under ThreadSanitizer too, libavcodec with it (scripts/test.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer wherever the binary is run from.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1";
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

// H265DEC_MANY_OBJECTS_COPIES=N decodes each stream on N objects at once
// (longer runs under ThreadSanitizer: 16 makes 80 objects on 80 threads).
size_t Copies() {
    const char* copies = std::getenv("H265DEC_MANY_OBJECTS_COPIES");
    return copies != nullptr ? std::max(1L, std::atol(copies)) : 1;
}

TEST_P(ManyObjects, SixStreamsOnSixThreadsDecodeExactly) {
    const Mode& mode = GetParam();
    const char* fixtures[] = {"i420_bframes", "main10", "window_left_top", "size_change", "tiles_wpp", "ctu16_sao"};
    constexpr size_t kStreams = sizeof fixtures / sizeof fixtures[0];
    std::vector<Job> jobs(kStreams * Copies());
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].fixture = fixtures[i % kStreams];
        jobs[i].units = SplitFixture(jobs[i].fixture);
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

// Sixteen objects of both thread modes and one to four cores; in each round
// four threads take four of them each, another four than the round before,
// and pass three units of each on (the drain at its end, then a fresh open
// state and the stream once more), so every object moves between threads
// between its calls, as a host's pool of workers moves them.
TEST(ManyObjectsMoving, SixteenObjectsHandedBetweenFourThreadsDecodeExactly) {
    constexpr size_t kObjects = 16;
    constexpr size_t kThreads = 4;
    constexpr size_t kUnitsPerTurn = 3;
    // Small pictures: sixteen objects under ThreadSanitizer stay quick (the
    // four-object test decodes the size change).
    const char* fixtures[] = {"i420_bframes", "main10", "window_left_top", "i420_208x120"};
    struct Moving {
        std::string fixture;
        std::vector<AccessUnit> units;
        VCodec* codec = nullptr;
        std::unique_ptr<Host> host;
        size_t next = 0;
        int passes = 0;
        std::vector<std::string> pictures;
    };
    std::vector<Moving> objects(kObjects);
    for (size_t i = 0; i < kObjects; ++i) {
        Moving& o = objects[i];
        o.fixture = fixtures[i % 4];
        o.units = SplitFixture(o.fixture);
        ASSERT_NE(create(&o.codec), nullptr);
        int32_t threadMode = (i / 4) % 2 == 0 ? H265DEC_THREAD_MODE_LOW_DELAY : H265DEC_THREAD_MODE_THROUGHPUT;
        o.codec->Control(H265DEC_KEY_THREAD_MODE, &threadMode, 0);
        o.host = std::make_unique<Host>(o.codec);
        ASSERT_EQ(o.host->Open(static_cast<int32_t>(1 + i / 4)), 1);
    }
    // One turn of an object: a few units, or at the end of the stream the
    // drain, and after the first pass a fresh open state.
    auto turn = [&](Moving& o) {
        if (o.passes == 2) return;
        for (size_t n = 0; n < kUnitsPerTurn && o.next < o.units.size(); ++n) o.host->Decode(o.units[o.next++]);
        if (o.next < o.units.size()) return;
        o.host->Drain();
        ++o.passes;
        o.next = 0;
        if (o.passes == 1) o.host->Open(o.host->steps().size() % 2 == 0 ? 2 : 3);
    };
    for (size_t round = 0; std::any_of(objects.begin(), objects.end(), [](const Moving& o) { return o.passes < 2; });
         ++round) {
        std::vector<std::thread> threads;
        for (size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (size_t j = 0; j < kObjects / kThreads; ++j) turn(objects[(t + kThreads * j + round) % kObjects]);
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    for (Moving& o : objects) {
        SCOPED_TRACE(o.fixture);
        std::vector<std::string> twice = ReferenceMd5(o.fixture);
        const std::vector<std::string> once = twice;
        // The second pass numbers its pictures on.
        for (size_t i = 0; i < once.size(); ++i)
            twice.push_back(std::to_string(once.size() + i) + once[i].substr(once[i].find(' ')));
        EXPECT_EQ(o.host->md5(), twice);
        release(o.codec);
    }
}

std::string ModeName(const testing::TestParamInfo<Mode>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Modes, ManyObjects,
                         testing::Values(Mode{"low_delay_2_cores", 2, H265DEC_THREAD_MODE_LOW_DELAY},
                                         Mode{"low_delay_4_cores", 4, H265DEC_THREAD_MODE_LOW_DELAY},
                                         Mode{"throughput_2_cores", 2, H265DEC_THREAD_MODE_THROUGHPUT},
                                         Mode{"one_core", 1, H265DEC_THREAD_MODE_LOW_DELAY}),
                         ModeName);

// Two objects decode two damaged streams at once, each with frame threads
// of its own: each message callback (key 274) gets its own decoder's words
// and none of the other's.
TEST(ManyObjectsMessages, EachObjectGetsItsOwnOnly) {
    struct Side {
        const char* stream;
        const char* own;  // what libavcodec says about that stream alone
        std::vector<AccessUnit> units;
        MessageLog log;
    };
    Side sides[2];
    sides[0].stream = "damaged/pps_absent_near_end";
    sides[0].own = "PPS id out of range: 1";
    sides[1].stream = "damaged/sps_absent_then_idr";
    sides[1].own = "SPS 3 does not exist";
    for (Side& side : sides) side.units = SplitFixture(side.stream);
    std::atomic<int> waiting{2};
    auto decode = [&waiting](Side* side) {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        VCodec* codec = nullptr;
        create(&codec);
        if (codec == nullptr) return;
        int32_t throughput = H265DEC_THREAD_MODE_THROUGHPUT;
        codec->Control(H265DEC_KEY_THREAD_MODE, &throughput, 0);
        side->log.Register(codec);
        for (int round = 0; round < 4; ++round) {
            Host host(codec);
            host.Open(2);
            host.DecodeAll(side->units);
            host.Close();
        }
        release(codec);
    };
    std::thread first(decode, &sides[0]);
    std::thread second(decode, &sides[1]);
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(sides[i].stream);
        EXPECT_GE(sides[i].log.Count(sides[i].own), 4u);
        EXPECT_EQ(sides[i].log.Count(sides[1 - i].own), 0u);
    }
}

}  // namespace
}  // namespace test
}  // namespace h265dec
