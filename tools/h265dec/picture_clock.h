// The timestamps of the written pictures, as ffmpeg's framemd5 counts them:
// in pictures of the frame rate, from where the container's first picture
// is shown. A picture whose container time comes before the one after the
// last picture's takes that one (ffmpeg would drop it when it is far
// early); a later one takes its own time, rounded. Without container times
// (an Annex B stream) the timestamp is the display index.
#ifndef H265DEC_TOOLS_PICTURE_CLOCK_H
#define H265DEC_TOOLS_PICTURE_CLOCK_H

#include <cstdint>

#include "output_writer.h"

namespace h265dec {
namespace host {

class PictureClock {
public:
    // Container times count timeBaseNum / timeBaseDen seconds from `start`;
    // timeBaseNum 0: there are none.
    PictureClock(int64_t timeBaseNum, int64_t timeBaseDen, int64_t start)
        : timeBaseNum_(timeBaseNum), timeBaseDen_(timeBaseDen), start_(start) {}

    // The next picture in display order, its container time `timestamp`
    // (INT64_MIN when it has none), shown at `rate` (25 when unknown).
    int64_t Next(int64_t timestamp, FrameRate rate);

private:
    int64_t timeBaseNum_;
    int64_t timeBaseDen_;
    int64_t start_;
    int64_t next_ = 0;
};

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_PICTURE_CLOCK_H
