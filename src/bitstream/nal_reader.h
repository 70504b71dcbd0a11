// Walks the NAL units of an Annex B byte stream.
#ifndef H265DEC_BITSTREAM_NAL_READER_H
#define H265DEC_BITSTREAM_NAL_READER_H

#include <cstddef>
#include <cstdint>

namespace h265dec {

enum NalType : uint32_t {
    kNalVps = 32,
    kNalSps = 33,
    kNalPps = 34,
    kNalAud = 35,
    kNalEos = 36,
    kNalEob = 37,
    kNalFd = 38,
    kNalSeiPrefix = 39,
    kNalSeiSuffix = 40,
};

// Slices (VCL NAL units) have the types below 32.
inline bool IsVclNal(uint32_t type) { return type < 32; }
inline bool IsParameterSet(uint32_t type) { return type == kNalVps || type == kNalSps || type == kNalPps; }
// Non-VCL types that open the next access unit when they follow its slices:
// delimiter, parameter sets, prefix SEI and the reserved leading types.
inline bool LeadsAccessUnit(uint32_t type) {
    return (type >= kNalVps && type <= kNalAud) || type == kNalSeiPrefix || (type >= 41 && type <= 44) ||
           (type >= 48 && type <= 55);
}

// nuh_layer_id from the two-byte NAL header at `header`.
inline uint32_t NalLayerId(const uint8_t* header) { return ((header[0] & 1u) << 5) | (header[1] >> 3); }
// first_slice_segment_in_pic_flag of a slice: the first bit after the two-byte
// header. Header bytes are never 00 00, so no emulation byte sits before it.
// `size` counts the NAL unit from its header.
inline bool IsFirstSliceOfPicture(const uint8_t* header, size_t size) {
    return size >= 3 && (header[2] & 0x80) != 0;
}

// Whether a VPS, SPS or PPS comes before the first slice of the data (in
// data without slices: anywhere in it).
bool ParameterSetsBeforeFirstSlice(const uint8_t* data, size_t size);

struct NalUnit {
    size_t startCodeOffset;  // first byte of the start code (leading zero_byte included)
    size_t payloadOffset;    // first byte of the NAL header
    size_t payloadSize;      // up to the next start code, trailing zero bytes removed
    uint32_t type;           // nal_unit_type; valid only when payloadSize >= 2
    uint32_t layerId;        // nuh_layer_id; valid only when payloadSize >= 2
};

// Iterates over the NAL units of data[0, size). Bytes before the first start
// code are skipped.
class NalReader {
public:
    NalReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Fills `nal` with the next unit; false at the end of the data.
    bool Next(NalUnit* nal);

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    size_t floor_ = 0;  // end of the previous unit's payload
};

}  // namespace h265dec

#endif  // H265DEC_BITSTREAM_NAL_READER_H
