// The two POSIX calls of the command-line host's main.cpp that MinGW lacks,
// force-included into that file only (tools/h265dec/CMakeLists.txt).
#ifndef H265DEC_PLATFORM_WINDOWS_POSIX_SHIM_H
#define H265DEC_PLATFORM_WINDOWS_POSIX_SHIM_H

#include <signal.h>
#include <unistd.h>

#include <thread>

#ifndef _SC_NPROCESSORS_ONLN
#define _SC_NPROCESSORS_ONLN 84
inline long sysconf(int name) {
    return name == _SC_NPROCESSORS_ONLN ? static_cast<long>(std::thread::hardware_concurrency())
                                        : -1L;
}
#endif

// Windows raises no signal when a pipe's reader goes away (the write fails),
// so ignoring SIGPIPE is nothing to do there.
#ifndef SIGPIPE
#define SIGPIPE 13
inline void (*h265dec_posix_signal(int sig, void (*handler)(int)))(int) {
    return sig == SIGPIPE ? SIG_DFL : signal(sig, handler);
}
#define signal(sig, handler) h265dec_posix_signal(sig, handler)
#endif

#endif  // H265DEC_PLATFORM_WINDOWS_POSIX_SHIM_H
