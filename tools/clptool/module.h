// The filter module, loaded the way a host loads it: by file, with its four
// exports resolved by name and ZORV_Load called once to announce it.
#ifndef CLPTOOL_MODULE_H
#define CLPTOOL_MODULE_H

#include <filesystem>
#include <string>
#include <vector>

#include "zorvkernel.h"

namespace clptool {

class FilterModule {
public:
    FilterModule() = default;
    ~FilterModule();
    FilterModule(const FilterModule&) = delete;
    FilterModule& operator=(const FilterModule&) = delete;

    // Loads `path` (empty: the first of defaultPaths() that is there).
    // Returns false with a message naming the module and what is wrong, or
    // every place where it looked.
    bool load(const std::filesystem::path& path, std::string& error);

    const std::filesystem::path& path() const { return path_; }
    int32_t info(InfoRequest* request) const { return info_(request); }
    int32_t loadImage(LoadRequest* request) const { return load_(request); }
    int32_t save(SaveRequest* request) const { return save_(request); }

    // Where the module is looked for, by the executable's own location (its
    // links followed): beside it, then in the installed module folder.
    static std::vector<std::filesystem::path> defaultPaths();

private:
    void* handle_ = nullptr;
    std::filesystem::path path_;
    FltInfoFn info_ = nullptr;
    FltLoadFn load_ = nullptr;
    FltSaveFn save_ = nullptr;
    ZorvLoadFn hook_ = nullptr;
};

}  // namespace clptool

#endif
