// libavcodec alone, as any program would drive it: the stream cut into
// access units, each sent as one packet, every picture received, and at the
// end drain requests until the decoder reports the end of the stream. What
// it gives is libavcodec's own output, the reference for streams whose
// pictures no encoder reconstruction describes (damaged ones).
#ifndef H265DEC_TESTS_DIFFERENTIAL_BARE_DECODER_H
#define H265DEC_TESTS_DIFFERENTIAL_BARE_DECODER_H

#include <cstdint>
#include <string>
#include <vector>

namespace h265dec {
namespace test {

struct BareOptions {
    int threads = 1;
    bool frameThreads = true;  // false: slice threads only (low delay)
};

// One '<index> <W>x<H> <md5>' line per picture, display order, the MD5 over
// the cropped picture in the README's 8-bit 4:2:0 view.
std::vector<std::string> BareDecode(const std::vector<uint8_t>& stream, const BareOptions& options);

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_DIFFERENTIAL_BARE_DECODER_H
