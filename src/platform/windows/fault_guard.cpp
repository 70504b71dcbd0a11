#include "platform/windows/fault_guard.h"

extern "C" {
int h265dec_guarded_cpuid(uint32_t leaf, uint32_t out[4]);
int h265dec_guarded_rdtsc(uint64_t* out);
int h265dec_guarded_timing_loop(void);
int h265dec_guarded_invalid_instruction(void);
extern const unsigned char h265dec_guarded_begin[];
extern const unsigned char h265dec_guarded_end[];
extern const unsigned char h265dec_guard_landing[];
}

namespace h265dec {
namespace windows {
namespace {

// What a refused instruction raises: UD2 and a missing CPUID give an illegal
// instruction; RDTSC with the time-stamp counter disabled and other #GP
// faults give a privileged instruction on Windows and an access violation
// under Wine. The guarded range holds no memory operand, so an access
// violation there can only be such a fault.
bool IsInstructionFault(DWORD code) {
    return code == EXCEPTION_ILLEGAL_INSTRUCTION || code == EXCEPTION_PRIV_INSTRUCTION ||
           code == EXCEPTION_ACCESS_VIOLATION;
}

// The handler exists only while this thread runs a guarded call: the range
// is entered from nowhere else, so a fault inside it belongs to the call
// that registered the handler, or to another thread's guarded call, whose
// own handler would resume it the same way.
template <typename Stub>
bool Guarded(Stub stub) {
    PVOID handler = AddVectoredExceptionHandler(1, GuardFilter);
    if (handler == nullptr) return false;
    const bool completed = stub() != 0;
    RemoveVectoredExceptionHandler(handler);
    return completed;
}

}  // namespace

LONG CALLBACK GuardFilter(EXCEPTION_POINTERS* info) {
    if (info == nullptr || info->ExceptionRecord == nullptr || info->ContextRecord == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const uintptr_t ip = InstructionPointer(*info->ContextRecord);
    if (!IsInstructionFault(info->ExceptionRecord->ExceptionCode) ||
        ip < GuardedRangeBegin() || ip >= GuardedRangeEnd()) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    InstructionPointer(*info->ContextRecord) = GuardLanding();
    return EXCEPTION_CONTINUE_EXECUTION;
}

uintptr_t GuardedRangeBegin() { return reinterpret_cast<uintptr_t>(h265dec_guarded_begin); }
uintptr_t GuardedRangeEnd() { return reinterpret_cast<uintptr_t>(h265dec_guarded_end); }
uintptr_t GuardLanding() { return reinterpret_cast<uintptr_t>(h265dec_guard_landing); }

bool GuardedCpuid(uint32_t leaf, uint32_t out[4]) {
    return Guarded([&] { return h265dec_guarded_cpuid(leaf, out); });
}

bool GuardedReadTsc(uint64_t& out) {
    return Guarded([&] { return h265dec_guarded_rdtsc(&out); });
}

bool GuardedTimingLoop() { return Guarded(h265dec_guarded_timing_loop); }

bool GuardedInvalidInstruction() { return Guarded(h265dec_guarded_invalid_instruction); }

}  // namespace windows
}  // namespace h265dec
