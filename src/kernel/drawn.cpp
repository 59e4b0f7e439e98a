// What is drawn of the entries the filter does not draw itself: each made
// into a clipboard file of one entry the filter draws, and the choice of that
// entry for a file in which the filter draws nothing.
#include <memory>
#include <string>

#include "zkembed.h"
#include "zkentries.h"

namespace {

constexpr uint32_t kText = 1, kOemText = 7, kUnicodeText = 13, kBitmap = 2, kDibV5 = 17;

ZkFileName textView(const char* path, int32_t index, std::string& why, int32_t& drawn) {
    char error[512] = {};
    ZkEmbedText* text = zkEmbedReadText(path, index, 0, error, sizeof error);
    if (!text) {
        why = error;
        return nullptr;
    }
    ZkEmbedTextInfo info{};
    zkEmbedTextDescribe(text, &info);
    drawn = static_cast<int32_t>(info.index);
    ZkFileName view = zkEmbedTextView(text);
    zkEmbedFreeText(text);
    if (!view) why = "out of memory";
    return view;
}

ZkFileName pictureView(const char* path, uint32_t index, uint64_t maxPixels, std::string& why) {
    char error[512] = {};
    ZkEmbedPicture* picture = zkEmbedReadPicture(path, index, maxPixels, error, sizeof error);
    if (!picture) {
        why = error;
        return nullptr;
    }
    ZkFileName view = zk::takePictureView(picture);
    zkEmbedFreePicture(picture);
    if (!view) why = "out of memory";
    return view;
}

}  // namespace

ZkFileName zkEmbedDrawView(const char* path, int32_t index, uint64_t maxPixels, int32_t* drawnOut, int32_t* kindOut,
                           char* error, int32_t errorSize) {
    int32_t drawn = -1, kind = ZK_EMBED_DRAWN_FILTER;
    auto done = [&](ZkFileName view, const std::string& why) {
        if (drawnOut) *drawnOut = view ? drawn : -1;
        if (kindOut) *kindOut = view ? kind : ZK_EMBED_DRAWN_FILTER;
        zk::putText(error, errorSize, view ? std::string() : why);
        return view;
    };
    if (!path) return done(nullptr, "no file name");
    std::string why;
    const std::shared_ptr<const zk::ClipDirectory> held = zk::readClipDirectory(path, why, index);
    const zk::ClipDirectory& dir = *held;
    if (!why.empty()) return done(nullptr, why);
    if (index >= 0) {
        if (static_cast<size_t>(index) >= dir.entries.size())
            return done(nullptr, "no entry " + std::to_string(index) + " (the directory has " +
                                     std::to_string(dir.entries.size()) + ")");
        const ZkEmbedEntry& e = dir.entries[static_cast<size_t>(index)];
        drawn = index;
        if (zkEmbedIsPicture(e.format, e.name)) {
            kind = ZK_EMBED_DRAWN_PICTURE;
            return done(pictureView(path, e.index, maxPixels, why), why);
        }
        if (e.format == kOemText || e.format == kUnicodeText) {
            kind = ZK_EMBED_DRAWN_TEXT;
            return done(textView(path, index, why, drawn), why);
        }
        return done(nullptr, zk::entryLabel(e) + " is not an entry drawn here");
    }
    for (const ZkEmbedEntry& e : dir.entries)
        if (e.format == kText || e.format == CF_DIB) return done(nullptr, "the filter draws this file itself");
    // The first picture that reads, in the order of what pictures hold most
    // exactly; a damaged one is passed over for the next.
    std::string firstWhy;
    // Registered images (PNG, JPEG, GIF) come after CF_DIBV5 and before the
    // device bitmap, whose colours depend on the device; the metafile, drawn
    // by a renderer of its own, last.
    const auto order = [](const ZkEmbedEntry& e) {
        if (!zkEmbedIsPicture(e.format, e.name)) return -1;
        return e.format == kDibV5 ? 0 : e.format >= 0xC000 ? 1 : e.format == kBitmap ? 2 : 3;
    };
    for (int rank = 0; rank <= 3; ++rank)
        for (const ZkEmbedEntry& e : dir.entries) {
            if (order(e) != rank) continue;
            ZkFileName view = pictureView(path, e.index, maxPixels, why);
            if (view) {
                drawn = static_cast<int32_t>(e.index);
                kind = ZK_EMBED_DRAWN_PICTURE;
                return done(view, {});
            }
            if (firstWhy.empty()) firstWhy = why;
        }
    kind = ZK_EMBED_DRAWN_TEXT;
    ZkFileName view = textView(path, ZK_EMBED_TEXT_BEST, why, drawn);
    return done(view, firstWhy.empty() ? why : firstWhy);
}

int32_t zkEmbedEntryUses(uint32_t format, const char* name) {
    int32_t uses = 0;
    if (format == CF_DIB || format == kText || format == kOemText || format == kUnicodeText ||
        zkEmbedIsPicture(format, name))
        uses |= ZK_EMBED_USE_PICTURE;
    if (format == kText || format == kOemText || format == kUnicodeText ||
        (format >= 0xC000 && name && std::string(name) == "HTML Format"))
        uses |= ZK_EMBED_USE_TEXT;
    return uses;
}

int32_t zkEmbedDrawnEntry(const char* path, int32_t* kind) {
    int32_t drawn = -1;
    ZkFileName view = zkEmbedDrawView(path, -1, 0, &drawn, kind, nullptr, 0);
    zkEmbedReleaseView(view);
    return drawn;
}
