/*
 * Loads a fixture's stream with its reference pictures and access units, finds where the leading
 * NAL units of a stream end, and hashes a displayed picture. The hash runs over rows copied
 * without their stride padding, so it can be compared with the text LoadFixture took from the .md5
 * file. The functions share no state.
 */
#include "test_streams.h"

#include <cstdio>
#include <fstream>

#include "bitstream/nal_reader.h"

namespace h265dec {
namespace test {
namespace {

void AppendPlane(std::vector<uint8_t>* out, const uint8_t* plane, uint32_t width, uint32_t height,
                 uint32_t stride) {
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* line = plane + size_t{row} * stride;
        out->insert(out->end(), line, line + width);
    }
}

}  // namespace

bool LoadFixture(const std::string& name, Fixture* fixture) {
    fixture->stream = ReadFile(FixturePath(name, ".hevc"));
    // A fixture without pictures has an empty .md5 file, but has one.
    if (fixture->stream.empty() || !std::ifstream(FixturePath(name, ".md5"))) return false;
    const std::vector<std::string> lines = ReferenceMd5(name);
    fixture->name = name;
    for (const std::string& line : lines) {
        unsigned index = 0, width = 0, height = 0;
        char hex[64] = {};
        // A line that does not yield all four fields is passed over, so it adds no picture.
        if (std::sscanf(line.c_str(), "%u %ux%u %40s", &index, &width, &height, hex) != 4) continue;
        fixture->pictures.push_back({width, height, hex});
    }
    fixture->units = SplitStream(fixture->stream);
    return true;
}

size_t BytesBeforeFirstSliceOrSei(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 4 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        // The type is bits 1 to 6 of the first header byte: 0x42 gives 33.
        const uint32_t type = (data[i + 3] >> 1) & 0x3F;
        if (type < 32 || type == kNalSeiPrefix || type == kNalSeiSuffix) {
            // With 0 0 0 1 at offset 10 the match is at 11, and 10 is returned.
            return i > 0 && data[i - 1] == 0 ? i - 1 : i;
        }
        // With the loop's own step this moves 3 bytes, past the start code.
        i += 2;
    }
    return size;
}

std::string PictureMd5(const DisplayedPicture& p) {
    std::vector<uint8_t> packed;
    packed.reserve(size_t{p.yWidth} * p.yHeight * 3 / 2);
    AppendPlane(&packed, p.yAddress, p.yWidth, p.yHeight, p.yStride);
    AppendPlane(&packed, p.uAddress, p.uWidth, p.uHeight, p.uStride);
    AppendPlane(&packed, p.vAddress, p.vWidth, p.vHeight, p.vStride);
    return Md5Hex(packed.data(), packed.size());
}

}  // namespace test
}  // namespace h265dec
