#include "cpu_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cpu/cpu_score.h"
#include "cpu/recommended_settings.h"

namespace h265dec {
namespace {

const char* const kFeatureNames[] = {
    "MMX",    "SSE",   "SSE2", "SSE3",   "SSSE3",    "SSE4.1",        "SSE4.2",
    "HTT",    "MMXExt", "SSE4a", "XOP", "3DNow!", "3DNowExt", "3DNowPrefetch",
};
constexpr unsigned kFeatureCount = sizeof kFeatureNames / sizeof kFeatureNames[0];

// CPUID bits beyond the rated set: leaf 1 ECX, leaf 7 EBX and ECX. (The
// rating reads SSE4.2 its own way, which misses it on some processors.)
struct OtherFeature {
    uint32_t leaf;
    int word;  // 2 ECX, 1 EBX
    unsigned bit;
    const char* name;
};
const OtherFeature kOtherFeatures[] = {
    {1, 2, 20, "SSE4.2"},       {1, 2, 23, "POPCNT"},       {1, 2, 25, "AES"},          {1, 2, 1, "PCLMULQDQ"},
    {1, 2, 28, "AVX"},          {1, 2, 12, "FMA"},          {1, 2, 29, "F16C"},
    {7, 1, 5, "AVX2"},          {7, 1, 3, "BMI1"},          {7, 1, 8, "BMI2"},
    {7, 1, 16, "AVX-512F"},     {7, 1, 17, "AVX-512DQ"},    {7, 1, 28, "AVX-512CD"},
    {7, 1, 30, "AVX-512BW"},    {7, 1, 31, "AVX-512VL"},    {7, 1, 21, "AVX-512IFMA"},
    {7, 2, 1, "AVX-512VBMI"},   {7, 2, 6, "AVX-512VBMI2"},  {7, 2, 11, "AVX-512VNNI"},
    {7, 2, 12, "AVX-512BITALG"}, {7, 2, 14, "AVX-512VPOPCNTDQ"},
};

// Those of them that `rated` does not already name.
std::vector<std::string> OtherFeatures(Platform& platform, const std::vector<std::string>& rated) {
    std::vector<std::string> names;
    CpuidResult top{};
    if (!platform.Cpuid(0, top)) return names;
    for (uint32_t leaf : {1u, 7u}) {
        CpuidResult r{};
        if (top.eax < leaf || !platform.Cpuid(leaf, r)) continue;
        for (const OtherFeature& f : kOtherFeatures) {
            const uint32_t word = f.word == 2 ? r.ecx : r.ebx;
            if (f.leaf == leaf && (word >> f.bit & 1u) != 0 &&
                std::find(rated.begin(), rated.end(), f.name) == rated.end())
                names.emplace_back(f.name);
        }
    }
    return names;
}

std::string ClockSourceText(ClockSource source, Platform& platform) {
    return source == ClockSource::kRegistry ? platform.ClockFigureSource()
                                            : ClockSourceName(source);
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        uint32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            uint32_t low = text[++i];
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

// The vendor string is twelve raw bytes; read them as Latin-1.
std::string VendorText(const char (&vendor)[13]) {
    std::string out;
    for (size_t i = 0; i < 12 && vendor[i] != '\0'; ++i) {
        AppendUtf8(out, static_cast<unsigned char>(vendor[i]));
    }
    return out;
}

void AppendJsonString(std::string& out, const std::string& text) {
    out.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string CacheText(int32_t kb) {
    return kb < 0 ? std::string("not determined") : std::to_string(kb) + " KB";
}

}  // namespace

CpuReport BuildCpuReport(Platform& platform) {
    CpuScore score(platform);
    AssessmentDetails details;
    CpuReport report;
    report.capabilityClass = score.AssessCapability(&details);

    report.cpuidAvailable = details.cpuidAvailable != 0;
    report.vendorString = VendorText(details.collection.vendorString);
    report.vendorName = Utf16ToUtf8(details.vendorName.data(), details.vendorName.size());
    report.processorName = Utf16ToUtf8(
        score.processorName, std::char_traits<char16_t>::length(score.processorName));
    report.clockMHz = score.clockMHz;
    report.clockSource = details.collection.clockSource;
    report.clockSourceName = ClockSourceText(report.clockSource, platform);
    report.processorCount = score.processorCount;
    report.l2CacheKB = score.l2CacheKB;
    report.l3CacheKB = score.l3CacheKB;
    report.featureMask = score.featureMask;
    for (unsigned bit = 0; bit < kFeatureCount; ++bit) {
        if (score.featureMask & (1u << bit)) report.features.emplace_back(kFeatureNames[bit]);
    }
    if (report.cpuidAvailable) report.otherFeatures = OtherFeatures(platform, report.features);
    report.packedSignature = details.packedSignature;
    report.capabilityScore = details.capabilityScore;
    report.recommendedSettings = RecommendedSettingsForClass(report.capabilityClass);
    return report;
}

CpuReport BuildCpuReport() { return BuildCpuReport(SystemPlatform()); }

std::string CpuReportToJson(const CpuReport& r) {
    std::string out = "{";
    auto key = [&out](const char* name) {
        if (out.size() > 1) out.push_back(',');
        out.push_back('"');
        out += name;
        out += "\":";
    };
    key("cpuidAvailable");
    out += r.cpuidAvailable ? "true" : "false";
    key("vendorString");
    AppendJsonString(out, r.vendorString);
    key("vendorName");
    AppendJsonString(out, r.vendorName);
    key("processorName");
    AppendJsonString(out, r.processorName);
    key("clockMHz");
    out += std::to_string(r.clockMHz);
    key("clockSource");
    AppendJsonString(out, r.clockSourceName);
    key("processorCount");
    out += std::to_string(r.processorCount);
    key("l2CacheKB");
    out += std::to_string(r.l2CacheKB);
    key("l3CacheKB");
    out += std::to_string(r.l3CacheKB);
    key("featureMask");
    out += std::to_string(r.featureMask);
    for (const auto& [name, list] : {std::pair<const char*, const std::vector<std::string>*>{
                                          "features", &r.features},
                                      {"otherFeatures", &r.otherFeatures}}) {
        key(name);
        out.push_back('[');
        for (size_t i = 0; i < list->size(); ++i) {
            if (i != 0) out.push_back(',');
            AppendJsonString(out, (*list)[i]);
        }
        out.push_back(']');
    }
    key("packedSignature");
    out += std::to_string(r.packedSignature);
    key("capabilityScore");
    out += std::to_string(r.capabilityScore);
    key("capabilityClass");
    out += std::to_string(r.capabilityClass);
    key("recommendedSettings");
    const RecommendedSettings& s = r.recommendedSettings;
    out += "[" + std::to_string(s.width) + "," + std::to_string(s.height) + "," +
           std::to_string(s.word3) + "," + std::to_string(s.word4) + "," +
           std::to_string(s.word5) + "," + std::to_string(s.word6) + "]";
    out.push_back('}');
    return out;
}

std::string CpuReportToText(const CpuReport& r) {
    std::string out;
    auto line = [&out](const char* label, const std::string& value) {
        char head[32];
        std::snprintf(head, sizeof head, "%-19s", label);
        out += head;
        out += value;
        out.push_back('\n');
    };
    // What the module reports to a host comes from the same code run in the
    // host's process; this one ran here.
    line("Assessed:", "in this program's own process, by the module's assessment code");
    if (!r.cpuidAvailable) line("CPUID:", "not available");
    line("Vendor:", r.vendorString.empty() ? r.vendorName
                                           : r.vendorString + " (" + r.vendorName + ")");
    line("Processor name:", r.processorName.empty() ? "(none)" : r.processorName);
    line("Clock:", std::to_string(r.clockMHz) + " MHz (" + r.clockSourceName + ")");
    line("Processors:", std::to_string(r.processorCount));
    line("L2 cache:", CacheText(r.l2CacheKB));
    line("L3 cache:", CacheText(r.l3CacheKB));
    std::string features = Hex(r.featureMask);
    for (const std::string& name : r.features) features += " " + name;
    line("Features:", features);
    std::string others;
    for (const std::string& name : r.otherFeatures) others += (others.empty() ? "" : " ") + name;
    line("Other features:", (others.empty() ? std::string("none") : others) +
                                " (reported by the processor, not rated)");
    line("Packed signature:", Hex(r.packedSignature));
    line("Capability score:", std::to_string(r.capabilityScore));
    line("Capability class:", std::to_string(r.capabilityClass));
    const RecommendedSettings& s = r.recommendedSettings;
    line("Recommended:", std::to_string(s.width) + " x " + std::to_string(s.height) + ", " +
                             std::to_string(s.word3) + ", " + std::to_string(s.word4) + ", " +
                             std::to_string(s.word5) + ", " + std::to_string(s.word6));
    return out;
}

}  // namespace h265dec
