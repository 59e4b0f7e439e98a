// A clipboard file's header, directory and entry facts, as the kernel's host
// layer reads them (one open of the file, kept for the probe). The tool
// parses none of it itself; payloads are the filter's business.
#ifndef CLPTOOL_CLPDIR_H
#define CLPTOOL_CLPDIR_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zkembed.h"
#include "zorvkernel.h"

namespace clptool {

// What a CF_DIB entry's header says, as the host layer read it.
struct DibFacts {
    bool read = false;  // the header lies inside the payload and the file
    uint32_t headerSize = 0;
    int32_t width = 0, height = 0;  // height negative for a top-down DIB
    uint16_t bitsPerPixel = 0;
    bool os2 = false;             // an OS/2 2.x header of 16 to 64 bytes
    bool hasCompression = false;  // not a 12-byte core header
    uint32_t ownBytes = 0;        // the header's own fields: 12, a short OS/2 header's size, else 40
    uint32_t compression = 0;
    int32_t xPelsPerMeter = 0, yPelsPerMeter = 0;
};

struct DirectoryEntry {
    uint32_t index = 0;
    uint16_t format = 0;
    int32_t length = 0;  // dataLength, signed as the filter takes it
    int32_t offset = 0;  // dataOffset
    std::string name;    // formatName up to its NUL, raw bytes
    uint8_t raw[89] = {};  // the entry as stored
    std::string problem;   // why the payload does not lie inside the file; empty when it does
    DibFacts dib;          // a CF_DIB's header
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
    // The open it was read through, for the probe of the whole file (copies
    // share it; it closes with the last).
    std::shared_ptr<ZkEmbedFile> file;
};

// Reads the header and as many of the declared entries as the file holds.
Directory readDirectory(const std::filesystem::path& path);

// Why a file cannot be opened for reading, in words ("no such file").
std::string openFailureReason(const std::filesystem::path& path);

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
