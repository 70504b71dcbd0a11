#include "common/alloc_fault.h"

#include <atomic>

namespace h265dec {
namespace {
std::atomic<int64_t> g_countdown{0};
std::atomic<int64_t> g_counted{0};
}  // namespace

int64_t ArmAllocationFailure(int64_t n) {
    g_countdown.store(n, std::memory_order_relaxed);
    return g_counted.exchange(0, std::memory_order_relaxed);
}

bool AllocationShouldFail() {
    g_counted.fetch_add(1, std::memory_order_relaxed);
    if (g_countdown.load(std::memory_order_relaxed) <= 0) return false;
    return g_countdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

}  // namespace h265dec
