// dlopen and friends over LoadLibrary, so that the Linux tests which load the
// module as a host does build unchanged here.
#ifndef H265DEC_TESTS_WINDOWS_COMPAT_DLFCN_H
#define H265DEC_TESTS_WINDOWS_COMPAT_DLFCN_H

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdio.h>

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_LOCAL 0x0
#define RTLD_NODELETE 0x1000

static inline void* dlopen(const char* path, int flags) {
    (void)flags;
    return (void*)LoadLibraryA(path);
}

static inline void* dlsym(void* handle, const char* name) {
    return (void*)GetProcAddress((HMODULE)handle, name);
}

static inline int dlclose(void* handle) { return FreeLibrary((HMODULE)handle) ? 0 : -1; }

static inline char* dlerror(void) {
    static char text[48];
    snprintf(text, sizeof text, "Windows error %lu", (unsigned long)GetLastError());
    return text;
}

#endif  // H265DEC_TESTS_WINDOWS_COMPAT_DLFCN_H
