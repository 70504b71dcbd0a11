// A readable account of one processor assessment, for the command-line host.
// The host runs the assessment in its own process, with its own copy of the
// module's assessment code: what a host of the module sees is what
// GetRecommendedSettings returns.
#ifndef H265DEC_TOOLS_CPU_REPORT_H
#define H265DEC_TOOLS_CPU_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/clock_speed.h"
#include "h265dec/vcodec.h"
#include "platform/platform.h"

namespace h265dec {

struct CpuReport {
    bool cpuidAvailable = false;
    std::string vendorString;   // CPUID leaf 0, as text
    std::string vendorName;     // company, UTF-8
    std::string processorName;  // UTF-8
    uint32_t clockMHz = 0;
    ClockSource clockSource = ClockSource::kNone;
    std::string clockSourceName;  // as the platform names it: "registry: ...", "kernel: ...", "tsc"
    uint32_t processorCount = 0;
    int32_t l2CacheKB = -1;  // -1: not determined
    int32_t l3CacheKB = -1;
    uint32_t featureMask = 0;
    std::vector<std::string> features;  // names of the featureMask bits, lowest first
    // What else CPUID reports (AVX, AVX2, AVX-512, ...): shown, not rated.
    std::vector<std::string> otherFeatures;
    uint32_t packedSignature = 0;
    uint32_t capabilityScore = 0;
    int32_t capabilityClass = 0;
    RecommendedSettings recommendedSettings{};
};

// Runs one full assessment, as GetRecommendedSettings does.
CpuReport BuildCpuReport(Platform& platform);
CpuReport BuildCpuReport();  // on this machine

// One JSON object on one line, without a trailing newline.
std::string CpuReportToJson(const CpuReport& report);
// Aligned "Label: value" lines, each ending in a newline.
std::string CpuReportToText(const CpuReport& report);

}  // namespace h265dec

#endif  // H265DEC_TOOLS_CPU_REPORT_H
