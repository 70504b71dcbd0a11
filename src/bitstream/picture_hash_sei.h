// The decoded picture hash SEI message (payloadType 132): an MD5, CRC or
// checksum per colour component of the decoded picture, before cropping.
#ifndef H265DEC_BITSTREAM_PICTURE_HASH_SEI_H
#define H265DEC_BITSTREAM_PICTURE_HASH_SEI_H

#include <cstddef>
#include <cstdint>

namespace h265dec {

constexpr uint32_t kSeiDecodedPictureHash = 132;

struct PictureHashSei {
    enum Kind : uint32_t { kMd5 = 0, kCrc = 1, kChecksum = 2 };  // hash_type

    Kind kind = kMd5;
    uint32_t components = 0;     // 1 for a 4:0:0 picture, else 3
    uint8_t md5[3][16] = {};     // picture_md5, kind kMd5
    uint32_t value[3] = {};      // picture_crc (16 bits) or picture_checksum
};

// Reads one message's payload (emulation prevention bytes removed). The
// component count follows from the payload size: 3 entries when they fit,
// else 1. False for an unknown hash_type or a payload too short for one.
bool ReadPictureHashSei(const uint8_t* payload, size_t size, PictureHashSei* out);

}  // namespace h265dec

#endif  // H265DEC_BITSTREAM_PICTURE_HASH_SEI_H
