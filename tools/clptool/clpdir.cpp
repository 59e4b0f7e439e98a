/*
 * Copies what the kernel's host layer reports about a clipboard file into the tool's own structs,
 * and keeps one-entry views of a file for the filter. readDirectory opens the file once, takes the
 * header facts, then asks for entries until there are no more; the open handle travels on in the
 * returned Directory. openFailureReason is meant for after a failed open and looks at the path
 * afresh. EntryView holds one kernel view at a time, which select replaces and the destructor
 * releases.
 */
#include "clpdir.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform.h"
#include "zkembed.h"
#include "zkhost.h"

namespace clptool {

namespace {

// Must equal the length of DirectoryEntry::raw, which readDirectory fills whole.
constexpr uint32_t kEntrySize = 89;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

Directory readDirectory(const std::filesystem::path& path) {
    // The kernel reads the file for every host, so that clptool and the
    // Python package report the same entries, and through one open.
    Directory dir;
    dir.file.reset(zkEmbedOpenFile(platform::pathToUtf8(path).c_str()), &zkEmbedCloseFile);
    // Every fact keeps its default here, so the caller sees readable as false.
    if (!dir.file) return dir;
    ZkEmbedDirectory d{};
    zkEmbedFileDirectory(dir.file.get(), &d);
    dir.readable = d.readable != 0;
    dir.headerComplete = d.headerComplete != 0;
    dir.magicOk = d.magicOk != 0;
    dir.magic = static_cast<uint16_t>(d.magic);
    dir.formatCount = static_cast<uint16_t>(d.formatCount);
    dir.complete = d.complete != 0;
    dir.fileSize = d.fileSize;
    std::error_code ec;
    // A pipe or device can be readable without having a fixed size, so only a regular file's size
    // counts as known.
    dir.sizeKnown = dir.readable && std::filesystem::is_regular_file(path, ec) && !ec;
    dir.entries.reserve(d.entryCount);
    ZkEmbedEntry z{};
    ZkEmbedEntryFacts f{};
    // Ends at the first index that yields no entry, so a cut-off directory gives fewer entries
    // than formatCount.
    for (uint32_t k = 0; zkEmbedFileEntry(dir.file.get(), k, &z, &f); ++k) {
        DirectoryEntry e;
        e.index = z.index;
        e.format = static_cast<uint16_t>(z.format);
        e.length = z.length;
        e.offset = z.offset;
        e.name.assign(z.name, z.nameLength);
        std::copy(z.stored, z.stored + kEntrySize, e.raw);
        e.problem = f.problem;
        if (f.headerRead) {
            DibFacts& b = e.dib;
            b.read = true;
            b.headerSize = f.headerSize;
            b.width = f.width;
            b.height = f.height;
            b.bitsPerPixel = static_cast<uint16_t>(f.bitsPerPixel);
            b.os2 = f.headerKind == ZK_EMBED_HEADER_OS2;
            b.hasCompression = f.hasCompression != 0;
            b.ownBytes = f.ownBytes;
            b.compression = f.compression;
            b.xPelsPerMeter = f.xPelsPerMeter;
            b.yPelsPerMeter = f.yPelsPerMeter;
        }
        dir.entries.push_back(std::move(e));
    }
    return dir;
}

std::string openFailureReason(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (st.type() == std::filesystem::file_type::not_found) return "no such file";
    if (st.type() == std::filesystem::file_type::directory) return "is a directory";
    // Opened again only so that lastErrorText has a fresh failure to describe; if it opens this
    // time, the plain message below is all that can be said.
    File f(platform::openFile(path, "rb"));
    if (!f) return "cannot open file: " + platform::lastErrorText();
    return "cannot open file";
}

std::string formatNumberName(uint16_t format) { return zkEmbedFormatName(format); }

// ---------------------------------------------------------------------------

EntryView::~EntryView() {
    if (view_) zkHostReleaseFileView(view_);
}

ZkFileName EntryView::select(const DirectoryEntry& entry) {
    // The name returned by the previous select is dead from here on. view_ is overwritten at once,
    // even with null, so the destructor cannot release the old view again.
    if (view_) zkHostReleaseFileView(view_);
    view_ = zkHostCreateEntryView(platform::kernelFileName(source_), entry.raw);
    return view_;
}

}  // namespace clptool
