// How a picture lies in the caller's output buffers: I420, rows of
// max(display width, picture width) luma bytes, chroma rows half as long.
// The one rule for the sizes the engine asks for and checks.
#ifndef H265DEC_ENGINE_OUTPUT_LAYOUT_H
#define H265DEC_ENGINE_OUTPUT_LAYOUT_H

#include <algorithm>
#include <cstdint>

#include "engine/engine_command.h"

namespace h265dec {

struct OutputLayout {
    uint32_t stride;
    uint64_t lumaSize;    // buffer 0
    uint64_t chromaSize;  // buffers 1 and 2 each

    static OutputLayout For(uint32_t displayWidth, uint32_t width, uint32_t height) {
        const uint32_t stride = std::max(displayWidth, width);
        const uint64_t luma = uint64_t{stride} * height;
        return {stride, luma, luma / 4};
    }

    bool FitsIn(const OutputBufferDesc& output) const {
        return output.bufferCount >= 3 && output.bufferSizes[0] >= lumaSize &&
               output.bufferSizes[1] >= chromaSize && output.bufferSizes[2] >= chromaSize;
    }
};

// The code for a request whose buffers are missing, null or empty.
inline uint32_t CheckOutputBuffers(const OutputBufferDesc& output) {
    if (output.bufferCount == 0) return kErrorNoBufferCount;
    uint32_t count = std::min<uint32_t>(output.bufferCount, kMaxOutputBuffers);
    for (uint32_t i = 0; i < count; ++i) {
        if (output.buffers[i] == nullptr) return kErrorNullBuffer;
        if (output.bufferSizes[i] == 0) return kErrorZeroBufferSize;
    }
    return kEngineOk;
}

}  // namespace h265dec

#endif  // H265DEC_ENGINE_OUTPUT_LAYOUT_H
