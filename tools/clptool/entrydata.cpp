#include "entrydata.h"

#include <cstdio>
#include <memory>

#include "output.h"
#include "outputfile.h"
#include "platform.h"

namespace clptool {

namespace {

constexpr uint16_t kNtMagicLow = 0xC351;
constexpr uint16_t kNtMagicHigh = 0xC352;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string directoryRefusal(const Directory& dir, const std::filesystem::path& path) {
    if (!dir.readable) return openFailureReason(path);
    if (!dir.headerComplete) return "truncated file: shorter than the 4-byte header";
    if (dir.magic == kNtMagicLow || dir.magic == kNtMagicHigh)
        return "a Windows NT clipboard file: not supported";
    if (!dir.magicOk) return "not a clipboard file";
    if (!dir.complete)
        return "truncated file: the directory ends after " + std::to_string(dir.entries.size()) + " of " +
               std::to_string(dir.formatCount) + " entries";
    return {};
}

std::string payloadProblem(const DirectoryEntry& entry, uint64_t fileSize) {
    if (entry.length < 0) return "damaged entry: a length of " + std::to_string(entry.length);
    if (entry.offset < 0) return "damaged entry: an offset of " + std::to_string(entry.offset);
    const uint64_t end = static_cast<uint64_t>(entry.offset) + static_cast<uint64_t>(entry.length);
    if (end > fileSize)
        return "truncated file: the payload ends at byte " + std::to_string(end) + ", past the end of the file (" +
               std::to_string(fileSize) + " bytes)";
    return {};
}

Payload readPayload(const std::filesystem::path& path, const DirectoryEntry& entry, uint64_t fileSize) {
    Payload p;
    p.error = payloadProblem(entry, fileSize);
    if (!p.error.empty()) return p;
    std::unique_ptr<std::FILE, FileCloser> f(platform::openFile(path, "rb"));
    if (!f) {
        p.error = "cannot open: " + platform::lastErrorText();
        return p;
    }
    p.bytes.resize(static_cast<size_t>(entry.length));
    if (std::fseek(f.get(), static_cast<long>(entry.offset), SEEK_SET) != 0 ||
        std::fread(p.bytes.data(), 1, p.bytes.size(), f.get()) != p.bytes.size()) {
        p.bytes.clear();
        p.error = std::ferror(f.get()) ? "read failed: " + platform::lastErrorText() : "truncated file";
    }
    return p;
}

std::string entryLabel(const DirectoryEntry& e) {
    return "entry " + std::to_string(e.index) + " (" + formatNumberName(e.format) + ")";
}

bool sameFile(const std::filesystem::path& input, const std::filesystem::path& output) {
    std::error_code ec;
    return std::filesystem::equivalent(input, output, ec) && !ec;
}

std::string writeWholeFile(const std::filesystem::path& output, const std::string& bytes) {
    const std::string shown = platform::pathToUtf8(output);
    OutputFile out;
    bool skipped = false;
    IoResult r = out.prepare(output, OutputRules{}, skipped);
    std::filesystem::path to;
    if (r) to = out.writePath(r);
    if (!to.empty()) {
        std::unique_ptr<std::FILE, FileCloser> f(platform::openFile(to, "wb"));
        bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
        ok = ok && std::fflush(f.get()) == 0;
        if (ok) ok = std::fclose(f.release()) == 0;
        if (!ok) r = IoResult{"cannot write: " + platform::lastErrorText(), false, true};
        if (r) r = out.commit();
    }
    if (r) return {};
    out.discard();
    return shown + ": " + r.error;
}

}  // namespace clptool
