#include "cpu_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"

namespace h265dec {
namespace {

using test::FakePlatform;

// Family 6 model 15 of a vendor whose company name has a backslash, with a
// name that needs JSON escapes and UTF-8.
void CentaurMachine(FakePlatform& fake) {
    fake.SetVendor("CentaurHauls");
    fake.SetSignature(0x000006F2u, /*ecx=*/1u, /*edx=*/(1u << 23) | (1u << 25) | (1u << 26));
    fake.SetMaxExtendedLeaf(0x80000006u);
    fake.SetLeaf(0x80000006u, {0, 0, 1024u << 16, 0});
    fake.SetRegistryMHz(1800);
    fake.processors = 2;
    fake.SetProcessorName(u"VIA \"Nano\" \u00E9 X2");
}

TEST(CpuReportTest, JsonCarriesEveryFieldOfOneAssessment) {
    FakePlatform fake;
    CentaurMachine(fake);
    CpuReport report = BuildCpuReport(fake);
    // 1800 MHz: 13 points, doubled, factor 100. Vendor code 6 keeps only its
    // low two bits (2) above the count code 1.
    EXPECT_EQ(CpuReportToJson(report),
              "{\"cpuidAvailable\":true,\"vendorString\":\"CentaurHauls\","
              "\"vendorName\":\"IDT\\\\Centaur, Via Inc.\","
              "\"processorName\":\"VIA \\\"Nano\\\" \xC3\xA9 X2\",\"clockMHz\":1800,"
              "\"clockSource\":\"registry\",\"processorCount\":2,\"l2CacheKB\":1024,"
              "\"l3CacheKB\":-1,\"featureMask\":15,\"features\":[\"MMX\",\"SSE\",\"SSE2\",\"SSE3\"],"
              "\"otherFeatures\":[],"
              "\"packedSignature\":2415920882,\"capabilityScore\":26,\"capabilityClass\":500,"
              "\"recommendedSettings\":[1280,720,90000,15,0,6]}");
    EXPECT_TRUE(fake.liveStrings.empty());
}

TEST(CpuReportTest, TextShowsTheSameFindings) {
    FakePlatform fake;
    CentaurMachine(fake);
    const std::string text = CpuReportToText(BuildCpuReport(fake));
    for (const char* line : {"Assessed:          in this program's own process, by the module's assessment code\n",
                             "Vendor:            CentaurHauls (IDT\\Centaur, Via Inc.)\n",
                             "Clock:             1800 MHz (registry)\n",
                             "L2 cache:          1024 KB\n", "L3 cache:          not determined\n",
                             "Features:          0x0000000F MMX SSE SSE2 SSE3\n",
                             "Packed signature:  0x900006F2\n", "Capability class:  500\n",
                             "Recommended:       1280 x 720, 90000, 15, 0, 6\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
    }
}

// What the processor reports beyond the rated set is listed, and rated
// nowhere: SSE4.2 that the rating does not read for this vendor, AVX (leaf
// 1), AVX2 and AVX-512 (leaf 7).
TEST(CpuReportTest, OtherFeaturesAreListedNotRated) {
    FakePlatform plain;
    CentaurMachine(plain);
    const CpuReport before = BuildCpuReport(plain);
    FakePlatform fake;
    CentaurMachine(fake);
    fake.SetVendor("CentaurHauls", /*maxLeaf=*/7);
    fake.SetSignature(0x000006F2u, /*ecx=*/1u | (1u << 20) | (1u << 28),
                      /*edx=*/(1u << 23) | (1u << 25) | (1u << 26));
    fake.SetLeaf(7, {0, (1u << 5) | (1u << 16) | (1u << 30), 0, 0});
    const CpuReport report = BuildCpuReport(fake);
    EXPECT_EQ(report.otherFeatures,
              (std::vector<std::string>{"SSE4.2", "AVX", "AVX2", "AVX-512F", "AVX-512BW"}));
    EXPECT_EQ(report.capabilityScore, before.capabilityScore);
    EXPECT_EQ(report.featureMask, before.featureMask);
    EXPECT_NE(CpuReportToText(report).find(
                  "Other features:    SSE4.2 AVX AVX2 AVX-512F AVX-512BW (reported by the processor, "
                  "not rated)\n"),
              std::string::npos)
        << CpuReportToText(report);
    EXPECT_NE(CpuReportToJson(report).find(
                  "\"otherFeatures\":[\"SSE4.2\",\"AVX\",\"AVX2\",\"AVX-512F\",\"AVX-512BW\"]"),
              std::string::npos);
}

TEST(CpuReportTest, WithoutCpuidTheReportSaysSo) {
    FakePlatform fake;
    CentaurMachine(fake);
    fake.FaultLeaf(0);
    CpuReport report = BuildCpuReport(fake);
    EXPECT_FALSE(report.cpuidAvailable);
    EXPECT_EQ(report.clockSource, ClockSource::kNone);
    EXPECT_EQ(report.capabilityClass, 100);
    EXPECT_EQ(report.recommendedSettings.word6, 4);
    const std::string json = CpuReportToJson(report);
    EXPECT_NE(json.find("\"clockSource\":\"none\""), std::string::npos) << json;
    EXPECT_NE(CpuReportToText(report).find("CPUID:             not available\n"), std::string::npos);
}

TEST(CpuReportTest, ControlCharactersAreEscaped) {
    CpuReport report;
    report.processorName = std::string("a\nb\x01", 4);
    const std::string json = CpuReportToJson(report);
    EXPECT_NE(json.find("\"processorName\":\"a\\u000ab\\u0001\""), std::string::npos) << json;
}

}  // namespace
}  // namespace h265dec
