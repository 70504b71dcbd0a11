#include "options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "h265dec/vcodec.h"
#include "messages.h"
#include "numbered_name.h"
#include "output_writer.h"
#include "unit_source.h"

namespace h265dec {
namespace host {
namespace {

constexpr int kMaxThreads = 8;

// Which commands take an option.
enum : unsigned { kForDecode = 1, kForCpu = 2, kForVersion = 4 };

// Empty when the value is taken, else what is wrong with it.
using Apply = std::string (*)(const std::string& value, Options* options);

struct OptionEntry {
    char shortName;         // 0 when none
    const char* longName;   // without its dashes
    const char* valueName;  // null for a flag
    unsigned commands;
    const char* help;       // '\n' separates its lines
    Apply apply;            // null: --help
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
    {'i', "input", "FILE", kForDecode,
     "the input, as INPUT ('-': standard input)",
     [](const std::string& v, Options* o) -> std::string {
         if (v.empty()) return "-i needs a file name";
         o->input = v;
         return {};
     }},
    {'o', "output", "FILE", kForDecode,
     "write the pictures to FILE ('-': standard output)\n"
     "as its name says: .y4m Y4M, .md5 one MD5 of them all,\n"
     ".framemd5 ffmpeg's framemd5 lines, .png PNG (a\n"
     "number in the name for more than one: %d, %03d),\n"
     "anything else raw I420",
     [](const std::string& v, Options* o) -> std::string {
         if (v.empty()) return "-o needs a file name";
         o->output = v;
         return {};
     }},
    {0, "muxer", "NAME", kForDecode,
     "the output format whatever the name: y4m, yuv, md5,\n"
     "framemd5 or png; '-o -' writes yuv unless told",
     [](const std::string& v, Options* o) -> std::string {
         if (FindMuxer(v) == nullptr)
             return "--muxer takes one of " + MuxerNames() + ", not '" + v + "'";
         o->muxer = v;
         return {};
     }},
    {0, "frames", "N", kForDecode, "stop after writing N pictures",
     [](const std::string& v, Options* o) -> std::string {
         if (!ParseCount(v, UINT64_MAX - 1, &o->frames) || o->frames == 0)
             return "--frames takes a count of pictures from 1, not '" + v + "'";
         o->countsAsked = true;
         return {};
     }},
    {0, "skip", "N", kForDecode, "decode the first N pictures without writing them",
     [](const std::string& v, Options* o) -> std::string {
         if (!ParseCount(v, UINT64_MAX - 1, &o->skip))
             return "--skip takes a count of pictures, not '" + v + "'";
         o->countsAsked = true;
         return {};
     }},
    {0, "start-number", "N", kForDecode,
     "the number a numbered output name gives the\n"
     "stream's first picture (default 0)",
     [](const std::string& v, Options* o) -> std::string {
         if (!ParseCount(v, UINT32_MAX, &o->startNumber))
             return "--start-number takes a number, not '" + v + "'";
         return {};
     }},
    {0, "track", "N", kForDecode,
     "decode stream N of a container (its index, as\n"
     "ffprobe lists it); default: its first H.265 video",
     [](const std::string& v, Options* o) -> std::string {
         uint64_t n = 0;
         if (!ParseCount(v, INT32_MAX, &n)) return "--track takes a stream index, not '" + v + "'";
         o->track = static_cast<int>(n);
         return {};
     }},
    {0, "threads", "N", kForDecode,
     "cores the decoder may use, at most 8; 0 (the\n"
     "default): the online processors",
     [](const std::string& v, Options* o) -> std::string {
         uint64_t n = 0;
         if (!ParseCount(v, UINT32_MAX, &n)) return "--threads takes a number, not '" + v + "'";
         o->threadsAsked = n > kMaxThreads ? v : std::string();
         o->threads = static_cast<int>(std::min<uint64_t>(n, kMaxThreads));
         return {};
     }},
    {0, "low-delay", nullptr, kForDecode,
     "hold back no pictures beyond the stream's reorder\n"
     "depth (slice threads only); the default decodes for\n"
     "throughput, holding up to N - 1 more",
     [](const std::string&, Options* o) -> std::string {
         o->lowDelay = true;
         return {};
     }},
    {0, "frame-md5", nullptr, kForDecode,
     "print '<index> <W>x<H> <md5>' per picture on\n"
     "standard output",
     [](const std::string&, Options* o) -> std::string {
         o->frameMd5 = true;
         return {};
     }},
    {0, "verify", nullptr, kForDecode,
     "check every picture against the decoded picture\n"
     "hash its access unit carries (MD5, CRC, checksum)",
     [](const std::string&, Options* o) -> std::string {
         o->verify = true;
         return {};
     }},
    {0, "pixel-format", "FORMAT", kForDecode,
     "i420 (the default): every picture as 8-bit 4:2:0;\n"
     "native: as the stream codes it, its own chroma\n"
     "format, samples above 8 bits as 16-bit words",
     [](const std::string& v, Options* o) -> std::string {
         if (v != "native" && v != "i420")
             return "--pixel-format takes native or i420, not '" + v + "'";
         o->nativeFormat = v == "native";
         return {};
     }},
    {0, "no-drain", nullptr, kForDecode,
     "leave the pictures the decoder still holds at the\n"
     "end undelivered",
     [](const std::string&, Options* o) -> std::string {
         o->drain = false;
         return {};
     }},
    {0, "max-luma-samples", "N", kForDecode,
     "refuse pictures of more than N luma samples\n"
     "(default and most 35651584, 8192x4352; least\n"
     "4096000, 2560x1600)",
     [](const std::string& v, Options* o) -> std::string {
         uint64_t n = 0;
         if (!ParseCount(v, H265DEC_CAPACITY_MAX, &n) || n < H265DEC_CAPACITY_DEFAULT)
             return "--max-luma-samples takes a number from " +
                    std::to_string(H265DEC_CAPACITY_DEFAULT) + " to " +
                    std::to_string(H265DEC_CAPACITY_MAX) + ", not '" + v + "'";
         o->maxLumaSamples = static_cast<uint32_t>(n);
         return {};
     }},
    {0, "module", "PATH", kForDecode | kForVersion,
     "load this module instead of the one beside the\n"
     "program",
     [](const std::string& v, Options* o) -> std::string {
         if (v.empty()) return "--module needs a path";
         o->module = v;
         return {};
     }},
    {'q', "quiet", nullptr, kForDecode, "say nothing but errors",
     [](const std::string&, Options* o) -> std::string {
         o->quiet = true;
         return {};
     }},
    {'v', "verbose", nullptr, kForDecode,
     "also pass on what libavcodec says about the stream\n"
     "(the module's, after the module's name) and what the\n"
     "container reader's libraries say about the input",
     [](const std::string&, Options* o) -> std::string {
         o->verbose = true;
         return {};
     }},
    {0, "json", nullptr, kForCpu, "as one JSON object",
     [](const std::string&, Options* o) -> std::string {
         o->json = true;
         return {};
     }},
    {'h', "help", nullptr, kForDecode | kForCpu, "show this text", nullptr},
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

// getopt_long's value for the entry: its letter, else a number past them.
int ValueOf(size_t entry) {
    return kOptions[entry].shortName != 0 ? kOptions[entry].shortName
                                          : 256 + static_cast<int>(entry);
}

const OptionEntry* EntryOf(int value) {
    for (size_t i = 0; i < kOptionCount; ++i) {
        if (ValueOf(i) == value) return &kOptions[i];
    }
    return nullptr;
}

std::string NameOf(const OptionEntry& o) { return std::string("--") + o.longName; }

int DefaultThreads() {
    const unsigned online = std::thread::hardware_concurrency();  // 0 when unknown
    return static_cast<int>(std::clamp(online, 1u, static_cast<unsigned>(kMaxThreads)));
}

ParseResult Fail(const std::string& message) {
    UsageError(message);
    return ParseResult::kError;
}

// Why getopt_long refused argument `given`: an unknown name, a prefix of
// several, a value where none is taken.
std::string Refusal(const std::string& given, unsigned command) {
    if (given.rfind("--", 0) != 0) return "unknown option '" + given + "'";
    const std::string name = given.substr(2, given.find('=') - 2);
    std::string matches;
    size_t count = 0;
    for (const OptionEntry& o : kOptions) {
        if ((o.commands & command) == 0 || std::string(o.longName).rfind(name, 0) != 0) continue;
        matches += (count++ == 0 ? "" : ", ") + NameOf(o);
        if (name == o.longName) return NameOf(o) + " takes no value";
    }
    if (count > 1) return "option '--" + name + "' is ambiguous: " + matches;
    if (count == 1) return matches + " takes no value";
    return "unknown option '" + given + "'";
}

unsigned CommandBit(Command command) {
    switch (command) {
        case Command::kCpu: return kForCpu;
        case Command::kVersion: return kForVersion;
        case Command::kDecode: break;
    }
    return kForDecode;
}

// The decode command's rules between options, once all are read.
ParseResult CheckDecode(Options* opt) {
    if (opt->input.empty())
        return Fail("decode needs an INPUT file ('-' for standard input)");
    if (opt->quiet && opt->verbose) return Fail("-q and -v ask for opposites");
    const bool outputToStdout = opt->output == "-";
    if (opt->frameMd5 && outputToStdout)
        return Fail("--frame-md5 and -o - both write to standard output");
    if (!opt->muxer.empty() && opt->output.empty()) return Fail("--muxer needs -o FILE");
    const Muxer* muxer = opt->muxer.empty() ? nullptr : FindMuxer(opt->muxer);
    if (!opt->output.empty() && !outputToStdout && muxer == nullptr)
        muxer = &MuxerForPath(opt->output);
    if (opt->nativeFormat && muxer != nullptr && muxer->opensFiles)
        return Fail("--pixel-format native: " + std::string(muxer->name) +
                    " takes 8-bit 4:2:0 pictures; write y4m, yuv, md5 or framemd5");
    bool numbered = false;
    if (muxer != nullptr && muxer->opensFiles) {
        NumberedName name;
        std::string error;
        if (!name.Parse(opt->output, &error)) return Fail(error);
        numbered = name.numbered();
        if (!numbered) {
            // One file, one picture: the first one written unless told.
            if (opt->frames != UINT64_MAX && opt->frames > 1)
                return Fail(opt->output + " holds one picture: put a number (%d, %03d) in the "
                            "name for " + std::to_string(opt->frames));
            opt->frames = 1;
        }
    }
    if (opt->startNumber != 0 && !numbered)
        return Fail("--start-number needs a numbered output name (-o frame%03d.png)");
    SetQuiet(opt->quiet);
    // Said once every option is read, so that -q anywhere silences it.
    if (!opt->threadsAsked.empty())
        Note("--threads %s: the decoder uses at most %d cores", opt->threadsAsked.c_str(), kMaxThreads);
    if (opt->threads == 0) opt->threads = DefaultThreads();
    return ParseResult::kRun;
}

// Reads the options of `opt->command` from argv[first..argc).
ParseResult ParseOptions(int argc, char** argv, int first, Options* opt) {
    const unsigned command = CommandBit(opt->command);
    std::string shorts = ":";  // ':' for a missing value, so that it is told from the rest
    std::vector<option> longs;
    for (size_t i = 0; i < kOptionCount; ++i) {
        const OptionEntry& o = kOptions[i];
        if ((o.commands & command) == 0) continue;
        const int hasArg = o.valueName != nullptr ? required_argument : no_argument;
        if (o.shortName != 0) shorts += std::string(1, o.shortName) + (hasArg ? ":" : "");
        longs.push_back({o.longName, hasArg, nullptr, ValueOf(i)});
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    // getopt_long from the command word on; it moves the other words
    // behind the options.
    char** args = argv + first - 1;
    const int count = argc - first + 1;
    optind = 0;  // a fresh scan
    opterr = 0;  // the messages are ours
    std::vector<bool> seen(kOptionCount, false);
    int c;
    while ((c = getopt_long(count, args, shorts.c_str(), longs.data(), nullptr)) != -1) {
        const OptionEntry* entry = EntryOf(c == '?' || c == ':' ? optopt : c);
        if (c == ':' && entry != nullptr && entry->valueName != nullptr)
            return Fail(NameOf(*entry) + " needs " + entry->valueName);
        if (c == '?' || c == ':') {
            if (entry != nullptr && optopt >= 256) return Fail(NameOf(*entry) + " takes no value");
            if (optopt != 0 && optopt < 256 && entry == nullptr)
                return Fail("unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'");
            return Fail(Refusal(args[optind - 1], command));
        }
        const size_t index = static_cast<size_t>(entry - kOptions);
        if (seen[index]) return Fail(NameOf(*entry) + " given twice");
        seen[index] = true;
        if (entry->apply == nullptr) {
            std::fputs(UsageText().c_str(), stdout);
            return ParseResult::kHelpShown;
        }
        const std::string error = entry->apply(optarg != nullptr ? optarg : "", opt);
        if (!error.empty()) return Fail(error);
    }
    for (int i = optind; i < count; ++i) {
        if (opt->command != Command::kDecode) return Fail("unexpected argument '" + std::string(args[i]) + "'");
        if (!opt->input.empty()) return Fail("more than one input: '" + std::string(args[i]) + "'");
        opt->input = args[i];
    }
    return opt->command == Command::kDecode ? CheckDecode(opt) : ParseResult::kRun;
}

}  // namespace

std::string UsageText() {
    std::string text =
        "Usage:\n"
        "  h265dec decode INPUT [OPTION...]\n"
        "  h265dec INPUT [OPTION...]          (decode, as above)\n"
        "  h265dec cpu [--json]\n"
        "  h265dec --version [--module PATH]\n"
        "  h265dec --help\n"
        "\n"
        "decode  decodes an H.265 Annex B stream, or the H.265 video of an MP4/MOV,\n"
        "        Matroska/WebM or MPEG-TS file" +
        std::string(ReadsContainers() ? "" : " (not in this build: it has no libavformat)") +
        "; INPUT '-' reads standard input\n";
    constexpr size_t kColumn = 26;
    auto describe = [&text](unsigned command) {
        for (const OptionEntry& o : kOptions) {
            if ((o.commands & (~o.commands + 1)) != command) continue;  // under its first command
            std::string names = std::string("  ") +
                                (o.shortName != 0 ? std::string("-") + o.shortName + ", " : "    ") +
                                "--" + o.longName;
            if (o.valueName != nullptr) names += std::string(" ") + o.valueName;
            names += names.size() + 1 < kColumn ? std::string(kColumn - names.size(), ' ')
                                                : "\n" + std::string(kColumn, ' ');
            std::string help = o.help;
            for (size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1))
                help.insert(nl + 1, kColumn, ' ');
            text += names + help + "\n";
        }
    };
    describe(kForDecode);
    text +=
        "Unique beginnings of long options do, and a value may follow '=' or, after a\n"
        "letter, directly (-o/dev/null); letters may join (-qo FILE).\n"
        "cpu     assesses the processor in this program's own process, as the module\n"
        "        does for its recommended settings (--module has no effect on it)\n";
    describe(kForCpu);
    text +=
        "--version  the program's, the module's and its libavcodec's versions\n"
        "\n"
        "Exit status: 0 success (also when a reader of standard output closed it\n"
        "early), 1 the stream had decode errors or a picture's hash differed, 2 usage\n"
        "or I/O error or an input that is not H.265, 130 interrupted.\n";
    return text;
}

ParseResult ParseCommandLine(int argc, char** argv, Options* opt) {
    if (argc < 2) {
        std::fputs(UsageText().c_str(), stderr);
        return ParseResult::kError;
    }
    const std::string word = argv[1];
    if (word == "-h" || word == "--help" || word == "help") {
        std::fputs(UsageText().c_str(), stdout);
        return ParseResult::kHelpShown;
    }
    int first = 2;
    if (word == "--version" || word == "version") {
        opt->command = Command::kVersion;
    } else if (word == "cpu") {
        opt->command = Command::kCpu;
    } else if (word != "decode") {
        first = 1;  // an input or an option of decode
        struct stat st;
        if (word[0] != '-' && stat(word.c_str(), &st) != 0)
            return Fail("'" + word + "' is neither a command (decode, cpu, --version, --help) "
                        "nor a file");
    }
    return ParseOptions(argc, argv, first, opt);
}

}  // namespace host
}  // namespace h265dec
