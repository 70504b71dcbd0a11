// Fault guards for the processor instructions of the assessment. MinGW's
// compiler has no __try, so a vectored exception handler, registered for the
// length of each guarded call, catches a processor exception raised by one of
// the instructions in guarded_x86.S (guarded_x86_64.S on x64) and makes that
// call report failure.
#ifndef H265DEC_PLATFORM_WINDOWS_FAULT_GUARD_H
#define H265DEC_PLATFORM_WINDOWS_FAULT_GUARD_H

#include <windows.h>

#include <cstdint>

namespace h265dec {
namespace windows {

// Each returns false when the instruction faulted (or the guard could not be
// set up, in which case nothing was executed).
bool GuardedCpuid(uint32_t leaf, uint32_t out[4]);
bool GuardedReadTsc(uint64_t& out);
bool GuardedTimingLoop();
// Executes UD2: false whenever the guard works.
bool GuardedInvalidInstruction();

// The instruction pointer of a thread's context: Rip on x64, Eip on x86.
#if defined(_WIN64)
inline DWORD64& InstructionPointer(CONTEXT& context) { return context.Rip; }
#else
inline DWORD& InstructionPointer(CONTEXT& context) { return context.Eip; }
#endif

// The handler's decision, exposed for tests: resumes a processor exception
// raised inside the guarded range at the landing, passes on everything else.
LONG CALLBACK GuardFilter(EXCEPTION_POINTERS* info);

// The guarded range and the landing, for tests.
uintptr_t GuardedRangeBegin();
uintptr_t GuardedRangeEnd();
uintptr_t GuardLanding();

}  // namespace windows
}  // namespace h265dec

#endif  // H265DEC_PLATFORM_WINDOWS_FAULT_GUARD_H
