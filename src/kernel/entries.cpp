// The directory and the payloads as the host layer's entry readers take them.
#include "zkentries.h"

#include <algorithm>
#include <cstring>
#include <fstream>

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

// The last directory read on this thread, by path, size and time of change:
// a caller taking the entries of one file one by one (decode --all) reads
// its directory once, not once an entry, which for a file of thousands of
// entries would cost the square of their number.
struct CachedDirectory {
    std::filesystem::path path;
    uint64_t size = 0;
    std::filesystem::file_time_type changed{};
    std::shared_ptr<const ClipDirectory> dir;
    std::string why;
    bool valid = false;
};

}  // namespace

std::shared_ptr<const ClipDirectory> readClipDirectory(const char* path, std::string& why) {
    thread_local CachedDirectory cache;
    std::error_code ec;
    const std::filesystem::path file = pathOfUtf8(path);
    const bool regular = std::filesystem::is_regular_file(file, ec);
    const uint64_t size = regular ? std::filesystem::file_size(file, ec) : 0;
    const auto changed = regular && !ec ? std::filesystem::last_write_time(file, ec) : std::filesystem::file_time_type{};
    if (regular && !ec && cache.valid && cache.path == file && cache.size == size && cache.changed == changed) {
        why = cache.why;
        return cache.dir;
    }
    auto d = std::make_shared<const ClipDirectory>(readClipDirectoryUncached(path, why));
    cache.valid = regular && !ec;
    if (cache.valid) {
        cache.path = file;
        cache.size = size;
        cache.changed = changed;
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
    return "entry " + std::to_string(e.index) + " (" + zkEmbedFormatName(e.format) + ")";
}

}  // namespace zk
