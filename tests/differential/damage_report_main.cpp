// damage_report FILE --module PATH [--threads N] [--low-delay]: decodes FILE
// through the module, driven by the command-line host's decoding session,
// and prints one line per picture, in display order: '<unit> <damaged>
// <md5>', the access unit the picture came from (key 262), its
// PictureInfo.damaged and the MD5 of its planes; '# codes <unit> <code>...'
// for each unit whose (last) Decode recorded codes, and for the drain as
// unit 'drain'; then '# flags 0x<word>', the error word at the end. For
// scripts/damage_sweep.py.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "output_writer.h"
#include "session_driver.h"

namespace {

using h265dec::host::Picture;
using h265dec::host::PictureWriter;

class DamageLines : public PictureWriter {
public:
    Status Write(const Picture& picture) override {
        const int64_t unit = picture.info != nullptr ? picture.info->value : -1;
        const int damaged = picture.info != nullptr ? picture.info->damaged : -1;
        std::printf("%" PRId64 " %d %s\n", unit, damaged, h265dec::host::PictureMd5(picture).c_str());
        return Status::kOk;
    }
    Status Finish() override { return Status::kOk; }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace h265dec;
    test::SessionDriver driver;
    if (!driver.Parse("damage_report", argc, argv)) return 2;
    std::vector<std::unique_ptr<PictureWriter>> writers;
    writers.push_back(std::make_unique<DamageLines>());
    if (!driver.Open(std::move(writers))) return 2;
    const std::vector<uint8_t>& stream = driver.stream();
    host::DecodeSession& session = driver.session();
    VCodec* codec = driver.codec();

    AnnexBSplitter splitter;
    splitter.Push(stream.data(), stream.size());
    splitter.Finish();
    auto printCodes = [&](const std::string& unit) {
        CallCodes codes{};
        if (codec->Control(H265DEC_KEY_CALL_CODES, reinterpret_cast<int32_t*>(&codes), 0) == 0 || codes.count == 0)
            return;
        std::printf("# codes %s", unit.c_str());
        for (uint32_t i = 0; i < codes.count && i < H265DEC_CALL_CODES_MAX; ++i) std::printf(" 0x%X", codes.codes[i]);
        std::printf("\n");
    };
    size_t index = 0;
    for (AccessUnit unit; splitter.Pop(&unit); ++index) {
        session.DecodeUnit(unit);
        printCodes(std::to_string(index));
    }
    session.Drain();
    printCodes("drain");
    int32_t flags = 0;
    codec->Control(H265DEC_KEY_ERROR_FLAGS, &flags, 0);
    codec->Close();
    session.Finish(false);
    std::printf("# flags 0x%X\n", static_cast<unsigned>(flags));
    return 0;
}
