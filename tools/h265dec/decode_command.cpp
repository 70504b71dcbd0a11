#include "decode_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "decode_session.h"
#include "error_names.h"
#include "input_probe.h"
#include "messages.h"
#include "module_loader.h"
#include "output_writer.h"

namespace h265dec {
namespace host {
namespace {

constexpr int kExitInterrupted = 130;
#if defined(O_BINARY)
constexpr int kBinary = O_BINARY;  // Windows: no newline translation
#else
constexpr int kBinary = 0;
#endif

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

// Ctrl-C ends the decoding between two units; a read that waits on a pipe
// returns at once (no restart).
void CatchInterrupt() {
#if defined(_WIN32)
    signal(SIGINT, OnInterrupt);
#else
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
#endif
}

// Closes a stream this program opened; standard streams stay open.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr && f != stdin && f != stdout) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The input as it arrives: each read returns what is there, so that units
// of a live stream are decoded without waiting for a full buffer.
class Input {
public:
    explicit Input(const std::string& path) : stdin_(path == "-") {
        name_ = stdin_ ? "standard input" : path;
        fd_ = stdin_ ? 0 : open(path.c_str(), O_RDONLY | kBinary);
        struct stat st {};
        if (fd_ >= 0 && fstat(fd_, &st) == 0) {
            folder_ = S_ISDIR(st.st_mode);
            if (S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
        }
    }
    ~Input() {
        if (fd_ > 0 && !stdin_) close(fd_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    bool ok() const { return fd_ >= 0 && !folder_; }
    const std::string& name() const { return name_; }
    uint64_t size() const { return size_; }  // 0 when unknown

    // Bytes read into `buf`: 0 at the end, -1 on an error (errno says why)
    // or an interruption.
    long Read(uint8_t* buf, size_t capacity) {
        for (;;) {
            if (interrupted) return -1;
            const auto n = read(fd_, buf, static_cast<unsigned>(capacity));
            if (n >= 0 || errno != EINTR) return static_cast<long>(n);
        }
    }

private:
    bool stdin_;
    std::string name_;
    int fd_ = -1;
    bool folder_ = false;
    uint64_t size_ = 0;
};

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

// The input's first bytes in `chunk`, `*got` of them; kExitOk when they may
// be H.265, else the exit status (said why). A sure sign of H.265 (a
// parameter set) ends the reading early, so that a live stream starts at
// once; an input without any H.265 NAL unit is read further before it is
// called something else.
int ProbeInput(Input* in, std::vector<uint8_t>* chunk, long* got) {
    *got = ReadUntil(in, chunk, 0, kProbeBytes, ShowsH265);
    if (*got >= static_cast<long>(kProbeBytes))
        *got = ReadUntil(in, chunk, static_cast<size_t>(*got), kProbeMostBytes, HasH265NalUnit);
    if (*got < 0 && !interrupted) {
        Error("cannot read %s: %s", in->name().c_str(), std::strerror(errno));
        return kExitUsage;
    }
    if (*got >= 0) {
        if (const char* what = NotH265(chunk->data(), static_cast<size_t>(*got))) {
            Error("%s is %s, not an H.265 Annex B stream", in->name().c_str(), what);
            return kExitUsage;
        }
    }
    return kExitOk;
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

// Sets the keys the host uses and opens the decoder; false has said why.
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
    if (opt.verify) {
        int32_t on = 1;
        if (codec->Control(H265DEC_KEY_HASH_CHECK, &on, 0) == 0) {
            Error("--verify: this module cannot check picture hashes");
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

// Feeds the input, from the `got` bytes already in `chunk` on, unit by unit;
// drains at its end when asked. 0, or the errno of a failed read.
int DecodeInput(Input* in, std::vector<uint8_t>* chunk, long got, bool drain,
                DecodeSession* decoding) {
    AnnexBSplitter splitter;
    AccessUnit unit;
    uint64_t bytesRead = 0;
    bool going = true;
    while (going && got > 0) {
        bytesRead += static_cast<uint64_t>(got);
        decoding->InputRead(bytesRead);
        splitter.Push(chunk->data(), static_cast<size_t>(got));
        while (going && !interrupted && splitter.Pop(&unit)) going = decoding->DecodeUnit(unit);
        if (interrupted) return 0;
        got = in->Read(chunk->data(), chunk->size());
    }
    if (got < 0) return interrupted ? 0 : errno;
    if (going) {
        splitter.Finish();
        while (going && !interrupted && splitter.Pop(&unit)) going = decoding->DecodeUnit(unit);
        if (going && !interrupted && drain) decoding->Drain();
    }
    return 0;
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

}  // namespace

int RunDecode(const Options& opt) {
    CatchInterrupt();
    Input in(opt.input);
    if (!in.ok()) {
        Error("cannot open %s: %s", opt.input.c_str(),
              std::strerror(errno != 0 ? errno : EISDIR));
        return kExitUsage;
    }
    std::vector<uint8_t> chunk(1 << 20);
    long got = 0;
    if (ProbeInput(&in, &chunk, &got) != kExitOk) return kExitUsage;

    std::string loadError;
    std::unique_ptr<Module> module = Module::Load(opt.module, &loadError);
    if (!module) {
        Error("%s", loadError.c_str());
        return kExitUsage;
    }
    FilePtr out;
    std::vector<std::unique_ptr<PictureWriter>> writers;
    if (MakeWriters(opt, &out, &writers) != kExitOk) return kExitUsage;
    CodecHandle codec(*module, module->Create());
    if (codec.get() == nullptr) {
        Error("the module could not create a decoder (no memory)");
        return kExitUsage;
    }
    if (!OpenCodec(codec.get(), opt)) return kExitUsage;

    SessionSettings session{};
    session.skip = opt.skip;
    session.frames = opt.frames;
    session.countsAsked = opt.countsAsked;
    session.verify = opt.verify;
    session.inputSize = in.size();
    int32_t inForce = 0;
    session.capacity = codec->Control(H265DEC_KEY_CAPACITY_IN_FORCE, &inForce, 0) != 0
                           ? static_cast<uint32_t>(inForce)
                           : H265DEC_CAPACITY_DEFAULT;
    DecodeSession decoding(codec.get(), std::move(writers), session);
    codec->SetFrameCallback(&decoding, &DecodeSession::OnFrame, 0);
    const int readErrno = DecodeInput(&in, &chunk, got, opt.drain, &decoding);
    codec->Close();
    int status = decoding.Finish(interrupted != 0);
    if (readErrno != 0) {
        Error("cannot read %s: %s", in.name().c_str(), std::strerror(readErrno));
        status = kExitUsage;
    }
    status = CloseOutputs(opt, &out, status);
    FlushRepeats();
    return interrupted ? kExitInterrupted : status;
}

}  // namespace host
}  // namespace h265dec
