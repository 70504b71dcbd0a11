/*
 * Determines the processor clock through a chain of sources in which a failed stage yields no
 * value or one outside the accepted range, so DetermineClockMHz needs a single test to move on.
 * The two timed routines share PollCounter and differ just in their stop condition, which lets
 * MeasureTscMHz subtract the cost of one from the other. Registry, counters and timing loop are
 * reached through Platform, and nothing is kept between calls.
 */
#include "cpu/clock_speed.h"

namespace h265dec {
namespace {

constexpr uint32_t kMaxAcceptedMHz = 5000;
constexpr int32_t kDefaultMHz = 1500;
// Used both as the wait and as the divisor in MeasureTscMHz, so the two cannot drift apart.
constexpr uint32_t kWaitMilliseconds = 50;
constexpr int64_t kPerThousand = 1000;
// Cycles the BSF loop takes on each family; the estimate counts MHz as 2^20 Hz.
constexpr double kFamily3Constant = 1.15e9;
constexpr double kFamily4Constant = 4.7e8;
constexpr double kFamily5Constant = 4.3e8;
constexpr double kScale = 1.0 / 1048576.0;

// Counter arithmetic wraps instead of overflowing.
int64_t Difference(int64_t later, int64_t earlier) {
    return static_cast<int64_t>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier));
}

// Ticks the counter advances in ms milliseconds; false when its frequency is
// unknown.
bool WaitTarget(Platform& platform, uint32_t ms, int64_t& target) {
    int64_t frequency = 0;
    if (!platform.ReadPerformanceFrequency(frequency)) return false;
    // Dividing first drops the remainder: a frequency of 3579545 with 50 ms gives 3579 * 50 =
    // 178950 ticks.
    target = (frequency / kPerThousand) * static_cast<int64_t>(ms);
    return true;
}

// Reads the counter until `keepPolling(elapsed, target)` turns false; returns
// early when a read fails.
template <typename Predicate>
void PollCounter(Platform& platform, uint32_t milliseconds, Predicate keepPolling) {
    int64_t target = 0;
    if (!WaitTarget(platform, milliseconds, target)) return;
    int64_t start = 0;
    if (!platform.ReadPerformanceCounter(start)) return;
    int64_t now = 0;
    // The counter is read at least once after the start, whichever predicate is given, so both
    // routines bear the same fixed cost.
    do {
        if (!platform.ReadPerformanceCounter(now)) return;
    } while (keepPolling(Difference(now, start), target));
}

}  // namespace

const char* ClockSourceName(ClockSource source) {
    switch (source) {
        case ClockSource::kRegistry: return "registry";
        case ClockSource::kTsc: return "tsc";
        case ClockSource::kLoop: return "loop";
        case ClockSource::kDefault: return "default";
        case ClockSource::kNone: return "none";
    }
    return "default";
}

bool IsAcceptedClock(uint32_t mhz) { return mhz - 1u <= kMaxAcceptedMHz - 1u; }

// Each stage runs only if the value so far is not accepted. With no registry value, no time-stamp
// counter and family 6, the loop estimate is 0 too and the result is 1500 with kDefault.
int32_t DetermineClockMHz(Platform& platform, int32_t hasTsc, int32_t family,
                          ClockSource* source) {
    ClockSource from = ClockSource::kRegistry;
    uint32_t value = ReadRegistryMHz(platform);
    if (!IsAcceptedClock(value)) {
        if (std::optional<int32_t> measured = MeasureTscMHz(platform, hasTsc)) {
            // Stored even when out of range; the next test then rejects it and the loop stage
            // replaces both value and source.
            value = static_cast<uint32_t>(*measured);
            from = ClockSource::kTsc;
        }
    }
    if (!IsAcceptedClock(value)) {
        value = static_cast<uint32_t>(EstimateLoopMHz(platform, family));
        from = ClockSource::kLoop;
    }
    if (!IsAcceptedClock(value)) {
        value = kDefaultMHz;
        from = ClockSource::kDefault;
    }
    if (source != nullptr) *source = from;
    return static_cast<int32_t>(value);
}

uint32_t ReadRegistryMHz(Platform& platform) {
    uint8_t data[4] = {0, 0, 0, 0};
    uint32_t length = 0;
    RegistryStatus status = platform.ReadProcessorKeyValue(u"~MHz", data, sizeof data, length);
    // 0 lies outside the accepted range, so a failed read sends the caller on to measuring.
    if (status != RegistryStatus::kOk) return 0;
    // Shorter data fills the low bytes; the rest stays 0.
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

std::optional<int32_t> MeasureTscMHz(Platform& platform, int32_t hasTsc) {
    if (hasTsc == 0) return std::nullopt;
    int32_t wait = CountCycles(platform, WaitMilliseconds);
    int32_t overhead = CountCycles(platform, TimingOverhead);
    // At 3000 MHz the wait spans about 150000000 cycles; divided by 50 that is 3000000 per
    // millisecond, and by 1000 it is 3000 MHz. If both counts failed, -1 less -1 gives 0, which
    // the caller rejects.
    int64_t perMillisecond = (static_cast<int64_t>(wait) - static_cast<int64_t>(overhead)) /
                             static_cast<int64_t>(kWaitMilliseconds);
    int64_t mhz = perMillisecond / kPerThousand;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(mhz)));
}

int32_t CountCycles(Platform& platform, WaitRoutine routine) {
    uint64_t first = 0;
    if (!platform.ReadTimeStampCounter(first)) return -1;
    routine(platform, kWaitMilliseconds);
    uint64_t second = 0;
    if (!platform.ReadTimeStampCounter(second)) return -1;
    // The low 32 bits are enough for a 50 ms span: 5000 MHz gives 250000000 cycles, well inside
    // int32_t.
    return static_cast<int32_t>(static_cast<uint32_t>(second - first));
}

// Returns at once, without waiting, when the counter or its frequency cannot be read.
void WaitMilliseconds(Platform& platform, uint32_t milliseconds) {
    PollCounter(platform, milliseconds, [](int64_t elapsed, int64_t target) { return elapsed < target; });
}

// Polls again only while the elapsed ticks equal the target exactly, so it
// costs what WaitMilliseconds spends besides the wait itself.
void TimingOverhead(Platform& platform, uint32_t milliseconds) {
    PollCounter(platform, milliseconds, [](int64_t elapsed, int64_t target) { return elapsed == target; });
}

int32_t EstimateLoopMHz(Platform& platform, int32_t family) {
    double estimate = 0.0;
    int64_t t0 = 0;
    if (!platform.ReadPerformanceCounter(t0)) return 0;
    if (!platform.RunTimingLoop()) return 0;
    int64_t t1 = 0;
    int64_t frequency = 0;
    if (!platform.ReadPerformanceCounter(t1)) return 0;
    // A zero frequency must be caught before the division below.
    if (!platform.ReadPerformanceFrequency(frequency) || frequency == 0) return 0;
    double seconds = static_cast<double>(Difference(t1, t0)) / static_cast<double>(frequency);
    // Written as a negated comparison so that a NaN would fail it as well as zero or negative
    // time.
    if (!(seconds > 0.0)) return 0;
    switch (family) {
        case 3: estimate = kFamily3Constant / seconds * kScale; break;
        // A loop time of 0.2 s gives 4.7e8 / 0.2 / 1048576, about 2241.1, returned as 2241.
        case 4: estimate = kFamily4Constant / seconds * kScale; break;
        case 5: estimate = kFamily5Constant / seconds * kScale; break;
        default: break;
    }
    // An estimate that does not fit comes out as 0, which the chain rejects.
    if (!(estimate > -2147483649.0 && estimate < 2147483648.0)) {
        return 0;
    }
    // The cast truncates toward zero; the range test must come first because converting a double
    // that does not fit is undefined.
    return static_cast<int32_t>(estimate);
}

}  // namespace h265dec
