// Starting a drain (the end of the stream sent to the decoder).
// libavcodec before 61 (Debian 12's 5.1) runs the decoder once more on the
// drain request, so its frame threads report there the failure of a
// picture sent earlier, although the request was taken: a decoder that is
// draining answers another one with the end of the stream. From 61 on the
// request only starts the drain. When no build uses a libavcodec older than
// 61 any more, StartDrain is avcodec_send_packet(context, nullptr).
#ifndef H265DEC_ENGINE_COMPAT_DRAIN_REQUEST_H
#define H265DEC_ENGINE_COMPAT_DRAIN_REQUEST_H

struct AVCodecContext;

namespace h265dec {

enum class DrainStart {
    kStarted,
    kStartedAfterFailure,  // the drain runs; an earlier picture failed
    kRefused,
};

DrainStart StartDrain(AVCodecContext* context);

}  // namespace h265dec

#endif  // H265DEC_ENGINE_COMPAT_DRAIN_REQUEST_H
