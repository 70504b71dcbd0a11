// What the kernel reports about the processor, read the way the processor's
// registry key would present it.
#ifndef H265DEC_PLATFORM_LINUX_CPUINFO_H
#define H265DEC_PLATFORM_LINUX_CPUINFO_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace h265dec {

struct CpuInfoFields {
    std::optional<std::string> modelName;  // "model name" of the first processor
    std::optional<double> cpuMHz;          // "cpu MHz": the current clock, not the rated one
};

// Takes the first occurrence of each field in /proc/cpuinfo text.
CpuInfoFields ParseCpuInfo(std::string_view text);

// The processor's rated clock in whole MHz: the kernel's nominal frequency
// (kHz) where it reports one, else its highest frequency (kHz), else the
// current "cpu MHz". Zero or missing sources are passed over.
// `source`, when given, receives which of the three gave it (0, 1, 2).
std::optional<uint32_t> RatedClockMHz(std::optional<uint64_t> baseFrequencyKHz,
                                      std::optional<uint64_t> maxFrequencyKHz,
                                      std::optional<double> cpuMHz, int* source = nullptr);

// UTF-8 to UTF-16; malformed sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace h265dec

#endif  // H265DEC_PLATFORM_LINUX_CPUINFO_H
