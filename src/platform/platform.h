// The one seam between the processor assessment and the machine it runs on.
//
// Everything the assessment needs from the processor or the operating system
// goes through Platform, so the logic above it can be driven by a scripted
// fake in tests. Each implementation lives in its own folder (linux/, ...).
#ifndef H265DEC_PLATFORM_PLATFORM_H
#define H265DEC_PLATFORM_PLATFORM_H

#include <cstdint>
#include <string>

namespace h265dec {

struct CpuidResult {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

enum class RegistryStatus {
    kOk,            // data holds the whole value
    kKeyNotFound,   // the processor key itself is missing
    kValueNotFound, // the key exists, the value does not
    kMoreData       // the value is longer than the buffer
};

// A length-prefixed, NUL-terminated UTF-16 string owned by the platform's
// string allocator; null reads as the empty string.
using SystemString = char16_t*;

class Platform {
public:
    virtual ~Platform() = default;

    // CPUID of one leaf (sub-leaf 0). False when the instruction faulted or
    // does not exist; out is then unspecified.
    virtual bool Cpuid(uint32_t leaf, CpuidResult& out) = 0;

    // RDTSC. False when the instruction faulted or is refused.
    virtual bool ReadTimeStampCounter(uint64_t& out) = 0;

    // Runs 10,000,000 iterations of BSF on 0x80000000 with a decrement and
    // branch. False when the loop faulted.
    virtual bool RunTimingLoop() = 0;

    // The high-resolution performance counter and its ticks per second.
    virtual bool ReadPerformanceCounter(int64_t& count) = 0;
    virtual bool ReadPerformanceFrequency(int64_t& ticksPerSecond) = 0;

    // Reads a value under the key of the first processor. length receives the
    // value's full size in bytes; min(length, capacity) bytes are copied into
    // data, and kMoreData is returned when the value did not fit.
    virtual RegistryStatus ReadProcessorKeyValue(const char16_t* valueName, uint8_t* data,
                                                 uint32_t capacity, uint32_t& length) = 0;

    // Where ReadProcessorKeyValue's "~MHz" figure comes from, for reports:
    // the processor key of the registry on Windows; on Linux the kernel file
    // that gave it.
    virtual std::string ClockFigureSource() { return "registry"; }

    // Number of processors the operating system reports; 0 when unknown.
    virtual uint32_t NumberOfProcessors() = 0;

    // System strings: a copy of length units of text plus a terminator, or
    // null when no memory is available. Length and Free accept null.
    virtual SystemString AllocSystemString(const char16_t* text, uint32_t length) = 0;
    virtual uint32_t SystemStringLength(const char16_t* text) = 0;
    virtual void FreeSystemString(SystemString text) = 0;

    // Converts NUL-terminated UTF-16 text, terminator included, to the 8-bit
    // code page. Units without an equivalent become the code page's default
    // character. Returns the bytes written, or 0 when out was too small (out
    // may then hold a prefix).
    virtual int32_t WideToCodePage(const char16_t* text, char* out, int32_t capacity) = 0;
};

// The platform of the machine the module runs on.
Platform& SystemPlatform();

}  // namespace h265dec

#endif  // H265DEC_PLATFORM_PLATFORM_H
