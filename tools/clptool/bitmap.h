// A bitmap held by our kernel, given back when the object goes, and a view
// of an image as the writers see it: rows top to bottom, palette as RGBQUADs.
#ifndef CLPTOOL_BITMAP_H
#define CLPTOOL_BITMAP_H

#include <cstdint>
#include <vector>

#include "zkhost.h"
#include "zorvkernel.h"

namespace clptool {

// Why the kernel made no bitmap of this size (CLP_NO_MEMORY): beyond its
// limit, the file's doing; else memory the machine does not have.
bool beyondBitmapLimit(int64_t width, int64_t height, int64_t bitsPerPixel);

class KernelBitmap {
public:
    KernelBitmap() = default;
    ~KernelBitmap() { reset(); }
    KernelBitmap(const KernelBitmap&) = delete;
    KernelBitmap& operator=(const KernelBitmap&) = delete;

    // zkHostCreateBitmap's status: CLP_OK, CLP_BAD_BPP, CLP_FAILURE, CLP_NO_MEMORY.
    int32_t create(int32_t width, int32_t height, int32_t bitsPerPixel, const uint8_t* rgbQuads,
                   int32_t paletteCount, int32_t rowOrder);
    // Geometry and palette without pixels (zkHostDescribeBitmap): for a load
    // whose rows are written out as they arrive. row() is null on it.
    int32_t describe(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t rowOrder);
    // Decodes a complete BMP file in memory through our kernel's decoder.
    int32_t loadBmp(const void* data, uint64_t size);
    // `source` in black and white (zkHostToBlackAndWhite).
    int32_t blackAndWhite(const KernelBitmap& source, bool dither);
    void reset();

    BitmapRecord* record() { return &record_; }
    const BitmapRecord* record() const { return &record_; }
    bool live() const { return live_; }
    int32_t width() const { return record_.width; }
    int32_t height() const { return record_.height; }
    int32_t bitsPerPixel() const { return record_.bitsPerPixel; }
    int32_t bytesPerLine() const { return record_.bytesPerLine; }
    // Stored row (the record's own numbering).
    uint8_t* row(int32_t index) { return zkHostBitmapRow(&record_, index); }
    const uint8_t* row(int32_t index) const {
        return zkHostBitmapRow(const_cast<BitmapRecord*>(&record_), index);
    }
    // Row `y` counted from the top of the picture.
    const uint8_t* topRow(int32_t y) const {
        return row(record_.rowOrder == ROW_ORDER_BOTTOM_UP ? record_.height - 1 - y : y);
    }
    uint8_t* topRow(int32_t y) {
        return row(record_.rowOrder == ROW_ORDER_BOTTOM_UP ? record_.height - 1 - y : y);
    }
    std::vector<uint8_t> palette() const;  // RGBQUAD bytes

private:
    BitmapRecord record_{};
    bool live_ = false;
};

// What the image writers take: `rows(y)` is picture row y from the top,
// `stride` bytes of `bitsPerPixel`-deep pixels (BGR order for 16/24/32).
struct ImageView {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
    int32_t stride = 0;
    std::vector<uint8_t> palette;  // RGBQUADs; padded to 2^bpp by the writers
    const KernelBitmap* bitmap = nullptr;
    bool bottomUp = true;  // stored row 0 is the bottom row
    int32_t xPelsPerMeter = 0;  // resolution, 0 when not known
    int32_t yPelsPerMeter = 0;
    const uint8_t* row(int32_t y) const {
        return bitmap->row(bottomUp ? height - 1 - y : y);
    }
};

}  // namespace clptool

#endif
