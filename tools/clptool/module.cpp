#include "module.h"

#include "platform.h"

namespace clptool {

FilterModule::~FilterModule() { platform::closeLibrary(handle_); }

#ifndef CLP_MODULE_RELDIR
#define CLP_MODULE_RELDIR "../lib/zorv/filters"
#endif

std::vector<std::filesystem::path> FilterModule::defaultPaths() {
    const std::filesystem::path exe = platform::executableDir();
    if (exe.empty()) return {};
    return {exe / platform::moduleFileName(),
            (exe / platform::pathFromUtf8(CLP_MODULE_RELDIR)).lexically_normal() / platform::moduleFileName()};
}

#if defined(CLP_STATIC_FILTER)
// Linked into the program (the browser has no dlopen): the same four entry
// points, taken from the program itself instead of a module file.
bool FilterModule::load(const std::filesystem::path& requested, std::string& error) {
    path_ = requested.empty() ? std::filesystem::path(platform::moduleFileName()) : requested;
    info_ = fltInfo;
    load_ = fltLoad;
    save_ = fltSave;
    hook_ = ZORV_Load;
    intptr_t announced = hook_(nullptr, nullptr, nullptr, nullptr);
    if (announced < 1) {
        error = "the linked-in filter was not accepted by the kernel (ZORV_Load returned " +
                std::to_string(static_cast<long long>(announced)) + ")";
        return false;
    }
    return true;
}
#else
bool FilterModule::load(const std::filesystem::path& requested, std::string& error) {
    path_ = requested;
    if (path_.empty()) {
        const auto candidates = defaultPaths();
        std::string looked;
        std::error_code ec;
        for (const auto& c : candidates) {
            if (std::filesystem::exists(c, ec)) {
                path_ = c;
                break;
            }
            looked += (looked.empty() ? "" : ", ") + platform::pathToUtf8(c.parent_path());
        }
        if (path_.empty()) {
            error = std::string("cannot find the filter module ") + platform::moduleFileName() + "; looked in " +
                    (looked.empty() ? "no folder (the executable's own location is unknown)" : looked) +
                    " (--module PATH names it)";
            return false;
        }
    }
    const std::string shown = platform::pathToUtf8(path_);
    std::error_code ec;
    // An absolute path, so that the loader takes this file and searches nowhere.
    if (auto absolute = std::filesystem::absolute(path_, ec); !ec) path_ = absolute;
    if (!std::filesystem::exists(path_, ec)) {
        error = "filter module " + shown + " not found";
        return false;
    }
    std::string why;
    void* handle = platform::openLibrary(path_, why);
    if (!handle) {
        error = "cannot load filter module " + shown + ": " + why;
        return false;
    }
    handle_ = handle;

    struct Export {
        const char* name;
        void** slot;
    };
    void* info = nullptr;
    void* load = nullptr;
    void* save = nullptr;
    void* hook = nullptr;
    const Export exports[] = {
        {"fltInfo", &info}, {"fltLoad", &load}, {"fltSave", &save}, {"ZORV_Load", &hook}};
    for (const Export& e : exports) {
        *e.slot = platform::librarySymbol(handle_, e.name);
        if (!*e.slot) {
            error = "filter module " + shown + " lacks the export " + e.name;
            return false;
        }
    }
    info_ = reinterpret_cast<FltInfoFn>(info);
    load_ = reinterpret_cast<FltLoadFn>(load);
    save_ = reinterpret_cast<FltSaveFn>(save);
    hook_ = reinterpret_cast<ZorvLoadFn>(hook);

    // A host announces the module once: ZORV_Load hands our kernel the module's
    // entry together with the host's own values.
    intptr_t announced = hook_(nullptr, handle_, nullptr, nullptr);
    if (announced < 1) {
        error = "filter module " + shown + " was not accepted by the kernel (ZORV_Load returned " +
                std::to_string(static_cast<long long>(announced)) + ")";
        return false;
    }
    return true;
}

#endif

}  // namespace clptool
