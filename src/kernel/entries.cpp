// The directory and the payloads as the host layer's entry readers take them.
#include "zkentries.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "clpbytes.h"
#include "clpchecked.h"

namespace zk {

std::filesystem::path pathOfUtf8(const char* utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8)));
}

void putText(char* out, int32_t size, const std::string& text) {
    if (!out || size <= 0) return;
    const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

namespace {

// The last directory read on this thread, with the header and directory
// bytes it was read from: a caller taking the entries of one file one by one
// (decode --all, extract, a plug-in's frames) parses its directory once, not
// once an entry, which for a file of thousands of entries would cost the
// square of their number. The bytes, not a time of change, tell whether it
// still holds: a file rewritten in place within the clock's resolution is
// read again. A caller asking about one entry has the header and that
// entry's slot compared (and the time of change); reading and comparing the
// whole directory at each entry would cost the square again.
struct CachedDirectory {
    std::filesystem::path path;
    uint64_t size = 0;
    std::filesystem::file_time_type written{};
    std::vector<uint8_t> raw;
    std::shared_ptr<const ClipDirectory> dir;
    std::string why;
};

constexpr uint64_t kHeaderBytes = 4, kSlotBytes = 89;

// The header and as much of the directory as it declares and the file holds.
std::vector<uint8_t> rawDirectory(const std::filesystem::path& file, uint64_t size) {
    std::ifstream in(file, std::ios::binary);
    uint8_t header[kHeaderBytes] = {};
    if (!in || !in.read(reinterpret_cast<char*>(header), kHeaderBytes)) return {};
    const uint64_t want = std::min<uint64_t>(size, kHeaderBytes + kSlotBytes * readU16le(header + 2));
    std::vector<uint8_t> raw(header, header + kHeaderBytes);
    raw.resize(static_cast<size_t>(want));
    if (want > kHeaderBytes &&
        !in.read(reinterpret_cast<char*>(raw.data() + kHeaderBytes), static_cast<std::streamsize>(want - kHeaderBytes)))
        raw.resize(kHeaderBytes + static_cast<size_t>(in.gcount()));
    return raw;
}

// Whether the file still holds the cached header and slot `index`.
bool sameHeaderAndSlot(const std::filesystem::path& file, const std::vector<uint8_t>& raw, uint64_t index) {
    const uint64_t at = kHeaderBytes + kSlotBytes * index;
    std::ifstream in(file, std::ios::binary);
    uint8_t header[kHeaderBytes], slot[kSlotBytes];
    return in && in.read(reinterpret_cast<char*>(header), kHeaderBytes) &&
           std::equal(header, header + kHeaderBytes, raw.begin()) && in.seekg(static_cast<std::streamoff>(at)) &&
           in.read(reinterpret_cast<char*>(slot), kSlotBytes) &&
           std::equal(slot, slot + kSlotBytes, raw.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::shared_ptr<const ClipDirectory> readClipDirectory(const char* path, std::string& why, int64_t entry) {
    thread_local CachedDirectory cache;
    std::error_code ec;
    const std::filesystem::path file = pathOfUtf8(path);
    const bool regular = std::filesystem::is_regular_file(file, ec);
    const uint64_t size = regular ? std::filesystem::file_size(file, ec) : 0;
    const std::filesystem::file_time_type written =
        regular ? std::filesystem::last_write_time(file, ec) : std::filesystem::file_time_type{};
    const bool held = regular && !ec && cache.dir && cache.path == file && cache.size == size;
    if (held && entry >= 0 && cache.written == written &&
        kHeaderBytes + kSlotBytes * (static_cast<uint64_t>(entry) + 1) <= cache.raw.size() &&
        sameHeaderAndSlot(file, cache.raw, static_cast<uint64_t>(entry))) {
        why = cache.why;
        return cache.dir;
    }
    std::vector<uint8_t> raw = regular && !ec ? rawDirectory(file, size) : std::vector<uint8_t>{};
    if (!raw.empty() && held && cache.raw == raw) {
        if (cache.written != written) {
            // The same directory in a file changed since: what was found in
            // its payloads is found again.
            auto fresh = std::make_shared<ClipDirectory>(*cache.dir);
            fresh->palette = {};
            cache.dir = std::move(fresh);
            cache.written = written;
        }
        why = cache.why;
        return cache.dir;
    }
    auto d = std::make_shared<const ClipDirectory>(readClipDirectoryUncached(path, why));
    if (!raw.empty()) {
        cache.path = file;
        cache.size = size;
        cache.written = written;
        cache.raw = std::move(raw);
        cache.dir = d;
        cache.why = why;
    }
    return d;
}

ClipDirectory readClipDirectoryUncached(const char* path, std::string& why) {
    ClipDirectory d;
    why.clear();
    // The count is the file's word: ask for no more entries than it can hold.
    const uint32_t n = zkEmbedReadDirectory(path, &d.head, nullptr, 0);
    (void)n;
    if (!d.head.readable) {
        why = "cannot open file";
        return d;
    }
    if (!d.head.headerComplete) {
        why = "truncated file: shorter than the 4-byte header";
        return d;
    }
    if (!d.head.magicOk) {
        why = d.head.magic == 0xC351 || d.head.magic == 0xC352 ? "a Windows NT clipboard file: not supported"
                                                                : "not a clipboard file";
        return d;
    }
    d.entries.resize(d.head.entryCount);
    const uint32_t got = zkEmbedReadDirectory(path, &d.head, d.entries.data(), d.head.entryCount);
    d.entries.resize(got);
    if (!d.head.complete)
        why = "truncated file: the directory ends after " + std::to_string(d.head.entryCount) + " of " +
              std::to_string(d.head.formatCount) + " entries";
    return d;
}

bool payloadFits(const ZkEmbedEntry& e, uint64_t fileSize, uint64_t maxBytes, std::string& why) {
    if (e.length < 0) {
        why = "damaged entry: a length of " + std::to_string(e.length);
        return false;
    }
    if (e.offset < 0) {
        why = "damaged entry: an offset of " + std::to_string(e.offset);
        return false;
    }
    if (!clpWithin(static_cast<uint64_t>(e.offset), static_cast<uint64_t>(e.length), fileSize)) {
        why = "truncated file: the payload ends at byte " +
              std::to_string(uint64_t(e.offset) + uint64_t(e.length)) + ", past the end of the file (" +
              std::to_string(fileSize) + " bytes)";
        return false;
    }
    if (static_cast<uint64_t>(e.length) > maxBytes) {
        why = "a payload of " + std::to_string(e.length) + " bytes, more than this reader takes (" +
              std::to_string(maxBytes) + ")";
        return false;
    }
    return true;
}

bool readEntryPayload(const char* path, const ZkEmbedEntry& e, uint64_t fileSize, uint64_t maxBytes,
                      std::vector<uint8_t>& out, std::string& why) {
    out.clear();
    if (!payloadFits(e, fileSize, maxBytes, why)) return false;
    std::ifstream in(pathOfUtf8(path), std::ios::binary);
    try {
        out.resize(static_cast<size_t>(e.length));
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return false;
    }
    if (!in || !in.seekg(e.offset) || !in.read(reinterpret_cast<char*>(out.data()), e.length)) {
        out.clear();
        why = "truncated file";
        return false;
    }
    return true;
}

std::string entryLabel(const ZkEmbedEntry& e) {
    // A registered format is known by its name ("PNG"), not its number.
    const bool named = e.format >= 0xC000 && e.nameLength > 0 && e.nameLength < sizeof e.name;
    return "entry " + std::to_string(e.index) + " (" + (named ? std::string(e.name, e.nameLength) : zkEmbedFormatName(e.format)) + ")";
}

}  // namespace zk
