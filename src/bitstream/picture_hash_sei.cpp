#include "bitstream/picture_hash_sei.h"

namespace h265dec {

bool ReadPictureHashSei(const uint8_t* payload, size_t size, PictureHashSei* out) {
    if (payload == nullptr || size < 1 || payload[0] > PictureHashSei::kChecksum) return false;
    static constexpr size_t kEntryBytes[] = {16, 2, 4};
    PictureHashSei sei;
    sei.kind = static_cast<PictureHashSei::Kind>(payload[0]);
    const size_t entry = kEntryBytes[sei.kind];
    if (size >= 1 + 3 * entry) {
        sei.components = 3;
    } else if (size >= 1 + entry) {
        sei.components = 1;
    } else {
        return false;
    }
    const uint8_t* p = payload + 1;
    for (uint32_t c = 0; c < sei.components; ++c, p += entry) {
        if (sei.kind == PictureHashSei::kMd5) {
            for (size_t i = 0; i < 16; ++i) sei.md5[c][i] = p[i];
        } else {
            uint32_t v = 0;
            for (size_t i = 0; i < entry; ++i) v = v << 8 | p[i];
            sei.value[c] = v;
        }
    }
    *out = sei;
    return true;
}

}  // namespace h265dec
