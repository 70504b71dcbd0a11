// bare_decode FILE [--threads N] [--low-delay]: libavcodec's own pictures of
// an Annex B file as '<index> <W>x<H> <md5>' lines (see bare_decoder.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "bare_decoder.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_decode FILE [--threads N] [--low-delay]\n");
        return 2;
    }
    h265dec::test::BareOptions options;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            options.threads = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--low-delay") == 0) {
            options.frameThreads = false;
        } else {
            std::fprintf(stderr, "bare_decode: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bare_decode: cannot read %s\n", argv[1]);
        return 2;
    }
    const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in), {}};
    for (const std::string& line : h265dec::test::BareDecode(stream, options)) std::printf("%s\n", line.c_str());
    return 0;
}
