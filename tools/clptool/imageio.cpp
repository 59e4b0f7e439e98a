/*
 * Picks a reader for an input picture from its first bytes, and words the refusal or hint when no
 * reader takes them. readImage, knownImageStart and notClipboardHint go through the same
 * readerFor, so what is read, recognised and advised stays in step; foreignImageKind names formats
 * from their signatures. Around that sit helpers on pixel data: the check before writing, the
 * alpha verdict, palette padding and the creation of the kernel bitmap that receives a picture. No
 * state is kept between calls.
 */
#include "imageio.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string_view>

#include "platform.h"

namespace clptool {

IoResult checkWritable(const ImageView& image, const char* format) {
    const int bpp = image.bitsPerPixel;
    // Depth is judged before size, so an image with a bad depth and no pixels is reported as an
    // internal failure, not as an empty image.
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return {"cannot write " + std::to_string(bpp) + "-bit images as " + format, true};
    if (image.width <= 0 || image.height <= 0) return {"empty image"};
    return {};
}

bool alphaUsed(const ImageView& image) {
    if (image.bitsPerPixel != 32) return false;
    // Alpha all zero is a DIB without alpha, all 255 an opaque one.
    bool someNotZero = false, someNotOpaque = false;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.row(y);
        // A missing row is no evidence either way.
        if (!row) continue;
        for (int32_t x = 0; x < image.width; ++x) {
            const uint8_t a = row[4 * x + 3];
            someNotZero = someNotZero || a != 0;
            someNotOpaque = someNotOpaque || a != 0xFF;
            // One pixel of alpha 0x80 sets both flags at once; so does a mix of 0 and 255 over
            // several pixels. Uniform 0 or uniform 255 leaves one flag unset and scans to the end.
            if (someNotZero && someNotOpaque) return true;
        }
    }
    return false;
}

ImageKind imageKindOf(const std::filesystem::path& path) {
    // Only the last extension counts, so "a.png.bmp" is a BMP, and a file named just ".png" has no
    // extension at all.
    std::string ext = platform::pathToUtf8(path.extension());
    // tolower is undefined for negative values, which UTF-8 bytes above 0x7F would be where char
    // is signed.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".png") return ImageKind::Png;
    if (ext == ".bmp" || ext == ".dib") return ImageKind::Bmp;
    return ImageKind::Unknown;
}

const char* imageKindExtension(ImageKind kind) {
    switch (kind) {
    case ImageKind::Png: return ".png";
    case ImageKind::Bmp: return ".bmp";
    default: return "";
    }
}

std::vector<uint8_t> coveringPalette(const ImageView& image) {
    std::vector<uint8_t> quads = image.palette;
    const int bpp = image.bitsPerPixel;
    if (bpp != 1 && bpp != 4 && bpp != 8) return quads;
    const size_t limit = size_t{1} << bpp;
    // Entries no index can reach are cut: at 4 bits 16 entries, 64 bytes, remain.
    if (quads.size() > limit * 4) quads.resize(limit * 4);
    const size_t have = quads.size() / 4;
    if (have == limit) return quads;
    // Look for the largest index the rows use.
    unsigned maxIndex = 0;
    const unsigned mask = (1u << bpp) - 1;
    // Once the highest possible index has been seen, no later row can raise the result, so the
    // scan stops there.
    for (int32_t y = 0; y < image.height && maxIndex + 1 < limit; ++y) {
        const uint8_t* row = image.row(y);
        for (int32_t x = 0; x < image.width; ++x) {
            const uint64_t bit = static_cast<uint64_t>(x) * bpp;
            // Pixels are packed from the high bits down. At 4 bits, x = 3 starts at bit 12: byte
            // 1, shift 8 - 4 - 4 = 0, the low nibble.
            const unsigned v = (row[bit / 8] >> (8 - bpp - bit % 8)) & mask;
            maxIndex = std::max(maxIndex, v);
        }
    }
    // The palette never loses whole entries here: 2 entries and a largest index of 5 give 6
    // entries, 24 bytes, while 10 entries stay 10. An image without rows still gets one entry.
    const size_t need = std::max<size_t>(have, maxIndex + 1);
    quads.resize(need * 4, 0);  // indices past the palette show as black
    return quads;
}

namespace {

using ImageReader = IoResult (*)(const std::filesystem::path&, KernelBitmap&, ReadInfo&);

// The reader whose format the first bytes show, or null.
ImageReader readerFor(const uint8_t* s, size_t n) {
    static const uint8_t pngSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n >= 8 && std::equal(s, s + 8, pngSig)) return readPng;
    if (n >= 2 && s[0] == 'B' && s[1] == 'M') return readBmp;
    // White space or a comment follows the magic.
    if (n >= 3 && s[0] == 'P' && s[1] >= '1' && s[1] <= '7' && (std::isspace(s[2]) || s[2] == '#')) return readPnm;
    if (n >= 3 && s[0] == 0xFF && s[1] == 0xD8 && s[2] == 0xFF) return readJpeg;
    if (systemImageCodecs()) {
        // The phrases are compared as text, so rewording GIF or TIFF in foreignImageKind would
        // stop those files from reaching the system's codecs.
        const std::string what = foreignImageKind(s, n);
        if (what == "a GIF image" || what == "a TIFF image") return readSystemImage;
    }
    return nullptr;
}

}  // namespace

#if !defined(CLP_HAVE_WIC)
// With this false, readerFor does not choose readSystemImage; the function below still has to
// exist because readerFor refers to it.
bool systemImageCodecs() { return false; }
IoResult readSystemImage(const std::filesystem::path&, KernelBitmap&, ReadInfo&) {
    return {"no system image codecs here", true};
}
#endif

bool knownImageStart(const uint8_t* s, size_t n) { return readerFor(s, n) != nullptr; }

IoResult readImage(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::openFile(path, "rb"), &std::fclose);
    if (!f) return {"cannot open: " + platform::lastErrorText()};
    // Sixteen bytes are enough: the furthest signature tested ends at byte 12. A shorter file just
    // gives a smaller n, which the tests check before they look at the bytes.
    uint8_t sig[16] = {};
    size_t n = std::fread(sig, 1, sizeof sig, f.get());
    // The reader gets the path and not this handle, so the file is closed before it starts.
    f.reset();
    if (ImageReader read = readerFor(sig, n)) return read(path, out, info);
    const std::string name = info.typedName.empty() ? platform::pathToUtf8(path) : info.typedName;
    // No converter reads clipboard files: name the command that does.
    if (n >= 2 && sig[0] == 0x50 && sig[1] == 0xC3)
        return {"a clipboard file already: 'clptool decode " + name + " OUT.png' turns it into an image"};
    if (n >= 2 && (sig[0] == 0x51 || sig[0] == 0x52) && sig[1] == 0xC3)
        return {"a Windows NT clipboard file, which clptool does not read"};
    const std::string what = foreignImageKind(sig, n);
    return {(what.empty() ? std::string("not an image clptool reads") : what + ", which clptool does not read") +
            (systemImageCodecs() ? " (it reads PNG, BMP, JPEG, GIF, TIFF and the netpbm formats PBM, PGM, PPM, PAM)"
                                 : " (it reads PNG, BMP, JPEG and the netpbm formats PBM, PGM, PPM, PAM)") +
            ": convert it first, e.g. "
            "'convert " + name + " png:- | clptool encode - OUT.clp'"};
}

std::string notClipboardHint(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::openFile(path, "rb"), &std::fclose);
    if (!f) return {};
    uint8_t s[16] = {};
    const size_t n = std::fread(s, 1, sizeof s, f.get());
    const ImageReader read = readerFor(s, n);
    const std::string what = foreignImageKind(s, n);
    const std::string kind = read == readPng    ? "a PNG image"
                             : read == readBmp  ? "a BMP image"
                             : read == readPnm  ? "a netpbm image"
                             : read == readJpeg ? "a JPEG image"
                                                : what;  // GIF or TIFF through the system's codecs
    // A GIF or TIFF has a reader only where the system's codecs are present, so the same file gets
    // this advice there and the refusal below elsewhere.
    if (read) return kind + ": 'clptool encode' makes a clipboard file of it";
    return what.empty() ? std::string() : what + ", which clptool does not read";
}

std::string foreignImageKind(const uint8_t* s, size_t n) {
    auto starts = [&](std::string_view magic, size_t at = 0) {
        // The length test comes first and keeps memcmp inside the n bytes: "WEBP" at 8 needs n of
        // at least 12.
        return n >= at + magic.size() && std::memcmp(s + at, magic.data(), magic.size()) == 0;
    };
    using namespace std::string_view_literals;
    if (starts("GIF87a") || starts("GIF89a")) return "a GIF image";
    // The number 42 is stored in the byte order that the first two letters announce.
    if (n >= 4 && ((starts("II") && s[2] == 42 && s[3] == 0) || (starts("MM") && s[2] == 0 && s[3] == 42)))
        return "a TIFF image";
    if (starts("RIFF") && starts("WEBP", 8)) return "a WebP image";
    if (starts("ftypavif", 4) || starts("ftypavis", 4)) return "an AVIF image";
    if (starts("ftypheic", 4) || starts("ftypheix", 4) || starts("ftypmif1", 4)) return "a HEIF image";
    if (n >= 4 && s[0] == 0 && s[1] == 0 && (s[2] == 1 || s[2] == 2) && s[3] == 0) return "a Windows icon or cursor";
    if (starts("8BPS")) return "a Photoshop image";
    if (starts("%PDF")) return "a PDF document";
    if (starts("<?xml") || starts("<svg")) return "an XML or SVG file";
    // The sv suffix keeps the zero bytes in the literal. As a plain C string "\x01\x00\x09\x00"
    // would end after its first byte and match any file that starts with 1.
    if (starts("\xD7\xCD\xC6\x9A"sv) || starts("\x01\x00\x09\x00"sv)) return "a Windows metafile";
    if (starts("\x00\x00\x00\x0CjP  "sv)) return "a JPEG 2000 image";
    if (starts("qoif")) return "a QOI image";
    return {};
}

IoResult createInputBitmap(KernelBitmap& out, int32_t width, int32_t height, int32_t bitsPerPixel,
                           const std::vector<uint8_t>& quads, int32_t rowOrder, const ReadInfo& info) {
    const int32_t status = out.create(width, height, bitsPerPixel, quads.empty() ? nullptr : quads.data(),
                                      static_cast<int32_t>(quads.size() / 4), rowOrder);
    // The same status covers a size past the bitmap limit and a real shortage of memory; only the
    // first is the input's fault, so the limit is asked again here.
    if (status == CLP_NO_MEMORY)
        return beyondBitmapLimit(width, height, bitsPerPixel) ? IoResult{"image too large"}
                                                              : IoResult{"out of memory", true};
    if (status != CLP_OK) return {"the kernel refused a " + std::to_string(bitsPerPixel) + "-bit bitmap", true};
    // The record is touched only after creation has succeeded.
    out.record()->xResolution = info.xPelsPerMeter;
    out.record()->yResolution = info.yPelsPerMeter;
    return {};
}

}  // namespace clptool
