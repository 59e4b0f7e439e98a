/*
 * Fills a kernel-held bitmap record and checks sizes against the kernel's limit. Each method that
 * makes a bitmap first gives back the current one and clears the record, then sets live_ only if
 * its kernel call returned CLP_OK. Freeing and palette reads depend on that flag, so a failed call
 * leaves an empty object that can be used again.
 */
#include "bitmap.h"
#include "clpdib.h"
#include "zkservices.h"

#include <climits>

namespace clptool {

bool beyondBitmapLimit(int64_t width, int64_t height, int64_t bitsPerPixel) {
    // INT64_MIN has no positive counterpart, so it stays negative and is refused below.
    if (height < 0 && height > INT64_MIN) height = -height;  // top-down
    if (width < 0 || height < 0 || bitsPerPixel <= 0 || width > INT32_MAX || bitsPerPixel > 32) return true;
    const uint64_t stride = clpDibStride(static_cast<uint64_t>(width), static_cast<uint32_t>(bitsPerPixel));
    if (stride > INT32_MAX) return true;
    const uint64_t limit = zkHostBitmapLimit();
    // Dividing avoids overflow in stride * height: with limit 1000 and stride 12, height 83 passes
    // (1000 / 83 = 12), 84 does not (11).
    return static_cast<uint64_t>(height) > 0 && stride > limit / static_cast<uint64_t>(height);
}

int32_t KernelBitmap::create(int32_t width, int32_t height, int32_t bitsPerPixel,
                             const uint8_t* rgbQuads, int32_t paletteCount, int32_t rowOrder) {
    reset();
    record_ = BitmapRecord{};
    int32_t status = zkHostCreateBitmap(&record_, width, height, bitsPerPixel, rgbQuads,
                                        paletteCount, rowOrder);
    live_ = status == CLP_OK;
    return status;
}

int32_t KernelBitmap::describe(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t rowOrder) {
    reset();
    record_ = BitmapRecord{};
    int32_t status = zkHostDescribeBitmap(&record_, width, height, bitsPerPixel, rowOrder);
    live_ = status == CLP_OK;
    return status;
}

int32_t KernelBitmap::loadBmp(const void* data, uint64_t size) {
    reset();
    record_ = BitmapRecord{};
    int32_t status = zkLoadMemory(data, &record_, BITMAP_RECORD_SIZE, 0, 1, size, nullptr, nullptr);
    live_ = status == CLP_OK;
    return status;
}

int32_t KernelBitmap::blackAndWhite(const KernelBitmap& source, bool dither) {
    // `source` must be another object, since this empties the target before the conversion reads
    // it.
    reset();
    record_ = BitmapRecord{};
    int32_t status = zkHostToBlackAndWhite(source.record(), &record_, dither ? 1 : 0);
    live_ = status == CLP_OK;
    return status;
}

void KernelBitmap::reset() {
    if (live_) zkFreeBitmap(&record_);
    live_ = false;
}

std::vector<uint8_t> KernelBitmap::palette() const {
    std::vector<uint8_t> quads(1024);
    int32_t count = live_ ? zkHostBitmapPalette(&record_, quads.data()) : 0;
    // A negative count would turn into a huge size in the resize.
    if (count < 0) count = 0;
    if (count > 256) count = 256;
    quads.resize(static_cast<size_t>(count) * 4);
    return quads;
}

}  // namespace clptool
