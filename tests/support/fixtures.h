// Fixture files for the tests that drive the module as a host does: paths,
// bytes, access units cut by the host's splitter, and the MD5 lines of the
// reference pictures.
#ifndef H265DEC_TESTS_SUPPORT_FIXTURES_H
#define H265DEC_TESTS_SUPPORT_FIXTURES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/annexb_splitter.h"

namespace h265dec {
namespace test {

using h265dec::AccessUnit;

std::string FixturePath(const std::string& name, const std::string& extension);
std::vector<uint8_t> ReadFile(const std::string& path);
std::vector<std::string> ReadLines(const std::string& path);  // non-empty lines
std::vector<AccessUnit> SplitStream(const std::vector<uint8_t>& stream);
std::vector<AccessUnit> SplitFixture(const std::string& name);
// NAME.md5 of a fixture: '<index> <W>x<H> <md5>' per picture, display order.
std::vector<std::string> ReferenceMd5(const std::string& name);
// 32 lowercase hex digits.
std::string Md5Hex(const uint8_t* data, size_t size);
// '<index> <W>x<H> <md5>', as the .md5 files and the host's --frame-md5 write it.
std::string Md5Line(size_t index, int32_t width, int32_t height, const uint8_t* planes, size_t size);
void Md5Sum(uint8_t digest[16], const uint8_t* data, size_t size);

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_SUPPORT_FIXTURES_H
