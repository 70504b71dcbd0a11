// Linux: the processor through the compiler's intrinsics, the processor key
// emulated from /proc/cpuinfo and sysfs, system strings of our own.
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

#include "platform/linux/cpuinfo.h"
#include "platform/platform.h"

#if defined(__i386__) || defined(__x86_64__)
#define H265DEC_X86 1
#include <cpuid.h>
#include <x86intrin.h>
#if __has_include(<asm/prctl.h>)
#include <asm/prctl.h>
#endif
#endif

namespace h265dec {
namespace {

bool ReadTextFile(const char* path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

std::optional<uint64_t> ReadSysfsNumber(const char* path) {
    std::string text;
    if (!ReadTextFile(path, text)) return std::nullopt;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) return std::nullopt;
    return static_cast<uint64_t>(value);
}

// Registry value names compare without regard to ASCII case.
bool SameValueName(const char16_t* a, const char16_t* b) {
    auto lower = [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (lower(*a) != lower(*b)) return false;
    }
    return *a == *b;
}

RegistryStatus CopyValue(const uint8_t* value, uint32_t size, uint8_t* data, uint32_t capacity,
                         uint32_t& length) {
    length = size;
    std::memcpy(data, value, size < capacity ? size : capacity);
    return size <= capacity ? RegistryStatus::kOk : RegistryStatus::kMoreData;
}

#if H265DEC_X86
// A process may have had CPUID made to fault (arch_prctl ARCH_SET_CPUID), and
// processors before the late 486 do not have it at all.
bool CpuidUsable() {
#if defined(__i386__)
    uint32_t flipped = 0, original = 0;
    __asm__ volatile(
        "pushfl\n\t"
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x200000, %0\n\t"
        "pushl %0\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %0\n\t"
        "popfl\n\t"
        : "=&r"(flipped), "=&r"(original)
        :
        : "cc");
    if (((flipped ^ original) & 0x200000u) == 0) return false;
#endif
#if defined(SYS_arch_prctl) && defined(ARCH_GET_CPUID)
    // 0 means CPUID faults in this process; an error means the kernel predates
    // the setting, so CPUID works.
    if (syscall(SYS_arch_prctl, ARCH_GET_CPUID, 0) == 0) return false;
#endif
    return true;
}

bool TscUsable() {
#if defined(PR_GET_TSC) && defined(PR_TSC_SIGSEGV)
    int state = 0;
    if (prctl(PR_GET_TSC, &state, 0, 0, 0) == 0 && state == PR_TSC_SIGSEGV) return false;
#endif
    return true;
}
#endif

// Where the kernel reports the rated clock, in RatedClockMHz's order.
const char* const kClockFiles[] = {"/sys/devices/system/cpu/cpu0/cpufreq/base_frequency",
                                   "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq",
                                   "/proc/cpuinfo (cpu MHz)"};

std::optional<uint32_t> RatedClock(const CpuInfoFields& fields, int* source) {
    return RatedClockMHz(ReadSysfsNumber(kClockFiles[0]), ReadSysfsNumber(kClockFiles[1]),
                         fields.cpuMHz, source);
}

class LinuxPlatform final : public Platform {
public:
    bool Cpuid(uint32_t leaf, CpuidResult& out) override {
#if H265DEC_X86
        if (!CpuidUsable()) return false;
        __cpuid_count(leaf, 0, out.eax, out.ebx, out.ecx, out.edx);
        return true;
#else
        (void)leaf;
        (void)out;
        return false;
#endif
    }

    bool ReadTimeStampCounter(uint64_t& out) override {
#if H265DEC_X86
        if (!TscUsable()) return false;
        out = __rdtsc();
        return true;
#else
        (void)out;
        return false;
#endif
    }

    bool RunTimingLoop() override {
#if H265DEC_X86
        uint32_t iterations = 10000000;
        uint32_t operand = 0x80000000u;
        uint32_t scanned = 0;
        // The clock estimate is calibrated against exactly these three
        // instructions; volatile keeps every iteration.
        __asm__ volatile(
            "1:\n\t"
            "bsfl %[operand], %[scanned]\n\t"
            "decl %[iterations]\n\t"
            "jnz 1b\n\t"
            : [iterations] "+r"(iterations), [scanned] "=&r"(scanned)
            : [operand] "r"(operand)
            : "cc");
        (void)scanned;
        return true;
#else
        return false;
#endif
    }

    bool ReadPerformanceCounter(int64_t& count) override {
        // The vDSO reads the time-stamp counter in user mode, which faults in
        // a process that refused it; the system call reads it in the kernel.
        timespec now{};
        if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0) return false;
        count = static_cast<int64_t>(now.tv_sec) * 1000000000 + static_cast<int64_t>(now.tv_nsec);
        return true;
    }

    bool ReadPerformanceFrequency(int64_t& ticksPerSecond) override {
        ticksPerSecond = 1000000000;
        return true;
    }

    RegistryStatus ReadProcessorKeyValue(const char16_t* valueName, uint8_t* data,
                                         uint32_t capacity, uint32_t& length) override {
        length = 0;
        std::string cpuinfo;
        if (!ReadTextFile("/proc/cpuinfo", cpuinfo)) return RegistryStatus::kKeyNotFound;
        CpuInfoFields fields = ParseCpuInfo(cpuinfo);

        if (SameValueName(valueName, u"ProcessorNameString")) {
            if (!fields.modelName) return RegistryStatus::kValueNotFound;
            std::u16string name = Utf8ToUtf16(*fields.modelName);
            name.push_back(u'\0');
            std::string bytes;
            for (char16_t unit : name) {
                bytes.push_back(static_cast<char>(unit & 0xFF));
                bytes.push_back(static_cast<char>(unit >> 8));
            }
            if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
                return RegistryStatus::kValueNotFound;
            }
            return CopyValue(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size()), data, capacity, length);
        }
        if (SameValueName(valueName, u"~MHz")) {
            std::optional<uint32_t> mhz = RatedClock(fields, nullptr);
            if (!mhz) return RegistryStatus::kValueNotFound;
            const uint8_t word[4] = {static_cast<uint8_t>(*mhz), static_cast<uint8_t>(*mhz >> 8),
                                     static_cast<uint8_t>(*mhz >> 16),
                                     static_cast<uint8_t>(*mhz >> 24)};
            return CopyValue(word, 4, data, capacity, length);
        }
        return RegistryStatus::kValueNotFound;
    }

    std::string ClockFigureSource() override {
        std::string cpuinfo;
        int source = 2;
        if (ReadTextFile("/proc/cpuinfo", cpuinfo)) RatedClock(ParseCpuInfo(cpuinfo), &source);
        return std::string("kernel: ") + kClockFiles[source];
    }

    uint32_t NumberOfProcessors() override {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        if (online <= 0) return 0;
        if (static_cast<unsigned long>(online) > std::numeric_limits<uint32_t>::max()) {
            return std::numeric_limits<uint32_t>::max();
        }
        return static_cast<uint32_t>(online);
    }

    // Laid out like a BSTR: a 32-bit byte count, then the text and a NUL; the
    // handle points at the text.
    SystemString AllocSystemString(const char16_t* text, uint32_t length) override {
        if (length > (std::numeric_limits<uint32_t>::max() - 2) / 2) return nullptr;
        uint32_t byteLength = length * 2;
        auto* block = static_cast<unsigned char*>(
            std::malloc(sizeof(uint32_t) + static_cast<size_t>(byteLength) + sizeof(char16_t)));
        if (block == nullptr) return nullptr;
        std::memcpy(block, &byteLength, sizeof byteLength);
        auto* string = reinterpret_cast<char16_t*>(block + sizeof(uint32_t));
        if (text != nullptr) {
            std::memcpy(string, text, byteLength);
        } else {
            std::memset(string, 0, byteLength);
        }
        string[length] = 0;
        return string;
    }

    uint32_t SystemStringLength(const char16_t* text) override {
        if (text == nullptr) return 0;
        uint32_t byteLength = 0;
        std::memcpy(&byteLength, reinterpret_cast<const unsigned char*>(text) - sizeof(uint32_t),
                    sizeof byteLength);
        return byteLength / 2;
    }

    void FreeSystemString(SystemString text) override {
        if (text == nullptr) return;
        std::free(reinterpret_cast<unsigned char*>(text) - sizeof(uint32_t));
    }

    // Latin-1: the first 256 code points map to themselves, the rest to '?'.
    int32_t WideToCodePage(const char16_t* text, char* out, int32_t capacity) override {
        int32_t written = 0;
        for (;;) {
            char16_t unit = *text++;
            char byte = '?';
            if (unit < 0x100) {
                byte = static_cast<char>(static_cast<unsigned char>(unit));
            } else if (unit >= 0xD800 && unit <= 0xDBFF && *text >= 0xDC00 && *text <= 0xDFFF) {
                ++text;  // one default character for the whole pair
            }
            if (written >= capacity) return 0;
            out[written++] = byte;
            if (unit == 0) return written;
        }
    }
};

}  // namespace

Platform& SystemPlatform() {
    static LinuxPlatform platform;
    return platform;
}

}  // namespace h265dec
