// Telling libavcodec that the picture-buffer callback is safe on any thread.
// Before libavcodec 60 (Debian 12's 5.1 included) frame threads otherwise
// wait for the caller's thread to allocate each picture; from 60 on the
// field is gone and callbacks run on any thread anyway.
#ifndef H265DEC_ENGINE_COMPAT_THREAD_SAFE_CALLBACKS_H
#define H265DEC_ENGINE_COMPAT_THREAD_SAFE_CALLBACKS_H

struct AVCodecContext;

namespace h265dec {

void DeclareThreadSafeCallbacks(AVCodecContext* context);

}  // namespace h265dec

#endif  // H265DEC_ENGINE_COMPAT_THREAD_SAFE_CALLBACKS_H
