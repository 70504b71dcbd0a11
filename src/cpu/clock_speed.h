// Processor clock in MHz: the registry's figure, else a time-stamp-counter
// measurement, else a timed instruction loop, else a fixed default.
#ifndef H265DEC_CPU_CLOCK_SPEED_H
#define H265DEC_CPU_CLOCK_SPEED_H

#include <cstdint>
#include <optional>

#include "platform/platform.h"

namespace h265dec {

// kNone: no clock was determined because the processor could not be probed.
enum class ClockSource { kRegistry, kTsc, kLoop, kDefault, kNone };

const char* ClockSourceName(ClockSource source);

// True for 1..5000: (value - 1) <= 4999 as unsigned, so 0 and negatives fail.
bool IsAcceptedClock(uint32_t mhz);

// Always within 1..5000. source, when given, receives the stage that won.
int32_t DetermineClockMHz(Platform& platform, int32_t hasTsc, int32_t family,
                          ClockSource* source = nullptr);

// "~MHz" of the processor key; 0 when the key, the value or its 4 bytes are
// not there.
uint32_t ReadRegistryMHz(Platform& platform);

// Cycles over a 50 ms wait less the wait's own overhead, in MHz; no value
// without a time-stamp counter.
std::optional<int32_t> MeasureTscMHz(Platform& platform, int32_t hasTsc);

using WaitRoutine = void (*)(Platform& platform, uint32_t milliseconds);

// Time-stamp-counter cycles across routine(50); -1 after a fault.
int32_t CountCycles(Platform& platform, WaitRoutine routine);

// Busy-waits on the performance counter.
void WaitMilliseconds(Platform& platform, uint32_t milliseconds);

// Does what WaitMilliseconds does besides waiting.
void TimingOverhead(Platform& platform, uint32_t milliseconds);

// MHz from the time of the BSF loop, for families 3, 4 and 5; 0 otherwise.
int32_t EstimateLoopMHz(Platform& platform, int32_t family);

}  // namespace h265dec

#endif  // H265DEC_CPU_CLOCK_SPEED_H
