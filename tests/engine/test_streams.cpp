#include "test_streams.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bitstream/nal_reader.h"

extern "C" {
#include <libavutil/md5.h>
}

namespace h265dec {
namespace test {
namespace {

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

void AppendPlane(std::vector<uint8_t>* out, const uint8_t* plane, uint32_t width, uint32_t height,
                 uint32_t stride) {
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* line = plane + size_t{row} * stride;
        out->insert(out->end(), line, line + width);
    }
}

}  // namespace

std::vector<uint8_t> Fixture::Unit(size_t index) const {
    const AccessUnit& unit = units.at(index);
    return std::vector<uint8_t>(Data(unit), Data(unit) + unit.size);
}

bool LoadFixture(const std::string& name, Fixture* fixture) {
    const std::string base = std::string(H265DEC_FIXTURES_DIR) + "/" + name;
    std::vector<uint8_t> md5;
    if (!ReadFile(base + ".hevc", &fixture->stream) || !ReadFile(base + ".md5", &md5)) return false;
    fixture->name = name;
    std::istringstream lines(std::string(md5.begin(), md5.end()));
    std::string line;
    while (std::getline(lines, line)) {
        unsigned index = 0, width = 0, height = 0;
        char hex[64] = {};
        if (std::sscanf(line.c_str(), "%u %ux%u %40s", &index, &width, &height, hex) != 4) continue;
        fixture->pictures.push_back({width, height, hex});
    }
    fixture->units = SplitAccessUnits(fixture->stream.data(), fixture->stream.size());
    return true;
}

std::vector<AccessUnit> SplitAccessUnits(const uint8_t* data, size_t size) {
    std::vector<AccessUnit> units;
    NalReader reader(data, size);
    NalUnit nal;
    bool sliceSeen = false;  // the open unit has a slice already
    size_t end = 0;
    while (reader.Next(&nal)) {
        if (nal.payloadSize < 2) continue;
        const uint8_t* header = data + nal.payloadOffset;
        if (nal.layerId != 0) continue;  // other layers
        const bool vcl = IsVclNal(nal.type);
        const bool firstSlice = vcl && IsFirstSliceOfPicture(header, nal.payloadSize);
        const bool opens = units.empty() || (sliceSeen && (LeadsAccessUnit(nal.type) || firstSlice));
        if (opens) {
            if (!units.empty()) units.back().size = end - units.back().offset;
            units.push_back({nal.startCodeOffset, 0, false, false});
            sliceSeen = false;
        }
        AccessUnit& unit = units.back();
        if (IsParameterSet(nal.type)) unit.parameterSets = true;
        if (vcl) {
            unit.picture = true;
            sliceSeen = true;
        }
        end = nal.payloadOffset + nal.payloadSize;
    }
    if (!units.empty()) units.back().size = end - units.back().offset;
    return units;
}

size_t BytesBeforeFirstSliceOrSei(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 4 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const uint32_t type = (data[i + 3] >> 1) & 0x3F;
        if (type < 32 || type == kNalSeiPrefix || type == kNalSeiSuffix) {
            return i > 0 && data[i - 1] == 0 ? i - 1 : i;
        }
        i += 2;
    }
    return size;
}

std::string Md5Hex(const uint8_t* data, size_t size) {
    uint8_t digest[16];
    av_md5_sum(digest, data, size);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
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
