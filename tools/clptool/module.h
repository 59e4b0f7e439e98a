// The filter module, found where clptool keeps it and loaded by the kernel's
// one module loader (zkEmbedOpenModule, or zkHostLinkedModule where the
// filter is linked in), as every host of ours loads it.
#ifndef CLPTOOL_MODULE_H
#define CLPTOOL_MODULE_H

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zkembed.h"
#include "zkhost.h"

namespace clptool {

class FilterModule {
public:
    FilterModule() = default;
    FilterModule(const FilterModule&) = delete;
    FilterModule& operator=(const FilterModule&) = delete;

    // Loads `path` (empty: the first of defaultPaths() that is there).
    // Returns false with a message naming the module and what is wrong, or
    // every place where it looked.
    bool load(const std::filesystem::path& path, std::string& error);

    const std::filesystem::path& path() const { return path_; }
    const ZkEmbedModule* handle() const { return module_.get(); }
    int32_t info(InfoRequest* request) const { return zkHostModuleInfo(module_.get(), request); }
    int32_t save(SaveRequest* request) const { return zkHostModuleSave(module_.get(), request); }

    // Where the module is looked for, by the executable's own location (its
    // links followed): beside it, then in the installed module folder.
    static std::vector<std::filesystem::path> defaultPaths();

private:
    std::unique_ptr<ZkEmbedModule, decltype(&zkEmbedCloseModule)> module_{nullptr, &zkEmbedCloseModule};
    std::filesystem::path path_;
};

}  // namespace clptool

#endif
