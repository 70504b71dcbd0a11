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
// when a write to it failed; a reader that closed the pipe early is none.
int FlushStandardOutput() {
    if (std::fflush(stdout) != 0 && errno != EPIPE) {
        Error("cannot write standard output: %s", std::strerror(errno));
        return kExitUsage;
    }
    return kExitOk;
}

int RunCpu(const Options& options) {
    const CpuReport report = BuildCpuReport();
    const std::string text =
        options.json ? CpuReportToJson(report) + "\n" : CpuReportToText(report);
    std::fputs(text.c_str(), stdout);
    return FlushStandardOutput();
}

std::string VersionText(int32_t v) {
    return std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." +
           std::to_string(v & 0xFF);
}

// The program's version, then the module's and its libavcodec's as the
// module reports them.
int RunVersion(const Options& options) {
    std::printf("h265dec %d.%d.%d\n", H265DEC_VERSION_MAJOR, H265DEC_VERSION_MINOR,
                H265DEC_VERSION_PATCH);
    std::string error;
    std::unique_ptr<Module> module = Module::Load(options.module, &error);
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
    // A closed pipe fails the write (EPIPE) instead of killing the program,
    // which then ends as it would at the end of its input. (Windows has no
    // such signal: the write fails.)
    signal(SIGPIPE, SIG_IGN);
#endif
    Options options;
    switch (ParseCommandLine(argc, argv, &options)) {
        case ParseResult::kRun:
            break;
        case ParseResult::kHelpShown:
            return kExitOk;
        case ParseResult::kError:
            return kExitUsage;
    }
    switch (options.command) {
        case Command::kCpu: return RunCpu(options);
        case Command::kVersion: return RunVersion(options);
        case Command::kDecode: break;
    }
    return RunDecode(options);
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
