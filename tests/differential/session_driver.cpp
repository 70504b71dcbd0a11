#include "session_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "messages.h"

namespace h265dec {
namespace test {

bool SessionDriver::Parse(const char* program, int argc, char** argv) {
    program_ = program;
    options_.threads = 1;
    bool ok = argc >= 2;
    for (int i = 2; ok && i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            options_.threads = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
            modulePath_ = argv[++i];
        } else if (std::strcmp(argv[i], "--low-delay") == 0) {
            options_.lowDelay = true;
        } else {
            ok = false;
        }
    }
    if (ok) {
        std::ifstream in(argv[1], std::ios::binary);
        ok = in && !modulePath_.empty();
        if (ok) stream_.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (!ok) std::fprintf(stderr, "usage: %s FILE --module PATH [--threads N] [--low-delay]\n", program);
    return ok;
}

bool SessionDriver::Open(std::vector<std::unique_ptr<host::PictureWriter>> writers) {
    host::SetQuiet(true);
    std::string error;
    module_ = host::Module::Load(modulePath_, &error);
    if (!module_) {
        std::fprintf(stderr, "%s: %s\n", program_.c_str(), error.c_str());
        return false;
    }
    codec_ = std::make_unique<host::CodecHandle>(*module_, module_->Create());
    if (codec_->get() == nullptr || !host::OpenCodec(codec_->get(), options_)) return false;
    host::SessionSettings settings;
    settings.capacity = H265DEC_CAPACITY_MAX;
    session_ = std::make_unique<host::DecodeSession>(codec_->get(), std::move(writers), settings);
    codec_->get()->SetFrameCallback(session_.get(), &host::DecodeSession::OnFrame, 0);
    return true;
}

}  // namespace test
}  // namespace h265dec
