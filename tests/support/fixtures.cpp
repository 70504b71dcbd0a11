/*
 * Loads test fixtures by name and formats picture checksums. A stream file is read whole and cut
 * into access units, while its .md5 file becomes a list of lines that can be compared directly
 * with those Md5Line builds from decoded planes.
 */
#include "fixtures.h"

#include <cstdio>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavutil/md5.h>
}

namespace h265dec {
namespace test {

std::string FixturePath(const std::string& name, const std::string& extension) {
    return std::string(H265DEC_FIXTURES_DIR) + "/" + name + extension;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, not an error.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Drops the carriage return of CRLF files, which would otherwise break string comparison
        // and make blank lines look non-empty.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::vector<AccessUnit> SplitStream(const std::vector<uint8_t>& stream) {
    AnnexBSplitter splitter;
    splitter.Push(stream.data(), stream.size());
    splitter.Finish();
    std::vector<AccessUnit> units;
    for (AccessUnit unit; splitter.Pop(&unit);) units.push_back(std::move(unit));
    return units;
}

std::vector<AccessUnit> SplitFixture(const std::string& name) {
    return SplitStream(ReadFile(FixturePath(name, ".hevc")));
}

std::vector<std::string> ReferenceMd5(const std::string& name) { return ReadLines(FixturePath(name, ".md5")); }

void Md5Sum(uint8_t digest[16], const uint8_t* data, size_t size) { av_md5_sum(digest, data, size); }

std::string Md5Hex(const uint8_t* data, size_t size) {
    uint8_t digest[16];
    Md5Sum(digest, data, size);
    char hex[33];
    // Each call writes two digits and a terminator that the next overwrites; the last, at offset
    // 30, ends in hex[32], hence 33 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
}

std::string Md5Line(size_t index, int32_t width, int32_t height, const uint8_t* planes, size_t size) {
    return std::to_string(index) + " " + std::to_string(width) + "x" + std::to_string(height) + " " +
           Md5Hex(planes, size);
}

}  // namespace test
}  // namespace h265dec
