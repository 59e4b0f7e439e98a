#include "inputlimits.h"

#include <algorithm>
#include <cstdlib>

#include "clpchecked.h"
#include "entrydata.h"
#include "messages.h"

namespace clptool {

namespace {

std::optional<uint64_t> wholeNumber(const std::string& text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

std::string entryName(const DirectoryEntry& e) {
    return "entry " + std::to_string(e.index) + (e.format == CF_TEXT ? "'s text" : "'s bitmap");
}

}  // namespace

bool pixelLimitFrom(const ParsedArgs& args, uint64_t& limit, std::string& error) {
    limit = kDefaultMaxPixels;
    if (const std::string* v = args.value("max-pixels")) {
        auto n = wholeNumber(*v);
        if (!n) {
            error = "--max-pixels takes a whole number of pixels (0 for no limit), not '" + *v + "'";
            return false;
        }
        limit = *n;
        return true;
    }
    if (const char* env = std::getenv(kMaxPixelsVariable); env && *env) {
        auto n = wholeNumber(env);
        if (!n) {
            error = std::string(kMaxPixelsVariable) + " takes a whole number of pixels (0 for no limit), not '" +
                    env + "'";
            return false;
        }
        limit = *n;
    }
    return true;
}

std::optional<std::string> pixelLimitRefusal(int64_t width, int64_t height, uint64_t limit, int64_t narrowRow) {
    if (limit == 0 || width <= 0 || height <= 0) return std::nullopt;
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    const uint64_t counted = countedPixels(width, height, narrowRow);
    if (counted <= limit) return std::nullopt;
    std::string size = std::to_string(width) + " x " + std::to_string(height) + " is " + std::to_string(pixels) +
                       " pixels";
    if (counted != pixels)
        size += ", counted as " + std::to_string(counted) + " (a row narrower than " + std::to_string(narrowRow) +
                " pixels counts as " + std::to_string(narrowRow) + ")";
    return "image too large: " + size + ", above the limit of " + std::to_string(limit) + " pixels (--max-pixels N or " +
           kMaxPixelsVariable + " raises it, 0 for no limit)";
}

std::optional<std::string> payloadRefusal(const DirectoryEntry& e, uint64_t fileSize, const ImageDescription* d,
                                          const DibFacts* dib, bool wholeLoad) {
    const int64_t offset = e.offset;
    auto past = [&](const std::string& what, uint64_t bytes) {
        return "truncated file: " + entryName(e) + " claims " + what + std::to_string(bytes) +
               " bytes at offset " + std::to_string(offset) + ", but the file has " +
               std::to_string(fileSize) + statusSuffix(CLP_READ_FAILED);
    };
    // The filter reads a text, and an RLE bitmap, whole into memory: a length
    // the file cannot hold would be allocated before the read comes up short.
    const bool text = e.format == CF_TEXT;
    const bool rle = !text && d && wholeLoad && d->compression[0] == u'R';
    if (text || rle) {
        if (e.length <= 0) {
            if (e.length == 0) return std::nullopt;  // nothing is read
            return "damaged entry: " + entryName(e) + " claims a length of " + std::to_string(e.length) +
                   " bytes" + statusSuffix(CLP_READ_FAILED);
        }
        const uint64_t length = static_cast<uint64_t>(e.length);
        if (offset < 0 || !clpWithin(static_cast<uint64_t>(offset), length, fileSize)) return past("", length);
        return std::nullopt;
    }
    // Uncompressed rows are read one buffer of bytesPerLine at a time behind
    // the header and the colour table: rows that cannot all be in the
    // file end the load short, after the buffer was taken. Only where the
    // load gets as far as the rows: other compressions and depths it refuses first.
    // The header is read as the filter reads it: a core header has no
    // compression field, a short OS/2 header's missing fields are zero.
    if (d && wholeLoad && d->height > 0 && dib && dib->read) {
        const uint32_t compression = dib->compression;
        const int32_t bpp = d->bitsPerPixel;
        const bool rows = compression == 0 || (compression == 3 && (bpp == 16 || bpp == 32));
        if (!rows || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)) return std::nullopt;
        // imageSize is the module's word: a sum past 2^64 is past the file too.
        uint64_t need = 0;
        if (!clpAddU64(dib->ownBytes, d->imageSize, &need) || offset < 0 ||
            !clpWithin(static_cast<uint64_t>(offset), need, fileSize))
            return past("rows of ", d->imageSize);
    }
    return std::nullopt;
}

CheckedInput checkBeforeLoad(const FilterModule& module, const std::filesystem::path& input, const Directory* whole,
                             ZkFileName kernelName, std::optional<DirectoryEntry> entry, uint64_t fileSize, bool sizeKnown,
                             uint64_t maxPixels, uint64_t* pixelsLeft,
                             const std::function<Refusal(int32_t status)>& probeRefusal) {
    CheckedInput in;
    auto refuse = [&](std::string reason, int code = EXIT_REFUSED) {
        in.refusal = Refusal{std::move(reason), code};
        return in;
    };
    if (whole) {
        const DirectoryEntry* first = whole->sizeKnown ? firstImageEntry(*whole) : nullptr;
        entry = first ? std::optional<DirectoryEntry>(*first) : std::nullopt;
        fileSize = whole->fileSize;
        sizeKnown = entry.has_value();
    }
    // A claimed length is set against the file before the probe allocates for it.
    if (entry && sizeKnown)
        if (auto why = payloadRefusal(*entry, fileSize, nullptr, nullptr, false)) return refuse(*why);
    ProbeResult probe = whole ? probeFile(module, *whole) : probeFile(module, kernelName);
    if (!probe.opened) return refuse(openFailureReason(input));
    if (probe.status != CLP_OK) {
        Refusal r = probeRefusal(probe.status);
        return refuse(r.reason, r.exitCode);
    }
    const ImageDescription& d = probe.description;
    const int64_t rowsOf = d.height < 0 ? -int64_t{d.height} : d.height;
    if (auto why = pixelLimitRefusal(d.width, rowsOf, maxPixels)) return refuse(*why);
    if (pixelsLeft && maxPixels) {
        const uint64_t counted = countedPixels(d.width, rowsOf);
        if (counted > *pixelsLeft)
            return refuse("image too large for what is left: " + std::to_string(d.width) + " x " +
                          std::to_string(rowsOf) + " counts as " + std::to_string(counted) +
                          " pixels, and the entries before it took " + std::to_string(maxPixels - *pixelsLeft) +
                          " of the " + std::to_string(maxPixels) + " pixels that --all decodes in all (--max-pixels N or " +
                          kMaxPixelsVariable + " raises it, 0 for no limit)");
        *pixelsLeft -= counted;
    }
    if (entry) in.dib = entry->dib;
    if (entry && sizeKnown)
        if (auto why = payloadRefusal(*entry, fileSize, &d, &in.dib, true)) return refuse(*why);
    in.description = d;
    in.entry = entry;
    return in;
}

}  // namespace clptool
