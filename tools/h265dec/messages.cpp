#include "messages.h"

#include <cstdarg>
#include <cstdio>

namespace h265dec {
namespace host {
namespace {

bool quiet = false;

void Say(const char* fmt, va_list args) {
    std::fputs("h265dec: ", stderr);
    std::vfprintf(stderr, fmt, args);
    std::fputc('\n', stderr);
}

}  // namespace

void Error(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    Say(fmt, args);
    va_end(args);
}

void Note(const char* fmt, ...) {
    if (quiet) return;
    va_list args;
    va_start(args, fmt);
    Say(fmt, args);
    va_end(args);
}

void SetQuiet(bool on) { quiet = on; }
bool Quiet() { return quiet; }

int UsageError(const std::string& message) {
    Error("%s", message.c_str());
    std::fputs("Try 'h265dec --help'.\n", stderr);
    return kExitUsage;
}

}  // namespace host
}  // namespace h265dec
