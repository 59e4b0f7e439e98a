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
#include "outputfile.h"
#include "zkembed.h"

namespace clptool {

// Why the tool cannot take entries from this file (not readable, not a
// clipboard file, an NT clipboard file, a directory cut short), or empty.
std::string directoryRefusal(const Directory& dir, const std::filesystem::path& path);

// Whether the entry's payload lies inside its file, as the host layer found
// it; empty when it does, else why not ("the payload ends at byte ...").
inline const std::string& payloadProblem(const DirectoryEntry& entry) { return entry.problem; }

struct Payload {
    std::vector<uint8_t> bytes;
    std::string error;  // empty on success
};
Payload readPayload(const std::filesystem::path& path, const DirectoryEntry& entry);

// "None", "RLE8", "RLE4", "bit fields", "JPEG", "PNG", "alpha bit fields",
// or "unknown (N)"; OS/2 headers give 3 and 4 other meanings.
std::string dibCompressionName(uint32_t compression, bool os2 = false);

// The first bitmap or text entry, which the filter's probe and load take, or null.
const DirectoryEntry* firstImageEntry(const Directory& dir);

// "72 x 72 dpi (2835 x 2835 pixels per metre)"
std::string resolutionText(int32_t xPelsPerMeter, int32_t yPelsPerMeter);

// True for the magic of Windows NT clipboard files (0xC351, 0xC352), which
// the filter does not read.
bool isNtClipboardFile(const Directory& dir);
constexpr const char* kNtClipboardRefusal = "a Windows NT clipboard file: not supported";

// For a clipboard file with nothing the filter draws: what the user can
// do with what it holds ("entry 0 (CF_OEMTEXT) is text: 'clptool text'
// writes it as UTF-8"), or empty when it holds no entries.
std::string undrawableHint(const Directory& dir);
// A CLP_BAD_FORMAT refusal with that hint, ahead of any status name.
std::string withUndrawableHint(std::string reason, const Directory& dir);

// An entry the filter does not draw itself, drawn through it: the kernel's
// host layer makes a picture (CF_BITMAP, CF_DIBV5) into a CF_DIB, a text in
// the file's code pages (CF_UNICODETEXT, CF_OEMTEXT) into a CF_TEXT in
// Windows-1252, and hands the filter a clipboard file of that one entry.
class DrawnView {
public:
    DrawnView() = default;
    ~DrawnView();
    DrawnView(const DrawnView&) = delete;
    DrawnView& operator=(const DrawnView&) = delete;
    // `index` -1: what a file the filter draws nothing of is drawn by. False
    // with `error` set when it cannot.
    bool open(const std::filesystem::path& input, int32_t index, uint64_t maxPixels, std::string& error);
    ZkFileName name() const { return view_; }
    // The view's one entry.
    DirectoryEntry entry() const;
    uint32_t sourceIndex() const { return index_; }
    bool isText() const { return kind_ == ZK_EMBED_DRAWN_TEXT; }

private:
    ZkFileName view_ = nullptr;
    uint32_t index_ = 0;
    int32_t kind_ = 0;
};

// Whether the filter draws nothing of this file (no CF_DIB or CF_TEXT entry)
// while it holds entries the kernel's host layer draws (DrawnView says
// which, or why none of them can be drawn).
bool drawnByHostLayer(const Directory& dir);

// Whether DrawnView draws this entry (CF_BITMAP, CF_DIBV5, CF_OEMTEXT, CF_UNICODETEXT).
bool drawnByView(const DirectoryEntry& entry);

// "entry 3 (CF_TEXT)"
std::string entryLabel(const DirectoryEntry& entry);
// A reason from the kernel's host layer without the entry's label in front,
// for a message that names the entry itself.
std::string withoutLabel(const DirectoryEntry& entry, std::string reason);

// True when `output` names the same file as `input` (which must not be replaced).
bool sameFile(const std::filesystem::path& input, const std::filesystem::path& output);

// Writes `bytes` to `output` whole or not at all, under `rules` (see
// OutputFile); empty on success or when --no-clobber left it (`skipped`
// set), else "OUTPUT: why not".
std::string writeWholeFile(const std::filesystem::path& output, const std::string& bytes,
                           const OutputRules& rules = {}, bool* skipped = nullptr);

}  // namespace clptool

#endif
