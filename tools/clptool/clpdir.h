// The few bytes of a clipboard file that the tool reads itself: the header and
// the directory. Payloads are the filter's business and are never looked at.
#ifndef CLPTOOL_CLPDIR_H
#define CLPTOOL_CLPDIR_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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
// entries to the filter one at a time. One copy of the source is made; each
// entry is then selected by rewriting the header's count and the first
// directory slot in place, so payload bytes stay where they were. An entry
// whose payload starts inside that slot gets a file of its own with the
// payload moved behind the single entry.
class EntryView {
public:
    EntryView(const std::filesystem::path& source, const std::filesystem::path& scratchDir);
    ~EntryView();
    EntryView(const EntryView&) = delete;
    EntryView& operator=(const EntryView&) = delete;

    // Makes the view hold `entry` alone; returns its path, or empty with `error`.
    std::filesystem::path select(const DirectoryEntry& entry, std::string& error);

private:
    std::filesystem::path source_;
    std::filesystem::path copy_;
    std::filesystem::path moved_;
    bool copied_ = false;
};

// A fresh directory for scratch files, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    bool ok() const { return !path_.empty(); }

private:
    std::filesystem::path path_;
};

}  // namespace clptool

#endif
