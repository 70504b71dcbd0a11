// Rates the processor the module runs on.
#ifndef H265DEC_CPU_CPU_SCORE_H
#define H265DEC_CPU_CPU_SCORE_H

#include <cstdint>

namespace h265dec {

class CpuScore {
public:
    virtual ~CpuScore() = default;
    // Collects fresh processor information and returns the capability class:
    // 100, 200, 500, 1000 or 5000.
    int32_t AssessCapability();
};

}  // namespace h265dec

#endif  // H265DEC_CPU_CPU_SCORE_H
