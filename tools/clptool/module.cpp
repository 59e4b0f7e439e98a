/*
 * Finds the filter module and hands it to the kernel's loader, keeping the handle and the path
 * that was tried. With CLP_STATIC_FILTER the entry points come from the program itself and no
 * folder is searched; otherwise an empty request takes the first default candidate that exists.
 * Either way a failure leaves the handle empty and puts the reason in `error`.
 */
#include "module.h"

#include "platform.h"

namespace clptool {

#ifndef CLP_MODULE_RELDIR
#define CLP_MODULE_RELDIR "../lib/zorv/filters"
#endif

// With the executable in /opt/x/bin the candidates lie in /opt/x/bin and, by the default
// CLP_MODULE_RELDIR, in /opt/x/lib/zorv/filters. An unknown executable folder gives an empty list,
// which load() words differently.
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
    char why[512] = {};
    module_.reset(zkHostLinkedModule(fltInfo, fltLoad, fltSave, ZORV_Load, why, sizeof why));
    if (!module_) error = why;
    return module_ != nullptr;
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
            // Folders alone are listed, since the message names the module file once.
            looked += (looked.empty() ? "" : ", ") + platform::pathToUtf8(c.parent_path());
        }
        if (path_.empty()) {
            error = std::string("cannot find the filter module ") + platform::moduleFileName() + "; looked in " +
                    (looked.empty() ? "no folder (the executable's own location is unknown)" : looked) +
                    " (--module PATH names it)";
            return false;
        }
    }
    char why[1024] = {};
    module_.reset(zkEmbedOpenModule(platform::pathToUtf8(path_).c_str(), why, sizeof why));
    if (!module_) error = why;
    return module_ != nullptr;
}

#endif

}  // namespace clptool
