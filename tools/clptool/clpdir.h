// The few bytes of a clipboard file that the tool reads itself: the header and
// the directory. Payloads are the filter's business and are never looked at.
#ifndef CLPTOOL_CLPDIR_H
#define CLPTOOL_CLPDIR_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zorvkernel.h"

namespace clptool {

struct DirectoryEntry {
    uint32_t index = 0;
    uint16_t format = 0;
    int32_t length = 0;  // dataLength, signed as the filter takes it
    int32_t offset = 0;  // dataOffset
    std::string name;    // formatName up to its NUL, raw bytes
    uint8_t raw[89] = {};  // the entry as stored
};

struct Directory {
    bool readable = false;    // the file could be opened
    bool headerComplete = false;
    bool magicOk = false;
    uint16_t magic = 0;
    uint16_t formatCount = 0;
    bool complete = false;    // every declared entry was present
    uint64_t fileSize = 0;
    bool sizeKnown = false;   // fileSize is the size of a regular file
    std::vector<DirectoryEntry> entries;
};

// Reads the header and as many of the declared entries as the file holds.
Directory readDirectory(const std::filesystem::path& path);

// Why a file cannot be opened for reading, in words ("no such file").
std::string openFailureReason(const std::filesystem::path& path);

// True when the file starts with the clipboard magic (bytes 0x50, 0xC3).
bool hasClipboardMagic(const std::filesystem::path& path);

// The usual name of a clipboard format number ("CF_DIB"), or a range name.
std::string formatNumberName(uint16_t format);

// True for the entries the filter turns into images.
inline bool isImageEntry(const DirectoryEntry& e) { return e.format == 1 || e.format == 8; }

// A clipboard file in which one chosen entry is the only one, for handing
// entries to the filter one at a time: a view of our kernel's that reads as
// the header and that entry alone, then the source's own bytes, so that the
// payload stays where it was and nothing is copied. An entry whose payload
// starts inside that one directory slot is shown with its payload moved
// behind it instead.
class EntryView {
public:
    explicit EntryView(std::filesystem::path source) : source_(std::move(source)) {}
    ~EntryView();
    EntryView(const EntryView&) = delete;
    EntryView& operator=(const EntryView&) = delete;

    // The name under which the kernel opens the view holding `entry` alone
    // (null when it cannot be made); valid until the next select.
    ZkFileName select(const DirectoryEntry& entry);

private:
    std::filesystem::path source_;
    ZkFileName view_ = nullptr;
};

}  // namespace clptool

#endif
