// Compares a decoded picture with the hash its access unit carried. The hash
// covers every decoded sample, so the frame must be the uncropped one
// libavcodec gives with apply_cropping off; samples deeper than 8 bits count
// as two bytes, low byte first.
#ifndef H265DEC_ENGINE_PICTURE_HASH_H
#define H265DEC_ENGINE_PICTURE_HASH_H

#include "bitstream/picture_hash_sei.h"

struct AVFrame;

namespace h265dec {

// The values of the public H265DEC_HASH_* codes.
enum class HashCheck : int { kNone = 0, kMatched = 1, kMismatched = 2 };

// kNone for a frame whose format this check does not know (not planar YUV
// or gray, little-endian).
HashCheck CheckPictureHash(const PictureHashSei& sei, const AVFrame& frame);

}  // namespace h265dec

#endif  // H265DEC_ENGINE_PICTURE_HASH_H
