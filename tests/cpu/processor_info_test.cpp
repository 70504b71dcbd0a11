/*
 * Checks how a processor record is collected from CPUID leaves, registry values, a processor count
 * and timing sources, all scripted through a fake platform. Most tests set up a fake, collect once
 * through a small owner object that frees the record's strings, and compare the record with the
 * expected values; the gate tests instead call the leaf check on a hand-made probe. The fake also
 * counts leaf executions, so tests can prove that a step was skipped and not merely without
 * effect. A fake must be fully set up before the collection, which happens in the owner's
 * constructor, and must outlive that owner.
 */
#include "cpu/processor_info.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "test_names.h"

namespace h265dec {
namespace {

using test::FakePlatform;
using test::RowName;
using test::Utf16LeBytes;

// The order must match the array of register pointers in the feature test, which is indexed with
// these values.
enum Reg { kEax, kEbx, kEcx, kEdx };

// One collection whose strings are freed again when it goes.
class Collected {
public:
    // The collection runs in the body, after the default initialisers of the members below, so it
    // fills a zeroed record and zeroed details.
    explicit Collected(FakePlatform& fake) : fake_(fake) {
        result = CollectProcessorInfo(fake, info, &details);
    }
    // Also runs with null strings, as after a failed allocation, so the fake has to accept null
    // here.
    ~Collected() {
        fake_.FreeSystemString(info.processorName);
        fake_.FreeSystemString(info.vendorName);
    }
    // A copy would hold the same two string pointers and free them a second time.
    Collected(const Collected&) = delete;
    Collected& operator=(const Collected&) = delete;

    std::u16string Name() const { return Text(info.processorName); }
    std::u16string Vendor() const { return Text(info.vendorName); }

    ProcessorInfo info{};
    CollectionDetails details{};
    uint32_t result = 0;

private:
    // Uses the stored length and not the terminator, so characters kept behind an embedded zero
    // would show up in a comparison. Null gets its own text to keep it apart from an empty string.
    std::u16string Text(const char16_t* s) const {
        return s == nullptr ? std::u16string(u"<null>")
                            : std::u16string(s, fake_.SystemStringLength(s));
    }
    // The destructor still needs the fake, so a test has to declare the fake before the Collected
    // object.
    FakePlatform& fake_;
};

// Family 6 with the extended leaves up to 0x80000008: 256 KB level 2 in leaf
// 0x80000006 and, as these processors do, EDX 0 there; level 3 in leaf 2.
void IntelCore(FakePlatform& f) {
    f.SetVendor("GenuineIntel", 13);
    // Signature 0x306C3 has 6 in its family bits 8-11, enough to pass the gate for Intel. EDX bit
    // 4 is the TSC flag.
    f.SetSignature(0x000306C3, /*ecx=*/0, /*edx=*/1u << 4);
    f.SetMaxExtendedLeaf(0x80000008u);
    // The level 2 size in KB is the upper half of ECX: 0x0100 is 256. EDX 0 sends the search for
    // level 3 on to leaf 2.
    f.SetLeaf(0x80000006u, {0, 0, 0x01006040u, 0});
    // The low byte of EAX is the pass count, 1. The byte that gives level 3 is 0x4D at the bottom
    // of EDX, which stands for 16384 KB.
    f.SetLeaf(2, {0x76036301u, 0x00F0B5FFu, 0, 0x00C30000u | 0x4D});
    f.SetRegistryMHz(3400);
    f.SetProcessorName(u"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
    f.processors = 8;
}

// Base family 15 (extended family 0xA), MMX to SSE3 and 3DNow!, 512 KB level
// 2 and 32 MB level 3 in leaf 0x80000006; leaf 2 reads as zeros.
void AmdZen(FakePlatform& f) {
    f.SetVendor("AuthenticAMD", 16);
    // Bits 8-11 hold base family 15 and bits 20-27 the extended family 0xA. ECX bit 0 is SSE3; the
    // EDX bits are TSC, MMX, SSE and SSE2.
    f.SetSignature(0x00A00F11u, /*ecx=*/1u, /*edx=*/(1u << 4) | (1u << 23) | (1u << 25) | (1u << 26));
    f.SetMaxExtendedLeaf(0x80000008u);
    f.SetLeaf(0x80000001u, {0, 0, 0, 1u << 31});
    // ECX >> 16 is 0x0200, so 512 KB. EDX >> 18 is 64, counted in units of 512 KB, so 32768 KB.
    f.SetLeaf(0x80000006u, {0, 0, 0x02006140u, 0x01009140u});
    f.SetRegistryMHz(2445);
    f.SetProcessorName(u"AMD EPYC");
    f.processors = 15;
}

TEST(CpuProbeTest, WithoutCpuidOnlyTheFlagIsWritten) {
    FakePlatform fake;
    IntelCore(fake);
    // Leaf 0 is the first one executed, so its fault means that CPUID is not available at all.
    fake.FaultLeaf(0);
    ProcessorInfo info{};
    // Every numeric field gets a recognisable value first, so that a write to one of them on the
    // failure path would be seen.
    info.cpuidAvailable = 7;
    info.packedSignature = 0xDEADBEEFu;
    info.processorCount = 99;
    info.clockMHz = 1234;
    info.l2CacheKB = 5;
    info.l3CacheKB = 6;
    info.featureMask = 0x77;
    EXPECT_EQ(CollectProcessorInfo(fake, info), 0x80004005u);
    EXPECT_EQ(info.cpuidAvailable, 0);
    EXPECT_EQ(info.packedSignature, 0xDEADBEEFu);
    EXPECT_EQ(info.processorCount, 99);
    EXPECT_EQ(info.clockMHz, 1234);
    EXPECT_EQ(info.l2CacheKB, 5);
    EXPECT_EQ(info.l3CacheKB, 6);
    EXPECT_EQ(info.featureMask, 0x77u);
    EXPECT_EQ(info.processorName, nullptr);
    EXPECT_EQ(info.vendorName, nullptr);
    // The collection must stop at once: no further leaf, no registry read and no timing loop.
    EXPECT_EQ(fake.Executions(1), 0);
    EXPECT_TRUE(fake.valuesRead.empty());
    EXPECT_EQ(fake.loopRuns, 0);
}

TEST(CpuProbeTest, TypicalIntelProcessor) {
    FakePlatform fake;
    IntelCore(fake);
    fake.leaves[1][0].ecx = (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20);
    // Uses |= because IntelCore has already set the TSC flag in this register. With the four ECX
    // bits above, eight features are present, which fill the mask to 0xFF.
    fake.leaves[1][0].edx |= (1u << 23) | (1u << 25) | (1u << 26) | (1u << 28);
    Collected c(fake);
    EXPECT_EQ(c.result, 0u);
    EXPECT_EQ(c.info.cpuidAvailable, 1);
    // Vendor code 1 goes into bits 30-31, the count code 3 for eight processors into bits 28-29,
    // and the signature below them: 0x700306C3 in all.
    EXPECT_EQ(c.info.packedSignature, (1u << 30) | (3u << 28) | 0x000306C3u);
    EXPECT_EQ(c.info.processorCount, 8);
    EXPECT_EQ(c.info.clockMHz, 3400);
    // The registry clock wins although the TSC flag is set, so the timing methods are only a
    // fallback.
    EXPECT_EQ(c.details.clockSource, ClockSource::kRegistry);
    EXPECT_EQ(c.info.l2CacheKB, 256);
    EXPECT_EQ(c.info.l3CacheKB, 16384);
    EXPECT_EQ(c.info.featureMask, 0xFFu);
    EXPECT_EQ(c.Name(), u"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
    EXPECT_EQ(c.Vendor(), u"Intel Corporation");
    EXPECT_STREQ(c.details.vendorString, "GenuineIntel");
    EXPECT_EQ(fake.Executions(0x80000001u), 0) << "extended features are read for AMD only";
}

// --- Vendor table: codes, company names and the two bits left of the code.
struct VendorCase {
    std::string vendorString;  // 12 bytes
    int32_t code;
    std::u16string company;
    // GoogleTest finds this by argument-dependent lookup and prints a readable name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const VendorCase& c, std::ostream* os) { *os << RowName(c.vendorString); }
};

class CpuProbeVendor : public ::testing::TestWithParam<VendorCase> {};

TEST_P(CpuProbeVendor, GivesCodeCompanyAndSignatureBits) {
    const VendorCase& c = GetParam();
    FakePlatform fake;
    fake.SetVendor(c.vendorString.data());
    // Bits 28-31 of EAX are not part of the signature.
    fake.SetSignature(0xF00006F2u);
    // One processor has count code 0, so bits 28 and 29 stay clear and only the vendor bits stand
    // above the signature.
    fake.processors = 1;
    Collected collected(fake);
    EXPECT_EQ(collected.Vendor(), c.company);
    // Only two bits of the code survive, so different vendors can share them: code 9 leaves 1, the
    // same as Intel, and gives 0x400006F2. The full code cannot be recovered from the signature.
    EXPECT_EQ(collected.info.packedSignature,
              (static_cast<uint32_t>(c.code & 3) << 30) | 0x000006F2u);
    // Compares 12 bytes by explicit length because a vendor string may contain zeros, as the KVM
    // row does.
    EXPECT_EQ(std::string(collected.details.vendorString, 12), c.vendorString);
    EXPECT_EQ(collected.details.vendorString[12], '\0');
}

// Matching is case-sensitive: "genuineintel" is unknown. The KVM string is built with its length,
// since a plain literal would end at the first zero. The index in the test name keeps names
// unique, which GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Rows, CpuProbeVendor,
    ::testing::Values(VendorCase{"AuthenticAMD", 0, u"Advanced Micro Devices"},
                      VendorCase{"AMD ISBETTER", 0, u"Advanced Micro Devices"},
                      VendorCase{"GenuineIntel", 1, u"Intel Corporation"},
                      VendorCase{"Geode By NSC", 2, u"National Semiconductor"},
                      VendorCase{"UMC UMC UMC ", 3, u"United Microelectronics Corp."},
                      VendorCase{"CyrixInstead", 4, u"Cyrix Corp., VIA Inc."},
                      VendorCase{"NexGenDriven", 5, u"NexGen Inc., Advanced Micro Devices"},
                      VendorCase{"CentaurHauls", 6, u"IDT\\Centaur, Via Inc."},
                      VendorCase{"RiseRiseRise", 7, u"Rise"},
                      VendorCase{"GenuineTMx86", 8, u"Transmeta"},
                      VendorCase{"TransmetaCPU", 8, u"Transmeta"},
                      VendorCase{"HygonGenuine", 9, u"Unknown Manufacturer"},
                      VendorCase{"genuineintel", 9, u"Unknown Manufacturer"},
                      VendorCase{std::string("KVMKVMKVM\0\0\0", 12), 9, u"Unknown Manufacturer"}),
    [](const auto& row) { return RowName(row.param.vendorString) + "_" + std::to_string(row.index); });

// --- Processor count: low 16 bits into the record, a 2-bit code into bits
// 28 and 29.
TEST(CpuProbeTest, ProcessorCountCodes) {
    struct Row {
        uint32_t processors;
        uint16_t stored;
        uint32_t code;
    };
    // Counts 1, 2 and 4 have the codes 0, 1 and 2; other counts, zero included, have 3. The code
    // comes from the truncated count: 65537 is stored as 1 and gets code 0, 65540 is stored as 4
    // and gets code 2.
    const Row rows[] = {{0, 0, 3},  {1, 1, 0},  {2, 2, 1},     {3, 3, 3},     {4, 4, 2},
                        {5, 5, 3},  {6, 6, 3},  {8, 8, 3},     {16, 16, 3},   {65537, 1, 0},
                        {65536, 0, 3}, {65540, 4, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.processors);
        FakePlatform fake;
        fake.SetVendor("AuthenticAMD");
        fake.processors = row.processors;
        Collected c(fake);
        EXPECT_EQ(c.info.processorCount, row.stored);
        EXPECT_EQ((c.info.packedSignature >> 28) & 3u, row.code);
    }
}

// --- The vendor and family gate before leaf 0x80000000.
struct GateCase {
    std::string name;
    int32_t vendorCode;
    int32_t family;
    int32_t model;
    // True if the processor passes the gate, so that leaf 0x80000000 is executed to ask for the
    // highest extended leaf.
    bool asks;
    friend void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }
};

class CpuProbeGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(CpuProbeGate, RefusesOldProcessorsWithoutExecutingCpuid) {
    const GateCase& c = GetParam();
    FakePlatform fake;
    // The fake always offers enough leaves, so an answer of 0 can come only from the vendor and
    // family check.
    fake.SetMaxExtendedLeaf(0x80000008u);
    // The probe is filled by hand, so neither identification nor its CPUID calls take part in the
    // counts below.
    ProcessorProbe probe{};
    probe.vendorCode = c.vendorCode;
    probe.family = c.family;
    probe.model = c.model;
    EXPECT_EQ(IsExtendedLeafAvailable(fake, probe, 0x80000006u), c.asks ? 1 : 0);
    EXPECT_EQ(fake.Executions(0x80000000u), c.asks ? 1 : 0);
}

// The rows sit on both sides of each limit: AMD from family 5 model 6, Intel from family 6, Cyrix
// from family 5 model 4, Centaur from family 5 model 8, Transmeta from family 5. For Cyrix the
// model limit depends on the family, so 5 model 4 passes while 6 model 4 does not. The other
// vendors have no limit and pass even with family 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, CpuProbeGate,
    ::testing::Values(GateCase{"amd family 4", 0, 4, 15, false},
                      GateCase{"amd 5 model 5", 0, 5, 5, false},
                      GateCase{"amd 5 model 6", 0, 5, 6, true},
                      GateCase{"amd 6 model 0", 0, 6, 0, true},
                      GateCase{"intel family 5", 1, 5, 15, false},
                      GateCase{"intel family 6", 1, 6, 0, true},
                      GateCase{"cyrix family 4", 4, 4, 15, false},
                      GateCase{"cyrix 5 model 3", 4, 5, 3, false},
                      GateCase{"cyrix 5 model 4", 4, 5, 4, true},
                      GateCase{"cyrix 6 model 4", 4, 6, 4, false},
                      GateCase{"cyrix 6 model 5", 4, 6, 5, true},
                      GateCase{"cyrix 7 model 0", 4, 7, 0, true},
                      GateCase{"centaur family 4", 6, 4, 15, false},
                      GateCase{"centaur 5 model 7", 6, 5, 7, false},
                      GateCase{"centaur 5 model 8", 6, 5, 8, true},
                      GateCase{"centaur 6 model 0", 6, 6, 0, true},
                      GateCase{"transmeta family 4", 8, 4, 15, false},
                      GateCase{"transmeta family 5", 8, 5, 0, true},
                      GateCase{"nsc family 0", 2, 0, 0, true},
                      GateCase{"umc family 0", 3, 0, 0, true},
                      GateCase{"nexgen family 0", 5, 0, 0, true},
                      GateCase{"rise family 0", 7, 0, 0, true},
                      GateCase{"unknown family 0", 9, 0, 0, true}),
    [](const auto& row) { return RowName(row.param.name); });

TEST(CpuProbeGateTest, ComparesTheLow31Bits) {
    struct Row {
        uint32_t highestLeaf;
        uint32_t leaf;
        int32_t answer;
    };
    // Bit 31 is ignored on both sides. Leaf 2 against 0x80000008 compares 2 with 8 and is
    // available; against 0x80000001 it compares 2 with 1 and is not. A highest leaf of 8 without
    // bit 31 therefore still admits 0x80000006.
    const Row rows[] = {
        {0x80000008u, 0x80000006u, 1}, {0x80000004u, 0x80000004u, 1},
        {0x80000004u, 0x80000005u, 0}, {0x80000000u, 0x80000001u, 0},
        {0x80000008u, 2, 1},           {0x80000001u, 2, 0},
        {0x00000008u, 0x80000006u, 1}, {0, 0x80000001u, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.highestLeaf << " " << row.leaf);
        FakePlatform fake;
        fake.SetMaxExtendedLeaf(row.highestLeaf);
        ProcessorProbe probe{};
        // Code 9 passes the gate with family 0, so the answer depends on the leaf comparison
        // alone.
        probe.vendorCode = 9;
        EXPECT_EQ(IsExtendedLeafAvailable(fake, probe, row.leaf), row.answer);
    }
    FakePlatform faulting;
    faulting.SetMaxExtendedLeaf(0x80000008u);
    // A fault while asking for the highest leaf counts as "not available" and does not reach the
    // caller as an error.
    faulting.FaultLeaf(0x80000000u);
    ProcessorProbe probe{};
    probe.vendorCode = 9;
    EXPECT_EQ(IsExtendedLeafAvailable(faulting, probe, 0x80000006u), 0);
}

// --- Every feature bit from its CPUID bit, on an Intel and an AMD processor.
struct FeatureCase {
    std::string name;
    uint32_t leaf;
    Reg reg;
    unsigned bit;
    // Zero means that the CPUID bit must leave no trace in the feature mask.
    uint32_t maskBit;
    bool onIntel;
    bool onAmd;
    friend void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }
};

class CpuProbeFeatures : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(CpuProbeFeatures, LandInTheirMaskBitForTheRightVendor) {
    const FeatureCase& c = GetParam();
    for (bool amd : {false, true}) {
        SCOPED_TRACE(amd ? "AMD" : "Intel");
        FakePlatform fake;
        fake.SetVendor(amd ? "AuthenticAMD" : "GenuineIntel");
        // Families 15 and 6 both pass the gate, so the extended leaf is reachable for either
        // vendor and a missing bit is due to the vendor rule.
        const uint32_t signature = amd ? 0x00000F40u : 0x000006F0u;
        fake.SetSignature(signature);
        fake.SetMaxExtendedLeaf(0x80000008u);
        CpuidResult r{};
        // A leaf-1 row supplies all four registers, so it has to repeat the signature; otherwise
        // the processor would read as family 0.
        if (c.leaf == 1) r.eax = signature;
        uint32_t* regs[] = {&r.eax, &r.ebx, &r.ecx, &r.edx};
        *regs[c.reg] = 1u << c.bit;
        fake.SetLeaf(c.leaf, r);
        Collected collected(fake);
        // Compares the whole mask, so a feature that also sets a neighbouring bit fails. With a
        // single CPUID bit set, the mask holds one bit or none.
        EXPECT_EQ(collected.info.featureMask, (amd ? c.onAmd : c.onIntel) ? c.maskBit : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CpuProbeFeatures,
    ::testing::Values(
        FeatureCase{"mmx", 1, kEdx, 23, kFeatureMmx, true, true},
        FeatureCase{"sse", 1, kEdx, 25, kFeatureSse, true, true},
        FeatureCase{"sse2", 1, kEdx, 26, kFeatureSse2, true, true},
        FeatureCase{"sse3", 1, kEcx, 0, kFeatureSse3, true, true},
        FeatureCase{"ssse3", 1, kEcx, 9, kFeatureSsse3, true, true},
        FeatureCase{"sse41", 1, kEcx, 19, kFeatureSse41, true, true},
        FeatureCase{"sse42 read for intel only", 1, kEcx, 20, kFeatureSse42, true, false},
        FeatureCase{"htt", 1, kEdx, 28, kFeatureHtt, true, true},
        FeatureCase{"tsc has no mask bit", 1, kEdx, 4, 0, false, false},
        FeatureCase{"mmxext", 0x80000001u, kEdx, 22, kFeatureMmxExt, false, true},
        FeatureCase{"sse4a", 0x80000001u, kEcx, 6, kFeatureSse4a, false, true},
        FeatureCase{"xop", 0x80000001u, kEcx, 11, kFeatureXop, false, true},
        FeatureCase{"3dnow", 0x80000001u, kEdx, 31, kFeature3DNow, false, true},
        FeatureCase{"3dnowext", 0x80000001u, kEdx, 30, kFeature3DNowExt, false, true},
        FeatureCase{"3dnowprefetch", 0x80000001u, kEcx, 8, kFeature3DNowPrefetch, false, true}),
    [](const auto& row) { return RowName(row.param.name); });

TEST(CpuProbeExtendedFeatures, AmdWithoutLeaf80000001GetsNoExtendedBits) {
    FakePlatform fake;
    AmdZen(fake);
    // Replaces the limit that AmdZen set. Leaf 0x80000001 now compares 1 with 0 and is refused,
    // although the fake still has data for it.
    fake.SetMaxExtendedLeaf(0x80000000u);
    Collected c(fake);
    // The tested range includes 0x800, the bit that 3DNow! would set for this processor if the
    // leaf were read.
    EXPECT_EQ(c.info.featureMask & 0x3F00u, 0u);
    EXPECT_EQ(fake.Executions(0x80000001u), 0);
}

// --- Cache sizes through the extended leaves and the leaf-2 pass behind
// them (Intel family 6, leaf 0x80000006 as given).
struct ExtendedCacheCase {
    std::string name;
    uint32_t ecx6;
    uint32_t edx6;
    CpuidResult leaf2;
    int32_t l2;
    int32_t l3;
    // 1 if the search for level 3 went on to leaf 2, 0 if EDX of leaf 0x80000006 already decided
    // it.
    int leaf2Runs;
    friend void PrintTo(const ExtendedCacheCase& c, std::ostream* os) { *os << c.name; }
};

class CpuProbeExtendedCaches : public ::testing::TestWithParam<ExtendedCacheCase> {};

TEST_P(CpuProbeExtendedCaches, ReadLevel2AndLevel3) {
    const ExtendedCacheCase& c = GetParam();
    FakePlatform fake;
    IntelCore(fake);
    // Both leaves set by IntelCore are replaced by the row's values; the rest of the processor
    // stays the same.
    fake.SetLeaf(0x80000006u, {0, 0, c.ecx6, c.edx6});
    fake.SetLeaf(2, c.leaf2);
    Collected collected(fake);
    EXPECT_EQ(collected.info.l2CacheKB, c.l2);
    EXPECT_EQ(collected.info.l3CacheKB, c.l3);
    EXPECT_EQ(fake.Executions(2), c.leaf2Runs) << "the descriptor method must not run";
}

// EDX is judged as a signed number. A positive value decides level 3 alone, even if the size comes
// out as 0: 0x140 >> 18 is 0, and the 0x4D in leaf 2 is ignored. Zero or a negative value leads to
// leaf 2, read only with a count of 1 and only from registers whose bit 31 is clear. Bytes are
// taken lowest first and the last match wins: 0x224D gives 16384 for 0x4D, then 512 for 0x22.
INSTANTIATE_TEST_SUITE_P(
    Rows, CpuProbeExtendedCaches,
    ::testing::Values(
        ExtendedCacheCase{"edx 0 level 3 from 0x4D", 0x01006040u, 0, {1, 0, 0, 0x4D}, 256, 16384, 1},
        ExtendedCacheCase{"edx 0 no level 3 byte", 0x01006040u, 0, {1, 0xFF, 0, 0}, 256, -1, 1},
        ExtendedCacheCase{"edx positive", 0x02006140u, 0x01009140u, {1, 0x4D, 0, 0}, 512, 32768, 0},
        ExtendedCacheCase{"edx positive bits 18-31 zero", 0x01006040u, 0x00000140u,
                          {1, 0x4D, 0, 0}, 256, 0, 0},
        ExtendedCacheCase{"edx negative", 0x01006040u, 0x80000000u, {1, 0x22, 0, 0}, 256, 512, 1},
        ExtendedCacheCase{"leaf 2 count 2 is not read", 0x01006040u, 0, {2, 0x4D, 0, 0}, 256, -1, 1},
        ExtendedCacheCase{"negative register skipped", 0x01006040u, 0,
                          {1, 0x8000004Du, 0, 0}, 256, -1, 1},
        ExtendedCacheCase{"later match replaces", 0x01006040u, 0, {1, 0x4D, 0, 0x22}, 256, 512, 1},
        ExtendedCacheCase{"bytes lowest first", 0x01006040u, 0, {1, 0x224D, 0, 0}, 256, 512, 1},
        ExtendedCacheCase{"byte in eax", 0x01006040u, 0, {0x4D01, 0, 0, 0}, 256, 16384, 1},
        ExtendedCacheCase{"0xDC is 2048", 0x01006040u, 0, {1, 0xDC, 0, 0}, 256, 2048, 1},
        ExtendedCacheCase{"0xDD is 4096", 0x01006040u, 0, {1, 0xDD, 0, 0}, 256, 4096, 1},
        ExtendedCacheCase{"0xDE is 8192", 0x01006040u, 0, {1, 0xDE, 0, 0}, 256, 8192, 1},
        ExtendedCacheCase{"0x48 is level 3", 0x01006040u, 0, {1, 0x48, 0, 0}, 256, 3072, 1},
        ExtendedCacheCase{"0x4A", 0x01006040u, 0, {1, 0x4A, 0, 0}, 256, 6144, 1},
        ExtendedCacheCase{"0x4C", 0x01006040u, 0, {1, 0x4C, 0, 0}, 256, 12288, 1},
        ExtendedCacheCase{"0xD6", 0x01006040u, 0, {1, 0xD6, 0, 0}, 256, 1024, 1},
        ExtendedCacheCase{"0xE4", 0x01006040u, 0, {1, 0xE4, 0, 0}, 256, 8192, 1},
        ExtendedCacheCase{"0xD0 changes nothing", 0x01006040u, 0, {1, 0xD0, 0, 0}, 256, -1, 1},
        ExtendedCacheCase{"0xEA 0xEB 0xEC change nothing", 0x01006040u, 0,
                          {1, 0xECEBEA, 0, 0}, 256, -1, 1}),
    [](const auto& row) { return RowName(row.param.name); });

// --- The descriptor method, reached on processors the gate refuses
// (Intel family 5), so the extended method leaves -1 and -1.
struct DescriptorCase {
    std::string name;
    // The results for successive executions of leaf 2, one entry per pass.
    std::vector<CpuidResult> passes;
    int faultAfter;  // leaf 2 faults from this execution on; -1: never
    // In both sizes -1 means that nothing was found, while 0 is a real answer, as byte 0x40 gives
    // for level 2.
    int32_t l2;
    int32_t l3;
    int leaf2Runs;
    friend void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }
};

class CpuProbeDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

// Fifteen, because the low byte of EAX is the pass count: three bytes remain there and four in
// each of the other registers.
TEST_P(CpuProbeDescriptors, ScansFifteenBytesPerPass) {
    const DescriptorCase& c = GetParam();
    FakePlatform fake;
    fake.SetVendor("GenuineIntel");
    // Family bits 8-11 are 5, below the limit for Intel, so the extended leaves are never tried.
    fake.SetSignature(0x00000543u);
    fake.leaves[2] = c.passes;
    // The value is the number of executions that still succeed: with 1 the first pass is read and
    // the second faults. The faulting execution is counted as well.
    if (c.faultAfter >= 0) fake.FaultLeaf(2, c.faultAfter);
    Collected collected(fake);
    EXPECT_EQ(collected.info.l2CacheKB, c.l2);
    EXPECT_EQ(collected.info.l3CacheKB, c.l3);
    EXPECT_EQ(fake.Executions(2), c.leaf2Runs);
    EXPECT_EQ(fake.Executions(0x80000000u), 0) << "Intel family 5 never asks";
}

// The larger size is kept whatever the order: 0x41 is 128 and 0x43 is 512, and both orders give
// 512. An unknown byte or a fault discards everything, even sizes from an earlier pass. Bytes
// known to the extended pass, such as 0x4D, are unknown here, and registers with bit 31 set are
// scanned all the same. The count is read again in each pass: 2 followed by 3 makes three passes.
INSTANTIATE_TEST_SUITE_P(
    Rows, CpuProbeDescriptors,
    ::testing::Values(
        DescriptorCase{"0x2C 0x43 gives nothing", {{0x00432C01u, 0, 0, 0}}, -1, -1, -1, 1},
        DescriptorCase{"0x43 0x41 gives 512", {{0x00414301u, 0, 0, 0}}, -1, 512, -1, 1},
        DescriptorCase{"0x41 0x43 gives 512", {{0x00434101u, 0, 0, 0}}, -1, 512, -1, 1},
        DescriptorCase{"0x40 alone gives 0", {{0x00004001u, 0, 0, 0}}, -1, 0, -1, 1},
        DescriptorCase{"0x40 after 0x43", {{0x00404301u, 0, 0, 0}}, -1, 512, -1, 1},
        DescriptorCase{"level 3 bytes", {{0x01u, 0x8D0000u, 0x8A, 0x89}}, -1, -1, 8192, 1},
        DescriptorCase{"0x88 and 0x1A", {{0x1A8801u, 0, 0, 0}}, -1, 96, 2048, 1},
        DescriptorCase{"bit 31 registers are scanned", {{0x01u, 0, 0, 0x85000000u}}, -1, 2048, -1, 1},
        DescriptorCase{"bytes without effect", {{0x01u, 0x9B5B0143u, 0x96907770u, 0x0C0A0806u}},
                       -1, 512, -1, 1},
        DescriptorCase{"byte above 0x9B ends", {{0x01u, 0xF043u, 0, 0}}, -1, -1, -1, 1},
        DescriptorCase{"0x49 is not known here", {{0x01u, 0x4943u, 0, 0}}, -1, -1, -1, 1},
        DescriptorCase{"0x4D is not known here", {{0x01u, 0x4D, 0, 0}}, -1, -1, -1, 1},
        DescriptorCase{"count 0 runs once", {{0x00004100u, 0, 0, 0}}, -1, 128, -1, 1},
        DescriptorCase{"three passes all count",
                       {{0x00004103u, 0, 0, 0}, {0x00002203u, 0, 0, 0}, {0x00004303u, 0, 0, 0}},
                       -1, 512, 512, 3},
        DescriptorCase{"count read from the latest pass",
                       {{0x00004102u, 0, 0, 0}, {0x00002203u, 0, 0, 0}, {0x00004303u, 0, 0, 0}},
                       -1, 512, 512, 3},
        DescriptorCase{"unknown byte in the second pass", {{0x00004102u, 0, 0, 0}, {0x00FF0002u, 0, 0, 0}},
                       -1, -1, -1, 2},
        DescriptorCase{"fault", {{0x00004101u, 0, 0, 0}}, 0, -1, -1, 1},
        DescriptorCase{"fault in the second pass", {{0x00004102u, 0, 0, 0}}, 1, -1, -1, 2}),
    [](const auto& row) { return RowName(row.param.name); });

// --- A fault at any guarded step after the first ends only that step.
struct FaultCase {
    std::string name;
    // Sets up the fake processor before the fault is added, either IntelCore or AmdZen.
    void (*processor)(FakePlatform&);
    uint32_t leaf;
    // The number of executions of the leaf that succeed before it faults. Leaves 0 and 1 each run
    // twice in a collection, so 0 hits the first use and 1 only the second.
    int after;
    std::u16string vendor;
    uint32_t featureMask;
    int32_t l2;
    int32_t l3;
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class CpuProbeFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CpuProbeFault, CollectionGoesOn) {
    const FaultCase& c = GetParam();
    FakePlatform fake;
    c.processor(fake);
    fake.FaultLeaf(c.leaf, c.after);
    Collected collected(fake);
    EXPECT_EQ(collected.result, 0u);
    EXPECT_EQ(collected.info.cpuidAvailable, 1);
    EXPECT_EQ(collected.Vendor(), c.vendor);
    EXPECT_EQ(collected.info.featureMask, c.featureMask);
    EXPECT_EQ(collected.info.l2CacheKB, c.l2);
    EXPECT_EQ(collected.info.l3CacheKB, c.l3);
    // The clock and the name do not depend on the faulted leaf, so both must still be filled in.
    EXPECT_TRUE(IsAcceptedClock(static_cast<uint32_t>(collected.info.clockMHz)));
    EXPECT_FALSE(collected.Name().empty());
}

// A fault-free AmdZen gives featureMask 0x80F, 512 KB and 32768 KB.
INSTANTIATE_TEST_SUITE_P(
    Rows, CpuProbeFault,
    ::testing::Values(
        // With nothing identified the probe's zero vendor code reads as AMD.
        FaultCase{"identify", AmdZen, 0, 1, u"Advanced Micro Devices", 0x00F, -1, -1},
        FaultCase{"identify and features", AmdZen, 1, 0, u"Advanced Micro Devices", 0, -1, -1},
        FaultCase{"standard features", AmdZen, 1, 1, u"Advanced Micro Devices", 0x800, 512, 32768},
        FaultCase{"highest extended leaf", AmdZen, 0x80000000u, 0, u"Advanced Micro Devices",
                  0x00F, -1, -1},
        FaultCase{"extended features", AmdZen, 0x80000001u, 0, u"Advanced Micro Devices", 0x00F,
                  512, 32768},
        FaultCase{"level 1 leaf", AmdZen, 0x80000005u, 0, u"Advanced Micro Devices", 0x80F, -1, -1},
        FaultCase{"level 2 leaf", AmdZen, 0x80000006u, 0, u"Advanced Micro Devices", 0x80F, -1, -1},
        // The extended method keeps the level 2 size it read before leaf 2
        // faulted; the descriptor method then faults as well.
        FaultCase{"leaf 2", IntelCore, 2, 0, u"Intel Corporation", 0, 256, -1},
        // A level-1 fault leaves the probe's zero; 0x4D ends the descriptor
        // method, so nothing replaces it.
        FaultCase{"level 1 leaf on intel", IntelCore, 0x80000005u, 0, u"Intel Corporation", 0, 0,
                  -1}),
    [](const auto& row) { return RowName(row.param.name); });

TEST(CpuProbeTest, ClockChainGetsTheBaseFamilyAndTheTscFlag) {
    // Base family 5 with an extended family of 0xF: the loop estimate must
    // see 5.
    FakePlatform noTsc;
    // The calls below set no registry clock, which leaves the timing methods to be tested.
    noTsc.SetVendor("GenuineIntel");
    noTsc.SetSignature(0x00F00543u);
    // loopTicks and one counterStep add up to exactly 100000000 ticks, which keeps the expected
    // clock a round number.
    noTsc.loopTicks = 100000000 - noTsc.counterStep;
    Collected a(noTsc);
    EXPECT_EQ(a.info.clockMHz, 4100);
    EXPECT_EQ(a.details.clockSource, ClockSource::kLoop);
    // Without the TSC flag in EDX the counter must not even be tried.
    EXPECT_EQ(noTsc.tscReads, 0);

    FakePlatform withTsc;
    withTsc.SetVendor("GenuineIntel");
    withTsc.SetSignature(0x00F00543u, 0, 1u << 4);
    // The first two readings differ by 150,000,000 cycles; at the expected 3000 MHz that
    // corresponds to 50 ms.
    withTsc.tscReadings = {0, 150000000, 0, 0};
    Collected b(withTsc);
    EXPECT_EQ(b.info.clockMHz, 3000);
    EXPECT_EQ(b.details.clockSource, ClockSource::kTsc);
}

// --- The processor name from the registry.
struct NameCase {
    std::string name;
    bool keyPresent;
    std::vector<uint8_t> value;  // empty: no value
    std::u16string expected;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class CpuProbeName : public ::testing::TestWithParam<NameCase> {};

TEST_P(CpuProbeName, StaysWithinTheBuffer) {
    const NameCase& c = GetParam();
    FakePlatform fake;
    AmdZen(fake);
    fake.keyPresent = c.keyPresent;
    // AmdZen has already stored a name, so it is removed first; otherwise the "value missing" row
    // would still find one.
    fake.values.erase(u"ProcessorNameString");
    if (!c.value.empty()) fake.values[u"ProcessorNameString"] = c.value;
    Collected collected(fake);
    EXPECT_EQ(collected.result, 0u);
    // A missing key or value gives an empty string, not null. Null is left for a failed
    // allocation.
    ASSERT_NE(collected.info.processorName, nullptr);
    EXPECT_EQ(collected.Name(), c.expected);
}

// The lengths surround the 128-unit buffer: 127 units and a terminator fill it exactly, 128
// unterminated units fill it without one, and 200 units have to be cut to 128.
const std::u16string k127(127, u'a');
const std::u16string k128(128, u'b');
const std::u16string k200(200, u'c');

// The embedded-terminator row passes its length, 10, so that the text behind the zero really
// reaches the value; the name must stop at the zero.
INSTANTIATE_TEST_SUITE_P(
    Rows, CpuProbeName,
    ::testing::Values(
        NameCase{"ordinary", true, Utf16LeBytes(u"AMD Ryzen 7 5800X 8-Core Processor"),
                 u"AMD Ryzen 7 5800X 8-Core Processor"},
        NameCase{"key missing", false, Utf16LeBytes(u"AMD"), u""},
        NameCase{"value missing", true, {}, u""},
        NameCase{"127 units", true, Utf16LeBytes(k127), k127},
        NameCase{"128 units unterminated", true, Utf16LeBytes(k128, false), k128},
        NameCase{"longer than the buffer", true, Utf16LeBytes(k200), k200.substr(0, 128)},
        NameCase{"embedded terminator", true, Utf16LeBytes(std::u16string(u"Intel\0junk", 10)),
                 u"Intel"},
        NameCase{"not Latin", true, Utf16LeBytes(u"\u00C9tude \u2122 \U0001F600"),
                 u"\u00C9tude \u2122 \U0001F600"}),
    [](const auto& row) { return RowName(row.param.name); });

TEST(CpuProbeTest, FailedStringAllocationLeavesNull) {
    FakePlatform fake;
    AmdZen(fake);
    // Only the strings may suffer: the collection still succeeds, and the cache size checked below
    // shows that the numeric fields are filled.
    fake.allocationFails = true;
    Collected c(fake);
    EXPECT_EQ(c.result, 0u);
    EXPECT_EQ(c.info.processorName, nullptr);
    EXPECT_EQ(c.info.vendorName, nullptr);
    EXPECT_EQ(c.info.l3CacheKB, 32768);
}

TEST(CpuProbeTest, EveryCallProbesAfresh) {
    FakePlatform fake;
    AmdZen(fake);
    { Collected first(fake); }
    // Changed between the two collections, so a clock or count remembered from the first would
    // show up in the second.
    fake.SetRegistryMHz(3000);
    fake.processors = 2;
    Collected second(fake);
    EXPECT_EQ(second.info.clockMHz, 3000);
    EXPECT_EQ(second.info.processorCount, 2);
    EXPECT_EQ(fake.Executions(0), 4) << "ProbeCpuid and IdentifyProcessor, twice";
    EXPECT_EQ(fake.Executions(1), 4);
}

}  // namespace
}  // namespace h265dec
