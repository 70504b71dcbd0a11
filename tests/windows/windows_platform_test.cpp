// The Windows platform layer against the system it runs on: the processor key
// (a scripted one, through RegOverridePredefKey), CPUID against what the
// system reports, system strings, the ANSI code page and the timing sources.
#include <windows.h>
#include <oleauto.h>
// The x64 system header makes this name a macro for its own intrinsic.
#undef ReadTimeStampCounter

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpu/clock_speed.h"
#include "cpu/cpu_score.h"
#include "cpu/processor_info.h"
#include "platform/platform.h"

namespace h265dec {
namespace {

const wchar_t kProcessorKey[] = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
const wchar_t kScratchKey[] = L"Software\\h265dec-tests\\machine";

// HKEY_LOCAL_MACHINE of this process redirected to a volatile key of the
// current user, so each test sees the processor key it wrote (or none).
class ScriptedRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\h265dec-tests");
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kScratchKey, 0, nullptr, REG_OPTION_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &root_, &disposition),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, root_), ERROR_SUCCESS);
    }
    void TearDown() override {
        RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        if (processor_ != nullptr) RegCloseKey(processor_);
        if (root_ != nullptr) RegCloseKey(root_);
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\h265dec-tests");
    }

    void Set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        if (processor_ == nullptr) {
            ASSERT_EQ(RegCreateKeyExW(root_, kProcessorKey, 0, nullptr, REG_OPTION_VOLATILE,
                                      KEY_ALL_ACCESS, nullptr, &processor_, nullptr),
                      ERROR_SUCCESS);
        }
        ASSERT_EQ(RegSetValueExW(processor_, name, 0, type, static_cast<const BYTE*>(data), size),
                  ERROR_SUCCESS);
    }
    void SetMHz(DWORD mhz) { Set(L"~MHz", REG_DWORD, &mhz, sizeof mhz); }
    void SetName(const std::u16string& name) {
        Set(L"ProcessorNameString", REG_SZ, name.c_str(),
            static_cast<DWORD>((name.size() + 1) * sizeof(char16_t)));
    }

    Platform& platform_ = SystemPlatform();
    HKEY root_ = nullptr;
    HKEY processor_ = nullptr;
};

TEST_F(ScriptedRegistry, NoProcessorKey) {
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t length = 99;
    EXPECT_EQ(platform_.ReadProcessorKeyValue(u"~MHz", data, sizeof data, length),
              RegistryStatus::kKeyNotFound);
    EXPECT_EQ(ReadRegistryMHz(platform_), 0u);
    char16_t name[kProcessorNameUnits] = {};
    EXPECT_EQ(ReadProcessorName(platform_, name), 0);
    EXPECT_EQ(name[0], u'\0');
}

struct MHzCase {
    const char* name;
    DWORD type;
    std::vector<uint8_t> data;
    RegistryStatus status;
    uint32_t mhz;  // what ReadRegistryMHz gives
};

class RegistryMHz : public ScriptedRegistry, public ::testing::WithParamInterface<MHzCase> {};

TEST_P(RegistryMHz, ReadsUpToFourBytesOfAnyType) {
    const MHzCase& c = GetParam();
    Set(L"~MHz", c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
    uint8_t data[4] = {};
    uint32_t length = 0;
    EXPECT_EQ(platform_.ReadProcessorKeyValue(u"~MHz", data, sizeof data, length), c.status);
    EXPECT_EQ(length, c.data.size());
    EXPECT_EQ(ReadRegistryMHz(platform_), c.mhz);
}

const wchar_t kMHzText[] = L"3000";

INSTANTIATE_TEST_SUITE_P(
    Values, RegistryMHz,
    ::testing::Values(
        MHzCase{"Dword", REG_DWORD, {0xB8, 0x0B, 0, 0}, RegistryStatus::kOk, 3000},
        MHzCase{"TwoBytesFillTheLowHalf", REG_BINARY, {0xB8, 0x0B}, RegistryStatus::kOk, 3000},
        MHzCase{"Text", REG_SZ,
                std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(kMHzText),
                                     reinterpret_cast<const uint8_t*>(kMHzText) + sizeof kMHzText),
                RegistryStatus::kMoreData, 0},
        MHzCase{"Qword", REG_QWORD, {0xB8, 0x0B, 0, 0, 0, 0, 0, 0}, RegistryStatus::kMoreData, 0}),
    [](const ::testing::TestParamInfo<MHzCase>& p) { return std::string(p.param.name); });

TEST_F(ScriptedRegistry, MissingValue) {
    SetName(u"Some Processor");
    uint8_t data[4] = {};
    uint32_t length = 99;
    EXPECT_EQ(platform_.ReadProcessorKeyValue(u"~MHz", data, sizeof data, length),
              RegistryStatus::kValueNotFound);
    EXPECT_EQ(ReadRegistryMHz(platform_), 0u);
}

TEST_F(ScriptedRegistry, OverlongNameKeepsItsStart) {
    // Windows leaves the buffer undefined when the value does not fit; the
    // platform promises its first bytes.
    std::u16string name;
    for (int i = 0; i < 200; ++i) name.push_back(static_cast<char16_t>(u'A' + i % 26));
    SetName(name);
    std::vector<uint8_t> data(256, 0xEE);
    uint32_t length = 0;
    EXPECT_EQ(platform_.ReadProcessorKeyValue(u"ProcessorNameString", data.data(), 256, length),
              RegistryStatus::kMoreData);
    EXPECT_EQ(length, 402u);
    EXPECT_EQ(std::memcmp(data.data(), name.data(), 256), 0);

    ProcessorInfo info{};
    ASSERT_EQ(CollectProcessorInfo(platform_, info), 0u);
    const uint32_t units = platform_.SystemStringLength(info.processorName);
    EXPECT_EQ(std::u16string(info.processorName, units), name.substr(0, 128));
    platform_.FreeSystemString(info.processorName);
    platform_.FreeSystemString(info.vendorName);
}

TEST_F(ScriptedRegistry, TheAssessmentRatesTheKeyItFinds) {
    // 3375 MHz gives 27 points; "i7-4" 140 %; the count comes from the system.
    SetMHz(3375);
    SetName(u"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
    CpuScore score(platform_);
    AssessmentDetails details{};
    const int32_t capabilityClass = score.AssessCapability(&details);
    EXPECT_EQ(score.clockMHz, 3375u);
    EXPECT_EQ(details.collection.clockSource, ClockSource::kRegistry);
    EXPECT_EQ(platform_.ClockFigureSource().rfind("registry: HKLM\\HARDWARE", 0), 0u);
    EXPECT_EQ(std::u16string(score.processorName), u"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
    EXPECT_EQ(score.NameFactor(), 140);
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    EXPECT_EQ(score.processorCount, system.dwNumberOfProcessors);
    EXPECT_EQ(capabilityClass, system.dwNumberOfProcessors >= 2 ? 5000 : 1000);
}

TEST_F(ScriptedRegistry, AClockTheKeyDoesNotGiveIsMeasured) {
    SetMHz(0);
    ProcessorInfo info{};
    CollectionDetails details{};
    ASSERT_EQ(CollectProcessorInfo(platform_, info, &details), 0u);
    EXPECT_NE(details.clockSource, ClockSource::kRegistry);
    EXPECT_TRUE(IsAcceptedClock(static_cast<uint32_t>(info.clockMHz))) << info.clockMHz;
    // No name value: an empty string, not null.
    ASSERT_NE(info.processorName, nullptr);
    EXPECT_EQ(platform_.SystemStringLength(info.processorName), 0u);
    platform_.FreeSystemString(info.processorName);
    platform_.FreeSystemString(info.vendorName);
}

// --- the real machine ---------------------------------------------------------------

TEST(WindowsPlatform, RegistryGivesWhatTheSystemHolds) {
    Platform& platform = SystemPlatform();
    DWORD mhz = 0;
    DWORD size = sizeof mhz;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kProcessorKey, L"~MHz", RRF_RT_REG_DWORD, nullptr, &mhz,
                     &size) != ERROR_SUCCESS) {
        GTEST_SKIP() << "no ~MHz value on this system";
    }
    EXPECT_EQ(ReadRegistryMHz(platform), mhz);
    wchar_t expected[256] = {};
    size = sizeof expected;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kProcessorKey, L"ProcessorNameString", RRF_RT_REG_SZ,
                           nullptr, expected, &size),
              ERROR_SUCCESS);
    char16_t name[kProcessorNameUnits + 1] = {};
    EXPECT_EQ(ReadProcessorName(platform, name), 1);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(name)), std::wstring(expected));
}

TEST(WindowsPlatform, CpuidAgreesWithTheSystem) {
    Platform& platform = SystemPlatform();
    CpuidResult vendor{}, leaf1{};
    ASSERT_TRUE(platform.Cpuid(0, vendor));
    ASSERT_TRUE(platform.Cpuid(1, leaf1));
    // Leaf 1 EDX and ECX, bit by bit, against the system's own feature answers.
    EXPECT_EQ((leaf1.edx >> 23) & 1, IsProcessorFeaturePresent(PF_MMX_INSTRUCTIONS_AVAILABLE) ? 1u : 0u);
    EXPECT_EQ((leaf1.edx >> 25) & 1, IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) ? 1u : 0u);
    EXPECT_EQ((leaf1.edx >> 26) & 1, IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE) ? 1u : 0u);
    EXPECT_EQ(leaf1.ecx & 1, IsProcessorFeaturePresent(PF_SSE3_INSTRUCTIONS_AVAILABLE) ? 1u : 0u);
    EXPECT_EQ((leaf1.edx >> 4) & 1, IsProcessorFeaturePresent(PF_RDTSC_INSTRUCTION_AVAILABLE) ? 1u : 0u);

    wchar_t identifier[64] = {};
    DWORD size = sizeof identifier;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kProcessorKey, L"VendorIdentifier", RRF_RT_REG_SZ, nullptr,
                     identifier, &size) == ERROR_SUCCESS) {
        char text[13] = {};
        std::memcpy(text, &vendor.ebx, 4);
        std::memcpy(text + 4, &vendor.edx, 4);
        std::memcpy(text + 8, &vendor.ecx, 4);
        EXPECT_EQ(std::string(text), std::string(identifier, identifier + std::wcslen(identifier)));
    }
}

TEST(WindowsPlatform, TimeStampCounterAdvances) {
    Platform& platform = SystemPlatform();
    uint64_t first = 0, second = 0;
    ASSERT_TRUE(platform.ReadTimeStampCounter(first));
    Sleep(5);
    ASSERT_TRUE(platform.ReadTimeStampCounter(second));
    EXPECT_GT(second, first + 1000000) << "5 ms should be millions of cycles";
    const std::optional<int32_t> mhz = MeasureTscMHz(platform, 1);
    ASSERT_TRUE(mhz.has_value());
    EXPECT_GT(*mhz, 100);
}

TEST(WindowsPlatform, WaitsOnThePerformanceCounter) {
    Platform& platform = SystemPlatform();
    int64_t frequency = 0;
    ASSERT_TRUE(platform.ReadPerformanceFrequency(frequency));
    EXPECT_GT(frequency, 0);
    const ULONGLONG start = GetTickCount64();
    WaitMilliseconds(platform, 50);
    // The tick count moves in steps of up to 16 ms (seen under 64-bit Wine: 37).
    EXPECT_GE(GetTickCount64() - start, 50u - 16u);
}

TEST(WindowsPlatform, TimingLoopRunsAllItsIterations) {
    // 10,000,000 dependent BSF iterations: some 30 million cycles at least,
    // far above a millisecond; a loop cut short or left out would not be.
    Platform& platform = SystemPlatform();
    LARGE_INTEGER frequency, t0, t1;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&t0);
    ASSERT_TRUE(platform.RunTimingLoop());
    QueryPerformanceCounter(&t1);
    const double ms = 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) /
                      static_cast<double>(frequency.QuadPart);
    EXPECT_GT(ms, 1.0);
    EXPECT_LT(ms, 5000.0);
}

// --- system strings and the code page --------------------------------------------------

TEST(WindowsPlatform, SystemStringsAreBstrs) {
    Platform& platform = SystemPlatform();
    const char16_t text[] = u"AMD EPYC\u2122 7763";
    SystemString s = platform.AllocSystemString(text, 13);
    ASSERT_NE(s, nullptr);
    BSTR b = reinterpret_cast<BSTR>(s);
    EXPECT_EQ(SysStringByteLen(b), 26u);
    EXPECT_EQ(platform.SystemStringLength(s), 13u);
    EXPECT_EQ(std::memcmp(s, text, 26), 0);
    EXPECT_EQ(s[13], u'\0');
    platform.FreeSystemString(s);

    SystemString zeros = platform.AllocSystemString(nullptr, 4);
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(platform.SystemStringLength(zeros), 4u);
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(zeros[i], u'\0');
    platform.FreeSystemString(zeros);

    EXPECT_EQ(platform.SystemStringLength(nullptr), 0u);
    platform.FreeSystemString(nullptr);
}

TEST(WindowsPlatform, ConvertsToTheAnsiCodePage) {
    Platform& platform = SystemPlatform();
    char out[16];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(platform.WideToCodePage(u"Intel(R) i5", out, sizeof out), 12);
    EXPECT_STREQ(out, "Intel(R) i5");

    // Too small: 0, as the callers expect.
    EXPECT_EQ(platform.WideToCodePage(u"Intel(R) i5", out, 5), 0);

    // What no 8-bit code page has becomes its default character, one byte.
    EXPECT_EQ(platform.WideToCodePage(u"a\u4E2Db", out, sizeof out), 4);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[2], 'b');
    EXPECT_NE(out[1], '\0');

    if (GetACP() == 1252) {
        EXPECT_EQ(platform.WideToCodePage(u"\u00C9\u2122", out, sizeof out), 3);
        EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xC9);
        EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x99);  // the trade mark sign
    }
}

TEST(WindowsPlatform, NameFactorReadsTheConvertedName) {
    CpuScore score(SystemPlatform());
    const char16_t name[] = u"Intel(R) Atom(TM) CPU D2550 \u00AE\u2122";
    std::memcpy(score.processorName, name, sizeof name);
    EXPECT_EQ(score.NameFactor(), 40);
}

}  // namespace
}  // namespace h265dec
