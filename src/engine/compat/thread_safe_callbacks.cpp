#include "engine/compat/thread_safe_callbacks.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace h265dec {

void DeclareThreadSafeCallbacks([[maybe_unused]] AVCodecContext* context) {
#if FF_API_THREAD_SAFE_CALLBACKS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    context->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}

}  // namespace h265dec
