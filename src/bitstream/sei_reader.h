// Walks the messages of one SEI NAL unit.
#ifndef H265DEC_BITSTREAM_SEI_READER_H
#define H265DEC_BITSTREAM_SEI_READER_H

#include <cstddef>
#include <cstdint>

#include "bitstream/nal_index.h"
#include "bitstream/picture_hash_sei.h"

namespace h265dec {

struct SeiMessage {
    static constexpr size_t kMaxPayload = 256;  // every message the module reads fits

    uint32_t payloadType;
    uint32_t payloadSize;  // as the message states it
    uint32_t copied;       // bytes in payload: payloadSize, cut at kMaxPayload or the unit's end
    uint8_t payload[kMaxPayload];  // emulation prevention bytes removed
};

class SeiReader {
public:
    // `nal` points at the two-byte NAL header; `size` covers the unit.
    SeiReader(const uint8_t* nal, size_t size);
    // The next message; false after the last one or where the unit ends early.
    bool Next(SeiMessage* message);

private:
    // The next byte of the unescaped payload; false at the unit's end.
    bool Byte(uint8_t* value);

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 2;  // after the NAL header
    int zeros_ = 0;   // zero bytes just read, for emulation prevention
};

// The decoded picture hash of an access unit: the first one in a suffix SEI
// of layer 0. False when the unit carries none.
bool FindDecodedPictureHash(const NalIndex& unit, PictureHashSei* hash);

}  // namespace h265dec

#endif  // H265DEC_BITSTREAM_SEI_READER_H
