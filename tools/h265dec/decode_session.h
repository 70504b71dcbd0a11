// One decoding run through the module: feeds access units with the frame
// tags the interface asks for, repeats a unit whose size change the header
// phase refused, drains, hands every picture to the writers and accounts for
// what the error word says.
#ifndef H265DEC_TOOLS_DECODE_SESSION_H
#define H265DEC_TOOLS_DECODE_SESSION_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "h265dec/vcodec.h"
#include "output_writer.h"
#include "sequence_watch.h"

namespace h265dec {
namespace host {

class DecodeSession {
public:
    DecodeSession(VCodec* codec, std::vector<std::unique_ptr<PictureWriter>> writers);

    // Registered as the codec's frame callback with the session as user data.
    static void OnFrame(void* user, uint8_t* frame, int32_t size, uint32_t tag, float);

    // False once the output cannot take more pictures.
    bool DecodeUnit(const AccessUnit& au);

    // At the end of the stream.
    void Drain() { Drain(units_); }

    // Finishes the writers, prints the summary; the exit status of the
    // decoding itself.
    int Finish();

private:
    using Clock = std::chrono::steady_clock;
    struct Seen {
        std::string name;
        std::string note;
    };

    void Drain(uint64_t unit);
    uint32_t NextTag();
    void Deliver(uint8_t* frame, int32_t size);
    void Stop(const std::string& why);
    void ReadWord();
    void Account(uint64_t unit, uint32_t before, uint32_t expected);
    void NoteFailure(uint64_t unit, const char* what);
    std::string FlagNames() const;
    void ShowProgress(bool last);
    void EndProgressLine();

    static constexpr uint64_t kFailuresShown = 10;

    VCodec* codec_;
    std::vector<std::unique_ptr<PictureWriter>> writers_;
    Clock::time_point start_;
    Clock::time_point lastProgress_{};
    bool progress_ = false;
    bool progressShown_ = false;
    uint32_t nextTag_ = 1;
    uint32_t flags_ = 0;
    uint32_t unknownBits_ = 0;
    uint32_t unexpected_ = 0;  // error bits the host did not expect
    std::vector<Seen> seen_;
    SequenceWatch sequences_;
    uint64_t units_ = 0;
    uint64_t pictures_ = 0;
    uint64_t failures_ = 0;
    uint64_t badPictures_ = 0;
    unsigned sizeChanges_ = 0;
    bool drainRefused_ = false;
    bool stopped_ = false;
};

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_DECODE_SESSION_H
