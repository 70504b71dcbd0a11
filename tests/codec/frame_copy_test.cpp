// CopyPictureToFrameBuffer over the layouts it meets: packed planes back to
// back (copied as one run), packed planes with a gap (odd sizes: the gap in
// the frame buffer must keep its bytes), strided rows; with and without the
// plane header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/h265dec.h"

namespace h265dec {
namespace {

constexpr uint8_t kUntouched = 0xEE;  // frame buffer bytes the copy must not write
constexpr uint8_t kSourceGap = 0xA5;  // source bytes outside the planes

uint8_t Sample(int plane, uint32_t row, uint32_t column) {
    return static_cast<uint8_t>((plane * 89 + row * 17 + column * 5) % 0xA0);
}

// Sample() into each plane's rows of `rows[i]` bytes, `strides[i]` apart.
void Fill(uint8_t* const planes[3], const uint32_t rows[3], const uint32_t heights[3], const uint32_t strides[3]) {
    for (int i = 0; i < 3; ++i)
        for (uint32_t row = 0; row < heights[i]; ++row)
            for (uint32_t column = 0; column < rows[i]; ++column)
                planes[i][row * strides[i] + column] = Sample(i, row, column);
}

// What the frame buffer must hold: the same samples, rows packed, each plane
// at its start; a header before them when `header` is set; every other byte
// as it was (header bytes 40-63, a gap before V, the tail).
std::vector<uint8_t> Expected(const uint8_t* frame, bool header, const size_t starts[3], const uint32_t rows[3],
                              const uint32_t heights[3], uint32_t width, uint32_t height) {
    std::vector<uint8_t> want(kFrameBufferSize, kUntouched);
    for (int i = 0; i < 3; ++i)
        for (uint32_t row = 0; row < heights[i]; ++row)
            for (uint32_t column = 0; column < rows[i]; ++column)
                want[starts[i] + size_t{row} * rows[i] + column] = Sample(i, row, column);
    if (header) {
        PlaneHeader h;
        std::memset(&h, kUntouched, sizeof(h));
        const uintptr_t origin = sizeof(void*) == 4 ? reinterpret_cast<uintptr_t>(frame) : 0;
        h.yPlane = static_cast<uint32_t>(origin + starts[0]);
        h.uPlane = static_cast<uint32_t>(origin + starts[1]);
        h.vPlane = static_cast<uint32_t>(origin + starts[2]);
        h.yRowLength = static_cast<int32_t>(rows[0]);
        h.uRowLength = h.vRowLength = static_cast<int32_t>(rows[1]);
        h.width = static_cast<int32_t>(width);
        h.height = static_cast<int32_t>(height);
        h.word8 = 0;
        h.word9 = 1;
        std::memcpy(want.data(), &h, sizeof(h));
    }
    return want;
}

struct Layout {
    const char* name;
    uint32_t width, height;
    uint32_t yStride, cStride;
    // Where U and V start in the source block; 0 puts them as the engine
    // does: U after stride * height bytes, V a quarter of that after U.
    uint32_t uOffset, vOffset;
};

struct FrameCopyCase {
    Layout layout;
    bool planeHeader;
};

std::string CaseName(const testing::TestParamInfo<FrameCopyCase>& info) {
    return std::string(info.param.layout.name) + (info.param.planeHeader ? "_Header" : "_NoHeader");
}

class FrameCopyTest : public testing::TestWithParam<FrameCopyCase> {};

TEST_P(FrameCopyTest, WritesThePlanesAndNothingElse) {
    const Layout& l = GetParam().layout;
    const bool header = GetParam().planeHeader;
    const uint32_t cw = l.width / 2, ch = l.height / 2;
    const uint32_t uOffset = l.uOffset != 0 ? l.uOffset : l.yStride * l.height;
    const uint32_t vOffset = l.vOffset != 0 ? l.vOffset : uOffset + l.yStride * l.height / 4;
    std::vector<uint8_t> block(std::max(uOffset, vOffset) + l.cStride * ch + 64, kSourceGap);
    DisplayedPicture p{};
    p.yAddress = block.data();
    p.uAddress = block.data() + uOffset;
    p.vAddress = block.data() + vOffset;
    p.yWidth = l.width, p.yHeight = l.height, p.yStride = l.yStride;
    p.uWidth = p.vWidth = cw;
    p.uHeight = p.vHeight = ch;
    p.uStride = p.vStride = l.cStride;
    uint8_t* planes[3] = {p.yAddress, p.uAddress, p.vAddress};
    const uint32_t widths[3] = {l.width, cw, cw}, heights[3] = {l.height, ch, ch};
    const uint32_t strides[3] = {l.yStride, l.cStride, l.cStride};
    Fill(planes, widths, heights, strides);

    std::vector<uint8_t> frame(kFrameBufferSize, kUntouched);
    CopyPictureToFrameBuffer(p, frame.data(), header, FrameFormat{});

    // The planes at width*height and a quarter of it after.
    const size_t luma = size_t{l.width} * l.height;
    const size_t base = header ? kPlaneHeaderSize : 0;
    const size_t starts[3] = {base, base + luma, base + luma + luma / 4};
    const std::vector<uint8_t> want = Expected(frame.data(), header, starts, widths, heights, l.width, l.height);
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(int{want[i]}, int{frame[i]}) << "byte " << i;
    }
}

const Layout kLayouts[] = {
    // One run: packed, back to back, even size.
    {"PackedEven", 64, 32, 64, 32, 0, 0},
    {"PackedHd1080", 1920, 1080, 1920, 960, 0, 0},
    // Packed planes, but the engine's quarter of an odd luma size leaves a gap before V.
    {"PackedOddWidth", 65, 32, 65, 32, 0, 0},
    {"PackedOddBoth", 65, 33, 65, 32, 0, 0},
    // Packed planes the source keeps apart.
    {"PackedApart", 64, 32, 64, 32, 4096, 8192},
    {"PackedChromaSwapped", 64, 32, 64, 32, 2048 + 512, 2048},
    // Rows with padding.
    {"Strided", 64, 32, 96, 48, 0, 0},
    {"StridedOdd", 65, 33, 80, 40, 0, 0},
    {"OwnChromaStride", 64, 32, 64, 40, 2048, 2048 + 640},
    {"Narrow", 2, 2, 64, 32, 0, 0},
};

std::vector<FrameCopyCase> Cases() {
    std::vector<FrameCopyCase> cases;
    for (const Layout& l : kLayouts)
        for (bool header : {false, true}) cases.push_back({l, header});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Layouts, FrameCopyTest, testing::ValuesIn(Cases()), CaseName);

// In the source's own format (key 272): rows of two bytes a sample above 8
// bits, chroma at its own size (none for 4:0:0), V right after U, the
// header's row lengths in bytes.
struct NativeCase {
    const char* name;
    uint32_t chromaFormat, bitDepth, width, height, cw, ch;
};

class NativeFrameCopyTest : public testing::TestWithParam<NativeCase> {};

TEST_P(NativeFrameCopyTest, WritesEachPlaneWholeRightAfterTheOneBefore) {
    const NativeCase& c = GetParam();
    const uint32_t bytes = c.bitDepth > 8 ? 2 : 1;
    const uint32_t yRow = c.width * bytes, cRow = c.cw * bytes;
    const uint32_t yStride = yRow + 6, cStride = cRow + 4;  // padded rows in the source
    std::vector<uint8_t> block(yStride * c.height + 2 * cStride * c.ch + 16, kSourceGap);
    DisplayedPicture p{};
    p.yAddress = block.data();
    p.uAddress = p.yAddress + yStride * c.height;
    p.vAddress = p.uAddress + cStride * c.ch;
    p.yWidth = c.width, p.yHeight = c.height, p.yStride = yStride;
    p.uWidth = p.vWidth = c.cw;
    p.uHeight = p.vHeight = c.ch;
    p.uStride = p.vStride = cStride;
    uint8_t* planes[3] = {p.yAddress, p.uAddress, p.vAddress};
    const uint32_t rows[3] = {yRow, cRow, cRow}, heights[3] = {c.height, c.ch, c.ch};
    const uint32_t strides[3] = {yStride, cStride, cStride};
    Fill(planes, rows, heights, strides);

    std::vector<uint8_t> frame(kFrameBufferSize, kUntouched);
    FrameFormat format;
    format.native = true;
    format.chromaFormat = c.chromaFormat;
    format.bitDepth = c.bitDepth;
    CopyPictureToFrameBuffer(p, frame.data(), true, format);

    const size_t starts[3] = {kPlaneHeaderSize, kPlaneHeaderSize + size_t{yRow} * c.height,
                              kPlaneHeaderSize + size_t{yRow} * c.height + size_t{cRow} * c.ch};
    const std::vector<uint8_t> want = Expected(frame.data(), true, starts, rows, heights, c.width, c.height);
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(int{want[i]}, int{frame[i]}) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, NativeFrameCopyTest,
                         testing::Values(NativeCase{"Yuv420p10", 1, 10, 64, 32, 32, 16},
                                         NativeCase{"Yuv422p10", 2, 10, 64, 32, 32, 32},
                                         NativeCase{"Yuv444p12Odd", 3, 12, 33, 17, 33, 17},
                                         NativeCase{"Yuv444p8", 3, 8, 64, 32, 64, 32},
                                         NativeCase{"Gray10", 0, 10, 64, 32, 0, 0}),
                         [](const testing::TestParamInfo<NativeCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace h265dec
