// The module as a host loads it: the library built in this tree
// (H265DEC_MODULE_PATH) opened with dlopen, and its two entry points.
#ifndef H265DEC_TESTS_SUPPORT_LOADED_MODULE_H
#define H265DEC_TESTS_SUPPORT_LOADED_MODULE_H

#include <dlfcn.h>

#include "h265dec/vcodec.h"

namespace h265dec {
namespace test {

struct LoadedModule {
    using CreateFn = VCodec*(H265DEC_CDECL*)(VCodec**);
    using ReleaseFn = void(H265DEC_CDECL*)(VCodec*);

    LoadedModule() : handle(dlopen(H265DEC_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
        if (handle != nullptr) {
            create = reinterpret_cast<CreateFn>(dlsym(handle, "create"));
            release = reinterpret_cast<ReleaseFn>(dlsym(handle, "release"));
        }
    }
    ~LoadedModule() {
        if (handle != nullptr) dlclose(handle);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    void* handle = nullptr;
    CreateFn create = nullptr;  // null when the module or the entry is missing (see dlerror)
    ReleaseFn release = nullptr;
};

// One per test program, loaded on first use.
inline LoadedModule& TheModule() {
    static LoadedModule module;
    return module;
}

}  // namespace test
}  // namespace h265dec

#endif  // H265DEC_TESTS_SUPPORT_LOADED_MODULE_H
