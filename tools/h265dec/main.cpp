// h265dec: decodes an H.265 Annex B stream through the module, loaded at
// run time exactly as any other host would load it. The cpu command does
// not go through the module: it assesses the processor in this process.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cpu_report.h"
#include "decode_command.h"
#include "h265dec/vcodec.h"
#include "messages.h"
#include "module_loader.h"
#include "options.h"

namespace h265dec {
namespace host {
namespace {

// The end of a command that writes standard output: kExitUsage, said why,
// when a write to it failed.
int FlushStandardOutput() {
    if (std::fflush(stdout) != 0) {
        Error("cannot write standard output: %s", std::strerror(errno));
        return kExitUsage;
    }
    return kExitOk;
}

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
    return FlushStandardOutput();
}

std::string VersionText(int32_t v) {
    return std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." +
           std::to_string(v & 0xFF);
}

// The program's version, then the module's and its libavcodec's as the
// module reports them.
int RunVersion(int argc, char** argv) {
    std::string modulePath;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--module" && i + 1 < argc) {
            modulePath = argv[++i];
        } else if (arg.rfind("--module=", 0) == 0) {
            modulePath = arg.substr(9);
        } else {
            return UsageError("unknown option '" + arg + "' for --version");
        }
    }
    std::printf("h265dec %d.%d.%d\n", H265DEC_VERSION_MAJOR, H265DEC_VERSION_MINOR,
                H265DEC_VERSION_PATCH);
    std::string error;
    std::unique_ptr<Module> module = Module::Load(modulePath, &error);
    if (!module) {
        std::fflush(stdout);
        Error("%s", error.c_str());
        return kExitUsage;
    }
    CodecHandle codec(*module, module->Create());
    int32_t version = 0;
    int32_t libavcodec = 0;
    const bool known = codec.get() != nullptr &&
                       codec->Control(H265DEC_KEY_MODULE_VERSION, &version, 0) != 0;
    const bool engineKnown = codec.get() != nullptr &&
                             codec->Control(H265DEC_KEY_LIBAVCODEC_VERSION, &libavcodec, 0) != 0;
    std::printf("module %s\n", known ? VersionText(version).c_str() : "(does not say)");
    std::printf("libavcodec %s\n", engineKnown ? VersionText(libavcodec).c_str() : "(not said)");
    return FlushStandardOutput();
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
    if (command == "--version" || command == "version") return RunVersion(argc, argv);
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
