// The cross-built libavcodec (x86 assembly, Windows threads) decodes every fixture to
// the reference pictures, with one thread, frame threads and slice threads. The
// expected MD5s are the fixtures' own (never from our decoder), over the 8-bit I420
// view that tests/fixtures/README.md defines.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream/annexb_splitter.h"

namespace {

// Decodes the listed fixture streams with libavcodec directly and compares size and MD5 of each
// picture, in output order, with the list stored beside the stream. decode cuts a file into access
// units, sends them as packets and gathers one Picture per frame received. i420_md5 first reduces
// the frame to 8-bit 4:2:0, so a single list serves the different sample formats and the three
// thread settings. A separate test checks which codecs the library offers.
const std::string kFixtures = H265DEC_FIXTURES_DIR;

struct Picture {
    int width;
    int height;
    std::string md5;
    bool operator==(const Picture& o) const { return width == o.width && height == o.height && md5 == o.md5; }
};

// Lets GoogleTest print readable pictures when two lists differ.
std::ostream& operator<<(std::ostream& os, const Picture& p)
{
    return os << p.width << "x" << p.height << " " << p.md5;
}

std::vector<std::string> fixture_names()
{
    // Only the first field of a line is taken as the name. An unreadable file gives an empty list,
    // which the test rejects before its loop.
    std::vector<std::string> names;
    std::ifstream in(kFixtures + "/fixtures.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        if (fields >> name) names.push_back(name);
    }
    return names;
}

std::vector<Picture> expected_pictures(const std::string& name)
{
    std::vector<Picture> pictures;
    std::ifstream in(kFixtures + "/" + name + ".md5");
    std::string index, size, md5;
    while (in >> index >> size >> md5) {
        Picture p{};
        // The size field has the form 416x240, which also keeps it a single word for the stream
        // extraction above.
        std::sscanf(size.c_str(), "%dx%d", &p.width, &p.height);
        p.md5 = md5;
        pictures.push_back(p);
    }
    return pictures;
}

// One 8-bit plane of the I420 view, sample (x, y) of a plane with the given depth.
uint8_t sample8(const AVFrame* f, int plane, int x, int y, int depth)
{
    // linesize counts bytes, not samples, so the row is found on the byte pointer before any cast
    // to 16-bit samples.
    const uint8_t* row = f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane];
    if (depth == 8) return row[x];
    const unsigned v = reinterpret_cast<const uint16_t*>(row)[x];
    const int shift = depth - 8;
    // Rounds to nearest, then clamps, because rounding can pass the top of the range: with 10
    // bits, 512 gives 514 >> 2 = 128, but 1023 gives 1025 >> 2 = 256, which must become 255.
    return static_cast<uint8_t>(std::min((v + (1u << (shift - 1))) >> shift, 255u));
}

std::string i420_md5(const AVFrame* f)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    const int depth = d->comp[0].depth;
    const int w = f->width, h = f->height, cw = w / 2, ch = h / 2;
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.push_back(sample8(f, 0, x, y, depth));
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                unsigned v;
                if (d->nb_components == 1) {
                    // Grey pictures have no chroma planes to read; 128 is the neutral chroma
                    // value.
                    v = 128;
                } else if (d->log2_chroma_h == 1) {  // 4:2:0
                    v = sample8(f, plane, x, y, depth);
                } else if (d->log2_chroma_w == 1) {  // 4:2:2
                    // Samples are reduced to 8 bits before the average, and halves round up: 100
                    // and 101 give 202 >> 1 = 101. Averaging at full depth first could change the
                    // result, and with it the MD5.
                    v = (sample8(f, plane, x, 2 * y, depth) + sample8(f, plane, x, 2 * y + 1, depth) + 1u) >> 1;
                } else {  // 4:4:4
                    // Averages each 2x2 block with the same rounding: 10, 10, 11 and 11 give 44 >>
                    // 2 = 11.
                    v = (sample8(f, plane, 2 * x, 2 * y, depth) + sample8(f, plane, 2 * x + 1, 2 * y, depth) +
                            sample8(f, plane, 2 * x, 2 * y + 1, depth) +
                            sample8(f, plane, 2 * x + 1, 2 * y + 1, depth) + 2u) >> 2;
                }
                out.push_back(static_cast<uint8_t>(v));
            }
        }
    }
    uint8_t digest[16];
    av_md5_sum(digest, out.data(), static_cast<int>(out.size()));
    char hex[33];
    // Size 3 leaves room for two digits and a terminator; the next pair overwrites that
    // terminator, and the last one lands in hex[32].
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

struct Threading {
    const char* name;
    int count;
    int type;
};

std::vector<Picture> decode(const std::string& path, const Threading& t)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::vector<Picture> pictures;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (!codec || !ctx || !pkt || !frame) {
        ADD_FAILURE() << "allocation failed";
        return pictures;
    }
    // The threading fields and flags must be set before avcodec_open2, which sets up the threads
    // from them.
    ctx->thread_count = t.count;
    ctx->thread_type = t.type;
    ctx->flags |= AV_CODEC_FLAG_UNALIGNED;  // exact left crops
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);

    // Takes frames until the decoder wants more input or reaches its end. Running it after each
    // packet keeps the decoder's output from filling up and blocking the next send.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            pictures.push_back({frame->width, frame->height, i420_md5(frame)});
            av_frame_unref(frame);
        }
    };
    // One access unit per packet, cut by the module's own splitter: libavcodec's
    // parser ends a unit at a SEI or PPS between the slices of one picture.
    h265dec::AnnexBSplitter splitter;
    splitter.Push(data.data(), data.size());
    splitter.Finish();
    h265dec::AccessUnit unit;
    while (splitter.Pop(&unit)) {
        // The packet only borrows the unit's bytes. It carries no buffer reference, so libavcodec
        // makes its own copy during the send, and the unit can be refilled in the next round.
        pkt->data = unit.data.data();
        pkt->size = static_cast<int>(unit.data.size());
        avcodec_send_packet(ctx, pkt);  // damaged pictures surface as missing MD5s
        drain();
    }
    // A null packet starts the flush. Pictures still held for reordering or by frame threads come
    // out only in the drain that follows.
    avcodec_send_packet(ctx, nullptr);
    drain();

    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return pictures;
}

const Threading kThreadings[] = {
    {"OneThread", 1, FF_THREAD_FRAME},
    {"FrameThreads", 4, FF_THREAD_FRAME},
    {"SliceThreads", 4, FF_THREAD_SLICE},
};

class CrossBuiltEngine : public ::testing::TestWithParam<Threading> {};

TEST_P(CrossBuiltEngine, DecodesEveryFixtureToTheReference)
{
    const std::vector<std::string> names = fixture_names();
    ASSERT_FALSE(names.empty()) << "no fixtures.txt under " << kFixtures;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(decode(kFixtures + "/" + name + ".hevc", GetParam()), expected_pictures(name));
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, CrossBuiltEngine, ::testing::ValuesIn(kThreadings),
    [](const ::testing::TestParamInfo<Threading>& p) { return std::string(p.param.name); });

TEST(EngineBuild, HasOnlyTheHevcDecoderAndParser)
{
    EXPECT_NE(avcodec_find_decoder(AV_CODEC_ID_HEVC), nullptr);
    EXPECT_EQ(avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
    EXPECT_EQ(avcodec_find_encoder(AV_CODEC_ID_HEVC), nullptr);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_HEVC);
    EXPECT_NE(parser, nullptr);
    // av_parser_close accepts null, so a failed check above does not end in a crash here.
    av_parser_close(parser);
    EXPECT_EQ(av_parser_init(AV_CODEC_ID_H264), nullptr);
}

}  // namespace
