// Shared by the reliability tests: a host that drives any VCodec the way the
// README tells hosts to, and the heap's bytes in use.
#ifndef H265DEC_TESTS_RELIABILITY_SUPPORT_H
#define H265DEC_TESTS_RELIABILITY_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"
#include "h265dec/vcodec.h"

namespace h265dec {
namespace test {

// Bytes the program holds on the heap: the sum of the sizes it asked for and
// has not freed (heap_counter.cpp).
size_t HeapInUse();

uint32_t ErrorFlags(VCodec* codec);

// Records what one call did.
struct Step {
    std::string what;
    int32_t result;
    uint32_t flags;  // the error word afterwards
    size_t pictures;  // delivered so far
};

// Drives one codec object: tag 0 for units with parameter sets and a running
// tag otherwise; a tag-0 unit refused while 0x2A is in the word is taken for
// a size change: the held pictures are drained and the unit goes again with
// a tag. Every delivered picture is kept as its MD5 line.
class Host {
public:
    explicit Host(VCodec* codec, bool planeHeader = false);

    VCodec* codec() const { return codec_; }
    const std::vector<std::string>& md5() const { return md5_; }
    const std::vector<Step>& steps() const { return steps_; }
    int callbacks() const { return callbacks_; }

    int32_t Open(int32_t cores);
    int32_t Decode(const AccessUnit& unit);
    int32_t DecodeRaw(const uint8_t* data, int32_t size, uint32_t tag);
    int32_t Drain();  // the number delivered
    int32_t Close();
    // Decodes every unit and drains.
    void DecodeAll(const std::vector<AccessUnit>& units);

private:
    static void OnFrame(void* user, uint8_t* frame, int32_t size, uint32_t tag, float last);
    void Record(const std::string& what, int32_t result);

    VCodec* codec_;
    bool planeHeader_;
    uint32_t nextTag_ = 1;
    int callbacks_ = 0;
    std::vector<std::string> md5_;
    std::vector<Step> steps_;
};

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_RELIABILITY_SUPPORT_H
