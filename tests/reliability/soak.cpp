// Soak driver (scripts/soak.sh): many open/decode/close cycles on one object
// and many create/release cycles, with the resident set sampled as it goes.
// Exits 1 when the resident set grows by more than the allowed bytes between
// the end of the warm-up and the end of a phase.
//
//   h265dec_soak [--cycles N] [--create-cycles N] [--fixture NAME] [--units N]
//                [--max-growth BYTES]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

using h265dec::test::AccessUnit;
using h265dec::test::Host;

long ResidentBytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

struct Phase {
    const char* name;
    long cycles;
    std::vector<long> samples;  // resident bytes after every tenth of the cycles
};

// Growth from the first sample (the warm-up: a tenth of the cycles) to the last.
long Growth(const Phase& phase) { return phase.samples.back() - phase.samples.front(); }

void Report(const Phase& phase, double seconds) {
    std::printf("%s: %ld cycles in %.1f s; resident MiB after each tenth:", phase.name, phase.cycles, seconds);
    for (long s : phase.samples) std::printf(" %.1f", static_cast<double>(s) / (1 << 20));
    std::printf("\n%s: growth after the warm-up %+ld bytes (%+.1f bytes per cycle)\n", phase.name, Growth(phase),
                static_cast<double>(Growth(phase)) / static_cast<double>(phase.cycles * 9 / 10));
}

template <typename Cycle>
Phase Run(const char* name, long cycles, Cycle cycle) {
    Phase phase{name, cycles, {}};
    const auto start = std::chrono::steady_clock::now();
    const long tenth = cycles >= 10 ? cycles / 10 : 1;
    for (long i = 1; i <= cycles; ++i) {
        cycle(i);
        if (i % tenth == 0) phase.samples.push_back(ResidentBytes());
    }
    Report(phase, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return phase;
}

}  // namespace

int main(int argc, char** argv) {
    long cycles = 10000, createCycles = 1000, units = 3, maxGrowth = 1 << 20;
    std::string fixture = "i420_bframes";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--cycles") {
            cycles = std::atol(argv[i + 1]);
        } else if (arg == "--create-cycles") {
            createCycles = std::atol(argv[i + 1]);
        } else if (arg == "--fixture") {
            fixture = argv[i + 1];
        } else if (arg == "--units") {
            units = std::atol(argv[i + 1]);
        } else if (arg == "--max-growth") {
            maxGrowth = std::atol(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<AccessUnit> stream = h265dec::test::SplitFixture(fixture);
    if (stream.empty() || cycles < 1 || createCycles < 1) {
        std::fprintf(stderr, "no fixture %s, or no cycles\n", fixture.c_str());
        return 2;
    }
    if (static_cast<long>(stream.size()) > units) stream.resize(static_cast<size_t>(units));

    // One object for its whole life; each cycle opens it (in turn one core,
    // slice threads, frame threads), decodes, drains and closes it.
    VCodec* codec = nullptr;
    create(&codec);
    long pictures = 0;
    const Phase decoding = Run("open/decode/close", cycles, [&](long i) {
        int32_t mode = i % 3 == 2 ? H265DEC_THREAD_MODE_THROUGHPUT : H265DEC_THREAD_MODE_LOW_DELAY;
        codec->Control(H265DEC_KEY_THREAD_MODE, &mode, 0);
        Host host(codec);
        host.Open(i % 3 == 0 ? 1 : 2);
        host.DecodeAll(stream);
        host.Close();
        pictures += static_cast<long>(host.md5().size());
    });
    const uint32_t flags = h265dec::test::ErrorFlags(codec);
    release(codec);

    // Fresh objects; every other one is released while open.
    const Phase creating = Run("create/release", createCycles, [&](long i) {
        VCodec* object = nullptr;
        create(&object);
        if (i % 2 == 0) {
            OpenSettings settings = {};
            settings.coreCount = 2;
            object->Open(settings);
        }
        release(object);
    });

    std::printf("pictures decoded: %ld (%ld per cycle expected), error flags 0x%X\n", pictures,
                static_cast<long>(stream.size()), flags);
    const bool flat = Growth(decoding) <= maxGrowth && Growth(creating) <= maxGrowth;
    const bool decoded = flags == 0 && pictures == cycles * static_cast<long>(stream.size());
    std::printf("soak: %s\n", flat && decoded ? "flat" : flat ? "decoding went wrong" : "GROWS");
    return flat && decoded ? 0 : 1;
}
