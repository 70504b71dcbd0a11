#include "bare_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

namespace h265dec {
namespace test {
namespace {

struct Nal {
    size_t begin, end;  // start code to the end of the payload
    unsigned type;
    bool firstSliceInPicture;
};

// The NAL units of the stream, written here again so that the reference
// shares no code with the module or its host.
std::vector<Nal> Nals(const std::vector<uint8_t>& s) {
    std::vector<size_t> codes;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) codes.push_back(i);
    }
    std::vector<Nal> nals;
    for (size_t k = 0; k < codes.size(); ++k) {
        const size_t payload = codes[k] + 3;
        size_t end = k + 1 < codes.size() ? codes[k + 1] : s.size();
        while (end > payload && s[end - 1] == 0) --end;
        if (end - payload < 2) continue;
        const unsigned type = (s[payload] >> 1) & 0x3F;
        const bool first = type < 32 && end - payload >= 3 && (s[payload + 2] & 0x80) != 0;
        nals.push_back({codes[k], end, type, first});
    }
    return nals;
}

bool LeadsAccessUnit(unsigned type) {
    return (type >= 32 && type <= 34) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
}

// Access units by the textbook rule: a delimiter starts one, and so does the
// first slice of a picture, together with the parameter sets and prefix SEI
// right before it.
std::vector<std::vector<uint8_t>> AccessUnits(const std::vector<uint8_t>& s) {
    constexpr size_t kNone = static_cast<size_t>(-1);
    std::vector<std::vector<uint8_t>> units;
    const std::vector<Nal> nals = Nals(s);
    size_t unitStart = 0, leading = kNone;
    bool haveVcl = false;
    auto cut = [&](size_t at) {
        if (at > unitStart) units.emplace_back(s.begin() + nals[unitStart].begin, s.begin() + nals[at - 1].end);
        unitStart = at;
        haveVcl = false;
        leading = kNone;
    };
    for (size_t i = 0; i < nals.size(); ++i) {
        const unsigned type = nals[i].type;
        if (type == 35) {
            cut(i);
        } else if (type < 32) {
            if (haveVcl && nals[i].firstSliceInPicture) cut(leading != kNone ? leading : i);
            haveVcl = true;
            leading = kNone;
        } else if (haveVcl && leading == kNone && LeadsAccessUnit(type)) {
            leading = i;
        }
    }
    cut(nals.size());
    return units;
}

uint8_t To8Bit(const AVFrame* f, int plane, int x, int y, int depth) {
    const uint8_t* row = f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane];
    if (depth == 8) return row[x];
    const unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
    return static_cast<uint8_t>(std::min((v + (1u << (depth - 9))) >> (depth - 8), 255u));
}

std::string Md5Line(size_t index, const AVFrame* f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    const int w = f->width, h = f->height, depth = d->comp[0].depth;
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.push_back(To8Bit(f, 0, x, y, depth));
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < h / 2; ++y) {
            for (int x = 0; x < w / 2; ++x) {
                if (d->nb_components < 3) {
                    out.push_back(128);
                } else if (d->log2_chroma_w == 1 && d->log2_chroma_h == 1) {
                    out.push_back(To8Bit(f, plane, x, y, depth));
                } else if (d->log2_chroma_w == 1) {
                    out.push_back(static_cast<uint8_t>(
                        (To8Bit(f, plane, x, 2 * y, depth) + To8Bit(f, plane, x, 2 * y + 1, depth) + 1) >> 1));
                } else {
                    const int sum = To8Bit(f, plane, 2 * x, 2 * y, depth) + To8Bit(f, plane, 2 * x + 1, 2 * y, depth) +
                                    To8Bit(f, plane, 2 * x, 2 * y + 1, depth) +
                                    To8Bit(f, plane, 2 * x + 1, 2 * y + 1, depth);
                    out.push_back(static_cast<uint8_t>((sum + 2) >> 2));
                }
            }
        }
    }
    uint8_t digest[16];
    av_md5_sum(digest, out.data(), static_cast<int>(out.size()));
    char line[96];
    int n = std::snprintf(line, sizeof line, "%zu %dx%d ", index, w, h);
    for (uint8_t b : digest) n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x", b);
    return line;
}

}  // namespace

BareLoop::BareLoop(const BareOptions& options) {
    // What libavcodec says of damage is no news here: the module's tests see it.
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = options.threads;
    context_->thread_type = options.frameThreads ? (FF_THREAD_FRAME | FF_THREAD_SLICE) : FF_THREAD_SLICE;
    context_->flags |= AV_CODEC_FLAG_UNALIGNED;  // exact left and top cropping
    if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
}

BareLoop::~BareLoop() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
}

int BareLoop::Receive() {
    for (;;) {
        const int ret = avcodec_receive_frame(context_, frame_);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return ret;
        if (ret < 0) continue;  // a picture that failed: the next one may not
        lines_.push_back(Md5Line(lines_.size(), frame_));
        av_frame_unref(frame_);
    }
}

void BareLoop::Decode(const uint8_t* unit, size_t size) {
    if (context_ == nullptr || av_new_packet(packet_, static_cast<int>(size)) < 0) return;
    std::memcpy(packet_->data, unit, size);
    while (avcodec_send_packet(context_, packet_) == AVERROR(EAGAIN)) Receive();
    av_packet_unref(packet_);
    Receive();
}

void BareLoop::Drain() {
    if (context_ == nullptr) return;
    avcodec_send_packet(context_, nullptr);
    while (Receive() != AVERROR_EOF) {
    }
}

std::vector<std::string> BareDecode(const std::vector<uint8_t>& stream, const BareOptions& options) {
    BareLoop loop(options);
    for (const std::vector<uint8_t>& unit : AccessUnits(stream)) loop.Decode(unit.data(), unit.size());
    loop.Drain();
    return loop.lines();
}

}  // namespace test
}  // namespace h265dec
