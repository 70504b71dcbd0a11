// Windows: the processor through the guarded instructions of guarded_x86.S,
// the processor key of the registry, the performance counter, and BSTRs.
#include <windows.h>
#include <oleauto.h>
// The x64 system header makes this name a macro for its own intrinsic.
#undef ReadTimeStampCounter

#include <cstring>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "platform/windows/fault_guard.h"

namespace h265dec {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t");

const wchar_t kProcessorKey[] = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// ERROR_MORE_DATA leaves the caller's buffer undefined, so the value is read
// whole and its start copied.
RegistryStatus CopyLongValue(HKEY key, const wchar_t* name, uint8_t* data, uint32_t capacity,
                             uint32_t& length) {
    DWORD size = length;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::unique_ptr<uint8_t[]> whole(new (std::nothrow) uint8_t[size]);
        if (!whole) return RegistryStatus::kValueNotFound;
        DWORD read = size;
        const LONG rc = RegQueryValueExW(key, name, nullptr, nullptr, whole.get(), &read);
        if (rc == ERROR_MORE_DATA) {  // it grew in between
            size = read;
            continue;
        }
        if (rc != ERROR_SUCCESS) return RegistryStatus::kValueNotFound;
        length = read;
        std::memcpy(data, whole.get(), read < capacity ? read : capacity);
        return read <= capacity ? RegistryStatus::kOk : RegistryStatus::kMoreData;
    }
    return RegistryStatus::kValueNotFound;
}

class WindowsPlatform final : public Platform {
public:
    bool Cpuid(uint32_t leaf, CpuidResult& out) override {
        uint32_t r[4] = {};
        if (!windows::GuardedCpuid(leaf, r)) return false;
        out = CpuidResult{r[0], r[1], r[2], r[3]};
        return true;
    }

    bool ReadTimeStampCounter(uint64_t& out) override { return windows::GuardedReadTsc(out); }

    bool RunTimingLoop() override { return windows::GuardedTimingLoop(); }

    bool ReadPerformanceCounter(int64_t& count) override {
        LARGE_INTEGER now;
        if (!QueryPerformanceCounter(&now)) return false;
        count = now.QuadPart;
        return true;
    }

    bool ReadPerformanceFrequency(int64_t& ticksPerSecond) override {
        LARGE_INTEGER frequency;
        if (!QueryPerformanceFrequency(&frequency)) return false;
        ticksPerSecond = frequency.QuadPart;
        return true;
    }

    RegistryStatus ReadProcessorKeyValue(const char16_t* valueName, uint8_t* data,
                                         uint32_t capacity, uint32_t& length) override {
        length = 0;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProcessorKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return RegistryStatus::kKeyNotFound;
        }
        DWORD size = capacity;
        const LONG rc = RegQueryValueExW(key, Wide(valueName), nullptr, nullptr, data, &size);
        RegistryStatus status = RegistryStatus::kValueNotFound;
        if (rc == ERROR_SUCCESS) {
            length = size;
            status = RegistryStatus::kOk;
        } else if (rc == ERROR_MORE_DATA) {
            length = size;
            status = CopyLongValue(key, Wide(valueName), data, capacity, length);
        }
        RegCloseKey(key);
        return status;
    }

    std::string ClockFigureSource() override {
        return "registry: HKLM\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0 ~MHz";
    }

    uint32_t NumberOfProcessors() override {
        SYSTEM_INFO info;
        std::memset(&info, 0, sizeof info);
        GetSystemInfo(&info);
        return info.dwNumberOfProcessors;
    }

    SystemString AllocSystemString(const char16_t* text, uint32_t length) override {
        BSTR string = SysAllocStringLen(Wide(text), length);
        if (string != nullptr && text == nullptr) std::memset(string, 0, length * sizeof(OLECHAR));
        return reinterpret_cast<SystemString>(string);
    }

    uint32_t SystemStringLength(const char16_t* text) override {
        return SysStringLen(reinterpret_cast<BSTR>(const_cast<char16_t*>(text)));
    }

    void FreeSystemString(SystemString text) override {
        SysFreeString(reinterpret_cast<BSTR>(text));
    }

    int32_t WideToCodePage(const char16_t* text, char* out, int32_t capacity) override {
        return WideCharToMultiByte(CP_ACP, 0, Wide(text), -1, out, capacity, nullptr, nullptr);
    }
};

}  // namespace

Platform& SystemPlatform() {
    static WindowsPlatform platform;
    return platform;
}

}  // namespace h265dec
