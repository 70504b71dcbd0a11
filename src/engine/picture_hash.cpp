#include "engine/picture_hash.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

namespace h265dec {
namespace {

struct Plane {
    const uint8_t* data;
    int stride;
    int width;
    int height;
    bool wide;  // two bytes per sample
};

uint32_t Sample(const Plane& p, int x, int y) {
    const uint8_t* row = p.data + static_cast<ptrdiff_t>(y) * p.stride;
    if (!p.wide) return row[x];
    uint16_t v;
    std::memcpy(&v, row + 2 * x, 2);
    return v;
}

// kNone when there is no memory for the MD5: no verdict, rather than a
// difference the picture does not have.
HashCheck Md5Check(const Plane& p, const uint8_t expected[16]) {
    AVMD5* md5 = av_md5_alloc();
    if (md5 == nullptr) return HashCheck::kNone;
    av_md5_init(md5);
    const size_t rowBytes = static_cast<size_t>(p.width) * (p.wide ? 2 : 1);
    for (int y = 0; y < p.height; ++y) {
        // Host byte order is little-endian on every target, as the hash wants.
        av_md5_update(md5, p.data + static_cast<ptrdiff_t>(y) * p.stride, rowBytes);
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    return std::memcmp(digest, expected, 16) == 0 ? HashCheck::kMatched : HashCheck::kMismatched;
}

HashCheck Compared(uint32_t computed, uint32_t expected) {
    return computed == expected ? HashCheck::kMatched : HashCheck::kMismatched;
}

// CRC-16/CCITT over the sample bytes, each MSB first, then 16 zero bits.
uint32_t Crc(const Plane& p) {
    uint32_t crc = 0xFFFF;
    auto feed = [&crc](uint32_t byte) {
        for (int bit = 7; bit >= 0; --bit) {
            const uint32_t msb = (crc >> 15) & 1;
            crc = (((crc << 1) + ((byte >> bit) & 1)) & 0xFFFF) ^ (msb * 0x1021);
        }
    };
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const uint32_t v = Sample(p, x, y);
            feed(v & 0xFF);
            if (p.wide) feed(v >> 8);
        }
    }
    for (int i = 0; i < 16; ++i) {
        const uint32_t msb = (crc >> 15) & 1;
        crc = ((crc << 1) & 0xFFFF) ^ (msb * 0x1021);
    }
    return crc;
}

uint32_t Checksum(const Plane& p) {
    uint32_t sum = 0;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const uint32_t mask = (x & 0xFF) ^ (y & 0xFF) ^ (x >> 8) ^ (y >> 8);
            const uint32_t v = Sample(p, x, y);
            sum += (v & 0xFF) ^ mask;
            if (p.wide) sum += (v >> 8) ^ mask;
        }
    }
    return sum;
}

}  // namespace

HashCheck CheckPictureHash(const PictureHashSei& sei, const AVFrame& frame) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    const uint64_t refused = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL;
    const bool planarYuv =
        desc != nullptr && (desc->flags & refused) == 0 &&
        (desc->nb_components == 1 ||
         (desc->nb_components == 3 && (desc->flags & AV_PIX_FMT_FLAG_PLANAR) != 0));
    if (!planarYuv)
        return HashCheck::kNone;
    const uint32_t components =
        sei.components < desc->nb_components ? sei.components : desc->nb_components;
    for (uint32_t c = 0; c < components; ++c) {
        const int shiftX = c == 0 ? 0 : desc->log2_chroma_w;
        const int shiftY = c == 0 ? 0 : desc->log2_chroma_h;
        const Plane plane = {frame.data[c], frame.linesize[c],
                             -((-frame.width) >> shiftX), -((-frame.height) >> shiftY),
                             desc->comp[c].depth > 8};
        HashCheck check = HashCheck::kMismatched;
        switch (sei.kind) {
            case PictureHashSei::kMd5:
                check = Md5Check(plane, sei.md5[c]);
                break;
            case PictureHashSei::kCrc:
                check = Compared(Crc(plane), sei.value[c]);
                break;
            case PictureHashSei::kChecksum:
                check = Compared(Checksum(plane), sei.value[c]);
                break;
        }
        if (check != HashCheck::kMatched) return check;
    }
    return HashCheck::kMatched;
}

}  // namespace h265dec
