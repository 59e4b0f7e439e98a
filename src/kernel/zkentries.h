// For the host layer's entry readers: a clipboard file's directory and one
// entry's payload, each read only after its claimed size has been set
// against the file.
#ifndef ZKENTRIES_H
#define ZKENTRIES_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zkembed.h"

namespace zk {

struct ClipDirectory {
    ZkEmbedDirectory head{};
    std::vector<ZkEmbedEntry> entries;
    // The clipboard's palette as the picture reader found it, kept with the
    // directory it was found in (a new time of change drops it): each device
    // bitmap of a file of thousands would otherwise try every CF_PALETTE again.
    struct Palette {
        bool looked = false;
        int32_t from = -1;
        int32_t count = 0;
        std::vector<uint8_t> quads;
    };
    mutable Palette palette;
};

std::filesystem::path pathOfUtf8(const char* utf8);

// The header and the entries present; `why` says what keeps the tool from
// taking entries (not readable, not a clipboard file, cut short), else empty.
// A caller about to read one entry names it (`entry`): the directory read
// for an earlier entry of the same file is then checked by that slot alone.
std::shared_ptr<const ClipDirectory> readClipDirectory(const char* path, std::string& why, int64_t entry = -1);
ClipDirectory readClipDirectoryUncached(const char* path, std::string& why);

// The entry's payload, read whole once it is known to lie inside the file
// and to be at most `maxBytes` long; false with `why` otherwise.
bool readEntryPayload(const char* path, const ZkEmbedEntry& entry, uint64_t fileSize, uint64_t maxBytes,
                      std::vector<uint8_t>& out, std::string& why);

// Whether the entry's payload lies inside the file and is at most
// `maxBytes` long (readEntryPayload's checks, without the read).
bool payloadFits(const ZkEmbedEntry& entry, uint64_t fileSize, uint64_t maxBytes, std::string& why);

// "entry 3 (CF_TEXT)"
std::string entryLabel(const ZkEmbedEntry& entry);

void putText(char* out, int32_t size, const std::string& text);

// zkEmbedPictureView, handing the picture's bytes to the view instead of
// copying them: the picture holds no DIB afterwards, and is only freed.
ZkFileName takePictureView(ZkEmbedPicture* picture);

}  // namespace zk

#endif
