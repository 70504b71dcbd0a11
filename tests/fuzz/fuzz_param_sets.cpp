// libFuzzer entry for the SPS reader: any bytes must parse without reading
// out of bounds, and whatever parses must describe a picture the engine can
// allocate. The rest of what parses goes through the persistent Rice
// workaround's reader too, which must stay in bounds as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitstream/sps_reader.h"
#include "engine/compat/persistent_rice_slice_threads.h"

namespace {

void CheckParsed(const h265dec::SequenceInfo& s) {
    bool ok = s.codedWidth >= 1 && s.codedWidth <= 16888 && s.codedHeight >= 1 &&
              s.codedHeight <= 16888 && s.cropLeft + s.cropRight < s.codedWidth &&
              s.cropTop + s.cropBottom < s.codedHeight && s.Width() >= 1 && s.Height() >= 1 &&
              s.chromaFormatIdc <= 3 && (!s.separateColourPlanes || s.chromaFormatIdc == 3) &&
              s.bitDepthLuma >= 8 && s.bitDepthLuma <= 16 && s.bitDepthChroma >= 8 &&
              s.bitDepthChroma <= 16 && s.maxDecPicBuffering >= 1 && s.maxDecPicBuffering <= 16 &&
              s.maxNumReorderPics < s.maxDecPicBuffering && s.spsId <= 15 &&
              s.log2CtbSize >= 4 && s.log2CtbSize <= 6 && s.log2MinCbSize >= 3 &&
              s.log2MinCbSize <= s.log2CtbSize && s.codedWidth % (1u << s.log2MinCbSize) == 0 &&
              s.codedHeight % (1u << s.log2MinCbSize) == 0 &&
              !h265dec::SequenceChangeNeedsReset(s, s);
    if (!ok) std::abort();
}

void ParseOne(const uint8_t* data, size_t size) {
    // An exactly sized copy, so the sanitizer sees every read past the end.
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t* nal = copy.empty() ? nullptr : copy.data();
    h265dec::SequenceInfo info{};
    h265dec::SpsRest rest{};
    if (h265dec::ParseSps(nal, copy.size(), &info, &rest) == h265dec::ParseStatus::kOk) {
        CheckParsed(info);
        h265dec::SpsMayUsePersistentRice(nal, copy.size(), rest);  // persistent Rice
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ParseOne(data, size);
    // Most inputs fail on the NAL header; also try the same bytes as an SPS body.
    if (size >= 2) {
        std::vector<uint8_t> sps(data, data + size);
        sps[0] = 0x42;
        sps[1] = 0x01;
        ParseOne(sps.data(), sps.size());
    }
    return 0;
}
