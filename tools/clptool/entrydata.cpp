/*
 * Helpers for working with a clipboard file's directory: they explain why a directory can't be
 * used, read an entry's bytes, pick the entry to show, word hints and labels, and write results
 * out. Failures travel as text, an empty string meaning success, so callers test the string before
 * using the result. DrawnView wraps a view drawn by the zkEmbed calls and owns it until
 * destruction. writeWholeFile passes its bytes through OutputFile's steps of prepare, write and
 * commit, discarding on failure.
 */
#include "entrydata.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "clpdib.h"
#include "messages.h"
#include "commandsteps.h"
#include "outputfile.h"
#include "platform.h"
#include "textcodec.h"

namespace clptool {

namespace {

constexpr uint16_t kNtMagicLow = 0xC351;
constexpr uint16_t kNtMagicHigh = 0xC352;

// Drops the result of fclose, which is enough after reading. writeWholeFile closes its file by
// hand because a failed close there means lost data.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool isNtClipboardFile(const Directory& dir) {
    return dir.headerComplete && (dir.magic == kNtMagicLow || dir.magic == kNtMagicHigh);
}

// The order matters, as each test relies on the ones before it. The NT test precedes the general
// magic test so that those files get their own message. An empty result means the directory is
// complete.
std::string directoryRefusal(const Directory& dir, const std::filesystem::path& path) {
    if (!dir.readable) return openFailureReason(path);
    if (!dir.headerComplete) return "truncated file: shorter than the 4-byte header";
    if (isNtClipboardFile(dir)) return kNtClipboardRefusal;
    if (!dir.magicOk) return "not a clipboard file";
    if (!dir.complete)
        return "truncated file: the directory ends after " + std::to_string(dir.entries.size()) + " of " +
               std::to_string(dir.formatCount) + " entries";
    return {};
}

Payload readPayload(const std::filesystem::path& path, const DirectoryEntry& entry) {
    Payload p;
    // Screens the entry before its length sizes the buffer and its offset is used for the seek.
    p.error = payloadProblem(entry);
    if (!p.error.empty()) return p;
    std::unique_ptr<std::FILE, FileCloser> f(platform::openFile(path, "rb"));
    if (!f) {
        p.error = "cannot open: " + platform::lastErrorText();
        return p;
    }
    p.bytes.resize(static_cast<size_t>(entry.length));
    if (std::fseek(f.get(), static_cast<long>(entry.offset), SEEK_SET) != 0 ||
        std::fread(p.bytes.data(), 1, p.bytes.size(), f.get()) != p.bytes.size()) {
        // A partial payload is never returned: the bytes are dropped and the error set. ferror
        // tells a failed read from a file that ends early.
        p.bytes.clear();
        p.error = std::ferror(f.get()) ? "read failed: " + platform::lastErrorText() : "truncated file";
    }
    return p;
}

std::string dibCompressionName(uint32_t compression, bool os2) {
    if (const char* name = clpDibCompressionName(compression, os2)) return name;
    return "unknown (" + std::to_string(compression) + ")";
}

// The pointer refers into `dir.entries`, so it holds only while the directory lives and its
// entries aren't changed.
const DirectoryEntry* firstImageEntry(const Directory& dir) {
    for (const DirectoryEntry& e : dir.entries)
        if (isImageEntry(e)) return &e;
    return nullptr;
}

std::string resolutionText(int32_t x, int32_t y) {
    // An inch is 0.0254 metres. 2835 pixels per metre gives 72.009, shown as 72, and 3780 gives
    // 96.012, shown as 96.
    auto dpi = [](int32_t ppm) { return std::to_string(static_cast<int64_t>(std::llround(ppm * 0.0254))); };
    return dpi(x) + " x " + dpi(y) + " dpi (" + std::to_string(x) + " x " + std::to_string(y) + " pixels per metre)";
}

// The first text entry in directory order wins. Entry 0 needs no option in the suggested command;
// index 2 adds " --entry 2".
std::string undrawableHint(const Directory& dir) {
    for (const DirectoryEntry& e : dir.entries)
        if (isTextFormat(e.format))
            return entryLabel(e) + " is text: 'clptool text" +
                   (e.index == 0 ? std::string() : " --entry " + std::to_string(e.index)) + "' writes it as UTF-8";
    if (dir.entries.empty()) return {};
    return "'clptool extract' writes its entries as files";
}

std::string withUndrawableHint(std::string reason, const Directory& dir) {
    const std::string hint = undrawableHint(dir);
    if (hint.empty()) return reason;
    const std::string suffix = statusSuffix(CLP_BAD_FORMAT);
    // The size test comes first because the subtraction after it would wrap round for a reason
    // shorter than the suffix. When the suffix is there, the hint goes in front of it so that it
    // stays last.
    const bool suffixed = !suffix.empty() && reason.size() >= suffix.size() &&
                          reason.compare(reason.size() - suffix.size(), suffix.size(), suffix) == 0;
    reason.insert(suffixed ? reason.size() - suffix.size() : reason.size(), "; " + hint);
    return reason;
}

DrawnView::~DrawnView() { zkEmbedReleaseView(view_); }

bool DrawnView::open(const std::filesystem::path& input, int32_t index, uint64_t maxPixels, std::string& error) {
    char why[512] = {};
    int32_t drawn = -1;
    view_ = zkEmbedDrawView(platform::pathToUtf8(input).c_str(), index, maxPixels, &drawn, &kind_, why, sizeof why);
    if (!view_) {
        error = why;
        return false;
    }
    // `drawn` starts at -1 and is converted only after a view came back, so a failed open leaves
    // `index_` untouched.
    index_ = static_cast<uint32_t>(drawn);
    return true;
}

// Builds an entry that stands for the drawn view rather than one read from the directory: format 1
// (CF_TEXT) for text, 8 (CF_DIB) for a picture, always with index 0.
DirectoryEntry DrawnView::entry() const {
    DirectoryEntry e;
    e.index = 0;
    e.format = isText() ? 1 : 8;
    return e;
}

// An image entry anywhere in the directory rules this out, even when a drawable entry comes before
// it.
bool drawnByHostLayer(const Directory& dir) {
    return dir.magicOk && !firstImageEntry(dir) &&
           std::any_of(dir.entries.begin(), dir.entries.end(), [](const DirectoryEntry& e) { return drawnByView(e); });
}

bool drawnByView(const DirectoryEntry& e) {
    return e.format == 7 || e.format == 13 || zkEmbedIsPicture(e.format, e.name.c_str());
}

std::string entryLabel(const DirectoryEntry& e) {
    return "entry " + std::to_string(e.index) + " (" + formatNumberName(e.format) + ")";
}

std::string withoutLabel(const DirectoryEntry& e, std::string reason) {
    const std::string label = entryLabel(e) + ": ";
    // Searching backwards from position 0 can match only at the very start, so a label further
    // inside the reason is left alone.
    if (reason.rfind(label, 0) == 0) reason.erase(0, label.size());
    return reason;
}

bool sameFile(const std::filesystem::path& input, const std::filesystem::path& output) {
    std::error_code ec;
    // Compares the files themselves, so two spellings of one path match. An error, such as an
    // output that doesn't exist yet, counts as different.
    return std::filesystem::equivalent(input, output, ec) && !ec;
}

// Returns an empty string both when the file was written and when it was skipped; `skippedOut`
// tells the two apart.
std::string writeWholeFile(const std::filesystem::path& output, const std::string& bytes, const OutputRules& rules,
                           bool* skippedOut) {
    const std::string shown = platform::pathToUtf8(output);
    OutputFile out;
    bool skipped = false;
    IoResult r = out.prepare(output, rules, skipped);
    if (skippedOut) *skippedOut = skipped;
    if (r && skipped) return {};
    std::filesystem::path to;
    if (r) to = out.writePath(r);
    if (!to.empty()) {
        std::unique_ptr<std::FILE, FileCloser> f(platform::openFile(to, "wb"));
        bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
        ok = ok && std::fflush(f.get()) == 0;
        // release() gives up ownership, so the close is checked and doesn't happen twice. After an
        // earlier failure the deleter closes the file at the end of the block, before discard()
        // runs.
        if (ok) ok = std::fclose(f.release()) == 0;
        if (!ok) r = IoResult{"cannot write: " + platform::lastErrorText(), false, true};
        // Runs only with the file already closed, since a failed write has just turned `r` into an
        // error.
        if (r) r = out.commit();
    }
    if (r) return {};
    if (r.skipped) {
        if (skippedOut) *skippedOut = true;
        return {};
    }
    out.discard();
    return shown + ": " + r.error;
}

}  // namespace clptool
