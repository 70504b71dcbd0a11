/*
 * Fills a ProcessorInfo from CPUID leaves, the clock measurement and the registry, all reached
 * through Platform. A zero-filled ProcessorProbe carries state from step to step: the vendor code,
 * family and model found first decide which extended leaves later steps may query. Cache sizes
 * come from the extended leaves, or from the leaf-2 descriptors when that step reports failure.
 * The finished probe is then packed into the signature, feature mask and strings of the record.
 */
#include "cpu/processor_info.h"

#include <cstring>
#include <string>

namespace h265dec {
namespace {

struct VendorRow {
    char vendorString[13];
    int32_t vendorCode;
};

// The codes index kCompanyNames, and several functions below test them as literal numbers, so
// renumbering a row means changing those tests too. Strings that share a code are treated as one
// vendor.
constexpr VendorRow kVendors[] = {
    {"AuthenticAMD", 0}, {"AMD ISBETTER", 0}, {"GenuineIntel", 1}, {"Geode By NSC", 2},
    {"UMC UMC UMC ", 3}, {"CyrixInstead", 4}, {"NexGenDriven", 5}, {"CentaurHauls", 6},
    {"RiseRiseRise", 7}, {"GenuineTMx86", 8}, {"TransmetaCPU", 8},
};
constexpr int32_t kUnknownVendor = 9;

// Indexed by vendor code, so the order must follow kVendors; the last entry belongs to
// kUnknownVendor.
const char16_t* const kCompanyNames[] = {
    u"Advanced Micro Devices",
    u"Intel Corporation",
    u"National Semiconductor",
    u"United Microelectronics Corp.",
    u"Cyrix Corp., VIA Inc.",
    u"NexGen Inc., Advanced Micro Devices",
    u"IDT\\Centaur, Via Inc.",
    u"Rise",
    u"Transmeta",
    u"Unknown Manufacturer",
};

constexpr uint32_t kLeafVendor = 0;
constexpr uint32_t kLeafSignature = 1;
constexpr uint32_t kLeafDescriptors = 2;
constexpr uint32_t kLeafExtendedMax = 0x80000000u;
constexpr uint32_t kLeafExtendedFeatures = 0x80000001u;
constexpr uint32_t kLeafL1Cache = 0x80000005u;
constexpr uint32_t kLeafL2L3Cache = 0x80000006u;

int32_t Bit(uint32_t reg, unsigned bit) { return static_cast<int32_t>((reg >> bit) & 1u); }

uint8_t Byte(uint32_t reg, unsigned index) { return static_cast<uint8_t>(reg >> (8 * index)); }

// Lowest byte first, the order in which CPUID packs text: 0x756E6547 becomes "Genu". Writes four
// characters and no terminator.
void StoreBytes(char* out, uint32_t reg) {
    for (unsigned i = 0; i < 4; ++i) out[i] = static_cast<char>(Byte(reg, i));
}

// Level-3 sizes of the leaf-2 pass that follows the extended leaves. It is
// not the published list: 0xDC, 0xDD and 0xDE are larger there, 0x48 is a
// level-3 size here, and 0xD0 and 0xEA to 0xEC are left out.
int32_t ExtendedPassL3Size(uint8_t descriptor) {
    switch (descriptor) {
        case 0x22: return 512;
        case 0x23: case 0xD1: case 0xD6: return 1024;
        case 0x25: case 0xD2: case 0xD7: case 0xDC: case 0xE2: return 2048;
        case 0x48: return 3072;
        case 0x29: case 0x46: case 0x49: case 0xD8: case 0xDD: case 0xE3: return 4096;
        case 0x4A: return 6144;
        case 0x47: case 0x4B: case 0xDE: case 0xE4: return 8192;
        case 0x4C: return 12288;
        case 0x4D: return 16384;
        default: return -1;
    }
}

enum class DescriptorKind { kLevel2, kLevel3, kNoEffect, kUnknown };

// The descriptor method's table; anything it does not know ends the method.
DescriptorKind ClassifyDescriptor(uint8_t descriptor, int32_t& size) {
    switch (descriptor) {
        case 0x1A: size = 96; return DescriptorKind::kLevel2;
        case 0x39: case 0x41: case 0x79: case 0x81: size = 128; return DescriptorKind::kLevel2;
        case 0x3C: case 0x42: case 0x7A: case 0x7E: case 0x82:
            size = 256; return DescriptorKind::kLevel2;
        case 0x43: case 0x7B: case 0x83: size = 512; return DescriptorKind::kLevel2;
        case 0x44: case 0x7C: case 0x84: size = 1024; return DescriptorKind::kLevel2;
        case 0x45: case 0x85: size = 2048; return DescriptorKind::kLevel2;
        // Size 0 still beats the initial -1 in ReadCacheSizesDescriptors, so this reports "no
        // cache" rather than "not determined".
        case 0x40: size = 0; return DescriptorKind::kLevel2;
        case 0x22: size = 512; return DescriptorKind::kLevel3;
        case 0x23: size = 1024; return DescriptorKind::kLevel3;
        case 0x25: case 0x88: size = 2048; return DescriptorKind::kLevel3;
        case 0x8D: size = 3072; return DescriptorKind::kLevel3;
        case 0x29: case 0x89: size = 4096; return DescriptorKind::kLevel3;
        case 0x8A: size = 8192; return DescriptorKind::kLevel3;
        // Known descriptors without a level-2 or level-3 size. They must be listed, because an
        // unlisted byte makes the whole descriptor method fail; size is left unwritten.
        case 0x01: case 0x02: case 0x03: case 0x04: case 0x06: case 0x08: case 0x0A:
        case 0x0C: case 0x10: case 0x15: case 0x50: case 0x51: case 0x52: case 0x5B:
        case 0x5C: case 0x5D: case 0x66: case 0x67: case 0x68: case 0x70: case 0x71:
        case 0x72: case 0x77: case 0x90: case 0x96: case 0x9B:
            return DescriptorKind::kNoEffect;
        default: return DescriptorKind::kUnknown;
    }
}

// Two-bit code for the packed signature. Code 3 covers every other count, so 3 and 8 processors
// look alike there.
uint32_t ProcessorCountCode(uint16_t count) {
    switch (count) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        default: return 3;
    }
}

uint32_t FeatureMask(const ProcessorProbe& p) {
    // Each flag must be exactly 0 or 1, as Bit returns it; a larger value would spill into the
    // neighbouring mask bits.
    auto flag = [](int32_t f) { return static_cast<uint32_t>(f); };
    uint32_t mask = flag(p.hasMmx) | flag(p.hasSse) << 1 | flag(p.hasSse2) << 2 |
                    flag(p.hasSse3) << 3 | flag(p.hasSsse3) << 4 | flag(p.hasSse41) << 5 |
                    flag(p.hasSse42) << 6 | flag(p.hasHtt) << 7;
    // The shifts must match the kFeature bits in the header: SSE4a is bit 1 here and lands on bit
    // 9 after the shift by 8.
    if (p.vendorCode == 0) {
        uint32_t amd = flag(p.hasMmxExt) | flag(p.hasSse4a) << 1 | flag(p.hasXop) << 2 |
                       flag(p.has3DNow) << 3 | flag(p.has3DNowExt) << 4 |
                       flag(p.has3DNowPrefetch) << 5;
        mask |= amd << 8;
    }
    return mask;
}

uint32_t Length(const char16_t* text) {
    return static_cast<uint32_t>(std::char_traits<char16_t>::length(text));
}

}  // namespace

uint32_t CollectProcessorInfo(Platform& platform, ProcessorInfo& info,
                              CollectionDetails* details) {
    ProcessorProbe probe{};
    info.cpuidAvailable = ProbeCpuid(platform, probe) ? 1 : 0;
    if (info.cpuidAvailable == 0) return kCollectFailed;

    // Must come first: the SSE4.2 test, the clock, the extended-leaf gate and the packed signature
    // all use what it stores in the probe.
    IdentifyProcessor(platform, probe);
    ReadStandardFeatures(platform, probe);
    ClockSource clockSource = ClockSource::kDefault;
    info.clockMHz = DetermineClockMHz(platform, probe.hasTsc, probe.family, &clockSource);
    info.processorCount = static_cast<uint16_t>(platform.NumberOfProcessors());
    // Both cache methods write the same probe fields. If the descriptor method fails as well,
    // whatever the extended method stored stays in place.
    if (ReadCacheSizesExtended(platform, probe) == 0) {
        ReadCacheSizesDescriptors(platform, probe);
    }
    ReadExtendedFeatures(platform, probe);

    info.l2CacheKB = probe.l2CacheKB;
    info.l3CacheKB = probe.l3CacheKB;
    uint32_t high = static_cast<uint32_t>(probe.vendorCode) * 4u +
                    ProcessorCountCode(info.processorCount);
    // The signature has its top four bits masked off, so the sum cannot carry. Vendor 1 with four
    // processors gives 1 * 4 + 2 = 6, which puts 6 in the top hex digit.
    info.packedSignature = (high << 28) + probe.signature;
    info.featureMask = FeatureMask(probe);

    // Zero-filled because the result of ReadProcessorName is ignored: a missing key leaves the
    // buffer as it is, and the name becomes an empty string.
    char16_t name[kProcessorNameUnits] = {};
    ReadProcessorName(platform, name);
    // The value need not be terminated within the buffer.
    uint32_t nameLength = 0;
    while (nameLength < kProcessorNameUnits && name[nameLength] != 0) ++nameLength;
    info.processorName = platform.AllocSystemString(name, nameLength);

    const char16_t* company = VendorCompanyName(probe.vendorCode);
    info.vendorName = platform.AllocSystemString(company, Length(company));

    // Reached only on success; after kCollectFailed the caller's details are unchanged.
    if (details != nullptr) {
        std::memcpy(details->vendorString, probe.vendorString, sizeof details->vendorString);
        details->clockSource = clockSource;
    }
    return 0;
}

// Only whether leaf 0 could be queried matters here; IdentifyProcessor queries it again for its
// contents.
int32_t ProbeCpuid(Platform& platform, ProcessorProbe& probe) {
    CpuidResult r{};
    probe.cpuidAvailable = platform.Cpuid(kLeafVendor, r) ? 1 : 0;
    return probe.cpuidAvailable;
}

int32_t IdentifyProcessor(Platform& platform, ProcessorProbe& probe) {
    CpuidResult vendor{};
    CpuidResult signature{};
    if (!platform.Cpuid(kLeafVendor, vendor) || !platform.Cpuid(kLeafSignature, signature)) {
        return 0;
    }
    // The vendor text is spread over EBX, EDX, ECX in that order, not in register order.
    StoreBytes(probe.vendorString, vendor.ebx);
    StoreBytes(probe.vendorString + 4, vendor.edx);
    StoreBytes(probe.vendorString + 8, vendor.ecx);
    probe.vendorString[12] = '\0';

    probe.vendorCode = kUnknownVendor;
    for (const VendorRow& row : kVendors) {
        // Compares all 13 bytes, terminator included, so only a full match of the vendor text
        // counts.
        if (std::memcmp(row.vendorString, probe.vendorString, sizeof row.vendorString) == 0) {
            probe.vendorCode = row.vendorCode;
            break;
        }
    }
    // Extended family and model bits are not added in. A signature of 0x000906EA gives family 6
    // and model 14.
    probe.family = static_cast<int32_t>((signature.eax >> 8) & 0xF);
    probe.model = static_cast<int32_t>((signature.eax >> 4) & 0xF);
    probe.signature = signature.eax & 0x0FFFFFFFu;
    return 1;
}

int32_t ReadStandardFeatures(Platform& platform, ProcessorProbe& probe) {
    CpuidResult r{};
    if (!platform.Cpuid(kLeafSignature, r)) return 0;
    probe.hasTsc = Bit(r.edx, 4);
    probe.hasMmx = Bit(r.edx, 23);
    probe.hasSse = Bit(r.edx, 25);
    probe.hasSse2 = Bit(r.edx, 26);
    probe.hasHtt = Bit(r.edx, 28);
    probe.hasSse3 = Bit(r.ecx, 0);
    probe.hasSsse3 = Bit(r.ecx, 9);
    probe.hasSse41 = Bit(r.ecx, 19);
    // Bit 20 is taken over for vendor code 1 alone; for other vendors the flag keeps its initial
    // 0.
    if (probe.vendorCode == 1) probe.hasSse42 = Bit(r.ecx, 20);
    return 1;
}

// Two gates: a minimum family and model for some vendors, then the highest extended leaf the
// processor reports. Vendor codes without a case go straight to the second gate.
int32_t IsExtendedLeafAvailable(Platform& platform, const ProcessorProbe& probe, uint32_t leaf) {
    const int32_t family = probe.family;
    const int32_t model = probe.model;
    bool refused = false;
    switch (probe.vendorCode) {
        case 0: refused = family < 5 || (family == 5 && model < 6); break;
        case 1: refused = family < 6; break;
        case 4:
            refused = family < 5 || (family == 5 && model < 4) || (family == 6 && model < 5);
            break;
        case 6: refused = family < 5 || (family == 5 && model < 8); break;
        case 8: refused = family < 5; break;
        default: break;
    }
    if (refused) return 0;
    CpuidResult r{};
    if (!platform.Cpuid(kLeafExtendedMax, r)) return 0;
    // The top bit is dropped on both sides, so only leaf numbers are compared: with a maximum of
    // 0x80000008, leaf 0x80000006 passes as 6 <= 8. This is also what lets a caller ask about
    // plain leaf 2.
    return (leaf & 0x7FFFFFFFu) <= (r.eax & 0x7FFFFFFFu) ? 1 : 0;
}

int32_t ReadCacheSizesExtended(Platform& platform, ProcessorProbe& probe) {
    probe.l3CacheKB = -1;
    CpuidResult r{};

    const bool hasL1Leaf = IsExtendedLeafAvailable(platform, probe, kLeafL1Cache) != 0;
    // The level-1 data is not used; r is overwritten below. The leaf counts only through its
    // availability, which feeds the return value, and through a failed query, which ends the
    // method.
    if (hasL1Leaf && !platform.Cpuid(kLeafL1Cache, r)) return 0;

    const bool hasL2Leaf = IsExtendedLeafAvailable(platform, probe, kLeafL2L3Cache) != 0;
    if (hasL2Leaf) {
        if (!platform.Cpuid(kLeafL2L3Cache, r)) return 0;
        // The upper half of ECX is the size in KB: 0x01006040 gives 0x100, or 256 KB.
        probe.l2CacheKB = static_cast<int32_t>(r.ecx >> 16);
        if (static_cast<int32_t>(r.edx) > 0) {
            // Bits 18 and up count units of 512 KB: 0x00400000 gives 16 * 512 = 8192. A nonzero
            // EDX below bit 18 gives 0, which is not -1 and so skips the leaf-2 pass.
            probe.l3CacheKB = static_cast<int32_t>((r.edx >> 18) * 512u);
        }
    } else {
        probe.l2CacheKB = -1;
    }

    // Processors that leave EDX of the level-2 leaf empty describe their
    // level-3 cache in leaf 2. The gate is asked about the number 2 itself.
    if (probe.l3CacheKB == -1 && IsExtendedLeafAvailable(platform, probe, kLeafDescriptors)) {
        if (!platform.Cpuid(kLeafDescriptors, r)) return 0;
        // Only a pass count of 1 is handled here, since the leaf is queried once.
        if ((r.eax & 0xFFu) == 1) {
            for (uint32_t reg : {r.eax, r.ebx, r.ecx, r.edx}) {
                // Skips empty registers and those with bit 31 set, which marks their contents as
                // not valid descriptors.
                if (static_cast<int32_t>(reg) <= 0) continue;
                for (unsigned i = 0; i < 4; ++i) {
                    int32_t size = ExtendedPassL3Size(Byte(reg, i));
                    // The last match wins, unlike the descriptor method, which keeps the largest.
                    // The count byte in EAX is 1 here, matches no size and is ignored.
                    if (size >= 0) probe.l3CacheKB = size;
                }
            }
        }
    }
    // Either leaf is enough for success, even if a size is still -1; the caller then does not try
    // the descriptor method.
    return hasL1Leaf || hasL2Leaf ? 1 : 0;
}

// Collects the largest level-2 and level-3 sizes over all passes in locals. The probe is written
// only at the end, so a failed query or an unknown descriptor leaves it untouched.
int32_t ReadCacheSizesDescriptors(Platform& platform, ProcessorProbe& probe) {
    int32_t l2 = -1;
    int32_t l3 = -1;
    uint32_t passes = 0;
    CpuidResult r{};
    do {
        if (!platform.Cpuid(kLeafDescriptors, r)) return 0;
        // EAX byte 0 is the pass count, not a descriptor.
        const uint8_t bytes[15] = {
            Byte(r.eax, 1), Byte(r.eax, 2), Byte(r.eax, 3), Byte(r.ebx, 0), Byte(r.ebx, 1),
            Byte(r.ebx, 2), Byte(r.ebx, 3), Byte(r.ecx, 0), Byte(r.ecx, 1), Byte(r.ecx, 2),
            Byte(r.ecx, 3), Byte(r.edx, 0), Byte(r.edx, 1), Byte(r.edx, 2), Byte(r.edx, 3),
        };
        for (uint8_t descriptor : bytes) {
            // Zero is an empty slot; without this skip it would classify as unknown and end the
            // method.
            if (descriptor == 0) continue;
            int32_t size = 0;
            switch (ClassifyDescriptor(descriptor, size)) {
                case DescriptorKind::kLevel2:
                    if (l2 < size) l2 = size;
                    break;
                case DescriptorKind::kLevel3:
                    if (l3 < size) l3 = size;
                    break;
                case DescriptorKind::kNoEffect: break;
                case DescriptorKind::kUnknown: return 0;
            }
        }
        // Counted before the test, so a count of 0 or 1 means one query and a count of 3 means
        // three.
        ++passes;
    } while ((r.eax & 0xFFu) > passes);
    probe.l2CacheKB = l2;
    probe.l3CacheKB = l3;
    return 1;
}

// Runs for vendor code 0 only; the flags it sets are the ones FeatureMask places from bit 8 up.
int32_t ReadExtendedFeatures(Platform& platform, ProcessorProbe& probe) {
    if (probe.vendorCode != 0 ||
        !IsExtendedLeafAvailable(platform, probe, kLeafExtendedFeatures)) {
        return 0;
    }
    CpuidResult r{};
    if (!platform.Cpuid(kLeafExtendedFeatures, r)) return 0;
    probe.has3DNow = Bit(r.edx, 31);
    probe.has3DNowExt = Bit(r.edx, 30);
    probe.hasMmxExt = Bit(r.edx, 22);
    probe.hasXop = Bit(r.ecx, 11);
    probe.hasSse4a = Bit(r.ecx, 6);
    probe.has3DNowPrefetch = Bit(r.ecx, 8);
    return 1;
}

// The capacity is passed in bytes, 256 for 128 units. The returned length is dropped, so the
// caller has to look for the end of the text itself.
int32_t ReadProcessorName(Platform& platform, char16_t* buffer) {
    uint32_t length = 0;
    RegistryStatus status = platform.ReadProcessorKeyValue(
        u"ProcessorNameString", reinterpret_cast<uint8_t*>(buffer),
        kProcessorNameUnits * sizeof(char16_t), length);
    // Only a missing key counts as failure; any other status returns 1, so 1 does not prove that a
    // name was read.
    return status == RegistryStatus::kKeyNotFound ? 0 : 1;
}

// Out-of-range codes, negative ones included, fall back to the unknown entry. The result is a
// static string that must not be freed.
const char16_t* VendorCompanyName(int32_t vendorCode) {
    if (vendorCode < 0 || vendorCode >= kUnknownVendor) return kCompanyNames[kUnknownVendor];
    return kCompanyNames[vendorCode];
}

}  // namespace h265dec
