// The payloads of directory entries, for the commands that write them out
// themselves (text, extract): each read whole once it is known to lie
// inside the file, so that a damaged directory never costs more than the file.
#ifndef CLPTOOL_ENTRYDATA_H
#define CLPTOOL_ENTRYDATA_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "clpdir.h"

namespace clptool {

// Why the tool cannot take entries from this file (not readable, not a
// clipboard file, an NT clipboard file, a directory cut short), or empty.
std::string directoryRefusal(const Directory& dir, const std::filesystem::path& path);

// Whether the entry's payload lies inside a file of `fileSize` bytes; empty
// when it does, else why not ("the payload ... lies past the end of the file").
std::string payloadProblem(const DirectoryEntry& entry, uint64_t fileSize);

struct Payload {
    std::vector<uint8_t> bytes;
    std::string error;  // empty on success
};
Payload readPayload(const std::filesystem::path& path, const DirectoryEntry& entry, uint64_t fileSize);

// "entry 3 (CF_TEXT)"
std::string entryLabel(const DirectoryEntry& entry);

// True when `output` names the same file as `input` (which must not be replaced).
bool sameFile(const std::filesystem::path& input, const std::filesystem::path& output);

// Writes `bytes` to `output` whole or not at all (see OutputFile); empty on
// success, else "OUTPUT: why not".
std::string writeWholeFile(const std::filesystem::path& output, const std::string& bytes);

}  // namespace clptool

#endif
