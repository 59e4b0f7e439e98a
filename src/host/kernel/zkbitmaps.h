// Bitmap queries for the kernel's other sources (device contexts).
#ifndef ZKBITMAPS_H
#define ZKBITMAPS_H

#include "zorvkernel.h"

namespace zk {
bool bitmapValid(const BitmapRecord* record);
// Where a bitmap's pixels live, for the platform's device contexts: stored row
// r starts at pixels + r * pitch, and pixels is the start of its allocPixels block.
struct BitmapSurface {
    uint8_t* pixels;
    int64_t pitch;
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t bytesPerLine;
    int32_t rowOrder;
    int32_t paletteCount;
    uint8_t palette[256 * 4];
};
bool bitmapSurface(const BitmapRecord* record, BitmapSurface* out);
// The stored bytesPerLine, or -1 when the record holds no live bitmap of ours.
int32_t bitmapBytesPerLine(const BitmapRecord* record);
// Stored row `row` and the bitmap's bytesPerLine in one look-up; null when the
// record holds no live bitmap of ours or the row is out of range.
uint8_t* bitmapRowAndLength(const BitmapRecord* record, int64_t row, int32_t* bytesPerLine);
}

#endif
