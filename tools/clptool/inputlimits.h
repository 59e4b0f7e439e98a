// What one input may cost: the pixel limit, and the lengths a clipboard file
// claims set against the file's size. Both are decided before anything is
// allocated for the picture, so that a file of a few bytes cannot take
// gigabytes.
#ifndef CLPTOOL_INPUTLIMITS_H
#define CLPTOOL_INPUTLIMITS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli.h"
#include "clplimits.h"
#include "clpdir.h"
#include "entrydata.h"
#include "filterhost.h"
#include "zorvkernel.h"

namespace clptool {

using clp::kDefaultMaxPixels;
using clp::kMaxPixelsVariable;
using clp::kNarrowRowPixels;
using clp::kSavedRowPixels;

// --max-pixels N, else CLPTOOL_MAX_PIXELS, else the default; 0 means none.
// False with `error` set when either is not a whole number.
bool pixelLimitFrom(const ParsedArgs& args, uint64_t& limit, std::string& error);

// The refusal of a picture above `limit` (rows counted as kNarrowRowPixels
// wide at least), or nothing when it is within it.
// `narrowRow`: kNarrowRowPixels, or kSavedRowPixels for what encode reads.
std::optional<std::string> pixelLimitRefusal(int64_t width, int64_t height, uint64_t limit,
                                             int64_t narrowRow = kNarrowRowPixels);

using clp::countedPixels;  // narrow rows count as kNarrowRowPixels, or as asked

// Whether reading `entry` can stay within a file of `fileSize` bytes.
// `description` is the probe's, or null where the probe has not run (text
// entries need none); `dib` is the entry's header, or null. `wholeLoad` false checks only what the probe reads.
// A refusal reads "truncated file: ...", what the filter
// itself would answer once it found the file short, but before it allocates
// what the entry claims.
std::optional<std::string> payloadRefusal(const DirectoryEntry& entry, uint64_t fileSize,
                                          const ImageDescription* description, const DibFacts* dib,
                                          bool wholeLoad);

// What decode and thumbnail know once the checks before a load have passed.
struct CheckedInput {
    std::optional<Refusal> refusal;       // set when the input is refused; nothing else is then
    ImageDescription description{};       // the probe's
    std::optional<DirectoryEntry> entry;  // the entry the probe describes, when the directory was read
    DibFacts dib;                         // its header, when a bitmap
};

// The checks decode and thumbnail make before a load, in this order: the
// claimed length of the first image entry against the file, the probe,
// whose failing status `probeRefusal` words, the pixel limit, what is left
// of the pixels a run may decode (`pixelsLeft`, when not null), and the rows
// against the file. What is probed: the whole file `whole` (its first image
// entry, size and open serve), or else `kernelName`, a view holding `entry`
// in a file of `fileSize` bytes (`sizeKnown`: the size of a regular file).
CheckedInput checkBeforeLoad(const FilterModule& module, const std::filesystem::path& input, const Directory* whole,
                             ZkFileName kernelName, std::optional<DirectoryEntry> entry, uint64_t fileSize, bool sizeKnown,
                             uint64_t maxPixels, uint64_t* pixelsLeft,
                             const std::function<Refusal(int32_t status)>& probeRefusal);

}  // namespace clptool

#endif
