/*
 * Lists a clipboard file's entries through the kernel's directory reader and copies them into the
 * tool's own types. Each entry keeps its stored bytes, because EntryView::select later hands those
 * bytes back to the kernel to get a view of that entry. The helpers between them open the file on
 * their own and share no state with the listing.
 */
#include "clpdir.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "clpbytes.h"
#include "platform.h"
#include "zkembed.h"
#include "zkhost.h"

namespace clptool {

namespace {

constexpr uint32_t kHeaderSize = 4;
// Must equal the size of DirectoryEntry::raw, since readDirectory copies this many bytes into it.
constexpr uint32_t kEntrySize = 89;
constexpr uint16_t kMagic = 0xC350;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

Directory readDirectory(const std::filesystem::path& path) {
    // The kernel reads the directory for every host, so that clptool and the
    // Python package report the same entries. Most files hold a few entries:
    // one read does; a longer directory is read again with room for all.
    Directory dir;
    const std::string name = platform::pathToUtf8(path);
    ZkEmbedDirectory d{};
    std::vector<ZkEmbedEntry> entries(256);
    uint32_t n = zkEmbedReadDirectory(name.c_str(), &d, entries.data(), static_cast<uint32_t>(entries.size()));
    // With 300 entries reported, the buffer grows from 256 to 300 and the second call replaces
    // both d and n, so the fields below come from the same read as the entries.
    if (d.entryCount > entries.size()) {
        entries.resize(d.entryCount);
        n = zkEmbedReadDirectory(name.c_str(), &d, entries.data(), d.entryCount);
    }
    dir.readable = d.readable != 0;
    dir.headerComplete = d.headerComplete != 0;
    dir.magicOk = d.magicOk != 0;
    dir.magic = static_cast<uint16_t>(d.magic);
    dir.formatCount = static_cast<uint16_t>(d.formatCount);
    dir.complete = d.complete != 0;
    dir.fileSize = d.fileSize;
    std::error_code ec;
    // A pipe or device can be readable and still have no fixed size. ec is tested last because
    // is_regular_file sets it.
    dir.sizeKnown = dir.readable && std::filesystem::is_regular_file(path, ec) && !ec;
    dir.entries.reserve(n);
    for (uint32_t k = 0; k < n; ++k) {
        const ZkEmbedEntry& z = entries[k];
        DirectoryEntry e;
        e.index = z.index;
        e.format = static_cast<uint16_t>(z.format);
        e.length = z.length;
        e.offset = z.offset;
        // The length is passed explicitly, so the name need not end in a NUL.
        e.name.assign(z.name, z.nameLength);
        std::copy(z.stored, z.stored + kEntrySize, e.raw);
        dir.entries.push_back(std::move(e));
    }
    return dir;
}

std::string openFailureReason(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload does not throw; a missing file comes back as the type not_found.
    auto st = std::filesystem::status(path, ec);
    if (st.type() == std::filesystem::file_type::not_found) return "no such file";
    if (st.type() == std::filesystem::file_type::directory) return "is a directory";
    // Opened again just to obtain the system's error text, which must be read before another call
    // changes it. If this attempt succeeds there is no reason left to quote.
    File f(platform::openFile(path, "rb"));
    if (!f) return "cannot open file: " + platform::lastErrorText();
    return "cannot open file";
}

bool hasClipboardMagic(const std::filesystem::path& path) {
    File f(platform::openFile(path, "rb"));
    uint8_t magic[2] = {};
    // The order matters: a failed open stops before fread, and a file shorter than two bytes gives
    // false.
    return f && std::fread(magic, 1, 2, f.get()) == 2 && readU16le(magic) == kMagic;
}

std::string formatNumberName(uint16_t format) { return zkEmbedFormatName(format); }

// ---------------------------------------------------------------------------

EntryView::~EntryView() {
    if (view_) zkHostReleaseFileView(view_);
}

ZkFileName EntryView::select(const DirectoryEntry& entry) {
    // The old view goes first, which ends the name returned earlier. view_ is then overwritten
    // even when creation gives null, so the destructor cannot release the old view twice.
    if (view_) zkHostReleaseFileView(view_);
    view_ = zkHostCreateEntryView(platform::kernelFileName(source_), entry.raw);
    return view_;
}

}  // namespace clptool
