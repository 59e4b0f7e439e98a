#include "clpdir.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>

#include "platform.h"
#include "zkembed.h"

namespace clptool {

namespace {

constexpr uint32_t kHeaderSize = 4;
constexpr uint32_t kEntrySize = 89;
constexpr uint16_t kMagic = 0xC350;

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

Directory readDirectory(const std::filesystem::path& path) {
    // The kernel reads the directory for every host, so that clptool and the
    // Python package report the same entries.
    Directory dir;
    const std::string name = platform::pathToUtf8(path);
    ZkEmbedDirectory d{};
    zkEmbedReadDirectory(name.c_str(), &d, nullptr, 0);
    std::vector<ZkEmbedEntry> entries(d.entryCount);
    const uint32_t n = zkEmbedReadDirectory(name.c_str(), &d, entries.data(), d.entryCount);
    dir.readable = d.readable != 0;
    dir.headerComplete = d.headerComplete != 0;
    dir.magicOk = d.magicOk != 0;
    dir.magic = static_cast<uint16_t>(d.magic);
    dir.formatCount = static_cast<uint16_t>(d.formatCount);
    dir.complete = d.complete != 0;
    dir.fileSize = d.fileSize;
    dir.entries.reserve(n);
    for (uint32_t k = 0; k < n; ++k) {
        const ZkEmbedEntry& z = entries[k];
        DirectoryEntry e;
        e.index = z.index;
        e.format = static_cast<uint16_t>(z.format);
        e.length = z.length;
        e.offset = z.offset;
        e.name.assign(z.name, z.nameLength);
        std::copy(z.stored, z.stored + kEntrySize, e.raw);
        dir.entries.push_back(std::move(e));
    }
    return dir;
}

std::string openFailureReason(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (st.type() == std::filesystem::file_type::not_found) return "no such file";
    if (st.type() == std::filesystem::file_type::directory) return "is a directory";
    File f(platform::openFile(path, "rb"));
    if (!f) return "cannot open file: " + platform::lastErrorText();
    return "cannot open file";
}

bool hasClipboardMagic(const std::filesystem::path& path) {
    File f(platform::openFile(path, "rb"));
    uint8_t magic[2] = {};
    return f && std::fread(magic, 1, 2, f.get()) == 2 && u16(magic) == kMagic;
}

std::string formatNumberName(uint16_t format) { return zkEmbedFormatName(format); }

// ---------------------------------------------------------------------------

ScratchDir::ScratchDir() {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("clptool-" + std::to_string(platform::processId()) + "-" +
                                 std::to_string(counter.fetch_add(1)));
        if (std::filesystem::create_directory(candidate, ec) && !ec) {
            path_ = candidate;
            return;
        }
    }
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

EntryView::EntryView(const std::filesystem::path& source, const std::filesystem::path& scratchDir)
    : source_(source), copy_(scratchDir / "view.clp"), moved_(scratchDir / "moved.clp") {}

EntryView::~EntryView() {
    std::error_code ec;
    std::filesystem::remove(copy_, ec);
    std::filesystem::remove(moved_, ec);
}

std::filesystem::path EntryView::select(const DirectoryEntry& entry, std::string& error) {
    std::error_code ec;
    const int64_t offset = entry.offset;
    if (offset >= 0 && offset < static_cast<int64_t>(kHeaderSize + kEntrySize)) {
        // The payload starts inside the slot we would rewrite: give it a file
        // of its own, the payload (to the end of the source) behind one entry.
        File in(platform::openFile(source_, "rb"));
        File out(platform::openFile(moved_, "wb"));
        if (!in || !out) {
            error = "cannot write a scratch file: " + platform::lastErrorText();
            return {};
        }
        uint8_t head[kHeaderSize + kEntrySize];
        put16(head, kMagic);
        put16(head + 2, 1);
        std::copy(entry.raw, entry.raw + kEntrySize, head + kHeaderSize);
        put32(head + kHeaderSize + 6, kHeaderSize + kEntrySize);
        bool ok = std::fwrite(head, 1, sizeof head, out.get()) == sizeof head;
        ok = ok && std::fseek(in.get(), static_cast<long>(offset), SEEK_SET) == 0;
        std::array<uint8_t, 65536> buffer;
        while (ok) {
            size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
            if (n == 0) break;
            ok = std::fwrite(buffer.data(), 1, n, out.get()) == n;
        }
        if (!ok || std::fflush(out.get()) != 0) {
            error = "cannot write a scratch file: " + platform::lastErrorText();
            return {};
        }
        return moved_;
    }

    if (!copied_) {
        if (!std::filesystem::copy_file(source_, copy_,
                                        std::filesystem::copy_options::overwrite_existing, ec)) {
            error = "cannot copy to a scratch file: " + ec.message();
            return {};
        }
        copied_ = true;
    }
    File f(platform::openFile(copy_, "r+b"));
    if (!f) {
        error = "cannot open a scratch file: " + platform::lastErrorText();
        return {};
    }
    uint8_t count[2];
    put16(count, 1);
    bool ok = std::fseek(f.get(), 2, SEEK_SET) == 0 && std::fwrite(count, 1, 2, f.get()) == 2 &&
              std::fwrite(entry.raw, 1, kEntrySize, f.get()) == kEntrySize &&
              std::fflush(f.get()) == 0;
    if (!ok) {
        error = "cannot write a scratch file: " + platform::lastErrorText();
        return {};
    }
    return copy_;
}

}  // namespace clptool
