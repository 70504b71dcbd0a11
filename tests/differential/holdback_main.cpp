// holdback FILE --module PATH [--threads N] [--low-delay]: the module, driven
// by the command-line host's decoding session, and a bare libavcodec loop
// (bare_decoder.h) in the same thread mode, fed the same access units one at
// a time. The bare loop takes every picture libavcodec has ready; the module
// hands out at most one per Decode, so after each unit it may hold back as
// many pictures as the bare loop has had to hold back at any unit so far,
// plus the one a queued picture may add (the README's promise), and no more.
// After the drain both must have given the same pictures.
//
// Prints the module's pictures as '<index> <W>x<H> <md5>' lines (those of
// h265dec --frame-md5), then on standard error 'holdback: units U, pictures
// M / B, held HM / HB' (module / bare loop; held: the most pictures held back
// after any unit); exit status 1, naming the unit, when the module holds
// back more, or when the pictures differ at the end.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bare_decoder.h"
#include "bitstream/annexb_splitter.h"
#include "decode_command.h"
#include "decode_session.h"
#include "messages.h"
#include "module_loader.h"
#include "output_writer.h"

namespace {

using h265dec::host::Picture;
using h265dec::host::PictureWriter;

// The module's pictures as the bare loop's lines.
class LineCollector : public PictureWriter {
public:
    explicit LineCollector(std::vector<std::string>* lines) : lines_(lines) {}
    Status Write(const Picture& picture) override {
        lines_->push_back(std::to_string(picture.index) + " " + std::to_string(picture.width) + "x" +
                          std::to_string(picture.height) + " " + h265dec::host::PictureMd5(picture));
        return Status::kOk;
    }
    Status Finish() override { return Status::kOk; }

private:
    std::vector<std::string>* lines_;
};

// Beyond what the bare loop has held back so far, the one picture a queued
// picture may keep waiting.
constexpr size_t kAllowance = 1;

// Pictures held back after each unit: units fed minus pictures given.
struct HeldBack {
    size_t now = 0;
    size_t most = 0;
    void After(size_t units, size_t pictures) {
        now = units > pictures ? units - pictures : 0;
        most = std::max(most, now);
    }
};

int Usage() {
    std::fprintf(stderr, "usage: holdback FILE --module PATH [--threads N] [--low-delay]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace h265dec;
    if (argc < 2) return Usage();
    std::string modulePath;
    host::Options options;
    options.threads = 1;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            options.threads = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
            modulePath = argv[++i];
        } else if (std::strcmp(argv[i], "--low-delay") == 0) {
            options.lowDelay = true;
        } else {
            return Usage();
        }
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in || modulePath.empty()) return Usage();
    const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in), {}};

    host::SetQuiet(true);
    std::string error;
    std::unique_ptr<host::Module> module = host::Module::Load(modulePath, &error);
    if (!module) {
        std::fprintf(stderr, "holdback: %s\n", error.c_str());
        return 2;
    }
    host::CodecHandle codec(*module, module->Create());
    if (codec.get() == nullptr || !host::OpenCodec(codec.get(), options)) return 2;
    std::vector<std::string> ours;
    std::vector<std::unique_ptr<PictureWriter>> writers;
    writers.push_back(std::make_unique<LineCollector>(&ours));
    host::SessionSettings settings;
    settings.capacity = H265DEC_CAPACITY_MAX;
    host::DecodeSession session(codec.get(), std::move(writers), settings);
    codec->SetFrameCallback(&session, &host::DecodeSession::OnFrame, 0);

    test::BareOptions bareOptions;
    bareOptions.threads = options.threads;
    bareOptions.frameThreads = !options.lowDelay;
    test::BareLoop bare(bareOptions);

    AnnexBSplitter splitter;
    splitter.Push(stream.data(), stream.size());
    splitter.Finish();
    AccessUnit unit;
    size_t units = 0;
    HeldBack held, bareHeld;
    int status = 0;
    while (splitter.Pop(&unit)) {
        session.DecodeUnit(unit);
        bare.Decode(unit.data.data(), unit.data.size());
        ++units;
        held.After(units, ours.size());
        bareHeld.After(units, bare.lines().size());
        if (status == 0 && held.now > bareHeld.most + kAllowance) {
            std::fprintf(stderr,
                         "holdback: after unit %zu the module has given %zu pictures, the bare loop %zu: "
                         "%zu held back where the bare loop never held more than %zu\n",
                         units - 1, ours.size(), bare.lines().size(), held.now, bareHeld.most);
            status = 1;
        }
    }
    session.Drain();
    bare.Drain();
    codec->Close();
    session.Finish(false);
    if (ours != bare.lines()) {
        size_t i = 0;
        while (i < ours.size() && i < bare.lines().size() && ours[i] == bare.lines()[i]) ++i;
        std::fprintf(stderr, "holdback: after the drain the module has given %zu pictures, the bare loop %zu; "
                     "picture %zu is the first to differ\n", ours.size(), bare.lines().size(), i);
        status = 1;
    }
    for (const std::string& line : ours) std::printf("%s\n", line.c_str());
    std::fprintf(stderr, "holdback: units %zu, pictures %zu / %zu, held %zu / %zu\n", units, ours.size(),
                 bare.lines().size(), held.most, bareHeld.most);
    return status;
}
