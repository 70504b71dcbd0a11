// Shared by the reliability tests: a host that drives any VCodec the way the
// README tells hosts to, and the heap's bytes in use.
#ifndef H265DEC_TESTS_RELIABILITY_SUPPORT_H
#define H265DEC_TESTS_RELIABILITY_SUPPORT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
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

// What an object's message callback (key 274) receives, on whichever
// thread: each line with its level, whether a thread other than the one
// that made the log logged it, and whether it came after End().
class MessageLog {
public:
    struct Line {
        int32_t level;
        std::string text;
        bool otherThread;
        bool afterEnd;
    };

    // Passes the codec's messages at `level` and more severe ones here; the
    // result of the Control call.
    int32_t Register(VCodec* codec, int32_t level = H265DEC_LOG_VERBOSE);
    // Called right after the call that must end the messages returned.
    void End() { ended_.store(true); }
    std::vector<Line> Lines() const;
    // Lines that hold `text`.
    size_t Count(const std::string& text) const;

    MessageSettings settings{};

private:
    static void H265DEC_CDECL OnMessage(void* user, int32_t level, const char* text);

    const std::thread::id owner_ = std::this_thread::get_id();
    std::atomic<bool> ended_{false};
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_RELIABILITY_SUPPORT_H
