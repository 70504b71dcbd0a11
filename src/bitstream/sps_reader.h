// Bounded reader for the fields of the SPS that the engine needs itself:
// picture size, conformance window, sample format, DPB size, reorder depth.
// Every read is checked against the end of its NAL unit.
#ifndef H265DEC_BITSTREAM_SPS_READER_H
#define H265DEC_BITSTREAM_SPS_READER_H

#include <cstddef>
#include <cstdint>

namespace h265dec {

struct SequenceInfo {
    uint32_t spsId;
    uint32_t chromaFormatIdc;  // 0 = 4:0:0, 1 = 4:2:0, 2 = 4:2:2, 3 = 4:4:4
    bool separateColourPlanes;
    uint32_t codedWidth;  // pic_width_in_luma_samples
    uint32_t codedHeight;
    // Conformance window in luma samples (already scaled by the chroma subsampling).
    uint32_t cropLeft, cropRight, cropTop, cropBottom;
    uint32_t bitDepthLuma;
    uint32_t bitDepthChroma;
    // For the highest temporal sub-layer.
    uint32_t maxDecPicBuffering;  // sps_max_dec_pic_buffering_minus1 + 1
    uint32_t maxNumReorderPics;
    uint32_t maxLatencyIncreasePlus1;
    uint32_t profileIdc;  // general_profile_idc
    uint32_t levelIdc;    // general_level_idc (30 x level number)
    uint32_t log2CtbSize;
    uint32_t log2MinCbSize;

    uint32_t Width() const { return codedWidth - cropLeft - cropRight; }
    uint32_t Height() const { return codedHeight - cropTop - cropBottom; }
};

// Where the SPS goes on after the fields ParseSps reads, for a reader of the
// rest (from log2_min_luma_transform_block_size_minus2 on).
struct SpsRest {
    uint64_t bitOffset;  // payload bits after the NAL header, escapes not counted
    uint32_t maxSubLayersMinus1;
    uint32_t log2MaxPocLsb;
};

enum class ParseStatus {
    kOk,
    kTruncated,    // the NAL unit ended inside the syntax
    kOutOfRange,   // a syntax element outside its allowed range, an Exp-Golomb
                   // code longer than 32 bits, or an SPS of a layer other than 0
    kNotSps,       // the NAL unit type is not SPS (33)
};

// Parses one SPS NAL unit: `nal` points at its two-byte NAL header (after the
// start code), `size` covers the unit up to the next start code, emulation
// prevention bytes included. `info` is written only on kOk.
//
// The status covers the fields up to the coding block sizes; the rest of the
// unit is not read (`rest`, when given, says where it starts). Pictures are
// limited to 16888 luma samples a side (the largest any level allows), at
// least 1x1 after cropping, with 16..64 CTBs. An SPS with nuh_layer_id > 0
// belongs to a layer this decoder does not decode (and uses another syntax):
// kOutOfRange, so callers should drop such units before parsing.
ParseStatus ParseSps(const uint8_t* nal, size_t size, SequenceInfo* info, SpsRest* rest = nullptr);

// True when a decoder must be rebuilt to follow `next` after pictures were
// decoded under `current`: the output or coded size, chroma format (separate
// planes included), bit depths, DPB size or reorder depth differ.
bool SequenceChangeNeedsReset(const SequenceInfo& current, const SequenceInfo& next);

}  // namespace h265dec

#endif  // H265DEC_BITSTREAM_SPS_READER_H
