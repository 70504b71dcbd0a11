/*
 * Formats messages for standard error and folds a run of equal ones into a count. Error and Note
 * share Say, which keeps the last text and the count in plain file-wide variables, so calls must
 * not overlap.
 */
#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace h265dec {
namespace host {
namespace {

bool quiet = false;
std::string last;
unsigned long long repeats = 0;

void Say(const char* fmt, va_list args) {
    va_list copy;
    // Measuring uses up an argument list, and the second pass needs its own.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(&text[0], text.size() + 1, fmt, args);
    if (text == last) {
        ++repeats;
        return;
    }
    // Has to come before last is set, because it clears last.
    FlushRepeats();
    last = text;
    std::fprintf(stderr, "h265dec: %s\n", text.c_str());
}

}  // namespace

void Error(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    Say(fmt, args);
    va_end(args);
}

void Note(const char* fmt, ...) {
    // Returns before Say, so a silenced note does not break a run of equal errors.
    if (quiet) return;
    va_list args;
    va_start(args, fmt);
    Say(fmt, args);
    va_end(args);
}

void FlushRepeats() {
    if (repeats > 0) std::fprintf(stderr, "h265dec: (the same %llu more time(s))\n", repeats);
    repeats = 0;
    last.clear();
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
