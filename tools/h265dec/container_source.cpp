// The H.265 track of a container, through the system's libavformat: each
// packet, in Annex B through the hevc_mp4toannexb filter (it puts the hvcC
// parameter sets of MP4 and Matroska before each IRAP picture), is one
// access unit with the container's timestamp.
//
// libavformat, and the libavcodec and libavutil under it, are opened when the
// first container comes (dlopen by soname), not linked: an Annex B stream
// needs none of them and their many dependencies, and nothing of them can
// meet the module, which carries its own libavcodec. This file alone sees
// their headers, the system's.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "unit_source.h"

namespace h265dec {
namespace host {
namespace {

constexpr int kIoBufferBytes = 1 << 16;

#define H265DEC_STRING(x) #x
#define H265DEC_SONAME(lib, major) "lib" #lib ".so." H265DEC_STRING(major)

// Every function of the three libraries this reader calls, with the library
// that holds it.
#define H265DEC_LIBAV_FUNCTIONS(X)                                                   \
    X(util, av_malloc) X(util, av_free) X(util, av_freep) X(util, av_strerror)        \
    X(util, av_log_set_level) X(util, av_log_set_callback)                           \
    X(util, av_log_default_callback) X(util, av_get_media_type_string)               \
    X(util, av_rescale_q)                                                            \
    X(codec, avcodec_get_name) X(codec, avcodec_parameters_copy) X(codec, av_packet_alloc) \
    X(codec, av_packet_free) X(codec, av_packet_unref) X(codec, av_bsf_get_by_name)  \
    X(codec, av_bsf_alloc) X(codec, av_bsf_init) X(codec, av_bsf_send_packet)        \
    X(codec, av_bsf_receive_packet) X(codec, av_bsf_free)                            \
    X(format, avformat_alloc_context) X(format, avformat_open_input)                 \
    X(format, avformat_find_stream_info) X(format, avformat_close_input)             \
    X(format, av_read_frame) X(format, av_guess_frame_rate) X(format, avio_alloc_context) \
    X(format, avio_context_free) X(format, avio_seek)

// The libraries of the major versions this file was built with, opened once.
struct Libav {
    void* util = nullptr;
    void* codec = nullptr;
    void* format = nullptr;
#define H265DEC_POINTER(lib, name) decltype(&::name) name = nullptr;
    H265DEC_LIBAV_FUNCTIONS(H265DEC_POINTER)
#undef H265DEC_POINTER
    std::string error;  // why they could not be opened

    bool Open() {
        util = dlopen(H265DEC_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        codec = dlopen(H265DEC_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        format = dlopen(H265DEC_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (util == nullptr || codec == nullptr || format == nullptr) {
            const char* why = dlerror();
            error = "container input needs the system's libavformat, which is not there (" +
                    std::string(why != nullptr ? why : "not found") +
                    "; on Debian: apt-get install libavformat" +
                    H265DEC_STRING(LIBAVFORMAT_VERSION_MAJOR) + ")";
            return false;
        }
#define H265DEC_RESOLVE(lib, name)                                            \
    name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));           \
    if (name == nullptr) {                                                    \
        error = "the system's lib" #lib " has no " #name;                     \
        return false;                                                         \
    }
        H265DEC_LIBAV_FUNCTIONS(H265DEC_RESOLVE)
#undef H265DEC_RESOLVE
        return true;
    }
};

// Null, with the reason in `error`, when the libraries are not there.
const Libav* LoadLibav(std::string* error) {
    static Libav opened;
    static const bool loaded = opened.Open();
    if (!loaded) *error = opened.error;
    return loaded ? &opened : nullptr;
}

const Libav* libav = nullptr;  // once LoadLibav gave them

// libavformat's and libavcodec's warnings and errors about the input, which
// the host counts instead of printing unless asked (-v).
std::atomic<uint64_t> g_warnings{0};
bool g_verbose = false;

void CountMessage(void* avcl, int level, const char* format, va_list args) {
    if (level <= AV_LOG_WARNING) g_warnings.fetch_add(1, std::memory_order_relaxed);
    if (g_verbose) libav->av_log_default_callback(avcl, level, format, args);
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    libav->av_strerror(code, text, sizeof text);
    return text;
}

// The input for libavformat: a regular file from its start with seeking,
// a pipe from the bytes the probe already took.
struct InputBridge {
    Input* in;
    std::vector<uint8_t> taken;
    size_t served = 0;

    static int Read(void* opaque, uint8_t* buf, int size) {
        auto* self = static_cast<InputBridge*>(opaque);
        if (self->served < self->taken.size()) {
            const size_t n = std::min(self->taken.size() - self->served, static_cast<size_t>(size));
            std::memcpy(buf, self->taken.data() + self->served, n);
            self->served += n;
            return static_cast<int>(n);
        }
        const long n = self->in->Read(buf, static_cast<size_t>(size));
        if (n == 0) return AVERROR_EOF;
        if (n < 0) return Interrupted() ? AVERROR_EXIT : AVERROR(errno);
        return static_cast<int>(n);
    }

    static int64_t Seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<InputBridge*>(opaque);
        if (whence & AVSEEK_SIZE) return static_cast<int64_t>(self->in->size());
        const int64_t at = self->in->Seek(offset, whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : at;
    }

    static int Interrupt(void*) { return Interrupted() ? 1 : 0; }
};

// What a stream is, for messages: "video hevc", "audio opus".
std::string Describe(const AVStream* st) {
    const char* type = libav->av_get_media_type_string(st->codecpar->codec_type);
    return std::string(type != nullptr ? type : "data") + " " +
           libav->avcodec_get_name(st->codecpar->codec_id);
}

bool IsH265Video(const AVStream* st) {
    return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           st->codecpar->codec_id == AV_CODEC_ID_HEVC;
}

class ContainerSource : public UnitSource {
public:
    ~ContainerSource() override {
        libav->av_packet_free(&packet_);
        libav->av_bsf_free(&filter_);
        libav->avformat_close_input(&format_);
        if (io_ != nullptr) libav->av_freep(&io_->buffer);
        libav->avio_context_free(&io_);
    }

    // False, with the reason in *error, when the input cannot be read.
    bool Open(Input* in, std::vector<uint8_t> chunk, size_t have, int track, std::string* error) {
        bridge_.in = in;
        if (in->seekable() && in->Seek(0, SEEK_SET) == 0) {
            seekable_ = true;
        } else {
            chunk.resize(have);
            bridge_.taken = std::move(chunk);
        }
        auto* buffer = static_cast<uint8_t*>(libav->av_malloc(kIoBufferBytes));
        if (buffer != nullptr)
            io_ = libav->avio_alloc_context(buffer, kIoBufferBytes, 0, &bridge_, InputBridge::Read,
                                     nullptr, seekable_ ? InputBridge::Seek : nullptr);
        format_ = libav->avformat_alloc_context();
        packet_ = libav->av_packet_alloc();
        if (io_ == nullptr || format_ == nullptr || packet_ == nullptr) {
            if (io_ == nullptr) libav->av_free(buffer);
            *error = "out of memory";
            return false;
        }
        io_->seekable = seekable_ ? AVIO_SEEKABLE_NORMAL : 0;
        format_->pb = io_;
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        format_->interrupt_callback = {InputBridge::Interrupt, nullptr};
        int ret = libav->avformat_open_input(&format_, in->name().c_str(), nullptr, nullptr);
        if (ret >= 0) ret = libav->avformat_find_stream_info(format_, nullptr);
        if (ret < 0) {
            *error = "libavformat cannot read it (" + AvError(ret) + ")";
            return false;
        }
        if (!ChooseStream(track, error)) return false;
        return OpenFilter(error);
    }

    bool Next(AccessUnit* unit, int64_t* timestamp) override {
        for (;;) {
            if (!units_.empty()) {
                *unit = std::move(units_.front().first);
                *timestamp = units_.front().second;
                units_.pop_front();
                return true;
            }
            if (ended_ || Interrupted()) return false;
            Fill();
        }
    }

    uint64_t Warnings() const override { return g_warnings.load(std::memory_order_relaxed); }

    uint64_t BytesRead() const override {
        return format_ != nullptr && format_->pb != nullptr
                   ? static_cast<uint64_t>(
                         std::max<int64_t>(libav->avio_seek(format_->pb, 0, SEEK_CUR), 0))
                   : 0;
    }

private:
    bool ChooseStream(int track, std::string* error) {
        const unsigned count = format_->nb_streams;
        if (track >= 0 && static_cast<unsigned>(track) >= count) {
            *error = "--track " + std::to_string(track) + ": it has " + std::to_string(count) +
                     " stream(s), 0 to " + std::to_string(count - 1);
            return false;
        }
        for (unsigned i = 0; i < count && stream_ == nullptr; ++i) {
            if (track < 0 ? IsH265Video(format_->streams[i]) : i == static_cast<unsigned>(track))
                stream_ = format_->streams[i];
        }
        if (stream_ != nullptr && !IsH265Video(stream_)) {
            *error = "its stream " + std::to_string(track) + " is " + Describe(stream_) +
                     ", not H.265 video";
            return false;
        }
        if (stream_ == nullptr) {
            std::string streams;
            for (unsigned i = 0; i < count; ++i)
                streams += (i == 0 ? "" : ", ") + std::to_string(i) + ": " +
                           Describe(format_->streams[i]);
            *error = "it holds no H.265 video (" +
                     (count == 0 ? std::string("no streams") : "its streams: " + streams) + ")";
            return false;
        }
        for (unsigned i = 0; i < count; ++i) {
            if (format_->streams[i] != stream_) format_->streams[i]->discard = AVDISCARD_ALL;
        }
        facts_.format = format_->iformat->long_name != nullptr ? format_->iformat->long_name
                                                               : format_->iformat->name;
        // The rate and the start ffmpeg's own tools take.
        const AVRational rate = libav->av_guess_frame_rate(format_, stream_, nullptr);
        if (rate.num > 0 && rate.den > 0) {
            facts_.rate.num = static_cast<uint32_t>(rate.num);
            facts_.rate.den = static_cast<uint32_t>(rate.den);
        }
        facts_.pictures = stream_->nb_frames > 0 ? static_cast<uint64_t>(stream_->nb_frames) : 0;
        facts_.timeBaseNum = stream_->time_base.num;
        facts_.timeBaseDen = stream_->time_base.den;
        if (format_->start_time != AV_NOPTS_VALUE)
            facts_.start = libav->av_rescale_q(format_->start_time, AV_TIME_BASE_Q, stream_->time_base);
        return true;
    }

    bool OpenFilter(std::string* error) {
        const AVBitStreamFilter* annexB = libav->av_bsf_get_by_name("hevc_mp4toannexb");
        int ret = annexB != nullptr ? libav->av_bsf_alloc(annexB, &filter_) : AVERROR_BSF_NOT_FOUND;
        if (ret >= 0) ret = libav->avcodec_parameters_copy(filter_->par_in, stream_->codecpar);
        if (ret >= 0) {
            filter_->time_base_in = stream_->time_base;
            ret = libav->av_bsf_init(filter_);
        }
        if (ret < 0) *error = "cannot start libavcodec's hevc_mp4toannexb filter: " + AvError(ret);
        return ret >= 0;
    }

    // Reads packets until one gives units, the end, or a failure.
    void Fill() {
        int ret = libav->av_read_frame(format_, packet_);
        if (ret == AVERROR_EOF) {
            ret = libav->av_bsf_send_packet(filter_, nullptr);
            ended_ = true;
        } else if (ret >= 0) {
            const bool ours = packet_->stream_index == stream_->index;
            ret = ours ? libav->av_bsf_send_packet(filter_, packet_) : 0;
            libav->av_packet_unref(packet_);
        }
        if (ret < 0) {
            ended_ = true;
            if (ret != AVERROR_EXIT) error_ = "cannot read " + bridge_.in->name() + ": " + AvError(ret);
            return;
        }
        while ((ret = libav->av_bsf_receive_packet(filter_, packet_)) >= 0) {
            // One packet, one access unit (a packet that holds more gives
            // each of them the packet's timestamp).
            AnnexBSplitter splitter;
            splitter.Push(packet_->data, static_cast<size_t>(packet_->size));
            splitter.Finish();
            AccessUnit unit;
            const int64_t pts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : kNoTimestamp;
            while (splitter.Pop(&unit)) units_.emplace_back(std::move(unit), pts);
            libav->av_packet_unref(packet_);
        }
        if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
            ended_ = true;
            error_ = "libavcodec's hevc_mp4toannexb filter: " + AvError(ret);
        }
    }

    InputBridge bridge_;
    bool seekable_ = false;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVStream* stream_ = nullptr;
    AVBSFContext* filter_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::deque<std::pair<AccessUnit, int64_t>> units_;
    bool ended_ = false;
};

}  // namespace

bool ReadsContainers() { return true; }

std::unique_ptr<UnitSource> MakeContainerSource(Input* in, std::vector<uint8_t> chunk, size_t have,
                                                int track, bool verbose, std::string* error) {
    libav = LoadLibav(error);
    if (libav == nullptr) return nullptr;
    // libavformat and libavcodec say nothing of their own unless asked.
    g_verbose = verbose;
    libav->av_log_set_level(AV_LOG_VERBOSE);
    libav->av_log_set_callback(CountMessage);
    auto source = std::make_unique<ContainerSource>();
    if (!source->Open(in, std::move(chunk), have, track, error)) return nullptr;
    return source;
}

}  // namespace host
}  // namespace h265dec
