/*
 * Keeps a running count and a countdown for each allocation source in relaxed atomics, so that one
 * chosen allocation can be made to fail.
 */
#include "common/alloc_fault.h"

#include <atomic>

namespace h265dec {
namespace {

struct Counter {
    std::atomic<int64_t> countdown{0};
    std::atomic<int64_t> counted{0};
};
Counter g_counters[2];

Counter& For(AllocationSource source) { return g_counters[source == AllocationSource::kLibavcodec ? 1 : 0]; }

}  // namespace

int64_t ArmAllocationFailure(int64_t n, AllocationSource source) {
    Counter& c = For(source);
    c.countdown.store(n, std::memory_order_relaxed);
    return c.counted.exchange(0, std::memory_order_relaxed);
}

bool AllocationShouldFail(AllocationSource source) {
    Counter& c = For(source);
    c.counted.fetch_add(1, std::memory_order_relaxed);
    if (c.countdown.load(std::memory_order_relaxed) <= 0) return false;
    // fetch_sub returns the value before the decrement: armed with 3, successive calls see 3, 2, 1
    // and the third fails.
    return c.countdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

}  // namespace h265dec
