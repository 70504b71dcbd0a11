#include "decode_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "decode_session.h"
#include "messages.h"
#include "module_loader.h"
#include "output_writer.h"

namespace h265dec {
namespace host {
namespace {

// Closes a stream this program opened; standard streams stay open.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr && f != stdin && f != stdout) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

int RunDecode(const DecodeOptions& opt) {
    const bool fromStdin = opt.input == "-";
    FilePtr in(fromStdin ? stdin : std::fopen(opt.input.c_str(), "rb"));
    if (!in) {
        Error("cannot open %s: %s", opt.input.c_str(), std::strerror(errno));
        return kExitUsage;
    }
    const std::string inputName = fromStdin ? "standard input" : opt.input;

    std::string loadError;
    std::unique_ptr<Module> module = Module::Load(opt.module, &loadError);
    if (!module) {
        Error("%s", loadError.c_str());
        return kExitUsage;
    }

    FilePtr out;
    std::vector<std::unique_ptr<PictureWriter>> writers;
    if (!opt.output.empty()) {
        const bool toStdout = opt.output == "-";
        out.reset(toStdout ? stdout : std::fopen(opt.output.c_str(), "wb"));
        if (!out) {
            Error("cannot create %s: %s", opt.output.c_str(), std::strerror(errno));
            return kExitUsage;
        }
        const std::string name = toStdout ? "standard output" : opt.output;
        const Muxer& muxer = toStdout ? *FindMuxer("yuv") : MuxerForPath(opt.output);
        writers.push_back(muxer.make(out.get(), name));
    }
    if (opt.frameMd5) writers.push_back(MakeMd5Printer(stdout, "standard output"));

    CodecHandle codec(*module, module->Create());
    if (codec.get() == nullptr) {
        Error("the module could not create a decoder (no memory)");
        return kExitUsage;
    }
    DecodeSession session(codec.get(), std::move(writers));
    codec->SetFrameCallback(&session, &DecodeSession::OnFrame, 0);
    // A module without the key decodes in its one mode.
    int32_t mode = opt.lowDelay ? H265DEC_THREAD_MODE_LOW_DELAY : H265DEC_THREAD_MODE_THROUGHPUT;
    codec->Control(H265DEC_KEY_THREAD_MODE, &mode, 0);
    OpenSettings settings{};
    settings.coreCount = opt.threads;
    if (codec->Open(settings) == 0) {
        int32_t word = 0;
        codec->Control(H265DEC_KEY_ERROR_FLAGS, &word, 0);
        Error("the module could not open a decoder with %d core(s) (error flags 0x%X)",
              opt.threads, static_cast<unsigned>(word));
        return kExitUsage;
    }

    AnnexBSplitter splitter;
    AccessUnit unit;
    std::vector<uint8_t> chunk(1 << 20);
    bool readError = false;
    bool going = true;
    while (going) {
        const size_t n = std::fread(chunk.data(), 1, chunk.size(), in.get());
        if (n == 0) {
            readError = std::ferror(in.get()) != 0;
            break;
        }
        splitter.Push(chunk.data(), n);
        while (going && splitter.Pop(&unit)) going = session.DecodeUnit(unit);
    }
    const int readErrno = errno;
    if (going && !readError) {
        splitter.Finish();
        while (going && splitter.Pop(&unit)) going = session.DecodeUnit(unit);
        if (going && opt.drain) session.Drain();
    }
    codec->Close();
    int status = session.Finish();
    if (readError) {
        Error("cannot read %s: %s", inputName.c_str(), std::strerror(readErrno));
        status = kExitUsage;
    }
    if (out && out.get() != stdout) {
        if (std::fclose(out.release()) != 0 && status != kExitUsage) {
            Error("cannot write %s: %s", opt.output.c_str(), std::strerror(errno));
            status = kExitUsage;
        }
    }
    if (opt.frameMd5 || opt.output == "-") {
        if (std::fflush(stdout) != 0 && status != kExitUsage) {
            Error("cannot write standard output: %s", std::strerror(errno));
            status = kExitUsage;
        }
    }
    return status;
}

}  // namespace host
}  // namespace h265dec
