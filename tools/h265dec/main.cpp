// h265dec: decodes an H.265 Annex B stream through the module, loaded at
// run time exactly as any other host would load it. The cpu command does
// not go through the module: it assesses the processor in this process.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "decode_command.h"
#include "messages.h"
#include "cpu_report.h"
#include "options.h"

namespace h265dec {
namespace host {
namespace {

int RunCpu(int argc, char** argv) {
    bool json = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(UsageText().c_str(), stdout);
            return kExitOk;
        } else {
            return UsageError("unknown option '" + arg + "' for cpu");
        }
    }
    const CpuReport report = BuildCpuReport();
    const std::string text = json ? CpuReportToJson(report) + "\n" : CpuReportToText(report);
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0) {
        Error("cannot write standard output: %s", std::strerror(errno));
        return kExitUsage;
    }
    return kExitOk;
}

int Main(int argc, char** argv) {
#ifdef SIGPIPE
    // A closed pipe is an output error with a message, not a silent kill.
    // (Windows has no such signal: the write fails.)
    signal(SIGPIPE, SIG_IGN);
#endif
    if (argc < 2) {
        std::fputs(UsageText().c_str(), stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(UsageText().c_str(), stdout);
        return kExitOk;
    }
    if (command == "cpu") return RunCpu(argc, argv);
    if (command != "decode") return UsageError("unknown command '" + command + "'");
    DecodeOptions options;
    switch (ParseDecodeOptions(argc, argv, 2, &options)) {
        case ParseResult::kDecode:
            return RunDecode(options);
        case ParseResult::kHelpShown:
            return kExitOk;
        case ParseResult::kError:
            break;
    }
    return kExitUsage;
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
