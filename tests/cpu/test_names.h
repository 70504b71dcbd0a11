// Test-name helper for parameterised tables.
#ifndef H265DEC_TESTS_CPU_TEST_NAMES_H
#define H265DEC_TESTS_CPU_TEST_NAMES_H

#include <cctype>
#include <string>

namespace h265dec {
namespace test {

// GoogleTest accepts only letters, digits and underscores in names.
inline std::string RowName(const std::string& name) {
    std::string out;
    for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out;
}

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_CPU_TEST_NAMES_H
