// Test hook: makes the Nth allocation of the module fail, so that tests can
// walk every allocation point. Costs one relaxed atomic load per allocation.
#ifndef H265DEC_COMMON_ALLOC_FAULT_H
#define H265DEC_COMMON_ALLOC_FAULT_H

#include <cstdint>

namespace h265dec {

// After this call the allocation number `n` (1 = the next one) fails, and so
// does none other; 0 switches the hook off. Returns the number of allocations
// counted since the previous call.
int64_t ArmAllocationFailure(int64_t n);

// True when the allocation being made now is the one to fail.
bool AllocationShouldFail();

}  // namespace h265dec

#endif  // H265DEC_COMMON_ALLOC_FAULT_H
