#include "picture_clock.h"

#include <cmath>

namespace h265dec {
namespace host {

int64_t PictureClock::Next(int64_t timestamp, FrameRate rate) {
    if (timeBaseNum_ != 0 && timestamp != INT64_MIN) {
        if (!rate.known()) rate = {25, 1};
        // The container time in pictures of the rate.
        const double at = static_cast<double>(timestamp - start_) *
                          static_cast<double>(timeBaseNum_) * rate.num /
                          (static_cast<double>(timeBaseDen_) * rate.den);
        // ffmpeg's variable-rate rule with pictures one long: an early
        // picture is put at the pace, a later one at its own time.
        if (at >= static_cast<double>(next_)) next_ = std::llrint(at);
    }
    return next_++;
}

}  // namespace host
}  // namespace h265dec
