// The decode command's options: what a user can ask for, and the help text
// that describes them.
#ifndef H265DEC_TOOLS_OPTIONS_H
#define H265DEC_TOOLS_OPTIONS_H

#include <cstdint>
#include <string>

namespace h265dec {
namespace host {

struct DecodeOptions {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output; empty: no picture output
    std::string muxer;   // empty: from the output's name
    std::string module;  // empty: the default search
    int threads = 0;     // after parsing 1..8
    std::string threadsAsked;  // --threads as given when above 8
    uint64_t frames = UINT64_MAX;  // pictures to write
    uint64_t skip = 0;             // pictures decoded but not written first
    uint32_t maxLumaSamples = 0;   // 0: the largest the module accepts
    bool frameMd5 = false;
    bool verify = false;
    bool drain = true;
    bool lowDelay = false;
    bool quiet = false;
};

enum class ParseResult { kDecode, kHelpShown, kError };

// Parses argv[first..argc) of the decode command. kError has said why.
ParseResult ParseDecodeOptions(int argc, char** argv, int first, DecodeOptions* options);

// The whole --help text.
std::string UsageText();

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_OPTIONS_H
