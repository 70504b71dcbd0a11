// A host with a libavcodec of its own: this program links the system's shared
// libavcodec, installs its log callback before and after loading the module,
// and decodes with its libavcodec on one thread while the module decodes on
// another. The module carries its own libavcodec, so neither sees the other:
// the host's callback gets exactly the host's messages, the module still
// reports damage, and both decode every picture right.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "loaded_module.h"
#include "h265dec/vcodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

using h265dec::test::FixturePath;
using h265dec::test::Md5Line;
using h265dec::test::ReadFile;
using h265dec::test::ReferenceMd5;
using h265dec::test::SplitFixture;

// Everything the host's callback receives.
struct HostLog {
    struct Message {
        void* avcl;
        int level;
        std::string text;
    };
    std::mutex mutex;
    std::vector<Message> messages;

    static HostLog& Get() {
        static HostLog log;
        return log;
    }
    static void Callback(void* avcl, int level, const char* format, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        HostLog& log = Get();
        std::lock_guard<std::mutex> lock(log.mutex);
        log.messages.push_back({avcl, level, text});
    }
};

// Something of the host's that logs in its own name.
AVClass HostClass() {
    AVClass c{};
    c.class_name = "host";
    c.item_name = av_default_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}
const AVClass kHostClass = HostClass();
struct HostObject {
    const AVClass* avClass = &kHostClass;
} g_hostObject;

// The host's own decoding: its libavcodec, one thread (so every message of
// its decoder names the one context), cropped pictures packed as I420.
struct HostDecoder {
    AVCodecContext* context = nullptr;
    std::vector<std::string> md5;

    HostDecoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        context = avcodec_alloc_context3(codec);
        context->thread_count = 1;
        context->err_recognition = AV_EF_CRCCHECK;
        if (avcodec_open2(context, codec, nullptr) < 0) avcodec_free_context(&context);
    }
    ~HostDecoder() { avcodec_free_context(&context); }

    void Decode(const std::vector<uint8_t>& stream) {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        for (const h265dec::AccessUnit& unit : h265dec::test::SplitStream(stream)) {
            av_new_packet(packet, static_cast<int>(unit.data.size()));
            std::copy(unit.data.begin(), unit.data.end(), packet->data);
            avcodec_send_packet(context, packet);
            av_packet_unref(packet);
            Receive(frame);
        }
        avcodec_send_packet(context, nullptr);
        Receive(frame);
        avcodec_flush_buffers(context);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    void Receive(AVFrame* frame) {
        while (avcodec_receive_frame(context, frame) == 0) {
            std::vector<uint8_t> planes;
            for (int plane = 0; plane < 3; ++plane) {
                const int w = plane == 0 ? frame->width : frame->width / 2;
                const int h = plane == 0 ? frame->height : frame->height / 2;
                for (int y = 0; y < h; ++y) {
                    const uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
                    planes.insert(planes.end(), row, row + w);
                }
            }
            md5.push_back(Md5Line(md5.size(), frame->width, frame->height, planes.data(), planes.size()));
            av_frame_unref(frame);
        }
    }
};

// One of the module's codecs decoding a fixture on two cores.
struct ModuleSession {
    VCodec* codec = nullptr;
    std::vector<std::string> md5;
    int32_t flags = 0;

    static void OnFrame(void* user, uint8_t* frame, int32_t frameSize, uint32_t, float) {
        auto* self = static_cast<ModuleSession*>(user);
        int32_t width = 0, height = 0;
        self->codec->Control(H265DEC_KEY_PICTURE_WIDTH, &width, 0);
        self->codec->Control(H265DEC_KEY_PICTURE_HEIGHT, &height, 0);
        self->md5.push_back(Md5Line(self->md5.size(), width, height, frame, static_cast<size_t>(frameSize)));
    }

    // Opens, runs `afterOpen`, decodes `fixture`, drains, reads the error word, closes.
    template <typename AfterOpen>
    void Decode(const std::string& fixture, AfterOpen afterOpen) {
        codec->SetFrameCallback(this, &ModuleSession::OnFrame, 0);
        OpenSettings settings = {};
        settings.coreCount = 2;
        EXPECT_EQ(codec->Open(settings), 1);
        afterOpen();
        uint32_t tag = 1;
        for (const h265dec::AccessUnit& unit : SplitFixture(fixture)) {
            codec->Decode(unit.data.data(), static_cast<int32_t>(unit.data.size()),
                          unit.hasParameterSets ? 0 : tag++, 0);
        }
        int32_t drainTag = static_cast<int32_t>(tag);
        codec->Control(H265DEC_KEY_DRAIN, &drainTag, 0);
        codec->Control(H265DEC_KEY_ERROR_FLAGS, &flags, 0);
        codec->Close();
    }
};

constexpr int kHostMarkers = 20;

TEST(Coexistence, HostAndModuleEachKeepTheirOwnLibavcodec) {
    const std::string intact = "i420_bframes";
    // Damage libavcodec reports itself (a PPS missing near the end), through
    // each side's log.
    const std::string damaged = "damaged/pps_absent_near_end";
    const std::vector<std::string> reference = ReferenceMd5(intact);
    ASSERT_FALSE(reference.empty());

    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback(HostLog::Callback);  // before the module is loaded
    h265dec::test::LoadedModule module;
    ASSERT_NE(module.create, nullptr) << dlerror();
    ModuleSession moduleIntact, moduleDamaged;
    ASSERT_NE(module.create(&moduleIntact.codec), nullptr);
    ASSERT_NE(module.create(&moduleDamaged.codec), nullptr);

    HostDecoder host;
    ASSERT_NE(host.context, nullptr);
    HostDecoder hostDamaged;
    ASSERT_NE(hostDamaged.context, nullptr);
    const std::vector<uint8_t> intactStream = ReadFile(FixturePath(intact, ".hevc"));
    const std::vector<uint8_t> damagedStream = ReadFile(FixturePath(damaged, ".hevc"));

    std::atomic<bool> go{false};
    std::thread moduleThread([&] {
        while (!go.load()) std::this_thread::yield();
        moduleIntact.Decode(intact, [] {
            // With the module's decoder open, the host installs its callback again.
            av_log_set_callback(HostLog::Callback);
        });
        moduleDamaged.Decode(damaged, [] {});
    });
    go.store(true);
    for (int i = 0; i < kHostMarkers; ++i) {
        av_log(&g_hostObject, AV_LOG_WARNING, "host message %d\n", i);
        if (i == kHostMarkers / 2) {
            host.Decode(intactStream);
            hostDamaged.Decode(damagedStream);
        }
    }
    moduleThread.join();
    module.release(moduleIntact.codec);
    module.release(moduleDamaged.codec);

    EXPECT_EQ(host.md5, reference);
    EXPECT_EQ(moduleIntact.md5, reference);
    EXPECT_EQ(moduleIntact.flags, 0) << std::hex << moduleIntact.flags;
    EXPECT_EQ(moduleDamaged.flags & H265DEC_ERROR_DAMAGED_STREAM, H265DEC_ERROR_DAMAGED_STREAM)
        << std::hex << moduleDamaged.flags;

    HostLog& log = HostLog::Get();
    std::lock_guard<std::mutex> lock(log.mutex);
    int markers = 0, decoderErrors = 0;
    for (const HostLog::Message& m : log.messages) {
        if (m.avcl == &g_hostObject) {
            EXPECT_EQ(m.text, "host message " + std::to_string(markers) + "\n");
            ++markers;
        } else if (m.avcl == hostDamaged.context || m.avcl == host.context) {
            if (m.level <= AV_LOG_ERROR) ++decoderErrors;
        } else {
            ADD_FAILURE() << "a message not of the host's: " << m.text;
        }
    }
    EXPECT_EQ(markers, kHostMarkers);
    EXPECT_GT(decoderErrors, 0) << "the host's decoder reported no damage";
}

}  // namespace
