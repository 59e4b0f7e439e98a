// The few things that differ between POSIX and Windows: loading the filter
// module, where the executable lives, file names in the kernel's form,
// terminals, and the command line as UTF-8.
#ifndef CLPTOOL_PLATFORM_H
#define CLPTOOL_PLATFORM_H

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkernel.h"

namespace clptool::platform {

// File name of the filter module on this platform ("clp.so" / "clp.dll").
const char* moduleFileName();

// Opens a shared module; null with `error` filled when it cannot be loaded.
void* openLibrary(const std::filesystem::path& path, std::string& error);
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);

// Directory of the running executable (empty when it cannot be found).
std::filesystem::path executableDir();

// The file name in the form kernel operation #184 takes: UTF-8 here, UTF-16
// on Windows. Points into `path`, which must outlive the use.
inline ZkFileName kernelFileName(const std::filesystem::path& path) {
    return static_cast<ZkFileName>(path.c_str());
}

// Command-line arguments as UTF-8 (on Windows taken from the wide command line).
std::vector<std::string> utf8Arguments(int argc, char** argv);
std::filesystem::path pathFromUtf8(std::string_view text);
std::string pathToUtf8(const std::filesystem::path& path);

// fopen with a path of either platform's form.
std::FILE* openFile(const std::filesystem::path& path, const char* mode);

bool stderrIsTerminal();
unsigned long processId();
// Text of the last OS error of a failed C library call (errno).
std::string lastErrorText();

}  // namespace clptool::platform

#endif
