#include "module_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif
#include <sys/stat.h>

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

#if defined(_WIN32)
// Paths are in the ANSI code page, as the program's arguments are.
std::string ExecutableDir() {
    std::vector<char> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::string();
        if (n < buf.size()) {
            std::string exe(buf.data(), n);
            const size_t slash = exe.find_last_of("\\/");
            return slash == std::string::npos ? std::string() : exe.substr(0, slash);
        }
        buf.resize(buf.size() * 2);
    }
}

std::string LoaderError() {
    const DWORD code = GetLastError();
    char* text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = n != 0 && text != nullptr ? std::string(text, n) : std::string();
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return (message.empty() ? "error" : message) + " (" + std::to_string(code) + ")";
}

void* OpenLibrary(const std::string& path) {
    // No message box when the module or one of its DLLs is missing.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryA(path.c_str());
    const DWORD error = GetLastError();
    SetErrorMode(previous);
    SetLastError(error);
    return reinterpret_cast<void*>(module);
}

void* FindSymbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void CloseLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

const char kDirSeparator[] = "\\";
const char kDirSeparators[] = "\\/";
#else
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

std::string LoaderError() {
    const char* e = dlerror();
    return e != nullptr ? e : "unknown error";
}

// The module installs a libavutil log callback that points into its own
// code; keep it mapped until exit so that callback never dangles.
void* OpenLibrary(const std::string& path) {
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

void* FindSymbol(void* handle, const char* name) {
    dlerror();
    return dlsym(handle, name);
}

void CloseLibrary(void* handle) { dlclose(handle); }

const char kDirSeparator[] = "/";
const char kDirSeparators[] = "/";
#endif

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string BesideProgram(const std::string& rel) {
    if (rel.empty()) return std::string();
    const std::string dir = ExecutableDir();
    if (dir.empty()) return std::string();
    return dir + kDirSeparator + rel;
}

}  // namespace

std::string BuildTreeModulePath() { return BesideProgram(H265DEC_MODULE_FROM_TOOL); }

#if defined(_WIN32)
const char* InstalledModuleName() { return "h265dec.dll"; }
#else
const char* InstalledModuleName() { return "libh265dec.so.0"; }
#endif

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
    void* handle = OpenLibrary(target);
    if (handle == nullptr) {
        *error = searched ? "cannot find the module: there is none beside this program, and "
                            "the dynamic loader says: " + LoaderError() +
                                " (give its path with --module PATH)"
                          : "cannot load the module " + target + ": " + LoaderError();
        return nullptr;
    }
    void* create = FindSymbol(handle, "create");
    void* release = FindSymbol(handle, "release");
    if (create == nullptr || release == nullptr) {
        *error = target + " is not an h265dec module: it has no " +
                 (create == nullptr ? "create" : "release") + " function";
        CloseLibrary(handle);
        return nullptr;
    }
    const size_t slash = target.find_last_of(kDirSeparators);
    return std::unique_ptr<Module>(new Module(handle, reinterpret_cast<CreateFn>(create),
                                              reinterpret_cast<ReleaseFn>(release),
                                              target.substr(slash == std::string::npos ? 0 : slash + 1)));
}

Module::~Module() { CloseLibrary(handle_); }

VCodec* Module::Create() const {
    VCodec* codec = nullptr;
    VCodec* returned = create_(&codec);
    return codec != nullptr ? codec : returned;
}

void Module::Release(VCodec* codec) const { release_(codec); }

}  // namespace host
}  // namespace h265dec
