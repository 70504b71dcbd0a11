// Hand-built Annex B byte streams for the splitter and host tests.
#ifndef H265DEC_TESTS_SUPPORT_STREAM_BUILDER_H
#define H265DEC_TESTS_SUPPORT_STREAM_BUILDER_H

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace h265dec {
namespace test {

using Bytes = std::vector<uint8_t>;

enum : uint32_t {
    kTrailN = 0,
    kTrailR = 1,
    kIdrWRadl = 19,
    kVps = 32,
    kSps = 33,
    kPps = 34,
    kAud = 35,
    kEos = 36,
    kEob = 37,
    kFd = 38,
    kSeiPrefix = 39,
    kSeiSuffix = 40,
};

inline Bytes Sc3() { return {0, 0, 1}; }
inline Bytes Sc4() { return {0, 0, 0, 1}; }

// A NAL unit: two-byte header (layer 0, temporal id 0) and `body`.
inline Bytes Nal(uint32_t type, const Bytes& body) {
    Bytes b = {static_cast<uint8_t>(type << 1), 0x01};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A slice NAL unit; its first body bit is first_slice_segment_in_pic_flag.
inline Bytes Slice(uint32_t type, bool firstInPicture, const Bytes& rest = {0x9A, 0x33, 0x71}) {
    Bytes body = {static_cast<uint8_t>(firstInPicture ? 0xC4 : 0x44)};
    body.insert(body.end(), rest.begin(), rest.end());
    return Nal(type, body);
}

// A non-VCL NAL unit with a few nonzero payload bytes.
inline Bytes NonVcl(uint32_t type) { return Nal(type, {0x0C, 0x01, 0xFF, 0x80}); }

inline Bytes Cat(std::initializer_list<Bytes> chunks) {
    Bytes out;
    for (const Bytes& p : chunks) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_SUPPORT_STREAM_BUILDER_H
