// The real platform of this machine, and the pieces of its processor-key
// emulation.
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cpu/cpu_score.h"
#include "platform/linux/cpuinfo.h"
#include "platform/platform.h"

#if __has_include(<asm/prctl.h>)
#include <asm/prctl.h>
#endif

namespace h265dec {
namespace {

#if defined(__i386__) || defined(__x86_64__)
constexpr bool kX86 = true;
#else
constexpr bool kX86 = false;
#endif

TEST(CpuRealPlatform, AssessmentGivesAClassAClockAndAName) {
    CpuScore score;
    AssessmentDetails details;
    const int32_t capabilityClass = score.AssessCapability(&details);
    EXPECT_TRUE(capabilityClass == 100 || capabilityClass == 200 || capabilityClass == 500 ||
                capabilityClass == 1000 || capabilityClass == 5000)
        << capabilityClass;
    std::printf("class %d, %u MHz, %u processors\n", capabilityClass, score.clockMHz, score.processorCount);
    if (!kX86) GTEST_SKIP() << "no CPUID on this architecture";
    EXPECT_NE(details.cpuidAvailable, 0);
    EXPECT_GE(score.clockMHz, 1u);
    EXPECT_LE(score.clockMHz, 5000u);
    EXPECT_NE(score.processorName[0], u'\0');
    EXPECT_GE(score.processorCount, 1u);
}

TEST(CpuRealPlatform, SystemStringsAreLengthPrefixed) {
    Platform& platform = SystemPlatform();
    SystemString s = platform.AllocSystemString(u"h\u00E9llo world", 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(platform.SystemStringLength(s), 5u);
    EXPECT_EQ(std::u16string(s), u"h\u00E9llo");
    uint32_t byteLength = 0;
    std::memcpy(&byteLength, reinterpret_cast<unsigned char*>(s) - 4, 4);
    EXPECT_EQ(byteLength, 10u);
    platform.FreeSystemString(s);

    SystemString empty = platform.AllocSystemString(u"", 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], u'\0');
    EXPECT_EQ(platform.SystemStringLength(empty), 0u);
    platform.FreeSystemString(empty);

    EXPECT_EQ(platform.SystemStringLength(nullptr), 0u);
    platform.FreeSystemString(nullptr);
}

TEST(CpuRealPlatform, CodePageKeepsAsciiAndLatin1) {
    Platform& platform = SystemPlatform();
    char out[32];
    EXPECT_EQ(platform.WideToCodePage(u"AZ az 09 ()-", out, sizeof out), 13);
    EXPECT_STREQ(out, "AZ az 09 ()-");
    EXPECT_EQ(platform.WideToCodePage(u"\u00E9\u20AC\U0001F600!", out, sizeof out), 5);
    EXPECT_EQ(std::string(out), "\xE9?" "?!");
    EXPECT_EQ(platform.WideToCodePage(u"abc", out, 3), 0) << "no room for the terminator";
}

TEST(CpuRealPlatform, ProcessorKeyValues) {
    Platform& platform = SystemPlatform();
    uint8_t data[256];
    uint32_t length = 0;
    RegistryStatus status =
        platform.ReadProcessorKeyValue(u"ProcessorNameString", data, sizeof data, length);
    if (status == RegistryStatus::kKeyNotFound) GTEST_SKIP() << "no /proc/cpuinfo";
    if (status == RegistryStatus::kOk) {
        ASSERT_GE(length, 2u);
        EXPECT_EQ(length % 2, 0u);
        EXPECT_EQ(data[length - 1], 0);
        EXPECT_EQ(data[length - 2], 0);
        if (length > 2) {
            uint32_t shortLength = 0;
            EXPECT_EQ(platform.ReadProcessorKeyValue(u"processornamestring", data, 2, shortLength),
                      RegistryStatus::kMoreData);
            EXPECT_EQ(shortLength, length);
        }
    }
    status = platform.ReadProcessorKeyValue(u"~MHz", data, 4, length);
    if (status == RegistryStatus::kOk) {
        EXPECT_EQ(length, 4u);
    }
    // The figure's source is named as the kernel's, not as a registry.
    EXPECT_EQ(platform.ClockFigureSource().rfind("kernel: /", 0), 0u) << platform.ClockFigureSource();
    EXPECT_EQ(platform.ReadProcessorKeyValue(u"Identifier", data, sizeof data, length),
              RegistryStatus::kValueNotFound);
}

TEST(CpuRealPlatform, TimingLoopReallyRuns) {
    if (!kX86) GTEST_SKIP() << "x86 only";
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    ASSERT_TRUE(SystemPlatform().RunTimingLoop());
    clock_gettime(CLOCK_MONOTONIC, &after);
    const double ms = static_cast<double>(after.tv_sec - before.tv_sec) * 1e3 +
                      static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e6;
    // 10,000,000 iterations take at least 10,000,000 cycles: 2 ms at 5 GHz.
    EXPECT_GT(ms, 1.0);
}

#if defined(PR_SET_TSC) && defined(PR_TSC_SIGSEGV)
// Runs in a child process. Nothing here may allocate: the sanitizers'
// allocator reads the clock through the vDSO, which faults from now on.
[[noreturn]] void ExitAfterRefusingTsc() {
    if (prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) != 0) _exit(2);
    Platform& platform = SystemPlatform();
    uint64_t tsc = 0;
    const bool read = platform.ReadTimeStampCounter(tsc);
    const int32_t cycles = CountCycles(platform, WaitMilliseconds);
    // The performance counter must go on working.
    int64_t before = 0;
    int64_t after = 0;
    const bool counted = platform.ReadPerformanceCounter(before) && platform.RunTimingLoop() &&
                         platform.ReadPerformanceCounter(after) && after > before;
    _exit(!read && cycles == -1 && counted ? 0 : 1);
}

TEST(CpuRealPlatformDeathTest, RefusesRdtscWhenTheProcessDisabledIt) {
    if (!kX86) GTEST_SKIP() << "x86 only";
    uint64_t value = 0;
    ASSERT_TRUE(SystemPlatform().ReadTimeStampCounter(value));
    EXPECT_EXIT(ExitAfterRefusingTsc(), ::testing::ExitedWithCode(0), "");
}
#endif

#if defined(SYS_arch_prctl) && defined(ARCH_SET_CPUID)
TEST(CpuRealPlatform, RefusesCpuidWhenTheProcessMadeItFault) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0) != 0) _exit(2);
        CpuidResult r{};
        bool executed = SystemPlatform().Cpuid(0, r);
        CpuScore score;
        _exit(!executed && score.AssessCapability() == 100 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "this processor cannot make CPUID fault";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// --- /proc/cpuinfo and sysfs as the processor key shows them.
TEST(CpuInfoTest, TakesTheFirstProcessorsFields) {
    const char* text =
        "processor\t: 0\n"
        "vendor_id\t: GenuineIntel\n"
        "model name\t: Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz  \n"
        "cpu MHz\t\t: 3392.147\n"
        "\n"
        "processor\t: 1\n"
        "model name\t: Other\n"
        "cpu MHz\t\t: 800.000\n";
    CpuInfoFields fields = ParseCpuInfo(text);
    ASSERT_TRUE(fields.modelName.has_value());
    EXPECT_EQ(*fields.modelName, "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
    ASSERT_TRUE(fields.cpuMHz.has_value());
    EXPECT_DOUBLE_EQ(*fields.cpuMHz, 3392.147);

    CpuInfoFields arm = ParseCpuInfo("processor\t: 0\nBogoMIPS\t: 50.00\nmodel name\t:\n");
    ASSERT_TRUE(arm.modelName.has_value());
    EXPECT_EQ(*arm.modelName, "");
    EXPECT_FALSE(arm.cpuMHz.has_value());
    EXPECT_FALSE(ParseCpuInfo("").modelName.has_value());
}

TEST(CpuInfoTest, RatedClockPrefersTheNominalFrequency) {
    const struct {
        std::optional<uint64_t> base;
        std::optional<uint64_t> max;
        std::optional<double> current;
        std::optional<uint32_t> expected;
        int source;  // which of the three gave it
    } rows[] = {
        {3400000, 3900000, 800.0, 3400, 0},
        {std::nullopt, 3900000, 800.0, 3900, 1},
        {0, 2599500, 800.0, 2600, 1},
        {std::nullopt, std::nullopt, 2445.406, 2445, 2},
        {std::nullopt, std::nullopt, 2445.5, 2446, 2},
        {std::nullopt, std::nullopt, 0.0, std::nullopt, 2},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2},
    };
    for (const auto& row : rows) {
        int source = -1;
        EXPECT_EQ(RatedClockMHz(row.base, row.max, row.current, &source), row.expected);
        EXPECT_EQ(source, row.source);
    }
}

TEST(CpuInfoTest, Utf8ToUtf16) {
    const struct {
        std::string in;
        std::u16string out;
    } rows[] = {
        {"Intel(R)", u"Intel(R)"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x84\xA2", u"\u2122"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a\xFF" "b", u"a\uFFFDb"},
        {"a\xC3", u"a\uFFFD"},
        {"\xC0\x80", u"\uFFFD"},
        {"\xED\xA0\x80", u"\uFFFD"},
    };
    for (const auto& row : rows) EXPECT_EQ(Utf8ToUtf16(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace h265dec
