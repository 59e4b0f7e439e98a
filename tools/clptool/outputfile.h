// Where an output goes, and writing it whole or not at all.
//
// A regular file or a new name is written to a temporary file in the same
// folder and renamed over it, with the replaced file's owner, group and
// permission bits; a symbolic link the same on the file it leads to, the
// link kept. A device, pipe or socket (also /dev/stdout and its kin) is
// written straight through: nothing is created or renamed there. "-" is the
// standard output. A thumbnailer writes into an existing empty file (see
// OutputRules::intoEmptyFile). Writers that seek (the filter's save) are given a private
// temporary file for such outputs, copied in whole once complete.
#ifndef CLPTOOL_OUTPUTFILE_H
#define CLPTOOL_OUTPUTFILE_H

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "imageio.h"
#include "tempfiles.h"

namespace clptool {

// A folder made the first time an output is about to be written in it.
class LazyFolder {
public:
    explicit LazyFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::error_code ensure();

private:
    std::filesystem::path path_;
    std::mutex lock_;
    bool made_ = false;
};

// Files no output may replace: a run's inputs, by device and file number.
class FileSet {
public:
    void add(const std::filesystem::path& path);
    bool contains(const std::filesystem::path& path) const;

private:
    std::set<std::pair<uint64_t, uint64_t>> ids_;
};

struct OutputRules {
    const FileSet* inputs = nullptr;  // never overwritten
    bool singleInput = true;          // words for the refusal: "the input" or "one of the inputs"
    bool writerSeeks = false;         // the writer seeks: never straight into a pipe
    bool noClobber = false;           // an existing file is skipped
    bool sync = true;                 // a file put in place reaches the disk first (--no-sync: not)
    LazyFolder* folder = nullptr;     // made before the first file in it
    // A thumbnail factory's output: an existing empty regular file is the
    // factory's own (tumbler makes it and reads it through the descriptor it
    // keeps open), so the finished picture is written into it, not renamed
    // over it.
    bool intoEmptyFile = false;
};

bool isStdioName(const std::filesystem::path& path);  // "-"

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Looks at `path` and decides how it is written; makes nothing yet. A
    // failure says why (the caller names the output); `skipped` is set when
    // --no-clobber leaves an existing file alone.
    IoResult prepare(const std::filesystem::path& path, const OutputRules& rules, bool& skipped);
    // The name the writer opens and writes from the start: made (with the
    // folder) the first time it is asked for. Empty with `failure` set when
    // it cannot be made.
    std::filesystem::path writePath(IoResult& failure);
    // Puts the complete file in place. Under --no-clobber only where no file
    // has taken the name meanwhile: otherwise the result is `skipped`, and
    // what is there stays.
    IoResult commit();
    // Removes whatever was made.
    void discard() { temp_.remove(); }

    // The output is the standard output, by "-" or by another name.
    bool toStdout() const { return mode_ == Mode::Stdout || sharesStdout_; }

private:
    enum class Mode { Replace, Through, Spool, Stdout };
    Mode mode_ = Mode::Replace;
    std::filesystem::path path_;      // as the user gave it
    std::filesystem::path resolved_;  // at the end of its links
    bool exists_ = false;
    bool sharesStdout_ = false;
    bool noClobber_ = false;
    bool sync_ = true;
    LazyFolder* folder_ = nullptr;
    TempFile temp_;
};

// "cannot write: REASON", an output failure.
IoResult cannotWrite(const std::error_code& error);

}  // namespace clptool

#endif
