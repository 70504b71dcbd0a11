/*
 * Runs the processor clock detection against a FakePlatform and checks the MHz figure, the stage
 * it came from and the platform calls made on the way. DetermineClockMHz tries the registry value,
 * then a time-stamp-counter measurement, then a timing-loop estimate, and falls back to 1500; a
 * figure outside 1 to 5000 passes control to the next stage. The groups below first block the
 * later stages to isolate the registry, then call the measurement, its polling routines and the
 * loop estimate directly, and finally run the chain with no registry value. Scripts must be loaded
 * before the call under test, because the fake consumes them in reading order.
 */
#include "cpu/clock_speed.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "test_names.h"

namespace h265dec {
namespace {

using test::DwordBytes;
using test::RowName;
using test::FakePlatform;
using test::Utf16LeBytes;

// --- The registry stage, with every later stage set up to fail, so that a
// rejected value ends at the default.
struct RegistryCase {
    std::string name;
    bool keyPresent;
    // Without a value the key exists but holds no clock entry, which is a different failure from
    // keyPresent being false.
    std::optional<std::vector<uint8_t>> value;
    int32_t expectedMHz;
    ClockSource expectedSource;
    friend void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }
};

class CpuClockRegistry : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(CpuClockRegistry, AcceptsOnlyOneTo5000AndStopsTheChainThere) {
    const RegistryCase& c = GetParam();
    FakePlatform fake;
    fake.keyPresent = c.keyPresent;
    if (c.value) fake.values[u"~MHz"] = *c.value;
    // Both counting runs fault on their first reading and return -1, so the difference is -1 -
    // (-1) = 0, which is below the accepted range. That is also why a rejected registry value
    // costs exactly two reads.
    fake.tscFaultAfter = 0;  // the measurement comes out 0
    // The loop takes a plausible half second, yet family 6 has no estimate, so this stage gives 0
    // and the default of 1500 follows.
    fake.loopTicks = 500000000;

    // Starting from kNone makes a source that was never written show up as a mismatch.
    ClockSource source = ClockSource::kNone;
    EXPECT_EQ(DetermineClockMHz(fake, /*hasTsc=*/1, /*family=*/6, &source), c.expectedMHz);
    EXPECT_EQ(source, c.expectedSource);
    const bool accepted = c.expectedSource == ClockSource::kRegistry;
    EXPECT_EQ(fake.tscReads, accepted ? 0 : 2) << "the measurement runs only after a rejection";
    EXPECT_EQ(fake.loopRuns, accepted ? 0 : 1);
}

// The text row is four UTF-16 units plus a terminator, 10 bytes, so it is turned down for its size
// and not parsed as a number. In the two-byte row 0xB8, 0x0B is 0x0BB8 = 3000 in little-endian
// order, which holds only if the upper half of the receiving word was zero before the read.
INSTANTIATE_TEST_SUITE_P(
    Values, CpuClockRegistry,
    ::testing::Values(
        RegistryCase{"zero", true, DwordBytes(0), 1500, ClockSource::kDefault},
        RegistryCase{"one", true, DwordBytes(1), 1, ClockSource::kRegistry},
        RegistryCase{"5000", true, DwordBytes(5000), 5000, ClockSource::kRegistry},
        RegistryCase{"5001", true, DwordBytes(5001), 1500, ClockSource::kDefault},
        RegistryCase{"all ones", true, DwordBytes(0xFFFFFFFFu), 1500, ClockSource::kDefault},
        RegistryCase{"3400", true, DwordBytes(3400), 3400, ClockSource::kRegistry},
        RegistryCase{"text longer than 4 bytes", true, Utf16LeBytes(u"3000"), 1500,
                     ClockSource::kDefault},
        RegistryCase{"two bytes fill the low half", true, std::vector<uint8_t>{0xB8, 0x0B},
                     3000, ClockSource::kRegistry},
        RegistryCase{"value missing", true, std::nullopt, 1500, ClockSource::kDefault},
        RegistryCase{"key missing", false, DwordBytes(3000), 1500, ClockSource::kDefault}),
    [](const auto& row) { return RowName(row.param.name); });

// --- The time-stamp-counter measurement from four scripted readings: the
// wait's start and end, then the overhead run's.
struct MeasureCase {
    std::string name;
    // Leave out the readings that fault: the fake checks for a fault before it takes a scripted
    // value.
    std::vector<uint64_t> readings;
    int tscFaultAfter;
    int32_t expected;
    friend void PrintTo(const MeasureCase& c, std::ostream* os) { *os << c.name; }
};

class CpuClockTsc : public ::testing::TestWithParam<MeasureCase> {};

// The result is (wait cycles - overhead cycles) / 50000, since the wait lasts 50 ms and MHz means
// cycles per microsecond. In the first row, 150000300 - 300 = 150000000 gives 3000; one cycle less
// gives 2999.
TEST_P(CpuClockTsc, SubtractsTheOverheadAndTruncates) {
    const MeasureCase& c = GetParam();
    FakePlatform fake;
    fake.tscReadings.assign(c.readings.begin(), c.readings.end());
    fake.tscFaultAfter = c.tscFaultAfter;
    std::optional<int32_t> mhz = MeasureTscMHz(fake, 1);
    ASSERT_TRUE(mhz.has_value());
    EXPECT_EQ(*mhz, c.expected);
}

constexpr uint64_t k2To32 = 0x100000000ull;

// Each difference is cut to a signed 32-bit number before the subtraction: 0xF0000000 becomes
// -268435456, and dividing by 50000 truncates toward zero to -5368. In the 64-bit row, 2100000000
// + 100000000 = 2200000000 gives 44000. A fault in the wait also faults the overhead run, so -1 -
// (-1) leaves 0, a present but useless result.
INSTANTIATE_TEST_SUITE_P(
    Values, CpuClockTsc,
    ::testing::Values(
        MeasureCase{"3 GHz", {0, 150000300, 1000, 1300}, -1, 3000},
        MeasureCase{"a cycle short truncates", {0, 150000299, 1000, 1300}, -1, 2999},
        // Only the low 32 bits of each difference count.
        MeasureCase{"difference above 32 bits", {7, 7 + k2To32 + 150000000, 0, 0}, -1, 3000},
        MeasureCase{"difference read as negative", {0, 0xF0000000u, 0, 0}, -1, -5368},
        // 2.1e9 - (-1e8) overflows 32 bits but not 64.
        MeasureCase{"64-bit subtraction", {0, 2100000000, 0, k2To32 - 100000000}, -1, 44000},
        MeasureCase{"fault in the wait", {0}, 1, 0},
        MeasureCase{"fault in the overhead run counts as -1", {0, 150000000}, 2, 3000}),
    [](const auto& row) { return RowName(row.param.name); });

// A missing counter gives an empty optional, whereas a measurement that faulted gives 0. The zero
// counts show that this is decided before the platform is touched.
TEST(CpuClockTscTest, WithoutTimeStampCounterNothingRuns) {
    FakePlatform fake;
    EXPECT_FALSE(MeasureTscMHz(fake, 0).has_value());
    EXPECT_EQ(fake.tscReads, 0);
    EXPECT_EQ(fake.counterReads, 0);
    EXPECT_EQ(fake.frequencyReads, 0);
}

// Nothing is scripted, so time moves by one tick per performance counter reading. The wait takes 1
// + 500,000 readings, or 150000300 cycles, and the overhead run takes two, or 600. The difference
// of 149999700 divided by 50000 truncates to 2999, hence the range instead of an exact value.
TEST(CpuClockTscTest, ModelledThreeGigahertzCounterMeasuresAbout3000) {
    FakePlatform fake;
    fake.frequency = 10000000;  // 10 MHz performance counter
    fake.counterStep = 1;
    fake.tscPerTick = 300;      // 3 GHz
    std::optional<int32_t> mhz = MeasureTscMHz(fake, 1);
    ASSERT_TRUE(mhz.has_value());
    EXPECT_GE(*mhz, 2999);
    EXPECT_LE(*mhz, 3000);
}

int g_routineCalls = 0;
uint32_t g_routineArgument = 0;
int g_readsBeforeRoutine = 0;
// The routine receives a plain Platform, which has no read count, so it reaches the fake through
// this pointer. Set it before each CountCycles call; it is valid only while that test's fake
// lives.
FakePlatform* g_fake = nullptr;

void RecordingRoutine(Platform&, uint32_t ms) {
    ++g_routineCalls;
    g_routineArgument = ms;
    // A value of 1 proves that the start reading was taken before the routine ran and the end
    // reading was not.
    g_readsBeforeRoutine = g_fake->tscReads;
}

TEST(CpuClockCountCycles, RunsTheRoutineOnceWith50BetweenTheReadings) {
    FakePlatform fake;
    g_fake = &fake;
    g_routineCalls = 0;
    fake.tscReadings = {1000, 1250};
    EXPECT_EQ(CountCycles(fake, RecordingRoutine), 250);
    EXPECT_EQ(g_routineCalls, 1);
    EXPECT_EQ(g_routineArgument, 50u);
    EXPECT_EQ(g_readsBeforeRoutine, 1);

    // The start reading succeeds and the end reading faults, which must give -1 and not a partial
    // count.
    FakePlatform faulting;
    g_fake = &faulting;
    faulting.tscFaultAfter = 1;
    EXPECT_EQ(CountCycles(faulting, RecordingRoutine), -1);
}

// --- The two polling routines against a scripted performance counter.
struct WaitCase {
    std::string name;
    WaitRoutine routine;
    int64_t frequency;
    std::vector<int64_t> readings;
    // Includes the start reading, so a routine that stops at its first check makes two.
    int expectedReads;
    friend void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
};

class CpuClockPolling : public ::testing::TestWithParam<WaitCase> {};

TEST_P(CpuClockPolling, StopsAtTheRightReading) {
    const WaitCase& c = GetParam();
    FakePlatform fake;
    fake.frequency = c.frequency;
    fake.counterScript.assign(c.readings.begin(), c.readings.end());
    c.routine(fake, 50);
    EXPECT_EQ(fake.counterReads, c.expectedReads);
}

// The wait ends once the elapsed ticks reach the target: from 1000, a reading of 500999 is one
// tick short and 501000 ends it. Multiplying 1999 by 50 first would give a target of 99, and a
// reading of 50 would not end the wait. The overhead routine has the opposite habit: it reads
// again while the elapsed ticks equal the target and stops on the smaller and larger values tried
// here.
INSTANTIATE_TEST_SUITE_P(
    Values, CpuClockPolling,
    ::testing::Values(
        // 10 MHz: 10,000 ticks per ms, target 500,000.
        WaitCase{"wait until the target", WaitMilliseconds, 10000000, {1000, 500999, 501000}, 3},
        WaitCase{"wait past the target", WaitMilliseconds, 10000000, {0, 7, 900000}, 3},
        // The frequency is divided before it is multiplied: 1999 / 1000 * 50 = 50.
        WaitCase{"frequency truncated first", WaitMilliseconds, 1999, {0, 50}, 2},
        // Signed comparison: a counter that went back keeps the wait going.
        WaitCase{"counter going back", WaitMilliseconds, 10000, {100, 50, 599, 600}, 4},
        WaitCase{"overhead stops at once", TimingOverhead, 10000000, {0, 1}, 2},
        WaitCase{"overhead does not wait", TimingOverhead, 10000000, {0, 499999}, 2},
        WaitCase{"overhead passes over the exact target", TimingOverhead, 10000000,
                 {0, 500000, 500000, 500001}, 4}),
    [](const auto& row) { return RowName(row.param.name); });

// Without a frequency there is no target to compare with, so both routines must return before
// their first counter reading instead of looping.
TEST(CpuClockPollingTest, NoFrequencyMeansNoWait) {
    for (WaitRoutine routine : {WaitMilliseconds, TimingOverhead}) {
        FakePlatform fake;
        fake.frequencyFails = true;
        routine(fake, 50);
        EXPECT_EQ(fake.counterReads, 0);
    }
}

// --- The loop estimate: the counter moves only while the loop runs.
struct LoopCase {
    std::string name;
    int32_t family;
    int64_t frequency;
    int64_t loopTicks;
    int32_t expected;
    friend void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }
};

class CpuClockLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(CpuClockLoop, ScalesTheFamilyConstantByTheLoopTime) {
    const LoopCase& c = GetParam();
    FakePlatform fake;
    // With no step per reading, the time between the two readings is exactly loopTicks.
    fake.counterStep = 0;
    fake.frequency = c.frequency;
    fake.loopTicks = c.loopTicks;
    EXPECT_EQ(EstimateLoopMHz(fake, c.family), c.expected);
    EXPECT_EQ(fake.loopRuns, 1) << "the loop runs whatever the family";
}

// The estimate is a family constant divided by the loop time in seconds. For family 4 the constant
// is about 448: 448 / 0.5 = 896, on either counter frequency. One tick at 1 GHz would give a
// figure far beyond 32 bits, so the result is 0, the same as for no elapsed time.
INSTANTIATE_TEST_SUITE_P(
    Values, CpuClockLoop,
    ::testing::Values(
        LoopCase{"family 4 half a second", 4, 1000000000, 500000000, 896},
        LoopCase{"family 4 on a 10 MHz counter", 4, 10000000, 5000000, 896},
        LoopCase{"family 3 two seconds", 3, 1000000000, 2000000000, 548},
        LoopCase{"family 5 a tenth", 5, 1000000000, 100000000, 4100},
        LoopCase{"family 5 a twentieth", 5, 1000000000, 50000000, 8201},
        LoopCase{"family 6", 6, 1000000000, 500000000, 0},
        LoopCase{"family 15", 15, 1000000000, 500000000, 0},
        LoopCase{"no time passed", 5, 1000000000, 0, 0},
        LoopCase{"too fast to fit", 5, 1000000000, 1, 0}),
    [](const auto& row) { return RowName(row.param.name); });

TEST(CpuClockLoopTest, FaultOrMissingFrequencyGivesZero) {
    FakePlatform faulting;
    faulting.loopFaults = true;
    EXPECT_EQ(EstimateLoopMHz(faulting, 4), 0);
    EXPECT_EQ(faulting.counterReads, 1) << "a fault ends the step before the second reading";

    FakePlatform noFrequency;
    noFrequency.frequencyFails = true;
    noFrequency.loopTicks = 500000000;
    EXPECT_EQ(EstimateLoopMHz(noFrequency, 4), 0);
}

// --- The whole chain once the registry has nothing.
struct ChainCase {
    std::string name;
    int32_t hasTsc;
    std::vector<uint64_t> tscReadings;
    int32_t family;
    int64_t loopTicks;  // on top of the 1,000-tick step of every counter reading
    int32_t expectedMHz;
    ClockSource expectedSource;
    int expectedLoopRuns;
    friend void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }
};

class CpuClockChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(CpuClockChain, FallsThroughInOrder) {
    const ChainCase& c = GetParam();
    FakePlatform fake;
    fake.tscReadings.assign(c.tscReadings.begin(), c.tscReadings.end());
    // The second counter reading adds one step of its own after the loop, so that step is taken
    // off here and the measured time equals the row's loopTicks.
    fake.loopTicks = c.loopTicks - fake.counterStep;
    ClockSource source = ClockSource::kNone;
    EXPECT_EQ(DetermineClockMHz(fake, c.hasTsc, c.family, &source), c.expectedMHz);
    EXPECT_EQ(source, c.expectedSource);
    EXPECT_EQ(fake.loopRuns, c.expectedLoopRuns);
}

// The 1 to 5000 limit applies to measured figures too: 300000000 / 50000 = 6000 is rejected and
// the loop supplies 896, while a loop estimate of 8201 ends at the default. An accepted
// measurement leaves the loop unrun.
INSTANTIATE_TEST_SUITE_P(
    Values, CpuClockChain,
    ::testing::Values(
        ChainCase{"measured 3000", 1, {0, 150000000, 0, 0}, 4, 500000000, 3000,
                  ClockSource::kTsc, 0},
        ChainCase{"measured 6000 then loop", 1, {0, 300000000, 0, 0}, 4, 500000000, 896,
                  ClockSource::kLoop, 1},
        ChainCase{"measured negative then loop", 1, {0, 0xF0000000u, 0, 0}, 3, 2000000000, 548,
                  ClockSource::kLoop, 1},
        ChainCase{"no counter, loop", 0, {}, 5, 100000000, 4100, ClockSource::kLoop, 1},
        ChainCase{"loop estimate too high", 0, {}, 5, 50000000, 1500, ClockSource::kDefault, 1},
        ChainCase{"family 6 loop gives nothing", 0, {}, 6, 500000000, 1500,
                  ClockSource::kDefault, 1},
        ChainCase{"family 15 loop gives nothing", 1, {0, 0, 0, 0}, 15, 500000000, 1500,
                  ClockSource::kDefault, 1}),
    [](const auto& row) { return RowName(row.param.name); });

}  // namespace
}  // namespace h265dec
