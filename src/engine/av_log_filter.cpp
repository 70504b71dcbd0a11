#include "engine/av_log_filter.h"

#include <cstring>

#include "engine/frame_damage.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace h265dec {
namespace {

std::mutex g_mutex;
LogSink* g_sinks = nullptr;
std::atomic<uint32_t> g_unattributedFailures{0};
std::once_flag g_installed;
// Static TLS: dynamic TLS in a dlopen-ed module trips LeakSanitizer on
// threads that log, and this pointer is all the module keeps per thread.
__attribute__((tls_model("initial-exec"))) thread_local LogSink* t_scopeSink = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local LogSink* t_unitSink = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_unit = 0;

void MarkDamaged(LogSink* sink) {
    const uint32_t unit = t_unitSink == sink ? t_unit : sink->sendingUnit.load(std::memory_order_relaxed);
    if (unit != 0) sink->damagedUnits[unit % LogSink::kUnitSlots].store(unit, std::memory_order_release);
}

// The sink of the decoder context a message is about, and that context.
LogSink* FindSink(void* avcl, AVCodecContext** context) {
    // Helpers log through contexts of their own whose parent is the
    // decoder's (libavutil's image checks, for one): follow them up.
    for (int depth = 0; avcl != nullptr && depth < 4; ++depth) {
        const AVClass* cls = *static_cast<const AVClass* const*>(avcl);
        if (cls == nullptr || cls == avcodec_get_class() || cls->parent_log_context_offset == 0) break;
        avcl = *reinterpret_cast<void**>(static_cast<uint8_t*>(avcl) + cls->parent_log_context_offset);
    }
    if (avcl == nullptr || *static_cast<const AVClass* const*>(avcl) != avcodec_get_class()) {
        return nullptr;
    }
    // Frame-thread copies of a context share its opaque pointer, so look the
    // sink up by that rather than by the context's address.
    void* opaque = static_cast<AVCodecContext*>(avcl)->opaque;
    for (LogSink* sink = g_sinks; sink != nullptr; sink = sink->next) {
        if (sink == opaque) {
            *context = static_cast<AVCodecContext*>(avcl);
            return sink;
        }
    }
    return nullptr;
}

// The message as one line, to the sink's callback if it still wants it.
void PassMessage(LogSink* sink, void* avcl, int level, const char* format, va_list args) {
    char line[1024];
    int printPrefix = 1;
    av_log_format_line2(avcl, level, format, args, line, sizeof line, &printPrefix);
    size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
    for (char* end = std::strpbrk(line, "\r\n"); end != nullptr; end = std::strpbrk(end, "\r\n")) *end = ' ';
    std::lock_guard<std::recursive_mutex> lock(sink->messageMutex);
    if (sink->messageFn != nullptr && level <= sink->messageLevel.load(std::memory_order_relaxed)) {
        sink->messageFn(sink->messageUser, level, line);
    }
}

void FilterLog(void* avcl, int level, const char* format, va_list args) {
    LogSink* sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        AVCodecContext* context = nullptr;
        sink = FindSink(avcl, &context);
        if (sink == nullptr && avcl == nullptr) sink = t_scopeSink;
        // Release: what the thread did before it logged is seen with the count.
        if (sink != nullptr && level <= AV_LOG_ERROR) {
            MarkDamaged(sink);
            // The picture it decodes carries the mark on to those predicted from it.
            if (context != nullptr) NoteDamage(context);
            sink->errorMessages.fetch_add(1, std::memory_order_release);
        }
    }
    if (sink == nullptr) {
        av_log_default_callback(avcl, level, format, args);
    } else if (level <= sink->messageLevel.load(std::memory_order_relaxed)) {
        // The sink outlives the lock: its decoder, which logs this, is closed
        // before the sink goes.
        PassMessage(sink, avcl, level, format, args);
    }
}

bool Registered(const LogSink* sink) {
    for (const LogSink* s = g_sinks; s != nullptr; s = s->next) {
        if (s == sink) return true;
    }
    return false;
}

}  // namespace

uint32_t LogSink::AllocationFailures() const {
    return allocationFailures.load(std::memory_order_acquire) +
           g_unattributedFailures.load(std::memory_order_acquire);
}

void NoteAllocationFailure() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A thread's unit sink may name a decoder gone since: only a registered
    // one is counted on.
    LogSink* sink = t_scopeSink != nullptr ? t_scopeSink : t_unitSink;
    if (sink != nullptr && Registered(sink)) {
        sink->allocationFailures.fetch_add(1, std::memory_order_release);
    } else {
        g_unattributedFailures.fetch_add(1, std::memory_order_release);
    }
}

void RegisterLogSink(LogSink* sink) {
    std::call_once(g_installed, [] { av_log_set_callback(FilterLog); });
    std::lock_guard<std::mutex> lock(g_mutex);
    sink->next = g_sinks;
    g_sinks = sink;
}

void SetLogMessages(LogSink* sink, MessageFn callback, void* user, int32_t level) {
    std::lock_guard<std::recursive_mutex> lock(sink->messageMutex);
    sink->messageFn = callback;
    sink->messageUser = user;
    sink->messageLevel.store(callback != nullptr ? level : LogSink::kNoMessages, std::memory_order_relaxed);
}

void SetLogUnit(LogSink* sink, int64_t unit) {
    t_unitSink = sink;
    t_unit = LogSink::UnitName(unit);
}

LogScope::LogScope(LogSink* sink) : previous_(t_scopeSink) { t_scopeSink = sink; }

LogScope::~LogScope() { t_scopeSink = previous_; }

void UnregisterLogSink(LogSink* sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (LogSink** link = &g_sinks; *link != nullptr; link = &(*link)->next) {
        if (*link == sink) {
            *link = sink->next;
            break;
        }
    }
}

}  // namespace h265dec
