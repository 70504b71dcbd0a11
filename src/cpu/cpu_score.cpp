/*
 * Rates the processor: AssessCapability collects its facts, stores them in the object and turns
 * them into a score and then a capability class. ComputeCapabilityScore and NameFactor work from
 * the stored clock, processor count and name, so those fields must be filled first. For example,
 * 3400 MHz gives 27 points, four processors make 94, and a name containing "i5-4" makes 94 * 135 /
 * 100 = 126, which is class 5000.
 */
#include "cpu/cpu_score.h"

#include <cstring>

namespace h265dec {
namespace {

// Rows must stay in falling order of minMHz, since the search stops at the first one that fits.
struct ClockPointsRow {
    uint32_t minMHz;
    uint32_t points;
};

// Searched from the top: the first row not above the clock gives the points.
constexpr ClockPointsRow kClockPointsTable[] = {
    {3675, 30}, {3375, 27}, {3075, 24}, {2775, 21}, {2475, 19},
    {2175, 17}, {1875, 15}, {1575, 13}, {1275, 10}, {975, 7},
};

struct NameFactorRow {
    char substring[256];
    int32_t factor;
};

// The first row found wins, so every fragment stands before the shorter ones
// it contains.
constexpr NameFactorRow kNameFactorTable[] = {
    {"atom", 40},
    {"pentium m", 60},
    {"pentium 3", 50},
    {"pentium 4", 40},
    {"pentium dual", 90},
    {"pentium d", 45},
    {"pentium g", 110},
    {"pentium cpu g", 110},
    {"celeron m", 60},
    {"celeron 3", 50},
    {"celeron 4", 40},
    {"celeron d", 45},
    {"celeron g", 110},
    {"celeron cpu g", 110},
    {"celeron", 70},
    {"core 2 duo", 110},
    {"i3-4", 130},
    {"i5-4", 135},
    {"i7-4", 140},
    {"i3-3", 120},
    {"i5-3", 125},
    {"i7-3", 130},
    {"i3", 110},
    {"i5", 115},
    {"i7", 120},
    {"amd phenom", 100},
    {"amd e", 70},
    {"amd", 90},
};
// A percentage: 100 leaves the points unchanged for a name that no row matches.
constexpr int32_t kNeutralFactor = 100;
constexpr size_t kTextBuffer = 256;

}  // namespace

CpuScore::CpuScore() : platform_(&SystemPlatform()) {}

// Only the address is kept, so the platform must outlive this object.
CpuScore::CpuScore(Platform& platform) : platform_(&platform) {}

int32_t CpuScore::AssessCapability() { return AssessCapability(nullptr); }

int32_t CpuScore::AssessCapability(AssessmentDetails* details) {
    Platform& platform = *platform_;
    ProcessorInfo info{};
    CollectionDetails collection{};
    CollectProcessorInfo(platform, info, &collection);

    clockMHz = static_cast<uint32_t>(info.clockMHz);
    processorCount = info.processorCount;
    featureMask = info.featureMask;
    l2CacheKB = info.l2CacheKB;
    l3CacheKB = info.l3CacheKB;

    // Longer names than 128 units keep their first 128.
    std::memset(processorName, 0, sizeof processorName);
    const uint32_t length = platform.SystemStringLength(info.processorName);
    // Stops one unit short of the capacity, which leaves room for the terminating zero.
    for (uint32_t i = 0; i < length && i < kProcessorNameCapacity - 1; ++i) {
        if (info.processorName[i] == 0) break;
        processorName[i] = info.processorName[i];
    }
    processorName[kProcessorNameCapacity - 1] = 0;

    if (details != nullptr) {
        *details = AssessmentDetails{};
        details->collection = collection;
        details->cpuidAvailable = info.cpuidAvailable;
        details->packedSignature = info.packedSignature;
        if (info.vendorName != nullptr) {
            details->vendorName.assign(info.vendorName,
                                       platform.SystemStringLength(info.vendorName));
        }
    }

    // The strings are released only after the name and, if asked for, the vendor have been copied;
    // the pointers in info must not be used from here on.
    platform.FreeSystemString(info.processorName);
    platform.FreeSystemString(info.vendorName);

    const uint32_t score = ComputeCapabilityScore();
    if (details != nullptr) details->capabilityScore = score;
    return CapabilityClassForScore(score);
}

// Clocks below 975 MHz match no row, so the points stay 0 and neither the processor count nor the
// name can raise the score.
uint32_t CpuScore::ComputeCapabilityScore() const {
    uint32_t points = 0;
    for (const ClockPointsRow& row : kClockPointsTable) {
        if (row.minMHz <= clockMHz) {
            points = row.points;
            break;
        }
    }
    if (processorCount >= 6) {
        // The fraction is dropped at this step, before the name factor applies: 7 points become
        // 31, not 31.5.
        points = static_cast<uint32_t>(static_cast<double>(points) * 4.5);
    } else if (processorCount >= 4) {
        points = static_cast<uint32_t>(static_cast<double>(points) * 3.5);
    } else if (processorCount >= 3) {
        points = static_cast<uint32_t>(static_cast<double>(points) * 2.5);
    } else if (processorCount >= 2) {
        points *= 2;
    }
    const uint32_t factor = static_cast<uint32_t>(NameFactor());
    return points * factor / 100u;
}

int32_t CpuScore::NameFactor() const {
    char lowered[kTextBuffer] = {};
    platform_->WideToCodePage(processorName, lowered, static_cast<int32_t>(kTextBuffer));
    // The zeroed buffer and this forced terminator make the loops below end inside it, however
    // much the conversion wrote.
    lowered[kTextBuffer - 1] = '\0';
    for (char* c = lowered; *c != '\0'; ++c) {
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    }

    // Parentheses do not nest: the first ')' ends what any '(' opened.
    char stripped[kTextBuffer] = {};
    // Dropping parenthesised text lets marks inside a name not split a fragment: "core(tm) 2 duo"
    // becomes "core 2 duo" and matches its row. A ')' with no '(' before it is kept.
    bool inside = false;
    size_t out = 0;
    for (const char* c = lowered; *c != '\0'; ++c) {
        if (*c == '(') {
            inside = true;
        } else if (inside) {
            if (*c == ')') inside = false;
        } else {
            // At most one character is written for each one read, so the result and its terminator
            // fit a buffer of the same size.
            stripped[out++] = *c;
        }
    }
    stripped[out] = '\0';
    // An unclosed '(' would hide the rest of the name; search all of it then.
    const char* text = inside ? lowered : stripped;

    for (const NameFactorRow& row : kNameFactorTable) {
        if (std::strstr(text, row.substring) != nullptr) return row.factor;
    }
    return kNeutralFactor;
}

// Maps the score to one of five classes, tested from the top down; scores from 12 to 19 pass every
// test and get 200.
int32_t CapabilityClassForScore(uint32_t capabilityScore) {
    if (capabilityScore >= 55) return 5000;
    if (capabilityScore >= 35) return 1000;
    if (capabilityScore >= 20) return 500;
    if (capabilityScore < 12) return 100;
    return 200;
}

}  // namespace h265dec
