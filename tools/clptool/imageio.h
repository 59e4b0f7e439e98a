// Reading and writing the images that clptool converts from and to: PNG
// through libpng (when the build has it) and BMP through our own small code.
#ifndef CLPTOOL_IMAGEIO_H
#define CLPTOOL_IMAGEIO_H

#include <cstdint>
#include <filesystem>
#include <string>

#include "bitmap.h"

namespace clptool {

enum class ImageKind { Png, Bmp, Unknown };

// By the extension, case ignored: .png, .bmp (and .dib).
ImageKind imageKindOf(const std::filesystem::path& path);
const char* imageKindExtension(ImageKind kind);  // ".png" / ".bmp"

bool pngSupported();
std::string pngLibraryVersion();  // "libpng 1.6.39", or "not built in"

// The outcome of a read or a write: empty `error` on success. `internal`
// marks failures that are not the input's fault (memory, the build).
struct IoResult {
    std::string error;
    bool internal = false;
    explicit operator bool() const { return error.empty(); }
};

constexpr int kDefaultPngLevel = 1;  // fast; --level chooses another zlib level

IoResult writePng(const ImageView& image, const std::filesystem::path& path, int level);
IoResult writeBmp(const ImageView& image, const std::filesystem::path& path);

// Resolution in pixels per metre, when the file says (0 otherwise).
struct ReadInfo {
    int32_t xPelsPerMeter = 0;
    int32_t yPelsPerMeter = 0;
    int32_t sourceBitsPerPixel = 0;  // depth as stored in the file
};

// Reads a PNG or BMP (told apart by their first bytes) into `out`, at the
// depth that keeps the source's pixels: palette images at 1, 4 or 8 bits,
// grey at 8 bits with a grey palette (1 bit for black and white), RGB at 24,
// RGBA at 32 with the alpha dropped, 16-bit BMPs at 24.
IoResult readImage(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info);
IoResult readPng(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info);
IoResult readBmp(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info);

// Smallest palette that covers every index used by an 1/4/8-bit image:
// the image's own palette, padded with black where pixels go beyond it.
std::vector<uint8_t> coveringPalette(const ImageView& image);

}  // namespace clptool

#endif
