#include "imageio.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "platform.h"

namespace clptool {

IoResult checkWritable(const ImageView& image, const char* format) {
    const int bpp = image.bitsPerPixel;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return {"cannot write " + std::to_string(bpp) + "-bit images as " + format, true};
    if (image.width <= 0 || image.height <= 0) return {"empty image"};
    return {};
}

ImageKind imageKindOf(const std::filesystem::path& path) {
    std::string ext = platform::pathToUtf8(path.extension());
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
    if (quads.size() > limit * 4) quads.resize(limit * 4);
    const size_t have = quads.size() / 4;
    if (have == limit) return quads;
    // Look for the largest index the rows use.
    unsigned maxIndex = 0;
    const unsigned mask = (1u << bpp) - 1;
    for (int32_t y = 0; y < image.height && maxIndex + 1 < limit; ++y) {
        const uint8_t* row = image.row(y);
        for (int32_t x = 0; x < image.width; ++x) {
            const uint64_t bit = static_cast<uint64_t>(x) * bpp;
            const unsigned v = (row[bit / 8] >> (8 - bpp - bit % 8)) & mask;
            maxIndex = std::max(maxIndex, v);
        }
    }
    const size_t need = std::max<size_t>(have, maxIndex + 1);
    quads.resize(need * 4, 0);  // indices past the palette show as black
    return quads;
}

IoResult readImage(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::openFile(path, "rb"), &std::fclose);
    if (!f) return {"cannot open: " + platform::lastErrorText()};
    uint8_t sig[8] = {};
    size_t n = std::fread(sig, 1, sizeof sig, f.get());
    f.reset();
    static const uint8_t pngSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n == 8 && std::equal(sig, sig + 8, pngSig)) return readPng(path, out, info);
    if (n >= 2 && sig[0] == 'B' && sig[1] == 'M') return readBmp(path, out, info);
    return {"not a PNG or BMP image"};
}

}  // namespace clptool
