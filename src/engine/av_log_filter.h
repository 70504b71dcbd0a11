// libavcodec logs through one process-wide callback. Messages about our own
// decoder contexts must not reach the host's standard error (only a callback
// the host gave for them, SetLogMessages), and their error messages are the
// only per-picture sign of damage the library gives; all other messages go on
// to libavutil's default handler.
#ifndef H265DEC_ENGINE_AV_LOG_FILTER_H
#define H265DEC_ENGINE_AV_LOG_FILTER_H

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/engine_command.h"

namespace h265dec {

// One per decoder context. The context's `opaque` must point to its sink.
struct LogSink {
    static constexpr size_t kUnitSlots = 64;

    explicit LogSink(void* owner_) : owner(owner_) {
        for (auto& unit : damagedUnits) unit.store(0, std::memory_order_relaxed);
    }
    // Units are named by their ordinal's low 32 bits (> 0): 32-bit atomics
    // are plain moves on every target, and no decoder holds 2^32 units back.
    static uint32_t UnitName(int64_t unit) { return unit > 0 ? static_cast<uint32_t>(unit) : 0; }

    // True when an error was logged about the unit of this ordinal (> 0).
    bool UnitDamaged(int64_t unit) const {
        const uint32_t name = UnitName(unit);
        return name != 0 && damagedUnits[name % kUnitSlots].load(std::memory_order_acquire) == name;
    }

    // Allocations of libavcodec's that failed for this decoder, and those
    // that failed on a thread that works for no decoder known: a count that
    // moves while a unit is decoded means memory ran short, whatever
    // libavcodec made of it.
    uint32_t AllocationFailures() const;

    void* const owner;
    std::atomic<uint32_t> errorMessages{0};
    std::atomic<uint32_t> allocationFailures{0};
    // The unit being sent to the decoder: what threads that never named a
    // unit of their own (slice threads) log is about it.
    std::atomic<uint32_t> sendingUnit{0};
    // The units errors were logged about, by name modulo the size.
    std::atomic<uint32_t> damagedUnits[kUnitSlots];
    LogSink* next = nullptr;

    // The messages passed on (SetLogMessages): the least severe level, below
    // every level while there is no callback; the callback and its user
    // under messageMutex, which a callback in progress holds (recursive: the
    // callback may set them anew).
    static constexpr int32_t kNoMessages = INT32_MIN;
    std::atomic<int32_t> messageLevel{kNoMessages};
    std::recursive_mutex messageMutex;
    MessageFn messageFn = nullptr;
    void* messageUser = nullptr;
};

// Passes what libavcodec logs about `sink`'s decoder at `level` or more
// severe to `callback`, one line at a time, from whichever thread logs it;
// a null callback stops it. Once this returns, no call with the callback
// before is in progress or begins.
void SetLogMessages(LogSink* sink, MessageFn callback, void* user, int32_t level);

// From now on what this thread logs for `sink` is about the unit of this
// ordinal: a frame thread names the unit whose picture it starts to decode.
void SetLogUnit(LogSink* sink, int64_t unit);

// Counts a failed allocation of libavcodec's for the decoder the calling
// thread works for: the one of its LogScope, else the one whose unit it
// named last.
void NoteAllocationFailure();

// Installs the filtering callback on first use.
void RegisterLogSink(LogSink* sink);
void UnregisterLogSink(LogSink* sink);

// While it lives, what libavcodec logs on this thread without a context (its
// parameter-set parser does) counts as `sink`'s. Frame threads parse on
// threads of their own, out of its reach.
class LogScope {
public:
    explicit LogScope(LogSink* sink);
    ~LogScope();
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

private:
    LogSink* previous_;
};

}  // namespace h265dec

#endif  // H265DEC_ENGINE_AV_LOG_FILTER_H
