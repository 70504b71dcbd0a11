// How a picture lies in the caller's output buffers: I420 (rows of
// max(display width, picture width) luma bytes, chroma rows half as long),
// or with kOutputFormatNative the source's own format (its chroma
// subsampling, rounded up; none for 4:0:0; two bytes a sample above 8
// bits). The one rule for the sizes the engine asks for and checks.
#ifndef H265DEC_ENGINE_OUTPUT_LAYOUT_H
#define H265DEC_ENGINE_OUTPUT_LAYOUT_H

#include <algorithm>
#include <cstdint>

#include "engine/engine_command.h"

namespace h265dec {

// The sample format the output buffers receive.
struct OutputFormat {
    uint32_t bytesPerSample;
    uint32_t chromaShiftX, chromaShiftY;  // log2 of the chroma subsampling
    uint32_t planes;                      // 3, or 1 for 4:0:0
    bool native;

    static constexpr OutputFormat I420() { return {1, 1, 1, 3, false}; }
    // The source's own: chroma_format_idc and bit depth.
    static constexpr OutputFormat Native(uint32_t chromaFormat, uint32_t bitDepth) {
        return {bitDepth > 8 ? 2u : 1u, chromaFormat == 1 || chromaFormat == 2 ? 1u : 0u,
                chromaFormat == 1 ? 1u : 0u, chromaFormat == 0 ? 1u : 3u, true};
    }
};

struct OutputLayout {
    uint32_t stride;        // bytes of a luma row
    uint32_t chromaStride;  // bytes of a chroma row
    uint32_t chromaWidth, chromaHeight;  // samples
    uint32_t planes;
    uint64_t lumaSize;    // buffer 0
    uint64_t chromaSize;  // buffers 1 and 2 each

    static OutputLayout For(uint32_t displayWidth, uint32_t width, uint32_t height,
                            const OutputFormat& format = OutputFormat::I420()) {
        const uint32_t samples = std::max(displayWidth, width);
        const uint64_t luma = uint64_t{samples} * height * format.bytesPerSample;
        if (!format.native) {
            return {samples, samples / 2, width / 2, height / 2, 3, luma, luma / 4};
        }
        const auto Up = [](uint32_t n, uint32_t shift) { return (n + (1u << shift) - 1) >> shift; };
        const uint32_t chromaWidth = format.planes > 1 ? Up(width, format.chromaShiftX) : 0;
        const uint32_t chromaHeight = format.planes > 1 ? Up(height, format.chromaShiftY) : 0;
        const uint32_t chromaStride =
            format.planes > 1 ? Up(samples, format.chromaShiftX) * format.bytesPerSample : 0;
        return {samples * format.bytesPerSample, chromaStride, chromaWidth, chromaHeight, format.planes, luma,
                uint64_t{chromaStride} * chromaHeight};
    }

    bool FitsIn(const OutputBufferDesc& output) const {
        if (output.bufferCount < planes || output.bufferSizes[0] < lumaSize) return false;
        return planes < 3 || (output.bufferSizes[1] >= chromaSize && output.bufferSizes[2] >= chromaSize);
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
