// The decode command's options: what a user can ask for, and the help text
// that describes them.
#ifndef H265DEC_TOOLS_OPTIONS_H
#define H265DEC_TOOLS_OPTIONS_H

#include <string>

namespace h265dec {
namespace host {

struct DecodeOptions {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output; empty: no picture output
    std::string module;  // empty: the default search
    int threads = 0;     // 0 until parsed: online processors, at most 8
    bool frameMd5 = false;
    bool drain = true;
    bool lowDelay = false;
};

enum class ParseResult { kDecode, kHelpShown, kError };

// Parses argv[first..argc) of the decode command. kError has said why.
ParseResult ParseDecodeOptions(int argc, char** argv, int first, DecodeOptions* options);

// The whole --help text.
const std::string& UsageText();

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_OPTIONS_H
