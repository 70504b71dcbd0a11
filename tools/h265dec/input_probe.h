// Tells an H.265 Annex B stream from the files people pass by mistake, by
// their first bytes, so that they are named instead of decoded to nothing.
#ifndef H265DEC_TOOLS_INPUT_PROBE_H
#define H265DEC_TOOLS_INPUT_PROBE_H

#include <cstddef>
#include <cstdint>

namespace h265dec {
namespace host {

// Bytes the probe wants before it decides (fewer at the end of the input,
// or once an H.265 parameter set shows).
constexpr size_t kProbeBytes = 4096;

// True once `data` holds an H.265 VPS, SPS or PPS header: the input is
// taken for H.265 without waiting for more (a live stream's first units
// may be small).
bool ShowsH265(const uint8_t* data, size_t size);

// Bytes the probe reads at most, looking for an H.265 NAL unit in an input
// that starts inside one (a stream cut anywhere).
constexpr size_t kProbeMostBytes = 1 << 20;

// True once `data` holds a start code with an H.265 NAL unit header of a
// type the standard defines, on layer 0.
bool HasH265NalUnit(const uint8_t* data, size_t size);

// The container the input is, for those the container reader takes: "an
// MP4 or MOV file", "a Matroska or WebM file", "an MPEG-TS file"; else null.
const char* ContainerName(const uint8_t* data, size_t size);

// What the input is, or null for an input that may be H.265 Annex B
// (anything else the decoder itself reports on): "an empty input", "an MP4
// or MOV file", "a Matroska or WebM file", "an IVF file", "a Y4M file",
// "an H.264 Annex B stream", "data without an H.265 NAL unit" (random bytes,
// zeros), or one of the containers.
const char* NotH265(const uint8_t* data, size_t size);

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_INPUT_PROBE_H
