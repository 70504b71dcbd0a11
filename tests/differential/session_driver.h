// What the programs that drive the module through the command-line host's
// decoding session share: their command line (FILE --module PATH
// [--threads N] [--low-delay]) and the module opened as the host opens it.
#ifndef H265DEC_TESTS_DIFFERENTIAL_SESSION_DRIVER_H
#define H265DEC_TESTS_DIFFERENTIAL_SESSION_DRIVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode_command.h"
#include "decode_session.h"
#include "module_loader.h"
#include "output_writer.h"

namespace h265dec {
namespace test {

class SessionDriver {
public:
    // False, having said how to call `program`, when the line does not parse
    // or FILE cannot be read.
    bool Parse(const char* program, int argc, char** argv);
    // Loads the module and opens a decoder as the host does, with a session
    // that hands each picture to `writers`; false, having said why.
    bool Open(std::vector<std::unique_ptr<host::PictureWriter>> writers);

    const std::vector<uint8_t>& stream() const { return stream_; }
    const host::Options& options() const { return options_; }
    VCodec* codec() const { return codec_->get(); }
    host::DecodeSession& session() { return *session_; }

private:
    std::string program_;
    std::string modulePath_;
    host::Options options_;
    std::vector<uint8_t> stream_;
    std::unique_ptr<host::Module> module_;
    std::unique_ptr<host::CodecHandle> codec_;
    std::unique_ptr<host::DecodeSession> session_;
};

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_DIFFERENTIAL_SESSION_DRIVER_H
