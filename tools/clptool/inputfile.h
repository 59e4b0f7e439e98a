// Inputs the filter can open by name and read twice (probe, then load): a
// regular file is used as it is; "-" (the standard input), a pipe or a
// device is first copied whole into a private temporary file.
#ifndef CLPTOOL_INPUTFILE_H
#define CLPTOOL_INPUTFILE_H

#include <cstdint>
#include <filesystem>
#include <string>

#include "imageio.h"
#include "tempfiles.h"

namespace clptool {

// More than any clipboard file or image the tool takes can hold; a pipe
// that goes on (/dev/zero) stops here instead of filling the disk. A
// clipboard file's stream stops at what its entries reference.
constexpr uint64_t kMaxSpooled = uint64_t{4} << 30;

// What the input should be. A stream that does not start as one is copied
// no further than its first megabyte (enough for the reader to say what it
// is instead): /dev/zero costs no gigabytes of disk.
enum class Expect { Anything, ClipboardFile, Image };

class InputFile {
public:
    // Makes the input readable by name; a failure says why (the caller
    // names the input).
    // A stream that starts as a clipboard file is copied to the furthest
    // byte its directory and entries reference and no further, so that a
    // valid file followed by an endless tail costs no disk.
    IoResult open(const std::filesystem::path& path, Expect expect = Expect::Anything);
    // What the copy left out, for the user (empty when nothing): a
    // clipboard file's stream that goes on past the bytes its entries reference.
    const std::string& note() const { return note_; }
    // Nothing to read: an empty file, or a stream that ended at once.
    bool empty() const { return empty_; }
    // The name to read it by.
    const std::filesystem::path& path() const { return spooled_ ? temp_.path() : path_; }

private:
    std::filesystem::path path_;
    bool spooled_ = false;
    bool empty_ = false;
    std::string note_;
    TempFile temp_;
};

// How the user's name for an input or output is shown: "-" as
// "standard input" or "standard output".
std::string shownName(const std::filesystem::path& path, bool output);

}  // namespace clptool

#endif
