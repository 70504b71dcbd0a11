// The fault guards of the Windows platform: a refused instruction ends only
// its own guarded call, with that call's failure result, and every other
// exception, on this thread or another, goes on to the handlers after the guard's.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/windows/fault_guard.h"

extern "C" {
#if defined(_WIN64)
// x64_calls.S
int64_t msvc_call(const void* fn, const uint64_t* args, int count, uint32_t* changed);
#else
// guard_helpers.S
unsigned call_keeping_registers(int (*fn)(void), int* result);
#endif
int test_ud2(void);
extern const unsigned char test_ud2_end[];
// The platform's own stubs (guarded_x86.S, guarded_x86_64.S).
int h265dec_guarded_invalid_instruction(void);
int h265dec_guarded_timing_loop(void);
int h265dec_guarded_cpuid(uint32_t leaf, uint32_t out[4]);
}

#if defined(_WIN64)
// A mask of the registers fn must keep that came back changed (RBX, which
// CPUID overwrites, among them); *result is fn's result.
unsigned call_keeping_registers(const void* fn, const uint64_t* args, int count, int* result) {
    uint32_t changed = 0;
    *result = static_cast<int>(msvc_call(fn, args, count, &changed));
    return changed;
}
#endif

namespace h265dec {
namespace windows {
namespace {

// The handler after the guard's: steps over the test's own UD2 and counts it.
std::atomic<int> g_seen{0};

LONG CALLBACK TestHandler(EXCEPTION_POINTERS* info) {
    const auto ip = static_cast<uintptr_t>(InstructionPointer(*info->ContextRecord));
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ILLEGAL_INSTRUCTION ||
        ip < reinterpret_cast<uintptr_t>(test_ud2) || ip >= reinterpret_cast<uintptr_t>(test_ud2_end)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    ++g_seen;
    InstructionPointer(*info->ContextRecord) += 2;
    return EXCEPTION_CONTINUE_EXECUTION;
}

class FaultGuard : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen = 0;
        handler_ = AddVectoredExceptionHandler(0, TestHandler);
        ASSERT_NE(handler_, nullptr);
    }
    void TearDown() override { RemoveVectoredExceptionHandler(handler_); }
    PVOID handler_ = nullptr;
};

TEST_F(FaultGuard, AnInvalidInstructionFailsOnlyItsCall) {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(GuardedInvalidInstruction());
    uint32_t r[4] = {};
    EXPECT_TRUE(GuardedCpuid(0, r));
    EXPECT_NE(r[0] | r[1] | r[2] | r[3], 0u);
    uint64_t tsc = 0;
    EXPECT_TRUE(GuardedReadTsc(tsc));
    EXPECT_NE(tsc, 0u);
    EXPECT_EQ(g_seen, 0) << "the guard let its own fault through";
}

TEST_F(FaultGuard, TheLandingRestoresTheCallersRegisters) {
    PVOID guard = AddVectoredExceptionHandler(1, GuardFilter);
    ASSERT_NE(guard, nullptr);
    int result = -1;
#if defined(_WIN64)
    uint32_t out[4] = {};
    const uint64_t none[4] = {};
    // Leaf 0 with garbage in the upper half of its register.
    const uint64_t cpuid[4] = {0xBAD0F00D00000000ull, reinterpret_cast<uintptr_t>(out), 0, 0};
    EXPECT_EQ(call_keeping_registers(reinterpret_cast<const void*>(h265dec_guarded_invalid_instruction),
                                     none, 0, &result), 0u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(call_keeping_registers(reinterpret_cast<const void*>(h265dec_guarded_timing_loop), none,
                                     0, &result), 0u);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(call_keeping_registers(reinterpret_cast<const void*>(h265dec_guarded_cpuid), cpuid, 2,
                                     &result), 0u) << "CPUID overwrites RBX";
    EXPECT_EQ(result, 1);
    uint32_t direct[4] = {};
    ASSERT_TRUE(GuardedCpuid(0, direct));
    EXPECT_EQ(std::memcmp(out, direct, sizeof out), 0) << "leaf 0 whatever the upper half held";
#else
    EXPECT_EQ(call_keeping_registers(h265dec_guarded_invalid_instruction, &result), 0u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(call_keeping_registers(h265dec_guarded_timing_loop, &result), 0u);
    EXPECT_EQ(result, 1);
#endif
    RemoveVectoredExceptionHandler(guard);
}

TEST_F(FaultGuard, NoHandlerStaysBehind) {
    EXPECT_FALSE(GuardedInvalidInstruction());
    EXPECT_EQ(test_ud2(), 7);
    EXPECT_EQ(g_seen, 1);
}

TEST_F(FaultGuard, OtherThreadsFaultsPassWhileAGuardRuns) {
    // One thread faults inside guards over and over; another's own faults,
    // outside the guarded range, must all reach the handler after the guard's. Both
    // fault on threads of their own: a fault the guard wrongly took would
    // land in a frame that is not its stub's, and this thread checks.
    constexpr int kRounds = 2000;
    std::atomic<bool> stop{false};
    std::atomic<int> guardedFailures{0};
    std::atomic<int> guardedRuns{0};
    std::atomic<int> resumed{0};
    std::atomic<bool> finished{false};
    std::thread guarded([&] {
        while (!stop) {
            ++guardedRuns;
            if (!GuardedInvalidInstruction()) ++guardedFailures;
        }
    });
    while (guardedRuns == 0) std::this_thread::yield();
    std::thread faulting([&] {
        for (int i = 0; i < kRounds; ++i) resumed += test_ud2() == 7;
        finished = true;
    });
    faulting.join();
    stop = true;
    guarded.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(resumed, kRounds);
    EXPECT_EQ(g_seen, kRounds);
    EXPECT_EQ(guardedFailures, guardedRuns);
}

// --- the filter alone, on made-up exceptions ---------------------------------------------

struct FilterCase {
    const char* name;
    DWORD code;
    int where;  // -1 just before the range, 0 its first byte, 1 its last, 2 just after
    bool resumes;
};

class GuardFilterCase : public ::testing::TestWithParam<FilterCase> {};

TEST_P(GuardFilterCase, ResumesOnlyRefusedInstructionsInTheRange) {
    const FilterCase& c = GetParam();
    const uintptr_t addresses[] = {GuardedRangeBegin() - 1, GuardedRangeBegin(), GuardedRangeEnd() - 1,
                                   GuardedRangeEnd()};
    const uintptr_t ip = addresses[c.where + 1];
    EXCEPTION_RECORD record{};
    record.ExceptionCode = c.code;
    record.ExceptionAddress = reinterpret_cast<PVOID>(ip);
    CONTEXT context{};
    InstructionPointer(context) = ip;
    EXCEPTION_POINTERS pointers{&record, &context};
    const LONG decision = GuardFilter(&pointers);
    if (c.resumes) {
        EXPECT_EQ(decision, EXCEPTION_CONTINUE_EXECUTION);
        EXPECT_EQ(InstructionPointer(context), GuardLanding());
    } else {
        EXPECT_EQ(decision, EXCEPTION_CONTINUE_SEARCH);
        EXPECT_EQ(InstructionPointer(context), ip);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, GuardFilterCase,
    ::testing::Values(
        FilterCase{"IllegalInstructionAtTheStart", EXCEPTION_ILLEGAL_INSTRUCTION, 0, true},
        FilterCase{"PrivilegedInstructionAtTheEnd", EXCEPTION_PRIV_INSTRUCTION, 1, true},
        // Wine's report of a #GP such as RDTSC with the counter disabled.
        FilterCase{"AccessViolationInside", EXCEPTION_ACCESS_VIOLATION, 0, true},
        FilterCase{"IllegalInstructionJustBefore", EXCEPTION_ILLEGAL_INSTRUCTION, -1, false},
        FilterCase{"IllegalInstructionJustAfter", EXCEPTION_ILLEGAL_INSTRUCTION, 2, false},
        FilterCase{"AccessViolationJustAfter", EXCEPTION_ACCESS_VIOLATION, 2, false},
        FilterCase{"DivideByZeroInside", EXCEPTION_INT_DIVIDE_BY_ZERO, 0, false},
        FilterCase{"BreakpointInside", EXCEPTION_BREAKPOINT, 1, false},
        FilterCase{"StackOverflowInside", EXCEPTION_STACK_OVERFLOW, 0, false},
        FilterCase{"ApplicationExceptionInside", 0xE0480001, 0, false}),
    [](const ::testing::TestParamInfo<FilterCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace windows
}  // namespace h265dec
