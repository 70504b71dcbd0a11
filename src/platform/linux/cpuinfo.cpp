#include "platform/linux/cpuinfo.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace h265dec {
namespace {

std::string_view Trim(std::string_view s) {
    const char* blanks = " \t\r";
    size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

std::optional<double> ParseDouble(std::string_view s) {
    std::string copy(s);
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

CpuInfoFields ParseCpuInfo(std::string_view text) {
    CpuInfoFields fields;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        if (key == "model name" && !fields.modelName) {
            fields.modelName = std::string(value);
        } else if (key == "cpu MHz" && !fields.cpuMHz) {
            fields.cpuMHz = ParseDouble(value);
        }
    }
    return fields;
}

std::optional<uint32_t> RatedClockMHz(std::optional<uint64_t> baseFrequencyKHz,
                                      std::optional<uint64_t> maxFrequencyKHz,
                                      std::optional<double> cpuMHz, int* source) {
    constexpr uint64_t kMaxMHz = std::numeric_limits<uint32_t>::max();
    int from = 0;
    for (const auto& kHz : {baseFrequencyKHz, maxFrequencyKHz}) {
        if (source != nullptr) *source = from++;
        if (kHz && *kHz != 0) {
            uint64_t mhz = *kHz / 1000 + (*kHz % 1000 >= 500 ? 1 : 0);
            return static_cast<uint32_t>(mhz < kMaxMHz ? mhz : kMaxMHz);
        }
    }
    if (source != nullptr) *source = 2;
    if (cpuMHz && *cpuMHz >= 0.5) {
        double rounded = std::floor(*cpuMHz + 0.5);
        if (rounded >= static_cast<double>(kMaxMHz)) return static_cast<uint32_t>(kMaxMHz);
        return static_cast<uint32_t>(rounded);
    }
    return std::nullopt;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
        uint8_t lead = byte(i);
        uint32_t cp = 0;
        size_t extra = 0;
        uint32_t minimum = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1Fu, extra = 1, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0Fu, extra = 2, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07u, extra = 3, minimum = 0x10000;
        } else {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k <= extra && i + k < text.size() && (byte(i + k) & 0xC0) == 0x80; ++k) {
            cp = (cp << 6) | (byte(i + k) & 0x3Fu);
        }
        if (k <= extra || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            i += k;
            continue;
        }
        i += k;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

}  // namespace h265dec
