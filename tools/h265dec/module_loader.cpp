#include "module_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

// Where the module lies relative to this program's folder: in the build
// tree, and in an installed tree.
#ifndef H265DEC_MODULE_FROM_TOOL
#define H265DEC_MODULE_FROM_TOOL ""
#endif
#ifndef H265DEC_INSTALLED_MODULE_FROM_TOOL
#define H265DEC_INSTALLED_MODULE_FROM_TOOL ""
#endif

namespace h265dec {
namespace host {
namespace {

std::string ExecutableDir() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < buf.size()) {
            std::string exe(buf.data(), static_cast<size_t>(n));
            const size_t slash = exe.rfind('/');
            return slash == std::string::npos ? std::string() : exe.substr(0, slash);
        }
        buf.resize(buf.size() * 2);
    }
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string LoaderError() {
    const char* e = dlerror();
    return e != nullptr ? e : "unknown error";
}

std::string BesideProgram(const std::string& rel) {
    if (rel.empty()) return std::string();
    const std::string dir = ExecutableDir();
    if (dir.empty()) return std::string();
    return dir + "/" + rel;
}

}  // namespace

std::string BuildTreeModulePath() { return BesideProgram(H265DEC_MODULE_FROM_TOOL); }

const char* InstalledModuleName() { return "libh265dec.so.0"; }

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
    std::string target = path;
    if (target.empty()) {
        for (const std::string& candidate :
             {BuildTreeModulePath(), BesideProgram(H265DEC_INSTALLED_MODULE_FROM_TOOL)}) {
            if (!candidate.empty() && IsRegularFile(candidate)) {
                target = candidate;
                break;
            }
        }
    }
    const bool searched = target.empty();
    if (searched) target = InstalledModuleName();
    // The module installs a libavutil log callback that points into its own
    // code; keep it mapped until exit so that callback never dangles.
    void* handle = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        *error = searched ? "cannot find the module: there is none beside this program, and "
                            "the dynamic loader says: " + LoaderError() +
                                " (give its path with --module PATH)"
                          : "cannot load the module " + target + ": " + LoaderError();
        return nullptr;
    }
    dlerror();
    void* create = dlsym(handle, "create");
    void* release = dlsym(handle, "release");
    if (create == nullptr || release == nullptr) {
        *error = target + " is not an h265dec module: it has no " +
                 (create == nullptr ? "create" : "release") + " function";
        dlclose(handle);
        return nullptr;
    }
    return std::unique_ptr<Module>(new Module(handle, reinterpret_cast<CreateFn>(create),
                                              reinterpret_cast<ReleaseFn>(release), target));
}

Module::~Module() { dlclose(handle_); }

VCodec* Module::Create() const {
    VCodec* codec = nullptr;
    VCodec* returned = create_(&codec);
    return codec != nullptr ? codec : returned;
}

void Module::Release(VCodec* codec) const { release_(codec); }

}  // namespace host
}  // namespace h265dec
