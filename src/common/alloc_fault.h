// Test hook: makes the Nth allocation of the module fail, so that tests can
// walk every allocation point. Compiled only with H265DEC_FAULT_INJECTION (the
// build option of that name, on in test builds); without it no allocation
// ever fails here and the check costs nothing. With it, each allocation costs
// one relaxed atomic load. The module's own allocations and those of its
// private libavcodec are counted apart, so a walk of the one is not lengthened
// by the other.
#ifndef H265DEC_COMMON_ALLOC_FAULT_H
#define H265DEC_COMMON_ALLOC_FAULT_H

#include <cstdint>

namespace h265dec {

enum class AllocationSource { kModule, kLibavcodec };

#if H265DEC_FAULT_INJECTION

// After this call the allocation number `n` (1 = the next one) of `source`
// fails, and so does none other; 0 switches the hook off. Returns the number
// of allocations of `source` counted since the previous call.
int64_t ArmAllocationFailure(int64_t n, AllocationSource source = AllocationSource::kModule);

// True when the allocation being made now is the one to fail.
bool AllocationShouldFail(AllocationSource source = AllocationSource::kModule);

#else

constexpr bool AllocationShouldFail(AllocationSource = AllocationSource::kModule) { return false; }

#endif

}  // namespace h265dec

#endif  // H265DEC_COMMON_ALLOC_FAULT_H
