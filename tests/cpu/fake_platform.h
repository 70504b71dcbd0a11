// A scripted machine for the processor assessment: every CPUID leaf, counter
// reading and registry value is what the test says, and every call is counted.
#ifndef H265DEC_TESTS_CPU_FAKE_PLATFORM_H
#define H265DEC_TESTS_CPU_FAKE_PLATFORM_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace h265dec {
namespace test {

// Writes the low byte of each unit first, whatever the host's byte order. The terminator adds two
// bytes, so u"3000" becomes 10; pass false to imitate registry text stored without one.
inline std::vector<uint8_t> Utf16LeBytes(const std::u16string& text, bool terminate = true) {
    std::vector<uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    if (terminate) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// Least significant byte first, as a registry DWORD is stored: 3000 = 0x0BB8 becomes B8 0B 00 00.
inline std::vector<uint8_t> DwordBytes(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Packs four characters the way CPUID returns text, the first in the lowest byte: "Genu" becomes
// 0x756E6547. The cast through unsigned char keeps a character above 0x7F from being sign-extended
// over the other bytes. Exactly four characters are read, so no terminator is needed.
inline uint32_t Chars(const char* four) {
    return static_cast<uint32_t>(static_cast<unsigned char>(four[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(four[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(four[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(four[3])) << 24;
}

// Tests set the public fields before the call and read the counts after it. The timing parts share
// counterNow: performance counter readings and the timing loop move it, and unscripted time-stamp
// readings are derived from it.
class FakePlatform : public Platform {
public:
    ~FakePlatform() override {
        // Releases what the code under test left allocated; a test that looks for leaks must
        // inspect liveStrings before this runs.
        for (auto& entry : liveStrings) delete[] entry.first;
    }

    // --- CPUID: successive executions of a leaf take successive results; the
    // last one repeats. Leaves never set read as zeros.
    std::map<uint32_t, std::vector<CpuidResult>> leaves;
    std::map<uint32_t, int> faultAfter;  // the leaf faults once it ran this often
    std::map<uint32_t, int> executions;  // completed or faulted attempts
    void SetLeaf(uint32_t leaf, CpuidResult r) { leaves[leaf] = {r}; }
    void SetVendor(const char* twelve, uint32_t maxLeaf = 2) {
        // CPUID leaf 0 returns the vendor text in the order EBX, EDX, ECX, while CpuidResult is
        // filled as EAX, EBX, ECX, EDX. Characters 8 to 11 therefore come before 4 to 7.
        SetLeaf(0, {maxLeaf, Chars(twelve), Chars(twelve + 8), Chars(twelve + 4)});
    }
    // Leaf 1 EAX from family and model (base fields only), with feature words.
    void SetSignature(uint32_t eax, uint32_t ecx = 0, uint32_t edx = 0) {
        SetLeaf(1, {eax, 0, ecx, edx});
    }
    void SetMaxExtendedLeaf(uint32_t eax) { SetLeaf(0x80000000u, {eax, 0, 0, 0}); }
    void FaultLeaf(uint32_t leaf, int after = 0) { faultAfter[leaf] = after; }

    bool Cpuid(uint32_t leaf, CpuidResult& out) override {
        // Holds the number of earlier attempts, so FaultLeaf(leaf, 0) fails the first one and a
        // value of 2 lets two succeed. A faulted attempt counts as well and leaves out unchanged.
        int done = executions[leaf]++;
        auto fault = faultAfter.find(leaf);
        if (fault != faultAfter.end() && done >= fault->second) return false;
        auto it = leaves.find(leaf);
        if (it == leaves.end() || it->second.empty()) {
            out = CpuidResult{};
        } else {
            size_t index = static_cast<size_t>(done) < it->second.size()
                               ? static_cast<size_t>(done)
                               : it->second.size() - 1;
            out = it->second[index];
        }
        return true;
    }

    // --- Time-stamp counter: scripted readings, then the counter's time
    // scaled by tscPerTick.
    std::deque<uint64_t> tscReadings;
    // At 0, readings beyond the script are all 0; set it when the counter should follow modelled
    // time.
    uint64_t tscPerTick = 0;
    int tscFaultAfter = -1;  // fault from this reading on; -1: never
    int tscReads = 0;
    bool ReadTimeStampCounter(uint64_t& out) override {
        int done = tscReads++;
        // Checked before the script, so a faulting reading consumes no scripted value.
        if (tscFaultAfter >= 0 && done >= tscFaultAfter) return false;
        if (!tscReadings.empty()) {
            out = tscReadings.front();
            tscReadings.pop_front();
        } else {
            out = static_cast<uint64_t>(counterNow) * tscPerTick;
        }
        return true;
    }

    // --- Timing loop: advances the performance counter by loopTicks.
    bool loopFaults = false;
    int loopRuns = 0;
    int64_t loopTicks = 0;
    bool RunTimingLoop() override {
        // Counted even when the loop faults, but a fault leaves the time where it was.
        ++loopRuns;
        if (loopFaults) return false;
        counterNow += loopTicks;
        return true;
    }

    // --- Performance counter: scripted readings, then counterNow advancing
    // by counterStep per reading.
    std::deque<int64_t> counterScript;
    int64_t counterNow = 0;
    // At the default frequency this is one microsecond per reading, so a 50 ms wait takes about
    // 50,000 readings. With a step of 0 and no script, a loop that polls until a later time would
    // not end.
    int64_t counterStep = 1000;
    int counterReads = 0;
    bool counterFails = false;
    int64_t frequency = 1000000000;
    bool frequencyFails = false;
    int frequencyReads = 0;
    bool ReadPerformanceCounter(int64_t& count) override {
        ++counterReads;
        if (counterFails) return false;
        // Scripted readings leave counterNow alone. Once the script is used up, counting goes on
        // from counterNow, which may be lower than the last scripted value.
        if (!counterScript.empty()) {
            count = counterScript.front();
            counterScript.pop_front();
            return true;
        }
        counterNow += counterStep;
        count = counterNow;
        return true;
    }
    bool ReadPerformanceFrequency(int64_t& ticksPerSecond) override {
        ++frequencyReads;
        if (frequencyFails) return false;
        ticksPerSecond = frequency;
        return true;
    }

    // --- Processor key.
    bool keyPresent = true;
    std::map<std::u16string, std::vector<uint8_t>> values;
    std::vector<std::u16string> valuesRead;
    RegistryStatus ReadProcessorKeyValue(const char16_t* valueName, uint8_t* data,
                                         uint32_t capacity, uint32_t& length) override {
        // Recorded before the lookup, so requests that fail are listed too.
        valuesRead.emplace_back(valueName);
        length = 0;
        if (!keyPresent) return RegistryStatus::kKeyNotFound;
        auto it = values.find(valueName);
        if (it == values.end()) return RegistryStatus::kValueNotFound;
        // The full stored size is reported even if it exceeds the capacity. In that case the part
        // that fits is copied and kMoreData is returned, so the caller can tell a cut value from a
        // whole one.
        length = static_cast<uint32_t>(it->second.size());
        if (!it->second.empty()) {
            std::memcpy(data, it->second.data(), length < capacity ? length : capacity);
        }
        return length <= capacity ? RegistryStatus::kOk : RegistryStatus::kMoreData;
    }

    uint32_t processors = 1;
    uint32_t NumberOfProcessors() override { return processors; }

    // --- System strings, tracked so that leaks and double frees show.
    bool allocationFails = false;
    std::map<char16_t*, uint32_t> liveStrings;
    // The length excludes the terminator, for which one extra unit is allocated. It is recorded
    // with the pointer, so SystemStringLength returns it without searching for a zero, and text
    // containing zeros keeps its full length.
    SystemString AllocSystemString(const char16_t* text, uint32_t length) override {
        if (allocationFails) return nullptr;
        auto* s = new char16_t[length + 1];
        std::memcpy(s, text, length * sizeof(char16_t));
        s[length] = 0;
        liveStrings[s] = length;
        return s;
    }
    uint32_t SystemStringLength(const char16_t* text) override {
        if (text == nullptr) return 0;
        auto it = liveStrings.find(const_cast<char16_t*>(text));
        if (it == liveStrings.end()) {
            ADD_FAILURE() << "length of a string that is not alive";
            return 0;
        }
        return it->second;
    }
    void FreeSystemString(SystemString text) override {
        if (text == nullptr) return;
        auto it = liveStrings.find(text);
        // A pointer that was freed before is no longer in the map, so a second free fails the test
        // here instead of reaching delete[] again.
        if (it == liveStrings.end()) {
            ADD_FAILURE() << "free of a string that is not alive";
            return;
        }
        // The array is deleted while the iterator is still valid; erasing the entry first would
        // lose the pointer.
        delete[] it->first;
        liveStrings.erase(it);
    }

    // --- Latin-1, '?' for the rest.
    int32_t WideToCodePage(const char16_t* text, char* out, int32_t capacity) override {
        int32_t written = 0;
        for (;; ++text) {
            if (written >= capacity) return 0;
            out[written++] = *text < 0x100 ? static_cast<char>(*text) : '?';
            if (*text == 0) return written;
        }
    }

    // --- Conveniences.
    void SetRegistryMHz(uint32_t mhz) { values[u"~MHz"] = DwordBytes(mhz); }
    void SetProcessorName(const std::u16string& name) {
        values[u"ProcessorNameString"] = Utf16LeBytes(name);
    }
    int Executions(uint32_t leaf) const {
        // Uses find because operator[] would insert an entry and cannot be called in a const
        // method. A leaf that was never queried gives 0.
        auto it = executions.find(leaf);
        return it == executions.end() ? 0 : it->second;
    }
};

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_CPU_FAKE_PLATFORM_H
