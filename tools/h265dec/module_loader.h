// Loads the decoding module at run time and resolves its two entry points.
#ifndef H265DEC_TOOLS_MODULE_LOADER_H
#define H265DEC_TOOLS_MODULE_LOADER_H

#include <memory>
#include <string>
#include <utility>

#include "h265dec/vcodec.h"

namespace h265dec {
namespace host {

class Module {
public:
    using CreateFn = VCodec*(H265DEC_CDECL*)(VCodec**);
    using ReleaseFn = void(H265DEC_CDECL*)(VCodec*);

    // `path` empty: the module built beside this program, or installed beside
    // it, else the one the dynamic loader finds by its soname. Null with a
    // message in *error on failure.
    static std::unique_ptr<Module> Load(const std::string& path, std::string* error);

    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    VCodec* Create() const;
    void Release(VCodec* codec) const;
    // The file name of the module loaded, without its folder.
    const std::string& name() const { return name_; }

private:
    Module(void* handle, CreateFn create, ReleaseFn release, std::string name)
        : handle_(handle), create_(create), release_(release), name_(std::move(name)) {}

    void* handle_;
    CreateFn create_;
    ReleaseFn release_;
    std::string name_;
};

// The module file the default search tries first: beside this program in
// the build tree. Empty when it cannot be determined.
std::string BuildTreeModulePath();

// The soname the dynamic loader is asked for when nothing is beside us.
const char* InstalledModuleName();

// Owns one codec object of a module: releases it on destruction.
class CodecHandle {
public:
    CodecHandle(const Module& module, VCodec* codec) : module_(module), codec_(codec) {}
    ~CodecHandle() {
        if (codec_ != nullptr) module_.Release(codec_);
    }
    CodecHandle(const CodecHandle&) = delete;
    CodecHandle& operator=(const CodecHandle&) = delete;
    VCodec* get() const { return codec_; }
    VCodec* operator->() const { return codec_; }

private:
    const Module& module_;
    VCodec* codec_;
};

}  // namespace host
}  // namespace h265dec

#endif  // H265DEC_TOOLS_MODULE_LOADER_H
