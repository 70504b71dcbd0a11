// libFuzzer entry for the host's access-unit splitter. The stream is split
// twice, pushed whole and pushed in chunks of fuzzer-chosen sizes: both must
// give the same units, each a piece of the input in order, whose NAL types
// the module's own NAL reader finds again, cut where a picture starts.
//
// Input: byte 0 seeds the chunk sizes, the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "bitstream/nal_reader.h"
#include "fuzz_check.h"

namespace {

using h265dec::AccessUnit;
using h265dec::AnnexBSplitter;

std::vector<AccessUnit> SplitWhole(const uint8_t* data, size_t size) {
    AnnexBSplitter splitter;
    splitter.Push(data, size);
    splitter.Finish();
    FUZZ_CHECK(splitter.BufferedBytes() == 0);
    std::vector<AccessUnit> units;
    for (AccessUnit unit; splitter.Pop(&unit);) units.push_back(std::move(unit));
    return units;
}

std::vector<AccessUnit> SplitInChunks(const uint8_t* data, size_t size, uint8_t seed) {
    AnnexBSplitter splitter;
    std::vector<AccessUnit> units;
    // Chunk sizes up to 2^(seed % 8) bytes, from a fixed generator.
    uint32_t state = 0x9E3779B9u ^ seed;
    const uint32_t limit = 1u << (seed % 8);
    size_t at = 0;
    while (at < size) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t chunk = std::min<size_t>(size - at, 1 + state % limit);
        // Every copy is exactly sized, so a read past a chunk is seen.
        std::vector<uint8_t> piece(data + at, data + at + chunk);
        splitter.Push(piece.data(), piece.size());
        at += chunk;
        if ((state & 3) == 0) {
            for (AccessUnit unit; splitter.Pop(&unit);) units.push_back(std::move(unit));
        }
    }
    splitter.Finish();
    splitter.Push(data, size);  // ignored after Finish
    for (AccessUnit unit; splitter.Pop(&unit);) units.push_back(std::move(unit));
    return units;
}

void CheckUnits(const std::vector<AccessUnit>& units, const uint8_t* data, size_t size) {
    const uint8_t* from = data;
    const uint8_t* const end = data + size;
    bool previousHadSlices = false;
    for (const AccessUnit& unit : units) {
        FUZZ_CHECK(unit.data.size() >= 5 && !unit.nalTypes.empty());
        const uint8_t* d = unit.data.data();
        FUZZ_CHECK((d[0] == 0 && d[1] == 0 && d[2] == 1) || (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1));
        FUZZ_CHECK(unit.data.back() != 0);
        // A piece of the input, after the previous unit.
        const uint8_t* at = std::search(from, end, std::boyer_moore_horspool_searcher(
                                                       unit.data.begin(), unit.data.end()));
        FUZZ_CHECK(at != end);
        from = at + unit.data.size();

        std::vector<uint32_t> types;
        h265dec::NalReader reader(d, unit.data.size());
        h265dec::NalUnit nal;
        // The boundary rule: a slice that starts a picture is the unit's
        // first slice, and where the previous unit had slices, this unit's
        // first slice (if any) starts a picture, unless a delimiter opened it.
        bool slices = false;
        while (reader.Next(&nal)) {
            if (nal.payloadSize < 2) continue;
            types.push_back(nal.type);
            if (!h265dec::IsVclNal(nal.type)) continue;
            const bool first = h265dec::IsFirstSliceOfPicture(d + nal.payloadOffset, nal.payloadSize);
            FUZZ_CHECK(!(slices && first));
            FUZZ_CHECK(slices || first || !previousHadSlices || types.front() == h265dec::kNalAud);
            slices = true;
        }
        previousHadSlices = slices;
        FUZZ_CHECK(types == unit.nalTypes);
        const bool parameterSets = std::any_of(types.begin(), types.end(),
                                               h265dec::IsParameterSet);
        FUZZ_CHECK(parameterSets == unit.hasParameterSets);
    }
}

bool SameUnits(const std::vector<AccessUnit>& a, const std::vector<AccessUnit>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].data != b[i].data || a[i].nalTypes != b[i].nalTypes ||
            a[i].hasParameterSets != b[i].hasParameterSets) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t seed = data[0];
    std::vector<uint8_t> stream(data + 1, data + size);
    const std::vector<AccessUnit> whole = SplitWhole(stream.data(), stream.size());
    CheckUnits(whole, stream.data(), stream.size());
    FUZZ_CHECK(SameUnits(whole, SplitInChunks(stream.data(), stream.size(), seed)));
    return 0;
}
