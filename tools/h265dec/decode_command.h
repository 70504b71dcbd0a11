// The decode command: opens the input, the module and the outputs, and runs
// the stream through a decoding session.
#ifndef H265DEC_TOOLS_DECODE_COMMAND_H
#define H265DEC_TOOLS_DECODE_COMMAND_H

#include "h265dec/vcodec.h"
#include "options.h"

namespace h265dec {
namespace host {

// The program's exit status.
int RunDecode(const Options& options);

// Sets the keys the host uses and opens the decoder with the options'
// threads and mode; false has said why.
bool OpenCodec(VCodec* codec, const Options& options);

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_DECODE_COMMAND_H
