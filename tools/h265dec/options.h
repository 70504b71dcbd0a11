// The program's commands and options: what a user can ask for, read with
// getopt_long, and the help text that describes them.
#ifndef H265DEC_TOOLS_OPTIONS_H
#define H265DEC_TOOLS_OPTIONS_H

#include <cstdint>
#include <string>

namespace h265dec {
namespace host {

enum class Command { kDecode, kCpu, kVersion };

struct Options {
    Command command = Command::kDecode;
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output; empty: no picture output
    std::string muxer;   // empty: from the output's name
    std::string module;  // empty: the default search
    int threads = 0;     // after parsing 1..8
    std::string threadsAsked;  // --threads as given when above 8
    uint64_t frames = UINT64_MAX;  // pictures to write
    uint64_t skip = 0;             // pictures decoded but not written first
    bool countsAsked = false;      // --frames or --skip was given
    uint64_t startNumber = 0;      // the number of picture 0 in a numbered output name
    int track = -1;                // a container's stream index; -1: its first H.265 video
    uint32_t maxLumaSamples = 0;   // 0: the largest the module accepts
    bool frameMd5 = false;
    bool verify = false;
    bool nativeFormat = false;  // --pixel-format native
    bool drain = true;
    bool lowDelay = false;
    bool quiet = false;
    bool verbose = false;
    bool json = false;  // cpu
};

enum class ParseResult { kRun, kHelpShown, kError };

// Reads the command line. The first word names the command (decode, cpu,
// --version, --help); any other word, or an option, starts a decode with it
// ("h265dec movie.mkv -o x.y4m"). kError has said why.
ParseResult ParseCommandLine(int argc, char** argv, Options* options);

// The whole --help text.
std::string UsageText();

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_OPTIONS_H
