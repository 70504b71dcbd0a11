// Where the access units come from: an Annex B stream as it arrives, or the
// H.265 track of a container (MP4/MOV, Matroska/WebM, MPEG-TS) read through
// the system's libavformat. Each reader is a module behind this interface.
#ifndef H265DEC_TOOLS_UNIT_SOURCE_H
#define H265DEC_TOOLS_UNIT_SOURCE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/annexb_splitter.h"
#include "input_file.h"
#include "output_writer.h"

namespace h265dec {
namespace host {

// A unit without a timestamp.
constexpr int64_t kNoTimestamp = INT64_MIN;

// What the source knows about the stream besides its units.
struct SourceFacts {
    std::string format;        // "Matroska / WebM", ...; empty for Annex B
    FrameRate rate;            // the container's frame rate; unknown for Annex B
    uint64_t pictures = 0;     // pictures the container says it holds; 0 unknown
    // Timestamps count timeBaseNum / timeBaseDen seconds from `start`, where
    // the container's first picture is shown (as ffmpeg counts them).
    int64_t timeBaseNum = 0;   // 0: units have no timestamps
    int64_t timeBaseDen = 1;
    int64_t start = 0;
};

class UnitSource {
public:
    virtual ~UnitSource() = default;

    // The next access unit and its timestamp (kNoTimestamp when it has none).
    // False at the end, after an interruption, or after a failure that
    // error() then names.
    virtual bool Next(AccessUnit* unit, int64_t* timestamp) = 0;

    // Bytes of the input read so far, for the progress line.
    virtual uint64_t BytesRead() const = 0;

    // Warnings and errors the reader's libraries gave about the input.
    virtual uint64_t Warnings() const { return 0; }

    // Units longer than `maxBytes` are dropped as their bytes pass (Annex B
    // input; a container's packets are its reader's); TakeOversized tells
    // how many were since the last call.
    virtual void LimitUnitBytes(uint64_t /*maxBytes*/) {}
    virtual uint64_t TakeOversized() { return 0; }

    const SourceFacts& facts() const { return facts_; }
    const std::string& error() const { return error_; }

protected:
    SourceFacts facts_;
    std::string error_;
};

// The Annex B stream of `in`, whose first `have` bytes the probe read into
// `chunk` already.
std::unique_ptr<UnitSource> MakeAnnexBSource(Input* in, std::vector<uint8_t> chunk, size_t have);

// Whether this build reads containers (it needs libavformat).
bool ReadsContainers();

// Track `track` (-1: the first H.265 video) of the container in `in`, whose
// first `have` bytes are in `chunk`. `verbose` passes libavformat's and
// libavcodec's messages about the input through to standard error. Null,
// with the reason in `error` (said of "it", the input), when it cannot be
// read.
std::unique_ptr<UnitSource> MakeContainerSource(Input* in, std::vector<uint8_t> chunk, size_t have,
                                                int track, bool verbose, std::string* error);

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_UNIT_SOURCE_H
