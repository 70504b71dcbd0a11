#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "h265dec/vcodec.h"
#include "messages.h"
#include "output_writer.h"

namespace h265dec {
namespace host {
namespace {

constexpr int kMaxThreads = 8;

// Empty when the value is taken, else what is wrong with it.
using Apply = std::string (*)(const std::string& value, DecodeOptions* options);

struct OptionEntry {
    const char* shortName;  // null when none
    const char* longName;
    const char* valueName;  // null for a flag
    const char* help;       // '\n' separates its lines
    Apply apply;
};

bool ParseCount(const std::string& text, uint64_t max, uint64_t* out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

std::string MuxerNames() {
    std::string names;
    for (const Muxer& m : Muxers()) names += std::string(names.empty() ? "" : ", ") + m.name;
    return names;
}

const OptionEntry kOptions[] = {
    {"-o", "--output", "FILE",
     "write the pictures to FILE ('-': standard output)\n"
     "as its name says: .y4m Y4M, .md5 one MD5 of them all,\n"
     ".framemd5 ffmpeg's framemd5 lines, .png PNG (%d in\n"
     "the name for more than one), anything else raw I420",
     [](const std::string& v, DecodeOptions* o) -> std::string {
         if (v.empty()) return "-o needs a file name";
         o->output = v;
         return {};
     }},
    {nullptr, "--muxer", "NAME",
     "the output format whatever the name: y4m, yuv, md5,\n"
     "framemd5 or png; '-o -' writes yuv unless told",
     [](const std::string& v, DecodeOptions* o) -> std::string {
         if (FindMuxer(v) == nullptr)
             return "--muxer takes one of " + MuxerNames() + ", not '" + v + "'";
         o->muxer = v;
         return {};
     }},
    {nullptr, "--frames", "N", "stop after writing N pictures",
     [](const std::string& v, DecodeOptions* o) -> std::string {
         if (!ParseCount(v, UINT64_MAX - 1, &o->frames) || o->frames == 0)
             return "--frames takes a count of pictures from 1, not '" + v + "'";
         return {};
     }},
    {nullptr, "--skip", "N", "decode the first N pictures without writing them",
     [](const std::string& v, DecodeOptions* o) -> std::string {
         if (!ParseCount(v, UINT64_MAX - 1, &o->skip))
             return "--skip takes a count of pictures, not '" + v + "'";
         return {};
     }},
    {nullptr, "--threads", "N",
     "cores the decoder may use, at most 8; 0 (the\n"
     "default): the online processors",
     [](const std::string& v, DecodeOptions* o) -> std::string {
         uint64_t n = 0;
         if (!ParseCount(v, UINT32_MAX, &n)) return "--threads takes a number, not '" + v + "'";
         o->threadsAsked = n > kMaxThreads ? v : std::string();
         o->threads = static_cast<int>(std::min<uint64_t>(n, kMaxThreads));
         return {};
     }},
    {nullptr, "--low-delay", nullptr,
     "hold back no pictures beyond the stream's reorder\n"
     "depth (slice threads only); the default decodes for\n"
     "throughput, holding up to N - 1 more",
     [](const std::string&, DecodeOptions* o) -> std::string {
         o->lowDelay = true;
         return {};
     }},
    {nullptr, "--frame-md5", nullptr,
     "print '<index> <W>x<H> <md5>' per picture on\n"
     "standard output",
     [](const std::string&, DecodeOptions* o) -> std::string {
         o->frameMd5 = true;
         return {};
     }},
    {nullptr, "--verify", nullptr,
     "check every picture against the decoded picture\n"
     "hash its access unit carries (MD5, CRC, checksum)",
     [](const std::string&, DecodeOptions* o) -> std::string {
         o->verify = true;
         return {};
     }},
    {nullptr, "--no-drain", nullptr,
     "leave the pictures the decoder still holds at the\n"
     "end undelivered",
     [](const std::string&, DecodeOptions* o) -> std::string {
         o->drain = false;
         return {};
     }},
    {nullptr, "--max-luma-samples", "N",
     "refuse pictures of more than N luma samples\n"
     "(default and most 35651584, 8192x4352; least\n"
     "4096000, 2560x1600)",
     [](const std::string& v, DecodeOptions* o) -> std::string {
         uint64_t n = 0;
         if (!ParseCount(v, H265DEC_CAPACITY_MAX, &n) || n < H265DEC_CAPACITY_DEFAULT)
             return "--max-luma-samples takes a number from " +
                    std::to_string(H265DEC_CAPACITY_DEFAULT) + " to " +
                    std::to_string(H265DEC_CAPACITY_MAX) + ", not '" + v + "'";
         o->maxLumaSamples = static_cast<uint32_t>(n);
         return {};
     }},
    {nullptr, "--module", "PATH",
     "load this module instead of the one beside the\n"
     "program",
     [](const std::string& v, DecodeOptions* o) -> std::string {
         if (v.empty()) return "--module needs a path";
         o->module = v;
         return {};
     }},
    {"-q", "--quiet", nullptr, "say nothing but errors",
     [](const std::string&, DecodeOptions* o) -> std::string {
         o->quiet = true;
         SetQuiet(true);
         return {};
     }},
    {"-h", "--help", nullptr, "show this text", nullptr},
};

const OptionEntry* FindOption(const std::string& name) {
    for (const OptionEntry& o : kOptions) {
        if (name == o.longName || (o.shortName != nullptr && name == o.shortName)) return &o;
    }
    return nullptr;
}

int DefaultThreads() {
    const unsigned online = std::thread::hardware_concurrency();  // 0 when unknown
    return static_cast<int>(std::clamp(online, 1u, static_cast<unsigned>(kMaxThreads)));
}

ParseResult Fail(const std::string& message) {
    UsageError(message);
    return ParseResult::kError;
}

}  // namespace

std::string UsageText() {
    std::string text =
        "Usage:\n"
        "  h265dec decode INPUT [OPTION...]\n"
        "  h265dec cpu [--json]\n"
        "  h265dec --version [--module PATH]\n"
        "  h265dec --help\n"
        "\n"
        "decode  decodes an H.265 Annex B stream; INPUT '-' reads standard input\n";
    constexpr size_t kColumn = 26;
    for (const OptionEntry& o : kOptions) {
        std::string names = std::string("  ") + (o.shortName ? o.shortName : "  ") +
                            (o.shortName ? ", " : "  ") + o.longName;
        if (o.valueName != nullptr) names += std::string(" ") + o.valueName;
        names += names.size() + 1 < kColumn ? std::string(kColumn - names.size(), ' ')
                                            : "\n" + std::string(kColumn, ' ');
        std::string help = o.help;
        for (size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1))
            help.insert(nl + 1, kColumn, ' ');
        text += names + help + "\n";
    }
    text +=
        "cpu     assesses the processor in this program's own process, as the module\n"
        "        does for its recommended settings (--module has no effect on it)\n"
        "      --json              as one JSON object\n"
        "--version  the program's, the module's and its libavcodec's versions\n"
        "\n"
        "Exit status: 0 success, 1 the stream had decode errors or a picture's hash\n"
        "differed, 2 usage or I/O error or an input that is not H.265, 130 interrupted.\n";
    return text;
}

ParseResult ParseDecodeOptions(int argc, char** argv, int first, DecodeOptions* opt) {
    bool endOfOptions = false;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (endOfOptions || arg == "-" || arg.empty() || arg[0] != '-') {
            if (!opt->input.empty()) return Fail("more than one input: '" + arg + "'");
            opt->input = arg;
            continue;
        }
        if (arg == "--") {
            endOfOptions = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        const OptionEntry* entry = FindOption(arg);
        if (entry == nullptr || (hasValue && entry->valueName == nullptr))
            return Fail("unknown option '" + std::string(argv[i]) + "'");
        if (entry->apply == nullptr) {
            std::fputs(UsageText().c_str(), stdout);
            return ParseResult::kHelpShown;
        }
        if (entry->valueName != nullptr && !hasValue) {
            if (i + 1 >= argc) return Fail(arg + " needs " + entry->valueName);
            value = argv[++i];
        }
        const std::string error = entry->apply(value, opt);
        if (!error.empty()) return Fail(error);
    }
    if (opt->input.empty()) return Fail("decode needs an INPUT file ('-' for standard input)");
    const bool outputToStdout = opt->output == "-";
    if (opt->frameMd5 && outputToStdout)
        return Fail("--frame-md5 and -o - both write to standard output");
    if (!opt->muxer.empty() && opt->output.empty())
        return Fail("--muxer needs -o FILE");
    const Muxer* muxer = opt->muxer.empty() ? nullptr : FindMuxer(opt->muxer);
    if (!opt->output.empty() && !outputToStdout && muxer == nullptr) muxer = &MuxerForPath(opt->output);
    if (muxer != nullptr && muxer->opensFiles && opt->output.find("%d") == std::string::npos) {
        // One file, one picture: the first one written unless told.
        if (opt->frames != UINT64_MAX && opt->frames > 1)
            return Fail(opt->output + " holds one picture: put %d in the name for " +
                        std::to_string(opt->frames));
        opt->frames = 1;
    }
    // Said once every option is read, so that -q anywhere silences it.
    if (!opt->threadsAsked.empty())
        Note("--threads %s: the decoder uses at most %d cores", opt->threadsAsked.c_str(), kMaxThreads);
    if (opt->threads == 0) opt->threads = DefaultThreads();
    return ParseResult::kDecode;
}

}  // namespace host
}  // namespace h265dec
