#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "messages.h"

namespace h265dec {
namespace host {
namespace {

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
    "cpu     assesses the processor in this program's own process, as the module does for\n"
    "        its recommended settings (--module has no effect on it)\n"
    "  --json         as one JSON object\n"
    "\n"
    "Exit status: 0 success, 1 the stream had decode errors, 2 usage or I/O error.\n";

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

ParseResult Fail(const std::string& message) {
    UsageError(message);
    return ParseResult::kError;
}

}  // namespace

const std::string& UsageText() {
    static const std::string text = kUsage;
    return text;
}

ParseResult ParseDecodeOptions(int argc, char** argv, int first, DecodeOptions* opt) {
    bool endOfOptions = false;
    for (int i = first; i < argc; ++i) {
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
            if (!opt->input.empty()) return Fail("more than one input: '" + arg + "'");
            opt->input = argv[i];
        } else if (arg == "--") {
            endOfOptions = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return ParseResult::kHelpShown;
        } else if (arg == "-o" || arg == "--output") {
            if (!takeValue() || value.empty()) return Fail("-o needs a file name");
            opt->output = value;
        } else if (arg == "--threads") {
            if (!takeValue()) return Fail("--threads needs a number");
            if (!ParseThreads(value, &opt->threads))
                return Fail("--threads takes a number from 1 to 8, not '" + value + "'");
        } else if (arg == "--module") {
            if (!takeValue() || value.empty()) return Fail("--module needs a path");
            opt->module = value;
        } else if (arg == "--frame-md5" && !hasValue) {
            opt->frameMd5 = true;
        } else if (arg == "--no-drain" && !hasValue) {
            opt->drain = false;
        } else if (arg == "--low-delay" && !hasValue) {
            opt->lowDelay = true;
        } else {
            return Fail("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    if (opt->input.empty()) return Fail("decode needs an INPUT file ('-' for standard input)");
    if (opt->frameMd5 && opt->output == "-")
        return Fail("--frame-md5 and -o - both write to standard output");
    if (opt->threads == 0) opt->threads = DefaultThreads();
    return ParseResult::kDecode;
}

}  // namespace host
}  // namespace h265dec
