// One collection of what the processor says about itself: CPUID
// identification, features and caches, clock, processor count, names.
#ifndef H265DEC_CPU_PROCESSOR_INFO_H
#define H265DEC_CPU_PROCESSOR_INFO_H

#include <cstdint>

#include "cpu/clock_speed.h"
#include "platform/platform.h"

namespace h265dec {

// The caller zero-fills it and frees both strings with FreeSystemString.
struct ProcessorInfo {
    int32_t cpuidAvailable;
    uint32_t packedSignature;  // signature | count code << 28 | vendor code << 30
    uint16_t processorCount;
    int32_t clockMHz;
    int32_t l2CacheKB;  // -1 when not determined
    int32_t l3CacheKB;  // -1 when not determined
    uint32_t featureMask;
    SystemString processorName;
    SystemString vendorName;
};

// featureMask bits.
enum : uint32_t {
    kFeatureMmx = 1u << 0,
    kFeatureSse = 1u << 1,
    kFeatureSse2 = 1u << 2,
    kFeatureSse3 = 1u << 3,
    kFeatureSsse3 = 1u << 4,
    kFeatureSse41 = 1u << 5,
    kFeatureSse42 = 1u << 6,
    kFeatureHtt = 1u << 7,
    kFeatureMmxExt = 1u << 8,
    kFeatureSse4a = 1u << 9,
    kFeatureXop = 1u << 10,
    kFeature3DNow = 1u << 11,
    kFeature3DNowExt = 1u << 12,
    kFeature3DNowPrefetch = 1u << 13,
};

// Working state of one collection; starts zero-filled.
struct ProcessorProbe {
    int32_t cpuidAvailable;
    char vendorString[13];  // leaf 0 EBX, EDX, ECX, then NUL
    int32_t vendorCode;     // 0..9, see VendorCompanyName
    int32_t family;         // base family only
    int32_t model;          // base model only
    uint32_t signature;     // leaf 1 EAX & 0x0FFFFFFF
    int32_t hasTsc;
    int32_t hasMmx;
    int32_t hasSse;
    int32_t hasSse2;
    int32_t hasSse3;
    int32_t hasSsse3;
    int32_t hasSse41;
    int32_t hasSse42;
    int32_t hasHtt;
    int32_t hasMmxExt;
    int32_t hasSse4a;
    int32_t hasXop;
    int32_t has3DNow;
    int32_t has3DNowExt;
    int32_t has3DNowPrefetch;
    int32_t l2CacheKB;
    int32_t l3CacheKB;
};

constexpr uint32_t kCollectFailed = 0x80004005u;

// What a collection learns that the record does not carry.
struct CollectionDetails {
    char vendorString[13];
    ClockSource clockSource = ClockSource::kNone;
};

// 0, or kCollectFailed when CPUID is not available (then only cpuidAvailable
// is written).
uint32_t CollectProcessorInfo(Platform& platform, ProcessorInfo& info,
                              CollectionDetails* details = nullptr);

// The steps of a collection, 1 for success and 0 for failure.
int32_t ProbeCpuid(Platform& platform, ProcessorProbe& probe);
int32_t IdentifyProcessor(Platform& platform, ProcessorProbe& probe);
int32_t ReadStandardFeatures(Platform& platform, ProcessorProbe& probe);
// Needs vendorCode, family and model from IdentifyProcessor.
int32_t IsExtendedLeafAvailable(Platform& platform, const ProcessorProbe& probe, uint32_t leaf);
int32_t ReadCacheSizesExtended(Platform& platform, ProcessorProbe& probe);
int32_t ReadCacheSizesDescriptors(Platform& platform, ProcessorProbe& probe);
int32_t ReadExtendedFeatures(Platform& platform, ProcessorProbe& probe);

constexpr uint32_t kProcessorNameUnits = 128;
// Fills buffer (kProcessorNameUnits units) with "ProcessorNameString"; 0 and
// the buffer untouched when the processor key is missing.
int32_t ReadProcessorName(Platform& platform, char16_t* buffer);

const char16_t* VendorCompanyName(int32_t vendorCode);

}  // namespace h265dec

#endif  // H265DEC_CPU_PROCESSOR_INFO_H
