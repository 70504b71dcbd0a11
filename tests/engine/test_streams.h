// Test utilities for the engine tests: fixtures with their reference
// pictures, and the MD5 of a picture the engine wrote.
#ifndef H265DEC_TESTS_ENGINE_TEST_STREAMS_H
#define H265DEC_TESTS_ENGINE_TEST_STREAMS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_command.h"
#include "fixtures.h"

namespace h265dec {
namespace test {

// One line of a fixture's .md5 file.
struct ExpectedPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string md5;
};

struct Fixture {
    std::string name;
    std::vector<uint8_t> stream;
    std::vector<ExpectedPicture> pictures;  // display order
    std::vector<AccessUnit> units;          // as the shared splitter cuts the stream

    // The bytes of unit `index`, as a copy (so a test may reorder or join units).
    std::vector<uint8_t> Unit(size_t index) const { return units.at(index).data; }
};

// Reads NAME.hevc and NAME.md5 from the fixtures folder; false when either is missing.
bool LoadFixture(const std::string& name, Fixture* fixture);

// Bytes before the start code (zero_byte included) of the first slice or
// SEI NAL unit; `size` when there is none. Found by a plain byte scan.
size_t BytesBeforeFirstSliceOrSei(const uint8_t* data, size_t size);

// MD5 of the picture the engine wrote, packed: Y rows, then U, then V.
std::string PictureMd5(const DisplayedPicture& picture);

}  // namespace test
}  // namespace h265dec

// Loads fixture `name` into `var`, or skips the test when it is not there.
#define LOAD_FIXTURE_OR_SKIP(name, var)                        \
    ::h265dec::test::Fixture var;                              \
    if (!::h265dec::test::LoadFixture(name, &var)) {           \
        GTEST_SKIP() << "fixture " << (name) << " is missing"; \
    }

#endif  // H265DEC_TESTS_ENGINE_TEST_STREAMS_H
