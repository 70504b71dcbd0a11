// What the program says on standard error, and its exit statuses.
#ifndef H265DEC_TOOLS_MESSAGES_H
#define H265DEC_TOOLS_MESSAGES_H

#include <string>

namespace h265dec {
namespace host {

constexpr int kExitOk = 0;
constexpr int kExitDecodeErrors = 1;
constexpr int kExitUsage = 2;

// "h265dec: <message>" on standard error. A message the same as the one
// before is counted instead of repeated; the count is said when another
// message comes or at FlushRepeats.
void Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void FlushRepeats();

// As Error, for what only informs (summaries, notices); -q silences it.
void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void SetQuiet(bool quiet);
bool Quiet();

// Error plus the pointer to --help; returns kExitUsage.
int UsageError(const std::string& message);

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_MESSAGES_H
