// A fault guard without __try: a vectored exception handler that acts only while a guard
// of the faulting thread is active and the fault lies in one of the instruction stubs
// (fault_stubs.S). It skips the faulting two-byte instruction, and the guarded call
// reports failure. Every other exception goes on to the next handler.
//
// Wine 8 reports ud2 as EXCEPTION_ILLEGAL_INSTRUCTION, but rdmsr (a #GP, as RDTSC with
// CR4.TSD or faulting CPUID would be) as EXCEPTION_ACCESS_VIOLATION where Windows says
// EXCEPTION_PRIV_INSTRUCTION: the guard goes by the fault's address, not only its code.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

extern "C" {
extern const unsigned char fault_stubs_begin[];
extern const unsigned char fault_stubs_end[];
int stub_ud2(void);
int stub_rdmsr(void);
int stub_cpuid_rdtsc(void);
int read_address_zero(void);
}

namespace {

struct GuardState {
    LONG faults = 0;
    DWORD code = 0;
};

DWORD g_tls = TLS_OUT_OF_INDEXES;
constexpr DWORD kCustomCode = 0xE0480001;  // an application exception, continuable

bool is_instruction_fault(DWORD code)
{
    return code == EXCEPTION_ILLEGAL_INSTRUCTION || code == EXCEPTION_PRIV_INSTRUCTION ||
           code == EXCEPTION_ACCESS_VIOLATION;
}

LONG CALLBACK guard_handler(EXCEPTION_POINTERS* info)
{
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    const auto* ip = reinterpret_cast<const unsigned char*>(info->ContextRecord->Eip);
    if (!is_instruction_fault(code) || ip < fault_stubs_begin || ip >= fault_stubs_end)
        return EXCEPTION_CONTINUE_SEARCH;
    const DWORD last_error = GetLastError();  // TlsGetValue resets it
    auto* guard = static_cast<GuardState*>(TlsGetValue(g_tls));
    SetLastError(last_error);
    if (guard == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    ++guard->faults;
    guard->code = code;
    info->ContextRecord->Eip += 2;
    return EXCEPTION_CONTINUE_EXECUTION;
}

void install_guard_handler()
{
    static const bool installed = [] {
        g_tls = TlsAlloc();
        return g_tls != TLS_OUT_OF_INDEXES && AddVectoredExceptionHandler(1, guard_handler) != nullptr;
    }();
    ASSERT_TRUE(installed);
}

// Runs fn with a guard active on this thread; false when an instruction faulted.
bool run_guarded(int (*fn)(), int* result, DWORD* code)
{
    GuardState state;
    void* previous = TlsGetValue(g_tls);
    TlsSetValue(g_tls, &state);
    *result = fn();
    TlsSetValue(g_tls, previous);
    *code = state.code;
    return state.faults == 0;
}

// The handler that runs after the guard's: it sees what the guard passed on, and steps
// over the instruction (of the length the test announced) so the test can go on.
std::atomic<int> g_passed_on{0};
std::atomic<DWORD> g_passed_code{0};
std::atomic<int> g_skip{0};

LONG CALLBACK last_handler(EXCEPTION_POINTERS* info)
{
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code == kCustomCode) {
        ++g_passed_on;
        g_passed_code = code;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (g_skip == 0 || !is_instruction_fault(code)) return EXCEPTION_CONTINUE_SEARCH;
    ++g_passed_on;
    g_passed_code = code;
    info->ContextRecord->Eip += static_cast<DWORD>(g_skip.load());
    return EXCEPTION_CONTINUE_EXECUTION;
}

class FaultGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_guard_handler();
        handle_ = AddVectoredExceptionHandler(0, last_handler);
        ASSERT_NE(handle_, nullptr);
        g_passed_on = 0;
        g_passed_code = 0;
        g_skip = 0;
    }
    void TearDown() override { RemoveVectoredExceptionHandler(handle_); }
    void* handle_ = nullptr;
};

__attribute__((noinline)) int raise_custom_exception()
{
    RaiseException(kCustomCode, 0, 0, nullptr);
    return 7;
}

struct GuardCase {
    const char* name;
    int (*fn)();
    bool ok;
    DWORD code;       // expected code; 0 with ok == false: any instruction-fault code
};

class FaultGuardCase : public FaultGuard, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(FaultGuardCase, ReportsTheFaultAndResumesAfterTheInstruction)
{
    const GuardCase& c = GetParam();
    int result = 0;
    DWORD code = 0;
    EXPECT_EQ(run_guarded(c.fn, &result, &code), c.ok);
    if (c.ok || c.code != 0)
        EXPECT_EQ(code, c.code);
    else
        EXPECT_TRUE(code == EXCEPTION_PRIV_INSTRUCTION || code == EXCEPTION_ACCESS_VIOLATION) << std::hex << code;
    EXPECT_EQ(result, 7) << "execution did not resume right after the instruction";
    EXPECT_EQ(g_passed_on, 0) << "the guard passed on a fault it owns";
}

INSTANTIATE_TEST_SUITE_P(Instructions, FaultGuardCase,
    ::testing::Values(GuardCase{"Ud2", stub_ud2, false, EXCEPTION_ILLEGAL_INSTRUCTION},
        GuardCase{"PrivilegedRdmsr", stub_rdmsr, false, 0},
        GuardCase{"CpuidAndRdtsc", stub_cpuid_rdtsc, true, 0}),
    [](const ::testing::TestParamInfo<GuardCase>& p) { return std::string(p.param.name); });

TEST_F(FaultGuard, PassesOnOtherExceptionsInsideAGuard)
{
    int result = 0;
    DWORD code = 0;
    EXPECT_TRUE(run_guarded(raise_custom_exception, &result, &code));
    EXPECT_EQ(result, 7);
    EXPECT_EQ(g_passed_on, 1);
    EXPECT_EQ(g_passed_code, kCustomCode);
}

TEST_F(FaultGuard, PassesOnAnAccessViolationOutsideTheStubs)
{
    // A bad read in guarded code is a bug to report, not a missing instruction.
    g_skip = 5;
    int result = 0;
    DWORD code = 0;
    EXPECT_TRUE(run_guarded(read_address_zero, &result, &code));
    EXPECT_EQ(result, 7);
    EXPECT_EQ(g_passed_on, 1);
    EXPECT_EQ(g_passed_code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
}

TEST_F(FaultGuard, PassesOnFaultsOutsideAnyGuard)
{
    g_skip = 2;
    EXPECT_EQ(stub_ud2(), 7);
    EXPECT_EQ(g_passed_on, 1);
    EXPECT_EQ(g_passed_code, static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION));
}

TEST_F(FaultGuard, IgnoresFaultsOnThreadsWithoutAGuard)
{
    // This thread's guard is active while another thread faults: that fault is not ours.
    g_skip = 2;
    GuardState state;
    TlsSetValue(g_tls, &state);
    int other_result = 0;
    std::thread other([&] { other_result = stub_ud2(); });
    other.join();
    TlsSetValue(g_tls, nullptr);
    EXPECT_EQ(other_result, 7);
    EXPECT_EQ(state.faults, 0);
    EXPECT_EQ(g_passed_on, 1);
}

TEST_F(FaultGuard, GuardsNestAndRestoreTheOuterOne)
{
    GuardState outer;
    TlsSetValue(g_tls, &outer);
    int result = 0;
    DWORD code = 0;
    EXPECT_FALSE(run_guarded(stub_ud2, &result, &code));
    EXPECT_EQ(outer.faults, 0);
    EXPECT_EQ(stub_ud2(), 7);  // the outer guard is active again
    TlsSetValue(g_tls, nullptr);
    EXPECT_EQ(outer.faults, 1);
    EXPECT_EQ(g_passed_on, 0);
}

}  // namespace
