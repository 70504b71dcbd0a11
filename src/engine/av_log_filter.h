// libavcodec logs through one process-wide callback. Messages about our own
// decoder contexts must not reach the host's standard error, and their error
// messages are the only per-picture sign of damage the library gives; all
// other messages go on to libavutil's default handler.
#ifndef H265DEC_ENGINE_AV_LOG_FILTER_H
#define H265DEC_ENGINE_AV_LOG_FILTER_H

#include <atomic>
#include <cstdint>

namespace h265dec {

// One per decoder context. The context's `opaque` must point to its sink.
struct LogSink {
    explicit LogSink(void* owner_) : owner(owner_) {}
    void* const owner;
    std::atomic<uint32_t> errorMessages{0};
    LogSink* next = nullptr;
};

// Installs the filtering callback on first use.
void RegisterLogSink(LogSink* sink);
void UnregisterLogSink(LogSink* sink);

// While it lives, what libavcodec logs on this thread without a context (its
// parameter-set parser does) counts as `sink`'s. Frame threads parse on
// threads of their own, out of its reach.
class LogScope {
public:
    explicit LogScope(LogSink* sink);
    ~LogScope();
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

private:
    LogSink* previous_;
};

}  // namespace h265dec

#endif  // H265DEC_ENGINE_AV_LOG_FILTER_H
