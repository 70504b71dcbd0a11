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
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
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

std::string Md5Line(size_t index, int32_t width, int32_t height, const uint8_t* planes, size_t size) {
    uint8_t digest[16];
    av_md5_sum(digest, planes, size);
    char line[96];
    int n = std::snprintf(line, sizeof line, "%zu %dx%d ", index, width, height);
    for (uint8_t byte : digest) n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x", byte);
    return line;
}

}  // namespace test
}  // namespace h265dec
