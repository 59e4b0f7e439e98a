// The few things that differ between POSIX and Windows: loading the filter
// module, where the executable lives, file names in the kernel's form,
// terminals, the command line as UTF-8, making and replacing output files,
// and the signals that stop the process.
#ifndef CLPTOOL_PLATFORM_H
#define CLPTOOL_PLATFORM_H

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zorvkernel.h"

namespace clptool::platform {

// File name of the filter module on this platform ("clp.so" / "clp.dll").
const char* moduleFileName();

// Directory of the running executable (empty when it cannot be found).
std::filesystem::path executableDir();

// The file name in the form kernel operation #184 takes: UTF-8 here, UTF-16
// on Windows. Points into `path`, which must outlive the use.
inline ZkFileName kernelFileName(const std::filesystem::path& path) {
    return static_cast<ZkFileName>(path.c_str());
}

// Command-line arguments as UTF-8 (on Windows taken from the wide command
// line, and a console set to show UTF-8 while the process runs).
std::vector<std::string> utf8Arguments(int argc, char** argv);
std::filesystem::path pathFromUtf8(std::string_view text);
std::string pathToUtf8(const std::filesystem::path& path);

// fopen with a path of either platform's form.
std::FILE* openFile(const std::filesystem::path& path, const char* mode);
// As openFile(path, "wb"), but a file that is already empty (a temporary file
// just made) is not truncated: on some file systems a truncation makes the
// close wait for the data to be written out.
std::FILE* openOutput(const std::filesystem::path& path);
// Asks the file system for the blocks of `bytes` bytes of `file`, a regular
// file about to be written from its start, before the writes: taken at once
// they cost far less than one at a time as the file grows. The size stays as
// written. Best effort: where it cannot be done, the writes go on as before
// (and a disk that is full says so through them).
void reserveOutput(std::FILE* file, uint64_t bytes);
// Bytes of address space the process may still map under its limit
// (RLIMIT_AS), or UINT64_MAX where it has none: each thread's stack takes
// some whether used or not.
uint64_t addressSpaceLeft();

bool stderrIsTerminal();
bool stdoutIsTerminal();
// Whether `path` reaches the very file, device or pipe the standard output
// is (/dev/stdout, /dev/fd/1, a link to them, the tty itself).
bool isStandardOutput(const std::filesystem::path& path);
unsigned long processId();
// Text of the last OS error of a failed C library call (errno).
std::string lastErrorText();
// The last failed C library call's error (errno).
std::error_code lastError();

// What an output path names once its symbolic links are followed.
enum class TargetKind { Missing, Regular, Directory, Other };
struct Target {
    TargetKind kind = TargetKind::Missing;
    std::filesystem::path resolved;  // the path at the end of the links
    // The links lead into the system's view of open files (/dev/stdout,
    // /proc/self/fd/N): whatever is there is written straight through.
    bool openFileView = false;
    std::error_code error;  // the path could not be looked at
};
Target resolveTarget(const std::filesystem::path& path);

// A file made by createNew, open until closeNew.
struct NewFile {
    intptr_t handle = -1;
    std::error_code error;
};
// Makes `path` as a new file: never follows, opens or replaces anything
// already there. `mode`: permission bits (the umask applies on POSIX).
NewFile createNew(const std::filesystem::path& path, unsigned mode);
void closeNew(intptr_t handle);
// The name by which writers reach the file behind `handle`: where the system
// offers one, a name that cannot be redirected to another file once made.
std::filesystem::path writerName(const std::filesystem::path& path, intptr_t handle);
// Whether `path` still names the file behind `handle` (nobody swapped it).
bool stillNames(const std::filesystem::path& path, intptr_t handle);
// Gives the new file the owner, group (where the process may set them) and
// permission bits of `existing`.
void copyOwnerAndMode(intptr_t handle, const std::filesystem::path& existing);
// Renames `from` over `to` in one step (the same folder).
std::error_code replaceWith(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes the data of the file behind `handle` through to the disk.
std::error_code syncFile(intptr_t handle);
// Writes the folder holding `path` (its names: a rename just made) through to
// the disk, where the system allows it; best effort.
void syncFolderOf(const std::filesystem::path& path);
// Renames `from` to `to` only where nothing has that name, checked and done
// in one step (the same folder): file_exists when something has it.
std::error_code moveToNewName(const std::filesystem::path& from, const std::filesystem::path& to);
// The folder for private temporary files (TMPDIR, TEMP, ...).
std::filesystem::path tempFolder();
// `length` characters of [a-z0-9] that others cannot guess.
std::string randomName(size_t length);

// Writes every byte of `file` to the standard output (empty `to`) or into
// the existing file, device or pipe `to`; the first error.
std::error_code copyInto(const std::filesystem::path& file, const std::filesystem::path& to);
// Device and file number of an existing file, to tell whether two names
// are one file (false when it cannot be looked at).
bool fileIdentity(const std::filesystem::path& path, uint64_t& device, uint64_t& file);
// Reads the standard input in binary.
std::FILE* binaryStdin();

// Calls `onStop(N)` from a thread of its own when SIGINT, SIGTERM or SIGHUP
// (on Windows: a console's Ctrl-C, Ctrl-Break or close) arrives; `onStop`
// ends the process. A write on a closed pipe fails with EPIPE instead of
// killing the process. Call once, before any other thread starts.
void onStopSignals(void (*onStop)(int signal));

}  // namespace clptool::platform

#endif
