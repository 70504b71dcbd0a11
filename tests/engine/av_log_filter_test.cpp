// libavcodec's messages about the module's decoders stay out of the host's
// standard error, while the host's own messages still get there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codec/h265dec.h"
#include "test_streams.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace h265dec {
namespace {

// Redirects file descriptor 2 into a temporary file while alive.
class StderrCapture {
public:
    // Flushing first sends text already buffered for stderr to its old target, not into the
    // capture. The saved duplicate of descriptor 2 is what Restore() later puts back.
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() {
        Restore();
        std::fclose(file_);
    }
    // Ends the capture as well as reading it, so anything printed afterwards, such as a failed
    // expectation, reaches the real stderr. The rewind is needed because the duplicated descriptor
    // shares its file position with file_, which the writes left at the end.
    std::string Text() {
        Restore();
        std::string text;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) text.push_back(static_cast<char>(c));
        return text;
    }

private:
    // Runs from both Text() and the destructor; saved_ at -1 marks the work as done, so the second
    // call returns at once. The flush must come before dup2, or buffered text would miss the file.
    void Restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

TEST(AvLogFilter, DamageIsCountedSilentlyAndHostMessagesPassThrough) {
    test::Fixture f;
    if (!test::LoadFixture("i420_noreorder", &f)) GTEST_SKIP() << "fixture missing";
    av_log_set_level(AV_LOG_INFO);

    H265Dec codec;
    OpenSettings settings = {};
    ASSERT_EQ(1, codec.Open(settings));
    std::vector<uint8_t> first = f.Unit(0);
    std::vector<uint8_t> second = f.Unit(1);
    // The second picture's slice names PPS 7, which the stream lacks:
    // libavcodec logs that and drops the slice. (The first slice header
    // bits: first_slice_segment_in_pic_flag, then ue(v) 0001000.)
    const size_t start = test::BytesBeforeFirstSliceOrSei(second.data(), second.size());
    const size_t header = start + (second[start + 2] == 1 ? 3 : 4);  // after the start code
    second[header + 2] = 0x88;

    const AVCodec* hevc = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* hostContext = avcodec_alloc_context3(hevc);
    ASSERT_NE(nullptr, hostContext);

    StderrCapture capture;
    codec.Decode(first.data(), static_cast<int32_t>(first.size()), 0, 0);
    codec.Decode(second.data(), static_cast<int32_t>(second.size()), 1, 0);
    av_log(hostContext, AV_LOG_ERROR, "host context message\n");
    av_log(nullptr, AV_LOG_ERROR, "host global message\n");
    const std::string text = capture.Text();
    avcodec_free_context(&hostContext);

    int32_t flags = 0;
    codec.Control(H265DEC_KEY_ERROR_FLAGS, &flags, 0);
    EXPECT_EQ(H265DEC_ERROR_DAMAGED_STREAM, flags & H265DEC_ERROR_DAMAGED_STREAM);
    EXPECT_NE(std::string::npos, text.find("host context message"));
    EXPECT_NE(std::string::npos, text.find("host global message"));
    // Nothing but the host's two lines.
    EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n')) << text;
}

// Key 274's levels are libavutil's, which the engine passes on unchanged.
static_assert(H265DEC_LOG_PANIC == AV_LOG_PANIC && H265DEC_LOG_FATAL == AV_LOG_FATAL &&
                  H265DEC_LOG_ERROR == AV_LOG_ERROR && H265DEC_LOG_WARNING == AV_LOG_WARNING &&
                  H265DEC_LOG_INFO == AV_LOG_INFO && H265DEC_LOG_VERBOSE == AV_LOG_VERBOSE &&
                  H265DEC_LOG_DEBUG == AV_LOG_DEBUG && H265DEC_LOG_TRACE == AV_LOG_TRACE,
              "message levels");

void H265DEC_CDECL KeepMessage(void* user, int32_t level, const char* text) {
    static_cast<std::vector<std::string>*>(user)->push_back(std::to_string(level) + " " + text);
}

// With a message callback the decoder's words go there, one line each, and
// still count as damage; the host's own still reach standard error alone.
TEST(AvLogFilter, MessageCallbackTakesTheDecodersWordsAndNoneOfTheHosts) {
    test::Fixture f;
    if (!test::LoadFixture("i420_noreorder", &f)) GTEST_SKIP() << "fixture missing";
    av_log_set_level(AV_LOG_INFO);
    H265Dec codec;
    std::vector<std::string> lines;
    MessageSettings messages{KeepMessage, &lines, H265DEC_LOG_INFO, 0};
    ASSERT_EQ(1, codec.Control(H265DEC_KEY_MESSAGE_CALLBACK, reinterpret_cast<int32_t*>(&messages), 0));
    OpenSettings settings = {};
    ASSERT_EQ(1, codec.Open(settings));
    std::vector<uint8_t> first = f.Unit(0);
    std::vector<uint8_t> second = f.Unit(1);
    const size_t start = test::BytesBeforeFirstSliceOrSei(second.data(), second.size());
    second[start + (second[start + 2] == 1 ? 3 : 4) + 2] = 0x88;  // PPS 7, as above

    StderrCapture capture;
    codec.Decode(first.data(), static_cast<int32_t>(first.size()), 0, 0);
    codec.Decode(second.data(), static_cast<int32_t>(second.size()), 1, 0);
    av_log(nullptr, AV_LOG_ERROR, "host global message\n");
    const std::string text = capture.Text();
    codec.Close();

    EXPECT_EQ("host global message\n", text);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines[0].find("16 [hevc @ ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("PPS id out of range: 7")) << lines[0];
    for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find_first_of("\r\n")) << line;
    int32_t flags = 0;
    codec.Control(H265DEC_KEY_ERROR_FLAGS, &flags, 0);
    EXPECT_EQ(H265DEC_ERROR_DAMAGED_STREAM, flags & H265DEC_ERROR_DAMAGED_STREAM);
}

}  // namespace
}  // namespace h265dec
