// One decoding run through the module: feeds access units with the frame
// tags the interface asks for, repeats a unit whose size change the header
// phase refused, drains, hands every picture to the writers and accounts for
// what the module reports: per call, per picture, and at the end.
#ifndef H265DEC_TOOLS_DECODE_SESSION_H
#define H265DEC_TOOLS_DECODE_SESSION_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "error_names.h"
#include "h265dec/vcodec.h"
#include "output_writer.h"
#include "picture_clock.h"

namespace h265dec {
namespace host {

struct SessionSettings {
    uint64_t skip = 0;              // pictures decoded but not written first
    uint64_t frames = UINT64_MAX;   // pictures to write
    bool countsAsked = false;       // --skip or --frames was given
    bool verify = false;            // the module checks picture hashes (key 268 is on)
    bool nativeFormat = false;      // pictures in the source's own format (key 272 is on)
    uint32_t capacity = 0;          // luma samples the open decoder accepts; 0 unknown
    uint64_t inputSize = 0;         // bytes, 0 when unknown (for the progress line)
    uint64_t pictures = 0;          // pictures the input holds, 0 when unknown (the same)
    FrameRate containerRate;        // the container's, for pictures without VUI timing
    // The container's timestamps: timeBaseNum / timeBaseDen seconds from
    // `start`; timeBaseNum 0 when units have none (see PictureClock).
    int64_t timeBaseNum = 0;
    int64_t timeBaseDen = 1;
    int64_t start = 0;
};

class DecodeSession {
public:
    DecodeSession(VCodec* codec, std::vector<std::unique_ptr<PictureWriter>> writers,
                  const SessionSettings& settings);

    // Registered as the codec's frame callback with the session as user data.
    static void OnFrame(void* user, uint8_t* frame, int32_t size, uint32_t tag, float);

    // False once no more units should go in: the output failed, or every
    // picture asked for is written.
    // `timestamp`: the unit's in the container, INT64_MIN when none.
    bool DecodeUnit(const AccessUnit& au, int64_t timestamp = INT64_MIN);

    // At the end of the stream.
    void Drain() { Drain(units_); }

    // The most bytes an access unit may hold: what a picture of the
    // decoder's capacity can take (MaxAccessUnitBytes).
    uint64_t MaxUnitBytes() const;
    // `count` units that grew past that were dropped unread.
    void RefuseOversized(uint64_t count);

    // Input read so far, for the progress line.
    void InputRead(uint64_t bytes) { bytesRead_ = bytes; }

    // Finishes the writers, prints the summary; the exit status of the
    // decoding itself. `interrupted`: stopped by the user.
    int Finish(bool interrupted);

private:
    using Clock = std::chrono::steady_clock;
    struct Seen {
        std::string name;
        std::string note;
    };

    void Drain(uint64_t unit);
    int32_t Decode(const AccessUnit& au, uint64_t unit, uint32_t tag);
    uint32_t NextTag();
    void Deliver(uint8_t* frame, int32_t size);
    void CheckPicture(const Picture& picture);
    void Stop(PictureWriter::Status status, const std::string& why);
    AddedErrors CallCodes(uint32_t wordBefore);
    void Account(uint64_t unit, const AddedErrors& read, const std::vector<uint32_t>& expected);
    void NoteFailure(uint64_t unit, const char* what);
    void NoteRefusedSize(uint64_t unit);
    std::string FlagNames() const;
    void ShowProgress(bool last);
    void EndProgressLine();

    static constexpr uint64_t kFailuresShown = 10;

    VCodec* codec_;
    std::vector<std::unique_ptr<PictureWriter>> writers_;
    SessionSettings settings_;
    Clock::time_point start_;
    Clock::time_point lastProgress_{};
    bool progress_ = false;
    bool progressShown_ = false;
    bool listKey_ = true;     // the module serves key 269
    bool callKey_ = true;     // the module serves key 263
    bool infoKey_ = true;     // the module serves key 264
    uint32_t nextTag_ = 1;
    uint32_t flags_ = 0;
    uint32_t unknownBits_ = 0;
    uint32_t unexpected_ = 0;  // error bits the host did not expect
    std::vector<Seen> seen_;
    uint32_t streamWidth_ = 0;  // of the last SPS read, for the capacity message
    uint32_t streamHeight_ = 0;
    bool refused_ = false;  // a sequence was refused (size, memory), no picture delivered since
    uint64_t units_ = 0;
    uint64_t bytesRead_ = 0;
    FrameRate rate_;  // of the last picture, for the progress line
    PictureClock clock_;
    // Each unit's container timestamp until its picture comes (key 261
    // carries the unit's index through the module).
    std::unordered_map<uint64_t, int64_t> timestamps_;
    uint64_t delivered_ = 0;  // pictures out of the module, skipped ones included
    uint64_t written_ = 0;
    uint64_t failures_ = 0;
    uint64_t oversized_ = 0;  // units dropped for their size
    uint64_t badPictures_ = 0;
    uint64_t damaged_ = 0;
    uint64_t hashed_ = 0;
    uint64_t hashMismatches_ = 0;
    unsigned sizeChanges_ = 0;
    bool drainRefused_ = false;
    bool stopped_ = false;
    bool readerGone_ = false;  // standard output's reader closed it: stopped, no failure
    bool enough_ = false;  // every picture asked for is written
};

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_DECODE_SESSION_H
