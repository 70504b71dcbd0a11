/*
 * Checks how a processor's clock, count and name become a capability score, how the score becomes
 * a class, and which settings belong to the class. The score is clock points times a count
 * multiplier, truncated, then times a name factor in percent, truncated again. Whole assessments
 * feed a FakePlatform and let AssessCapability fill the CpuScore fields; the narrower tests write
 * those fields directly and call NameFactor or ComputeCapabilityScore, which work from them
 * without an assessment. The last tests take the score thresholds and the settings table on their
 * own.
 */
#include "cpu/cpu_score.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cpu/recommended_settings.h"
#include "fake_platform.h"
#include "test_names.h"

namespace h265dec {
namespace {

using test::FakePlatform;
using test::RowName;
using test::Utf16LeBytes;

// A machine that reports exactly the clock, count and name given.
void Machine(FakePlatform& fake, uint32_t mhz, uint32_t processors, const std::u16string& name) {
    fake.SetVendor("GenuineIntel");
    fake.SetSignature(0x000306C3u);
    fake.SetRegistryMHz(mhz);
    fake.processors = processors;
    fake.SetProcessorName(name);
}

// Sets the name without an assessment. The whole buffer is zeroed first, so a shorter name leaves
// no tail of the previous one and ends in a terminator; the name must be shorter than the buffer.
void SetName(CpuScore& score, const std::u16string& name) {
    std::fill(std::begin(score.processorName), std::end(score.processorName), u'\0');
    std::copy(name.begin(), name.end(), score.processorName);
}

// --- Whole assessments: clock, count and name in, score and class out.
struct ScoreCase {
    std::string name;
    uint32_t mhz;
    uint32_t processors;
    std::u16string processorName;
    uint32_t score;
    int32_t capabilityClass;
    friend void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.name; }
};

class CpuScoreAssessment : public ::testing::TestWithParam<ScoreCase> {};

// AssessCapability fills the fields and scores them; calling ComputeCapabilityScore afterwards
// must give the same score from the stored fields alone.
TEST_P(CpuScoreAssessment, ScoresAndClassifies) {
    const ScoreCase& c = GetParam();
    FakePlatform fake;
    Machine(fake, c.mhz, c.processors, c.processorName);
    CpuScore score(fake);
    AssessmentDetails details;
    EXPECT_EQ(score.AssessCapability(&details), c.capabilityClass);
    EXPECT_EQ(details.capabilityScore, c.score);
    EXPECT_EQ(score.ComputeCapabilityScore(), c.score);
    EXPECT_EQ(score.clockMHz, c.mhz);
    EXPECT_EQ(score.processorCount, c.processors);
    EXPECT_EQ(std::u16string(score.processorName), c.processorName);
    EXPECT_TRUE(fake.liveStrings.empty()) << "both system strings are freed";
}

// The i7-4770 row shows both truncations: 27 points * 3.5 = 94.5 becomes 94, and 94 * 140 / 100 =
// 131.6 becomes 131, where a single truncation at the end would give 132. The Core2 row keeps
// factor 100 because removing "(TM)" leaves "Core2", which does not match the row that "Core 2"
// does. For the Celeron rows, 10 points doubled are 20: a removed name keeps 20, and a name left
// in by a missing bracket gives 20 * 70 / 100 = 14.
INSTANTIATE_TEST_SUITE_P(
    Examples, CpuScoreAssessment,
    ::testing::Values(
        ScoreCase{"i7-4770 at the row 2 threshold", 3375, 4, u"Intel(R) Core(TM) i7-4770 CPU", 131,
                  5000},
        ScoreCase{"atom lowest of class 200", 2000, 2, u"Intel(R) Atom(TM) CPU D2550", 12, 200},
        ScoreCase{"pentium 4", 1600, 1, u"Intel(R) Pentium(R) 4 CPU 1.60GHz", 5, 100},
        ScoreCase{"core2 duo has no blank", 2500, 2, u"Intel(R) Core(TM)2 Duo CPU T9300", 38, 1000},
        ScoreCase{"pentium cpu g", 3000, 2, u"Intel(R) Pentium(R) CPU G3220", 46, 1000},
        ScoreCase{"plain i3", 2400, 2, u"Intel(R) Core(TM) i3-2100 CPU", 37, 1000},
        ScoreCase{"amd highest of class 1000", 2200, 4, u"AMD Athlon(tm) II X4 640 Processor", 53,
                  1000},
        ScoreCase{"five scale like four", 2200, 5, u"AMD Athlon(tm) II X4 640 Processor", 53, 1000},
        ScoreCase{"largest score", 3675, 6, u"Intel(R) Core(TM) i7-4790 CPU", 189, 5000},
        ScoreCase{"eight scale like six", 3675, 8, u"Intel(R) Core(TM) i7-4790 CPU", 189, 5000},
        ScoreCase{"one MHz less", 3674, 6, u"Intel(R) Core(TM) i7-4790 CPU", 169, 5000},
        ScoreCase{"below 975", 974, 8, u"Intel(R) Core(TM) i7-4790 CPU", 0, 100},
        ScoreCase{"exactly 975", 975, 1, u"", 7, 100},
        ScoreCase{"parenthesised part removed", 1500, 2, u"Engineering Sample (Celeron)", 20, 500},
        ScoreCase{"unclosed parenthesis", 1500, 2, u"Engineering Sample (Celeron", 14, 200},
        ScoreCase{"stray closing parenthesis", 1500, 2, u"Celeron) G1820", 14, 200}),
    [](const auto& row) { return RowName(row.param.name); });

TEST(CpuScoreAssessmentTest, WithoutCpuidTheClassIs100) {
    FakePlatform fake;
    Machine(fake, 3400, 8, u"Intel(R) Core(TM) i7-4770 CPU");
    // The very first CPUID query fails, although clock, count and name are all available from the
    // fake.
    fake.FaultLeaf(0);
    CpuScore score(fake);
    // Filled beforehand so that the empty name checked below proves a clearing and not just an
    // untouched buffer.
    SetName(score, u"left over");
    AssessmentDetails details;
    EXPECT_EQ(score.AssessCapability(&details), 100);
    EXPECT_EQ(details.capabilityScore, 0u);
    EXPECT_EQ(score.clockMHz, 0u);
    EXPECT_EQ(score.processorCount, 0u);
    EXPECT_EQ(score.processorName[0], u'\0');
}

TEST(CpuScoreAssessmentTest, NameOf128UnitsIsKeptWholeAndTerminated) {
    FakePlatform fake;
    const std::u16string longName(128, u'x');
    Machine(fake, 3000, 2, u"");
    // The stored bytes carry no terminator, so the zero at index 128 has to come from the
    // assessment itself.
    fake.values[u"ProcessorNameString"] = Utf16LeBytes(longName, /*terminate=*/false);
    CpuScore score(fake);
    score.AssessCapability();
    EXPECT_EQ(std::u16string(score.processorName, 128), longName);
    EXPECT_EQ(score.processorName[128], u'\0');

    // The next assessment overwrites everything the first one left.
    fake.SetProcessorName(u"AMD E-350");
    score.AssessCapability();
    EXPECT_EQ(std::u16string(score.processorName), u"AMD E-350");
    // The new name has 9 units and its terminator is at index 9. Index 10 held an 'x' from the
    // first run, so a zero here shows that the tail was cleared too.
    EXPECT_EQ(score.processorName[10], u'\0');
}

TEST(CpuScoreAssessmentTest, NullNameFromFailedAllocationReadsAsEmpty) {
    FakePlatform fake;
    Machine(fake, 2000, 2, u"Intel(R) Atom(TM) CPU D2550");
    fake.allocationFails = true;
    CpuScore score(fake);
    // With the name readable, the Atom factor of 40 would give 12 and class 200. The lost name
    // counts as neutral, so the failure raises the class instead of ending the assessment.
    EXPECT_EQ(score.AssessCapability(), 500) << "15 points doubled, factor 100: 30";
    EXPECT_EQ(score.processorName[0], u'\0');
}

// --- Name factors: every row of the table, in order.
struct FactorCase {
    std::u16string processorName;
    int32_t factor;
    friend void PrintTo(const FactorCase& c, std::ostream* os) {
        // Units outside ASCII print as '?', because the stream takes single bytes.
        for (char16_t u : c.processorName) *os << (u < 0x80 ? static_cast<char>(u) : '?');
    }
};

class CpuScoreNameFactor : public ::testing::TestWithParam<FactorCase> {};

// NameFactor depends on the stored name alone, so neither clock nor count is set and no assessment
// runs.
TEST_P(CpuScoreNameFactor, FirstRowFoundWins) {
    FakePlatform fake;
    CpuScore score(fake);
    SetName(score, GetParam().processorName);
    EXPECT_EQ(score.NameFactor(), GetParam().factor);
}

// Bracketed parts go before the search, so "Pentium(R) 4" is compared as "pentium 4" and
// "Celeron(R) CPU G1610" as "celeron cpu g1610". Specific rows have to precede general ones: a
// Celeron followed by G gets 110, and one that reaches the plain Celeron row gets 70. The same
// holds for the Core names, where i5-4 gives 135, i5-3 gives 125 and other i5 names 115. A name
// that matches nothing, or an empty one, gives 100.
INSTANTIATE_TEST_SUITE_P(
    Rows, CpuScoreNameFactor,
    ::testing::Values(
        FactorCase{u"Intel(R) Atom(TM) CPU N270", 40},
        FactorCase{u"Intel(R) Pentium(R) M processor 1.73GHz", 60},
        FactorCase{u"Pentium 3", 50},
        FactorCase{u"Intel(R) Pentium(R) 4 CPU 3.00GHz", 40},
        FactorCase{u"Pentium(R) Dual-Core CPU E5400", 90},
        FactorCase{u"Intel(R) Pentium(R) D CPU 3.40GHz", 45},
        FactorCase{u"Intel(R) Pentium(R) G3220", 110},
        FactorCase{u"Intel(R) Pentium(R) CPU G3220", 110},
        FactorCase{u"Intel(R) Celeron(R) M processor", 60},
        FactorCase{u"Celeron 3", 50},
        FactorCase{u"Celeron 4", 40},
        FactorCase{u"Intel(R) Celeron(R) D CPU", 45},
        FactorCase{u"Intel(R) Celeron(R) G1820", 110},
        FactorCase{u"Intel(R) Celeron(R) CPU G1610", 110},
        FactorCase{u"Intel(R) Celeron(R) CPU N3050", 70},
        FactorCase{u"Intel Core 2 Duo", 110},
        FactorCase{u"Intel(R) Core(TM) i3-4130 CPU", 130},
        FactorCase{u"Intel(R) Core(TM) i5-4590 CPU", 135},
        FactorCase{u"Intel(R) Core(TM) i7-4770K CPU", 140},
        FactorCase{u"Intel(R) Core(TM) i3-3220 CPU", 120},
        FactorCase{u"Intel(R) Core(TM) i5-3470 CPU", 125},
        FactorCase{u"Intel(R) Core(TM) i7-3770 CPU", 130},
        FactorCase{u"Intel(R) Core(TM) i3-2100 CPU", 110},
        FactorCase{u"Intel(R) Core(TM) i5-2500 CPU", 115},
        FactorCase{u"Intel(R) Core(TM) i7-2600 CPU", 120},
        FactorCase{u"AMD Phenom(tm) II X4 955", 100},
        FactorCase{u"AMD E-350 Processor", 70},
        FactorCase{u"AMD Athlon(tm) 64 X2", 90},
        FactorCase{u"ARM Cortex-A72", 100},
        FactorCase{u"", 100},
        // Only A-Z are lowered.
        FactorCase{u"INTEL CELERON", 70},
        // Position plays no part: "atom" is row 1, "i7" row 25.
        FactorCase{u"i7 with an atom", 40},
        // Characters outside the code page do not disturb the rest.
        FactorCase{u"Intel\u00AE Core\u2122 i5-4590", 135},
        // Parentheses do not nest: "(i7 (b)" is removed, " i5) x" stays.
        FactorCase{u"(i7 (b) i5) x", 115},
        FactorCase{u"Pentium (x (y) atom) D", 40},
        // An unclosed "(" after a closed one: the whole text is searched.
        FactorCase{u"(Atom) Celeron (x", 40}),
    [](const auto& row) { return std::to_string(row.index); });

// --- Clock points and count multipliers, with the neutral factor.
TEST(CpuScoreCompute, ClockPointsTable) {
    const struct {
        uint32_t mhz;
        uint32_t points;
    } rows[] = {{0, 0},      {974, 0},     {975, 7},     {1274, 7},         {1275, 10},
                {1575, 13},  {1875, 15},   {2174, 15},   {2175, 17},        {2475, 19},
                {2775, 21},  {3075, 24},   {3374, 24},   {3375, 27},        {3674, 27},
                {3675, 30},  {5000, 30},   {0x80000000u, 30}, {0xFFFFFFFFu, 30}};
    FakePlatform fake;
    CpuScore score(fake);
    // One processor multiplies by 1, and the name left empty gives factor 100, so the score equals
    // the clock points.
    score.processorCount = 1;
    for (const auto& row : rows) {
        score.clockMHz = row.mhz;
        EXPECT_EQ(score.ComputeCapabilityScore(), row.points) << row.mhz << " MHz";
    }
}

// The multipliers are 1 for up to one processor, 2 for two, 2.5 for three, 3.5 for four or five
// and 4.5 from six up. For example, 13 points * 3.5 = 45.5 becomes 45, and 15 * 4.5 = 67.5 becomes
// 67. A count of 0 scores like 1, and the largest 32-bit count scores like 6.
TEST(CpuScoreCompute, CountMultipliersTruncate) {
    const struct {
        uint32_t mhz;
        uint32_t processors;
        uint32_t scaled;
    } rows[] = {{975, 0, 7},    {975, 1, 7},   {975, 2, 14},  {975, 3, 17},  {975, 4, 24},
                {975, 5, 24},   {975, 6, 31},  {975, 7, 31},  {975, 0xFFFFFFFFu, 31},
                {1575, 4, 45},  {1875, 6, 67}, {1275, 3, 25}, {3675, 2, 60}};
    FakePlatform fake;
    CpuScore score(fake);
    for (const auto& row : rows) {
        score.clockMHz = row.mhz;
        score.processorCount = row.processors;
        EXPECT_EQ(score.ComputeCapabilityScore(), row.scaled)
            << row.mhz << " MHz, " << row.processors << " processors";
    }
}

TEST(CpuScoreCompute, FactorDivisionTruncates) {
    FakePlatform fake;
    CpuScore score(fake);
    score.clockMHz = 2200;  // 17 points
    score.processorCount = 1;
    SetName(score, u"AMD E-350");  // 70: 11.9
    EXPECT_EQ(score.ComputeCapabilityScore(), 11u);
}

// Each pair of rows sits on both sides of a threshold: 12, 20, 35 and 55 are the lowest scores of
// their classes. The largest 32-bit value lands in the top class, so the comparison has to be
// unsigned.
TEST(CpuScoreClass, Thresholds) {
    const struct {
        uint32_t score;
        int32_t capabilityClass;
    } rows[] = {{0, 100},   {11, 100},  {12, 200},  {19, 200},  {20, 500},  {34, 500},
                {35, 1000}, {54, 1000}, {55, 5000}, {189, 5000}, {0xFFFFFFFFu, 5000}};
    for (const auto& row : rows) {
        EXPECT_EQ(CapabilityClassForScore(row.score), row.capabilityClass) << row.score;
    }
}

// Classes 200, 500 and 1000 share one set of values. Class 100 differs from them in word6, and
// class 5000 in width and height.
TEST(CpuRecommendedSettings, SixWordsPerClass) {
    const struct {
        int32_t capabilityClass;
        RecommendedSettings expected;
    } rows[] = {{100, {1280, 720, 90000, 15, 0, 4}},
                {200, {1280, 720, 90000, 15, 0, 6}},
                {500, {1280, 720, 90000, 15, 0, 6}},
                {1000, {1280, 720, 90000, 15, 0, 6}},
                {5000, {2000, 2000, 90000, 15, 0, 6}}};
    for (const auto& row : rows) {
        // The fields are compared one by one, so a failure names the field, and this trace adds
        // the class it belongs to.
        SCOPED_TRACE(row.capabilityClass);
        RecommendedSettings s = RecommendedSettingsForClass(row.capabilityClass);
        EXPECT_EQ(s.width, row.expected.width);
        EXPECT_EQ(s.height, row.expected.height);
        EXPECT_EQ(s.word3, row.expected.word3);
        EXPECT_EQ(s.word4, row.expected.word4);
        EXPECT_EQ(s.word5, row.expected.word5);
        EXPECT_EQ(s.word6, row.expected.word6);
    }
}

}  // namespace
}  // namespace h265dec
