// Turns a decoded picture of any HEVC sample format into cropped, packed 8-bit
// 4:2:0 planes with fixed, exact rules (no dithering, no filter choice):
//  - depth d > 8: v -> min((v + 2^(d-9)) >> (d-8), 255)
//  - 4:2:2 chroma: each vertical pair (a + b + 1) >> 1
//  - 4:4:4 chroma: each 2x2 block (a + b + c + d + 2) >> 2, after depth reduction
//  - 4:0:0: U = V = 128
#ifndef H265DEC_ENGINE_PICTURE_CONVERT_H
#define H265DEC_ENGINE_PICTURE_CONVERT_H

#include <cstddef>
#include <cstdint>

#include "engine/convert_rows.h"

namespace h265dec {

struct SourcePicture {
    const uint8_t* planes[3];
    ptrdiff_t strides[3];  // bytes
    int planeCount;        // 1 for 4:0:0, else 3
    int chromaShiftX;      // log2 of the horizontal chroma subsampling
    int chromaShiftY;
    int bitDepth;          // 8..16; above 8 samples are 16-bit little-endian
    int cropLeft, cropTop; // luma samples
    int width, height;     // output size (after cropping)
};

struct I420Target {
    uint8_t* planes[3];
    size_t strides[3];  // Y, U, V row strides; U and V rows hold width / 2 bytes
};

// With the fastest row kernels of this processor.
void ConvertToI420(const SourcePicture& source, const I420Target& target);

// The cropped planes as they are, into the target's planes and row strides:
// rows of width (chroma: its width, rounded up) times the bytes a sample
// takes, 16-bit little-endian words above 8 bits; no chroma for 4:0:0.
void CopySamples(const SourcePicture& source, const I420Target& target);
// With the given ones (tests and benchmarks hold versions against each other).
void ConvertToI420(const SourcePicture& source, const I420Target& target, const ConvertRows& rows);

}  // namespace h265dec

#endif  // H265DEC_ENGINE_PICTURE_CONVERT_H
