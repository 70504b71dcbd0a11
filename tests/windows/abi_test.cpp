// The calling conventions a Microsoft-built 32-bit host uses, checked against code that
// GCC compiles for i686-w64-mingw32: __thiscall methods called by slot, a 64-byte record
// by value, a __cdecl callback with a float, and entry with a 4-byte-aligned stack.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "abi_c.h"

namespace {

#define READ_ESP(v) __asm__ volatile("movl %%esp, %0" : "=r"(v) : : "memory")

// The interface a host declares, slot by slot.
struct IPlugin {
    virtual int __thiscall Add(int a) = 0;
    virtual int __thiscall Record(Record64 r) = 0;
};

struct Plugin final : IPlugin {
    explicit Plugin(int v) : value(v) {}
    int __thiscall Add(int a) override { return value + a; }
    int __thiscall Record(Record64 r) override { return value * 1000 + r.w[0] + r.w[15]; }
    int value;
};

// The same without the attribute: GCC's default for member functions on this target.
struct IPluginDefault {
    virtual int Add(int a) = 0;
    virtual int Record(Record64 r) = 0;
};

struct PluginDefault final : IPluginDefault {
    explicit PluginDefault(int v) : value(v) {}
    int Add(int a) override { return value + a; }
    int Record(Record64 r) override { return value * 1000 + r.w[0] + r.w[15]; }
    int value;
};

// A C++ virtual destructor, as the Linux header has it.
struct WithVirtualDestructor {
    explicit WithVirtualDestructor(int v) : value(v) {}
    virtual ~WithVirtualDestructor() = default;
    virtual int __thiscall Add(int a) { return value + a; }
    int value;
};

void* slot(const void* object, int index)
{
    void* const* vtbl;
    std::memcpy(&vtbl, object, sizeof vtbl);
    return vtbl[index];
}

Record64 make_record()
{
    Record64 r{};
    for (int i = 0; i < 16; ++i) r.w[i] = i + 1;
    return r;  // w[0] + w[15] = 17
}

// --- GCC-compiled callees, called as a Microsoft-built host calls them -------------

struct CalleeCase {
    const char* name;
    void* add;
    void* record;
    void* self;
    int value;
};

Plugin g_plugin(7);
PluginDefault g_plugin_default(8);
const CVtbl g_c_vtbl = {c_add, c_record};
const CObject g_c_object = {&g_c_vtbl, 9};

class ThiscallCallee : public ::testing::TestWithParam<CalleeCase> {};

TEST_P(ThiscallCallee, TakesThisInEcxAndPopsItsArgument)
{
    const CalleeCase& c = GetParam();
    int moved = -1;
    EXPECT_EQ(msvc_call_add(c.add, c.self, 5, &moved), c.value + 5);
    EXPECT_EQ(moved, 0) << "the callee must pop its 4-byte argument";
}

TEST_P(ThiscallCallee, PopsARecordPassedByValue)
{
    const CalleeCase& c = GetParam();
    const Record64 r = make_record();
    int moved = -1;
    EXPECT_EQ(msvc_call_record(c.record, c.self, r.w, &moved), c.value * 1000 + 17);
    EXPECT_EQ(moved, 0) << "the callee must pop the 64-byte record";
}

INSTANTIATE_TEST_SUITE_P(Gcc, ThiscallCallee,
    ::testing::Values(
        CalleeCase{"ExplicitThiscallMethod", slot(&g_plugin, 0), slot(&g_plugin, 1), &g_plugin, 7},
        CalleeCase{"DefaultMethod", slot(&g_plugin_default, 0), slot(&g_plugin_default, 1),
            &g_plugin_default, 8},
        CalleeCase{"CThiscallFunction", reinterpret_cast<void*>(c_add),
            reinterpret_cast<void*>(c_record), const_cast<CObject*>(&g_c_object), 9}),
    [](const ::testing::TestParamInfo<CalleeCase>& p) { return std::string(p.param.name); });

TEST(VirtualDestructor, TakesTwoSlotsUnderGcc)
{
    // A host built with Microsoft's compiler expects one slot: every later operation
    // would be one off. This is why the Windows header declares slot 0 by hand.
    WithVirtualDestructor object(11);
    int moved = -1;
    EXPECT_EQ(msvc_call_add(slot(&object, 2), &object, 5, &moved), 16);
    EXPECT_EQ(moved, 0);
}

// --- GCC-compiled callers, calling code that follows the Microsoft convention ------

// An object whose table holds the hand-written callees, seen through each view.
struct MsvcObject {
    const void* vtbl;
    int value;
};
void* const g_msvc_vtbl[2] = {reinterpret_cast<void*>(msvc_add), reinterpret_cast<void*>(msvc_record)};

TEST(ThiscallCaller, CViewCallsBySlotAndLetsTheCalleePop)
{
    const CVtbl vtbl = {msvc_add, msvc_record};
    const CObject object = {&vtbl, 21};
    const Record64 r = make_record();
    int moved = -1;
    EXPECT_EQ(c_call_add(&object, 5, &moved), 26);
    EXPECT_EQ(moved, 0);
    moved = -1;
    EXPECT_EQ(c_call_record(&object, &r, &moved), 21017);
    EXPECT_EQ(moved, 0);
}

TEST(ThiscallCaller, CppVirtualCallAndMemberPointerReachTheSlot)
{
    MsvcObject raw{g_msvc_vtbl, 31};
    IPlugin* p = reinterpret_cast<IPlugin*>(&raw);
    const Record64 r = make_record();
    unsigned before, after;
    READ_ESP(before);
    const int added = p->Add(5);
    const int recorded = p->Record(r);
    int (__thiscall IPlugin::*member)(int) = &IPlugin::Add;
    const int through_member = (p->*member)(6);
    READ_ESP(after);
    EXPECT_EQ(added, 36);
    EXPECT_EQ(recorded, 31017);
    EXPECT_EQ(through_member, 37);
    EXPECT_EQ(after, before);
}

TEST(CdeclCallback, ReceivesTheFloatAsOneStackWord)
{
    int ctx = 0;
    std::memset(msvc_cb_seen, 0, sizeof msvc_cb_seen);
    c_call_frame_callback(msvc_frame_cb, &ctx, 0.5f);
    const FrameCallback cb = msvc_frame_cb;
    unsigned before, after;
    READ_ESP(before);
    cb(&ctx, 4, 5, 6, -2.25f);
    READ_ESP(after);
    EXPECT_EQ(after, before);
    float f;
    std::memcpy(&f, &msvc_cb_seen[4], sizeof f);
    EXPECT_EQ(msvc_cb_seen[0], reinterpret_cast<std::uintptr_t>(&ctx));
    EXPECT_EQ(msvc_cb_seen[1], 4u);
    EXPECT_EQ(msvc_cb_seen[2], 5u);
    EXPECT_EQ(msvc_cb_seen[3], 6u);
    EXPECT_EQ(f, -2.25f);
}

// --- a host's stack is only 4-byte aligned ------------------------------------------

extern "C" __attribute__((noinline)) void* aligned_local_address(void* sink)
{
    alignas(16) unsigned char buf[16];
    std::memset(buf, 1, sizeof buf);
    __asm__ volatile("" : : "r"(buf) : "memory");
    *static_cast<std::uintptr_t*>(sink) = reinterpret_cast<std::uintptr_t>(buf);
    return sink;
}

class HostStack : public ::testing::TestWithParam<int> {};

TEST_P(HostStack, SixteenByteLocalsStayAlignedOnAnyEntryAlignment)
{
    // Needs -mincoming-stack-boundary=2 (the toolchain file): without it GCC assumes
    // the caller kept 16 and SSE spills or alignas(16) locals land misaligned.
    std::uintptr_t address = 0;
    msvc_call_misaligned(aligned_local_address, &address, GetParam());
    ASSERT_NE(address, 0u);
    EXPECT_EQ(address % 16, 0u) << "entered with ESP % 16 == " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(EspOffset, HostStack, ::testing::Values(0, 4, 8, 12));

}  // namespace
