#include "engine/compat/drain_request.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// 61 answers the drain request without decoding; 60 was never tried.
#define H265DEC_DRAIN_REQUEST_REPORTS_EARLIER_FAILURES (LIBAVCODEC_VERSION_MAJOR < 61)

namespace h265dec {

DrainStart StartDrain(AVCodecContext* context) {
    const int ret = avcodec_send_packet(context, nullptr);
    if (ret >= 0 || ret == AVERROR_EOF) return DrainStart::kStarted;
#if H265DEC_DRAIN_REQUEST_REPORTS_EARLIER_FAILURES
    if (avcodec_send_packet(context, nullptr) == AVERROR_EOF) return DrainStart::kStartedAfterFailure;
#endif
    return DrainStart::kRefused;
}

}  // namespace h265dec
