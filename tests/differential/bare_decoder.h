// libavcodec alone, as any program would drive it: the stream cut into
// access units, each sent as one packet, every picture received, and at the
// end drain requests until the decoder reports the end of the stream. What
// it gives is libavcodec's own output, the reference for streams whose
// pictures no encoder reconstruction describes (damaged ones).
#ifndef H265DEC_TESTS_DIFFERENTIAL_BARE_DECODER_H
#define H265DEC_TESTS_DIFFERENTIAL_BARE_DECODER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace h265dec {
namespace test {

struct BareOptions {
    int threads = 1;
    bool frameThreads = true;  // false: slice threads only (low delay)
};

// The loop itself, fed one access unit at a time: after each, every picture
// libavcodec has ready is taken.
class BareLoop {
public:
    explicit BareLoop(const BareOptions& options);
    ~BareLoop();
    BareLoop(const BareLoop&) = delete;
    BareLoop& operator=(const BareLoop&) = delete;

    void Decode(const uint8_t* unit, size_t size);
    // Takes what is still held, to the end of the stream.
    void Drain();
    // One '<index> <W>x<H> <md5>' line per picture so far, display order,
    // the MD5 over the cropped picture in the README's 8-bit 4:2:0 view.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    int Receive();

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<std::string> lines_;
};

// The stream cut into access units by the textbook rule, through the loop.
std::vector<std::string> BareDecode(const std::vector<uint8_t>& stream, const BareOptions& options);

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_DIFFERENTIAL_BARE_DECODER_H
