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
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bare_decoder.h"
#include "bitstream/annexb_splitter.h"
#include "output_writer.h"
#include "session_driver.h"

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

}  // namespace

int main(int argc, char** argv) {
    using namespace h265dec;
    test::SessionDriver driver;
    if (!driver.Parse("holdback", argc, argv)) return 2;
    std::vector<std::string> ours;
    std::vector<std::unique_ptr<PictureWriter>> writers;
    writers.push_back(std::make_unique<LineCollector>(&ours));
    if (!driver.Open(std::move(writers))) return 2;
    const host::Options& options = driver.options();
    const std::vector<uint8_t>& stream = driver.stream();
    host::DecodeSession& session = driver.session();
    VCodec* codec = driver.codec();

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
