// Rates the processor the module runs on: clock points, scaled by the
// processor count and by a factor for the processor's name, give a score;
// the score gives one of five capability classes.
#ifndef H265DEC_CPU_CPU_SCORE_H
#define H265DEC_CPU_CPU_SCORE_H

#include <cstdint>
#include <string>

#include "cpu/processor_info.h"
#include "platform/platform.h"

namespace h265dec {

constexpr uint32_t kProcessorNameCapacity = 129;  // 128 units and a terminator

// What an assessment found beyond the fields that CpuScore keeps.
struct AssessmentDetails {
    CollectionDetails collection;
    int32_t cpuidAvailable;
    uint32_t packedSignature;
    std::u16string vendorName;
    uint32_t capabilityScore;
};

class CpuScore {
public:
    CpuScore();  // on the machine the module runs on
    explicit CpuScore(Platform& platform);
    virtual ~CpuScore() = default;

    // Collects fresh processor information into the fields below and returns
    // the capability class: 100, 200, 500, 1000 or 5000.
    int32_t AssessCapability();
    // The same, also handing back what the fields do not keep.
    int32_t AssessCapability(AssessmentDetails* details);

    uint32_t ComputeCapabilityScore() const;
    // Percentage for the processor name; 100 when no fragment matches.
    int32_t NameFactor() const;

    uint32_t clockMHz = 0;
    uint32_t processorCount = 0;
    uint32_t featureMask = 0;
    int32_t l2CacheKB = 0;
    int32_t l3CacheKB = 0;
    char16_t processorName[kProcessorNameCapacity] = {};

private:
    Platform* platform_;
};

int32_t CapabilityClassForScore(uint32_t capabilityScore);

}  // namespace h265dec

#endif  // H265DEC_CPU_CPU_SCORE_H
