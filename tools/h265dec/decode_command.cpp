#include "decode_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "decode_session.h"
#include "error_names.h"
#include "input_file.h"
#include "input_probe.h"
#include "messages.h"
#include "module_loader.h"
#include "output_writer.h"
#include "unit_source.h"

namespace h265dec {
namespace host {
namespace {

constexpr int kExitInterrupted = 130;

// Closes a stream this program opened; standard streams stay open.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr && f != stdin && f != stdout) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Reads on from `have` bytes until `want`, the end, or until `enough` says
// so: the start the probe looks at.
long ReadUntil(Input* in, std::vector<uint8_t>* buf, size_t have, size_t want,
               bool (*enough)(const uint8_t*, size_t)) {
    while (have < want && !enough(buf->data(), have)) {
        const long n = in->Read(buf->data() + have, std::min(buf->size(), want) - have);
        if (n < 0) return n;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    return static_cast<long>(have);
}

// Opens what the input holds: an Annex B stream, or a container's H.265
// track; null when it is neither or cannot be read (said why). The probe
// reads the input's first bytes; a sure sign of H.265 (a parameter set)
// ends the reading early, so that a live stream starts at once, and an
// input without any H.265 NAL unit is read further before it is called
// something else.
std::unique_ptr<UnitSource> OpenSource(Input* in, const Options& opt) {
    std::vector<uint8_t> chunk(kProbeMostBytes);
    long got = ReadUntil(in, &chunk, 0, kProbeBytes, ShowsH265);
    const char* container =
        got > 0 ? ContainerName(chunk.data(), static_cast<size_t>(got)) : nullptr;
    if (container == nullptr && got >= static_cast<long>(kProbeBytes))
        got = ReadUntil(in, &chunk, static_cast<size_t>(got), kProbeMostBytes, HasH265NalUnit);
    if (got < 0) {
        if (!Interrupted()) Error("cannot read %s: %s", in->name().c_str(), std::strerror(errno));
        return nullptr;
    }
    const auto have = static_cast<size_t>(got);
    if (container != nullptr) {
        std::string error;
        std::unique_ptr<UnitSource> source =
            MakeContainerSource(in, std::move(chunk), have, opt.track, opt.verbose, &error);
        if (!source) Error("%s is %s: %s", in->name().c_str(), container, error.c_str());
        return source;
    }
    if (const char* what = NotH265(chunk.data(), have)) {
        Error("%s is %s, not an H.265 Annex B stream", in->name().c_str(), what);
        return nullptr;
    }
    if (opt.track >= 0) {
        Error("--track %d: %s is an Annex B stream, which has no tracks", opt.track,
              in->name().c_str());
        return nullptr;
    }
    return MakeAnnexBSource(in, std::move(chunk), have);
}

// The writer -o asks for (its stream in `out`) and the --frame-md5 lines.
int MakeWriters(const Options& opt, FilePtr* out,
                std::vector<std::unique_ptr<PictureWriter>>* writers) {
    if (!opt.output.empty()) {
        const bool toStdout = opt.output == "-";
        const Muxer& muxer = !opt.muxer.empty() ? *FindMuxer(opt.muxer)
                             : toStdout        ? *FindMuxer("yuv")
                                               : MuxerForPath(opt.output);
        OutputTarget target;
        target.path = opt.output;
        target.name = toStdout ? "standard output" : opt.output;
        target.startNumber = opt.startNumber;
        if (!muxer.opensFiles) {
            out->reset(toStdout ? stdout : std::fopen(opt.output.c_str(), "wb"));
            if (!*out) {
                Error("cannot create %s: %s", opt.output.c_str(), std::strerror(errno));
                return kExitUsage;
            }
            target.stream = out->get();
        } else if (toStdout) {
            Error("--muxer %s writes files of its own: give -o a file name", muxer.name);
            return kExitUsage;
        }
        writers->push_back(muxer.make(target));
    }
    if (opt.frameMd5) writers->push_back(MakeMd5Printer({stdout, "standard output", "-"}));
    return kExitOk;
}

// Feeds the source's units; drains at its end when asked. False when the
// source failed (said why).
bool DecodeInput(UnitSource* source, const Options& opt, DecodeSession* decoding) {
    source->LimitUnitBytes(decoding->MaxUnitBytes());
    AccessUnit unit;
    int64_t timestamp = kNoTimestamp;
    bool going = true;
    while (going && source->Next(&unit, &timestamp)) {
        decoding->InputRead(source->BytesRead());
        if (const uint64_t dropped = source->TakeOversized()) decoding->RefuseOversized(dropped);
        going = decoding->DecodeUnit(unit, timestamp);
    }
    if (const uint64_t dropped = source->TakeOversized()) decoding->RefuseOversized(dropped);
    if (source->Warnings() > 0 && !opt.verbose) {
        Note("the container reader warned %llu time(s) about the input (-v shows what)",
             static_cast<unsigned long long>(source->Warnings()));
    }
    if (going && !source->error().empty()) {
        Error("%s", source->error().c_str());
        return false;
    }
    if (going && !Interrupted() && opt.drain) decoding->Drain();
    return true;
}

// Closes the output file and flushes standard output: kExitUsage when a
// write failed, else `status`.
int CloseOutputs(const Options& opt, FilePtr* out, int status) {
    if (*out && out->get() != stdout) {
        if (std::fclose(out->release()) != 0 && status != kExitUsage) {
            Error("cannot write %s: %s", opt.output.c_str(), std::strerror(errno));
            status = kExitUsage;
        }
    }
    if (opt.frameMd5 || opt.output == "-") {
        // A reader that went away took what it wanted: no failure.
        if (std::fflush(stdout) != 0 && errno != EPIPE && status != kExitUsage) {
            Error("cannot write standard output: %s", std::strerror(errno));
            status = kExitUsage;
        }
    }
    return status;
}

// -v: what the module's libavcodec says about the stream, each line after the
// module's name. It comes from the decoder's threads too: one fprintf per
// line keeps lines whole, and on a terminal each first clears the progress
// line it would run into.
struct ModuleMessages {
    std::string prefix;
    MessageSettings settings;
};

void H265DEC_CDECL PassModuleMessage(void* user, int32_t /*level*/, const char* message) {
    std::fprintf(stderr, "%s%s\n", static_cast<const ModuleMessages*>(user)->prefix.c_str(), message);
}

// What the module says about the stream goes to standard error from now on,
// as libavformat's about the container does (a module without key 274 says
// nothing); `messages` lives as long as the codec.
void PassModuleMessages(VCodec* codec, const std::string& moduleName, ModuleMessages* messages) {
    messages->prefix = (isatty(STDERR_FILENO) == 1 ? "\r\033[K" : "") + moduleName + ": ";
    messages->settings = MessageSettings{PassModuleMessage, messages, H265DEC_LOG_VERBOSE, 0};
    codec->Control(H265DEC_KEY_MESSAGE_CALLBACK, reinterpret_cast<int32_t*>(&messages->settings), 0);
}

}  // namespace

bool OpenCodec(VCodec* codec, const Options& opt) {
    // The size-change recovery delivers what the decoder holds instead of
    // dropping it. A module without these keys decodes in its one mode at
    // its one capacity.
    int32_t deliver = 1;
    codec->Control(H265DEC_KEY_DELIVER_BEFORE_RESET, &deliver, 0);
    int32_t mode = opt.lowDelay ? H265DEC_THREAD_MODE_LOW_DELAY : H265DEC_THREAD_MODE_THROUGHPUT;
    codec->Control(H265DEC_KEY_THREAD_MODE, &mode, 0);
    int32_t capacity = opt.maxLumaSamples != 0 ? static_cast<int32_t>(opt.maxLumaSamples)
                                               : H265DEC_CAPACITY_MAX;
    codec->Control(H265DEC_KEY_CAPACITY, &capacity, 0);
    // Each picture straight into the frame buffer: one copy out of the decoder.
    int32_t oneCopy = 1;
    codec->Control(H265DEC_KEY_ONE_COPY, &oneCopy, 0);
    if (opt.verify) {
        int32_t on = 1;
        if (codec->Control(H265DEC_KEY_HASH_CHECK, &on, 0) == 0) {
            Error("--verify: this module cannot check picture hashes");
            return false;
        }
    }
    if (opt.nativeFormat) {
        int32_t on = 1;
        if (codec->Control(H265DEC_KEY_NATIVE_FORMAT, &on, 0) == 0) {
            Error("--pixel-format native: this module delivers 8-bit 4:2:0 pictures only");
            return false;
        }
    }
    OpenSettings settings{};
    settings.coreCount = opt.threads;
    if (codec->Open(settings) == 0) {
        CallCodes codes{};
        int32_t word = 0;
        codec->Control(H265DEC_KEY_ERROR_FLAGS, &word, 0);
        const std::string why =
            codec->Control(H265DEC_KEY_CALL_CODES, reinterpret_cast<int32_t*>(&codes), 0) != 0
                ? DescribeCodes(NameCodes(codes.codes, std::min<uint32_t>(codes.count, H265DEC_CALL_CODES_MAX)))
                : DescribeCodes(ReadAddedErrors(0, static_cast<uint32_t>(word)));
        Error("the module could not open a decoder with %d core(s): %s", opt.threads,
              why.empty() ? "no code given" : why.c_str());
        return false;
    }
    return true;
}

int RunDecode(const Options& opt) {
    CatchInterrupt();
    Input in(opt.input);
    if (!in.ok()) {
        Error("cannot open %s: %s", opt.input.c_str(),
              std::strerror(errno != 0 ? errno : EISDIR));
        return kExitUsage;
    }
    std::unique_ptr<UnitSource> source = OpenSource(&in, opt);
    if (!source) return Interrupted() ? kExitInterrupted : kExitUsage;

    std::string loadError;
    std::unique_ptr<Module> module = Module::Load(opt.module, &loadError);
    if (!module) {
        Error("%s", loadError.c_str());
        return kExitUsage;
    }
    FilePtr out;
    std::vector<std::unique_ptr<PictureWriter>> writers;
    if (MakeWriters(opt, &out, &writers) != kExitOk) return kExitUsage;
    ModuleMessages messages;
    CodecHandle codec(*module, module->Create());
    if (codec.get() == nullptr) {
        Error("the module could not create a decoder (no memory)");
        return kExitUsage;
    }
    if (opt.verbose) PassModuleMessages(codec.get(), module->name(), &messages);
    if (!OpenCodec(codec.get(), opt)) return kExitUsage;

    SessionSettings session{};
    session.skip = opt.skip;
    session.frames = opt.frames;
    session.countsAsked = opt.countsAsked;
    session.verify = opt.verify;
    session.nativeFormat = opt.nativeFormat;
    session.inputSize = in.size();
    session.pictures = source->facts().pictures;
    session.containerRate = source->facts().rate;
    session.timeBaseNum = source->facts().timeBaseNum;
    session.timeBaseDen = source->facts().timeBaseDen;
    session.start = source->facts().start;
    int32_t inForce = 0;
    session.capacity = codec->Control(H265DEC_KEY_CAPACITY_IN_FORCE, &inForce, 0) != 0
                           ? static_cast<uint32_t>(inForce)
                           : H265DEC_CAPACITY_DEFAULT;
    DecodeSession decoding(codec.get(), std::move(writers), session);
    codec->SetFrameCallback(&decoding, &DecodeSession::OnFrame, 0);
    const bool read = DecodeInput(source.get(), opt, &decoding);
    codec->Close();
    int status = decoding.Finish(Interrupted());
    if (!read) status = kExitUsage;
    status = CloseOutputs(opt, &out, status);
    FlushRepeats();
    return Interrupted() ? kExitInterrupted : status;
}

}  // namespace host
}  // namespace h265dec
