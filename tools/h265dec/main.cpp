// h265dec: decodes an H.265 Annex B stream through the module, loaded at
// run time exactly as any other host would load it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "error_names.h"
#include "h265dec/vcodec.h"
#include "module_loader.h"
#include "output_writer.h"
#include "sequence_watch.h"

#if H265DEC_HOST_HAS_CPU_REPORT
#include "cpu/cpu_report.h"
#endif

namespace h265dec {
namespace host {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitDecodeErrors = 1;
constexpr int kExitUsage = 2;

constexpr const char kUsage[] =
    "Usage:\n"
    "  h265dec decode INPUT [-o OUT] [--threads N] [--low-delay] [--frame-md5] [--no-drain]\n"
    "                 [--module PATH]\n"
    "  h265dec cpu [--json]\n"
    "  h265dec --help\n"
    "\n"
    "decode  decodes an H.265 Annex B stream; INPUT '-' reads standard input\n"
    "  -o OUT         write the pictures: Y4M when OUT ends in .y4m, raw I420 otherwise\n"
    "                 ('-' writes raw I420 to standard output)\n"
    "  --threads N    cores the decoder may use, 1..8 (default: online processors, at most 8)\n"
    "  --low-delay    hold back no pictures beyond the stream's reorder depth (slice threads\n"
    "                 only); the default decodes for throughput, holding up to N - 1 more\n"
    "  --frame-md5    print '<index> <W>x<H> <md5>' per picture on standard output\n"
    "  --no-drain     leave the pictures the decoder still holds at the end undelivered\n"
    "  --module PATH  load this module instead of the one beside the program\n"
    "cpu     prints the processor assessment behind the recommended settings\n"
    "  --json         as one JSON object\n"
    "\n"
    "Exit status: 0 success, 1 the stream had decode errors, 2 usage or I/O error.\n";

void Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Error(const char* fmt, ...) {
    std::fputs("h265dec: ", stderr);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fputc('\n', stderr);
}

int UsageError(const std::string& message) {
    Error("%s", message.c_str());
    std::fputs("Try 'h265dec --help'.\n", stderr);
    return kExitUsage;
}

// ---------------------------------------------------------------------------
// Options

struct Options {
    std::string input;
    std::string output;
    std::string module;
    int threads = 0;
    bool frameMd5 = false;
    bool drain = true;
    bool lowDelay = false;
};

int DefaultThreads() {
    const unsigned online = std::thread::hardware_concurrency();  // 0 when unknown
    return static_cast<int>(std::clamp(online, 1u, 8u));
}

bool ParseThreads(const std::string& text, int* threads) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < 1 || v > 8) return false;
    *threads = static_cast<int>(v);
    return true;
}

bool EndsWithY4m(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".y4m";
}

// 0 when parsed; otherwise the exit status (help or usage error).
int ParseDecodeOptions(int argc, char** argv, Options* opt, bool* helpShown) {
    bool endOfOptions = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        if (!endOfOptions && arg.rfind("--", 0) == 0 && arg.size() > 2) {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                hasValue = true;
            }
        }
        auto takeValue = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        if (endOfOptions || arg == "-" || arg.empty() || arg[0] != '-') {
            if (!opt->input.empty()) return UsageError("more than one input: '" + arg + "'");
            opt->input = argv[i];
        } else if (arg == "--") {
            endOfOptions = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            *helpShown = true;
            return kExitOk;
        } else if (arg == "-o" || arg == "--output") {
            if (!takeValue() || value.empty()) return UsageError("-o needs a file name");
            opt->output = value;
        } else if (arg == "--threads") {
            if (!takeValue()) return UsageError("--threads needs a number");
            if (!ParseThreads(value, &opt->threads))
                return UsageError("--threads takes a number from 1 to 8, not '" + value + "'");
        } else if (arg == "--module") {
            if (!takeValue() || value.empty())
                return UsageError("--module needs a path");
            opt->module = value;
        } else if (arg == "--frame-md5" && !hasValue) {
            opt->frameMd5 = true;
        } else if (arg == "--no-drain" && !hasValue) {
            opt->drain = false;
        } else if (arg == "--low-delay" && !hasValue) {
            opt->lowDelay = true;
        } else {
            return UsageError("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    if (opt->input.empty())
        return UsageError("decode needs an INPUT file ('-' for standard input)");
    if (opt->frameMd5 && opt->output == "-")
        return UsageError("--frame-md5 and -o - both write to standard output");
    if (opt->threads == 0) opt->threads = DefaultThreads();
    return kExitOk;
}

// ---------------------------------------------------------------------------
// Decoding

class Session {
public:
    Session(VCodec* codec, std::vector<std::unique_ptr<PictureWriter>> writers)
        : codec_(codec), writers_(std::move(writers)), start_(Clock::now()) {
        progress_ = isatty(STDERR_FILENO) == 1;
    }

    static void OnFrame(void* user, uint8_t* frame, int32_t size, uint32_t tag, float) {
        static_cast<Session*>(user)->Deliver(frame, size, tag);
    }

    // False once the output cannot take more pictures.
    bool DecodeUnit(const AccessUnit& au) {
        const uint64_t index = units_++;
        if (au.data.size() > static_cast<size_t>(INT32_MAX)) {
            NoteFailure(index, "access unit larger than 2 GiB, skipped");
            return !stopped_;
        }
        const bool hasSlices = std::any_of(au.nalTypes.begin(), au.nalTypes.end(),
                                           [](uint32_t t) { return t < 32; });
        const auto size = static_cast<int32_t>(au.data.size());
        // The size-change recovery would drop what the decoder holds.
        if (sequences_.DrainBefore(au)) Drain(index);
        const uint32_t tag = au.hasParameterSets ? 0 : NextTag();
        const uint32_t before = flags_;
        uint32_t expected = 0;
        // The frame phase finds nothing left after parameter sets alone.
        if (tag == 0 && !hasSlices) expected |= H265DEC_ERROR_SHORT_DATA;
        int32_t ok = codec_->Decode(au.data.data(), size, tag, 0);
        ReadWord();
        const uint32_t sizeChange = H265DEC_ERROR_SIZE_CHANGE;
        if (ok == 0 && tag == 0 && (flags_ & sizeChange) == sizeChange && !stopped_) {
            // The header phase refuses a new picture size; the frame phase
            // makes the recovery, so the same unit goes again with a tag.
            ok = codec_->Decode(au.data.data(), size, NextTag(), 0);
            ReadWord();
            if (ok != 0) {
                ++sizeChanges_;
                expected |= sizeChange;
            }
        }
        Account(index, before, expected);
        if (ok == 0) {
            NoteFailure(index, "decoding failed");
        } else if (tag != 0 && size <= 4) {
            // Refused without failing; the word may already hold the code.
            NoteFailure(index, "too short to hold a picture");
        }
        ShowProgress(false);
        return !stopped_;
    }

    // At the end of the stream, or before access unit `unit`.
    void Drain() { Drain(units_); }
    void Drain(uint64_t unit) {
        if (stopped_) return;
        auto value = static_cast<int32_t>(NextTag());
        if (codec_->Control(H265DEC_KEY_DRAIN, &value, 0) == 0 && !drainRefused_) {
            drainRefused_ = true;
            Error("the module does not drain: pictures it still holds are lost");
        }
        const uint32_t before = flags_;
        ReadWord();
        Account(unit, before, 0);
    }

    // Exit status of the decoding itself.
    int Finish() {
        for (auto& w : writers_) {
            if (w->Finish() != PictureWriter::Status::kOk && !stopped_) {
                Stop(w->error());
            }
        }
        ShowProgress(true);
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        std::fprintf(stderr,
                     "h265dec: %llu pictures from %llu access units in %.3f s "
                     "(%.1f pictures/s)\n",
                     static_cast<unsigned long long>(pictures_),
                     static_cast<unsigned long long>(units_), seconds,
                     seconds > 0 ? static_cast<double>(pictures_) / seconds : 0.0);
        std::string names;
        for (const Seen& e : seen_) {
            if (!names.empty()) names += " | ";
            names += e.name;
            if (!e.note.empty()) names += " (" + e.note + ")";
        }
        if (unknownBits_ != 0) {
            char buf[40];
            std::snprintf(buf, sizeof buf, "unknown bits 0x%X", unknownBits_);
            names += std::string(names.empty() ? "" : " | ") + buf;
        }
        std::fprintf(stderr, "h265dec: error flags 0x%X%s%s\n", flags_,
                     names.empty() ? "" : ": ", names.c_str());
        if (sizeChanges_ > 0)
            std::fprintf(stderr, "h265dec: %u size change(s), each recovered\n", sizeChanges_);
        if (failures_ > 0)
            std::fprintf(stderr, "h265dec: %llu decode call(s) failed\n",
                         static_cast<unsigned long long>(failures_));
        if (stopped_) return kExitUsage;
        if (units_ == 0) {
            Error("no H.265 NAL units in the input");
            return kExitDecodeErrors;
        }
        return unexpected_ != 0 || failures_ > 0 || badPictures_ > 0 ? kExitDecodeErrors
                                                                      : kExitOk;
    }

private:
    using Clock = std::chrono::steady_clock;

    uint32_t NextTag() {
        if (nextTag_ == 0) nextTag_ = 1;  // 0 is the parameter-set tag
        return nextTag_++;
    }

    void Deliver(uint8_t* frame, int32_t size, uint32_t /*tag*/) {
        if (stopped_) return;
        try {
            int32_t width = 0;
            int32_t height = 0;
            codec_->Control(H265DEC_KEY_PICTURE_WIDTH, &width, 0);
            codec_->Control(H265DEC_KEY_PICTURE_HEIGHT, &height, 0);
            Picture picture;
            const int64_t expected = static_cast<int64_t>(width) * height * 3 / 2;
            if (size <= 0 || expected != size ||
                !MakePicture(frame, static_cast<size_t>(size), width, height, &picture)) {
                if (badPictures_++ == 0)
                    Error("picture %llu: %d bytes do not hold a %dx%d picture; skipped",
                          static_cast<unsigned long long>(pictures_), size, width, height);
                return;
            }
            for (auto& w : writers_) {
                if (w->Write(picture) != PictureWriter::Status::kOk) {
                    Stop(w->error());
                    return;
                }
            }
            ++pictures_;
        } catch (const std::bad_alloc&) {
            Stop("out of memory");
        }
    }

    void Stop(const std::string& why) {
        if (!stopped_) Error("%s", why.c_str());
        stopped_ = true;
    }

    void ReadWord() {
        int32_t word = 0;
        if (codec_->Control(H265DEC_KEY_ERROR_FLAGS, &word, 0) != 0)
            flags_ = static_cast<uint32_t>(word);
    }

    // Names each code that one unit added to the word, once; bits in
    // `expected` came from events the host handled and are no stream error.
    void Account(uint64_t unit, uint32_t before, uint32_t expected) {
        const uint32_t added = flags_ & ~before;
        if (added == 0) return;
        unexpected_ |= added & ~expected;
        const AddedErrors read = ReadAddedErrors(before, flags_);
        unknownBits_ |= read.unexplained;
        for (const auto& choice : read.choices) {
            Seen seen;
            seen.name = ChoiceName(choice);
            if (std::any_of(seen_.begin(), seen_.end(),
                            [&](const Seen& s) { return s.name == seen.name; }))
                continue;
            const uint32_t bits = choice.front()->code & added;
            if ((bits & ~expected) == 0) {
                seen.note = choice.front()->code == H265DEC_ERROR_SIZE_CHANGE
                                ? "recovered"
                                : "expected after parameter sets alone";
                seen_.push_back(seen);
                continue;
            }
            seen_.push_back(seen);
            EndProgressLine();
            if (choice.size() == 1) {
                Error("access unit %llu: %s (0x%X %s)", static_cast<unsigned long long>(unit),
                      choice.front()->text, choice.front()->code, choice.front()->name);
            } else {
                Error("access unit %llu: error bits 0x%X added: one of %s",
                      static_cast<unsigned long long>(unit), bits, seen.name.c_str());
            }
        }
    }

    void NoteFailure(uint64_t unit, const char* what) {
        ++failures_;
        if (failures_ <= kFailuresShown) {
            EndProgressLine();
            Error("access unit %llu: %s (error flags 0x%X)", static_cast<unsigned long long>(unit),
                  what, flags_);
            if (failures_ == kFailuresShown) Error("further failures are only counted");
        }
    }

    void ShowProgress(bool last) {
        if (!progress_) return;
        const auto now = Clock::now();
        if (!last) {
            if (now - lastProgress_ < std::chrono::milliseconds(250)) return;
            lastProgress_ = now;
            const double seconds = std::chrono::duration<double>(now - start_).count();
            std::fprintf(stderr, "\rh265dec: %llu pictures, %.1f pictures/s ",
                         static_cast<unsigned long long>(pictures_),
                         seconds > 0 ? static_cast<double>(pictures_) / seconds : 0.0);
            progressShown_ = true;
        } else {
            EndProgressLine();
        }
    }

    void EndProgressLine() {
        if (!progressShown_) return;
        std::fputs("\r\033[K", stderr);
        progressShown_ = false;
    }

    static constexpr uint64_t kFailuresShown = 10;

    VCodec* codec_;
    std::vector<std::unique_ptr<PictureWriter>> writers_;
    Clock::time_point start_;
    Clock::time_point lastProgress_{};
    bool progress_ = false;
    bool progressShown_ = false;
    uint32_t nextTag_ = 1;
    uint32_t flags_ = 0;
    uint32_t unknownBits_ = 0;
    uint32_t unexpected_ = 0;  // error bits the host did not expect
    struct Seen {
        std::string name;
        std::string note;
    };
    std::vector<Seen> seen_;
    SequenceWatch sequences_;
    uint64_t units_ = 0;
    uint64_t pictures_ = 0;
    uint64_t failures_ = 0;
    uint64_t badPictures_ = 0;
    unsigned sizeChanges_ = 0;
    bool drainRefused_ = false;
    bool stopped_ = false;
};

// Closes a stream this program opened; standard streams stay open.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr && f != stdin && f != stdout) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

int RunDecode(const Options& opt) {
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
        writers.push_back(!toStdout && EndsWithY4m(opt.output) ? MakeY4mWriter(out.get(), name)
                                                               : MakeRawWriter(out.get(), name));
    }
    if (opt.frameMd5) writers.push_back(MakeMd5Printer(stdout, "standard output"));

    CodecHandle codec(*module, module->Create());
    if (codec.get() == nullptr) {
        Error("the module could not create a decoder (no memory)");
        return kExitUsage;
    }
    Session session(codec.get(), std::move(writers));
    codec->SetFrameCallback(&session, &Session::OnFrame, 0);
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

int RunCpu(int argc, char** argv) {
    bool json = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else {
            return UsageError("unknown option '" + arg + "' for cpu");
        }
    }
#if H265DEC_HOST_HAS_CPU_REPORT
    const CpuReport report = BuildCpuReport();
    const std::string text = json ? CpuReportToJson(report) + "\n" : CpuReportToText(report);
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0) {
        Error("cannot write standard output: %s", std::strerror(errno));
        return kExitUsage;
    }
    return kExitOk;
#else
    (void)json;
    Error("cpu: not available in this build");
    return kExitUsage;
#endif
}

int Main(int argc, char** argv) {
#ifdef SIGPIPE
    // A closed pipe is an output error with a message, not a silent kill.
    // (Windows has no such signal: the write fails.)
    signal(SIGPIPE, SIG_IGN);
#endif
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "cpu") return RunCpu(argc, argv);
    if (command != "decode") return UsageError("unknown command '" + command + "'");
    Options opt;
    bool helpShown = false;
    const int parsed = ParseDecodeOptions(argc, argv, &opt, &helpShown);
    if (parsed != kExitOk || helpShown) return parsed;
    return RunDecode(opt);
}

}  // namespace
}  // namespace host
}  // namespace h265dec

int main(int argc, char** argv) {
    try {
        return h265dec::host::Main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("h265dec: out of memory\n", stderr);
        return 2;
    }
}
