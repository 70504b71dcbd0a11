// The decoded picture hash check against the hashes x265 wrote from its own
// reconstruction: every kind, 8 and 10 bits, every chroma format, a cropped
// picture (the hash covers the rows the crop removes), and one altered hash.
#include "engine/picture_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/picture_hash_sei.h"
#include "bitstream/sei_reader.h"
#include "common/alloc_fault.h"
#include "fixtures.h"
#include "indexed_unit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace h265dec {
namespace test {
namespace {

struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// Decodes a stream without reordering and checks picture i against the hash
// of unit i: the results, in order.
std::vector<HashCheck> CheckStream(const std::string& name) {
    std::vector<HashCheck> results;
    std::unique_ptr<AVCodecContext, CodecFree> ctx(
        avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_HEVC)));
    ctx->apply_cropping = 0;  // as the engine decodes
    ctx->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx.get(), nullptr, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<PictureHashSei> hashes;
    auto receive = [&]() {
        while (avcodec_receive_frame(ctx.get(), frame) == 0) {
            const size_t i = results.size();
            results.push_back(i < hashes.size() ? CheckPictureHash(hashes[i], *frame)
                                                : HashCheck::kNone);
            av_frame_unref(frame);
        }
    };
    for (const AccessUnit& unit : SplitFixture(name)) {
        PictureHashSei sei;
        if (std::none_of(unit.nalTypes.begin(), unit.nalTypes.end(),
                         [](uint32_t t) { return t < 32; }))
            continue;
        EXPECT_TRUE(FindDecodedPictureHash(test::IndexedUnit(unit.data.data(), unit.data.size()), &sei))
            << name << ": a picture without a hash";
        hashes.push_back(sei);
        av_new_packet(packet, static_cast<int>(unit.data.size()));
        std::copy(unit.data.begin(), unit.data.end(), packet->data);
        EXPECT_EQ(avcodec_send_packet(ctx.get(), packet), 0);
        av_packet_unref(packet);
        receive();
    }
    avcodec_send_packet(ctx.get(), nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
    return results;
}

struct HashCase {
    const char* fixture;
    PictureHashSei::Kind kind;
    int mismatchAt;  // -1: every picture matches
};

TEST(CheckPictureHash, AgreesWithTheEncodersHashes) {
    const HashCase cases[] = {
        {"i420_noreorder", PictureHashSei::kMd5, -1},
        {"hd1080_cropped", PictureHashSei::kMd5, -1},  // coded 1088 rows, 1080 shown
        {"main10", PictureHashSei::kMd5, -1},
        {"yuv422", PictureHashSei::kMd5, -1},
        {"yuv444", PictureHashSei::kMd5, -1},
        {"yuv400", PictureHashSei::kMd5, -1},
        {"host/hash_crc", PictureHashSei::kCrc, -1},
        {"host/hash_checksum", PictureHashSei::kChecksum, -1},
        {"host/hash_checksum_gray", PictureHashSei::kChecksum, -1},
        {"host/hash_wrong", PictureHashSei::kMd5, 1},
    };
    for (const HashCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::vector<HashCheck> results = CheckStream(c.fixture);
        ASSERT_EQ(results.size(), ReferenceMd5(c.fixture).size());
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i], static_cast<int>(i) == c.mismatchAt ? HashCheck::kMismatched
                                                                      : HashCheck::kMatched)
                << "picture " << i;
        }
        PictureHashSei sei;
        const AccessUnit first = SplitFixture(c.fixture).front();
        ASSERT_TRUE(FindDecodedPictureHash(test::IndexedUnit(first.data.data(), first.data.size()), &sei));
        EXPECT_EQ(sei.kind, c.kind);
    }
}

// Without memory for the MD5 there is no verdict: a picture is not called
// different for it.
TEST(CheckPictureHash, GivesNoVerdictWithoutMemoryForTheMd5) {
    AVFrame* frame = av_frame_alloc();
    ASSERT_NE(frame, nullptr);
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 16;
    frame->height = 16;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    for (int c = 0; c < 3; ++c)
        std::fill_n(frame->data[c], frame->linesize[c] * (c == 0 ? 16 : 8), 0x80);
    PictureHashSei sei;
    sei.kind = PictureHashSei::kMd5;
    sei.components = 3;  // all-zero digests: no picture has them
    EXPECT_EQ(CheckPictureHash(sei, *frame), HashCheck::kMismatched);

    ArmAllocationFailure(1, AllocationSource::kLibavcodec);
    const HashCheck check = CheckPictureHash(sei, *frame);
    const int64_t counted = ArmAllocationFailure(0, AllocationSource::kLibavcodec);
    av_frame_free(&frame);
    if (counted == 0)
        GTEST_SKIP() << "libavcodec's allocations do not pass the module's hook (system library)";
    EXPECT_EQ(check, HashCheck::kNone);
}

TEST(ReadPictureHashSei, TakesItsComponentCountFromThePayloadSize) {
    struct Case {
        std::vector<uint8_t> payload;
        bool ok;
        uint32_t components;
        uint32_t value0;
    };
    const Case cases[] = {
        {{}, false, 0, 0},
        {{3, 1, 2}, false, 0, 0},                       // no such hash_type
        {{1, 0xAB}, false, 0, 0},                       // a CRC needs two bytes
        {{1, 0xAB, 0xCD}, true, 1, 0xABCD},
        {{1, 0xAB, 0xCD, 1, 2, 3, 4}, true, 3, 0xABCD},
        {{2, 1, 2, 3, 4}, true, 1, 0x01020304},
        {{2, 1, 2, 3, 4, 5, 6, 7, 8}, true, 1, 0x01020304},  // 2 entries: not 3
    };
    for (const Case& c : cases) {
        PictureHashSei sei;
        EXPECT_EQ(ReadPictureHashSei(c.payload.data(), c.payload.size(), &sei), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(sei.components, c.components);
        EXPECT_EQ(sei.value[0], c.value0);
    }
}

}  // namespace
}  // namespace test
}  // namespace h265dec
