#include "inputlimits.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "entrydata.h"
#include "messages.h"
#include "platform.h"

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

// biCompression of the bitmap header at `offset`, when the file holds it.
std::optional<uint32_t> compressionAt(const std::filesystem::path& path, int64_t offset, uint64_t fileSize) {
    if (offset < 0 || static_cast<uint64_t>(offset) + 20 > fileSize || offset + 16 > LONG_MAX) return std::nullopt;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::openFile(path, "rb"), &std::fclose);
    uint8_t b[4];
    if (!f || std::fseek(f.get(), static_cast<long>(offset + 16), SEEK_SET) != 0 ||
        std::fread(b, 1, 4, f.get()) != 4)
        return std::nullopt;
    return static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16)) | (static_cast<uint32_t>(b[3]) << 24);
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

uint64_t countedPixels(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return 0;
    return static_cast<uint64_t>(std::max<int64_t>(width, kNarrowRowPixels)) * static_cast<uint64_t>(height);
}

std::optional<std::string> pixelLimitRefusal(int64_t width, int64_t height, uint64_t limit) {
    if (limit == 0 || width <= 0 || height <= 0) return std::nullopt;
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    const uint64_t counted = countedPixels(width, height);
    if (counted <= limit) return std::nullopt;
    std::string size = std::to_string(width) + " x " + std::to_string(height) + " is " + std::to_string(pixels) +
                       " pixels";
    if (counted != pixels)
        size += ", counted as " + std::to_string(counted) + " (a row narrower than " +
                std::to_string(kNarrowRowPixels) + " pixels counts as " + std::to_string(kNarrowRowPixels) + ")";
    return "image too large: " + size + ", above the limit of " + std::to_string(limit) + " pixels (--max-pixels N or " +
           kMaxPixelsVariable + " raises it, 0 for no limit)";
}

std::optional<DirectoryEntry> firstImageEntry(const std::filesystem::path& path, uint64_t& fileSize) {
    const Directory dir = readDirectory(path);
    fileSize = dir.fileSize;
    if (!dir.sizeKnown) return std::nullopt;
    if (const DirectoryEntry* e = firstImageEntry(dir)) return *e;
    return std::nullopt;
}

std::optional<std::string> payloadRefusal(const std::filesystem::path& path, const DirectoryEntry& e,
                                          uint64_t fileSize, const ImageDescription* d, bool wholeLoad) {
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
        if (offset < 0 || static_cast<uint64_t>(offset) > fileSize || length > fileSize - static_cast<uint64_t>(offset))
            return past("", length);
        return std::nullopt;
    }
    // Uncompressed rows are read one buffer of bytesPerLine at a time behind
    // the 40-byte header and the colour table: rows that cannot all be in the
    // file end the load short, after the buffer was taken. Only where the
    // load gets as far as the rows: other compressions and depths it refuses first.
    if (d && wholeLoad && d->height > 0) {
        const auto compression = compressionAt(path, offset, fileSize);
        const int32_t bpp = d->bitsPerPixel;
        const bool rows = compression && (*compression == 0 || (*compression == 3 && (bpp == 16 || bpp == 32)));
        if (!rows || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)) return std::nullopt;
        const uint64_t need = 40 + d->imageSize;
        if (offset < 0 || static_cast<uint64_t>(offset) > fileSize || need > fileSize - static_cast<uint64_t>(offset))
            return past("rows of ", d->imageSize);
    }
    return std::nullopt;
}

}  // namespace clptool
