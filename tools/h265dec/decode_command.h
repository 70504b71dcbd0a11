// The decode command: opens the input, the module and the outputs, and runs
// the stream through a decoding session.
#ifndef H265DEC_TOOLS_DECODE_COMMAND_H
#define H265DEC_TOOLS_DECODE_COMMAND_H

#include "options.h"

namespace h265dec {
namespace host {

// The program's exit status.
int RunDecode(const Options& options);

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_DECODE_COMMAND_H
