// Bitmap queries for the kernel's other sources (device contexts).
#ifndef ZKBITMAPS_H
#define ZKBITMAPS_H

#include <cstdint>
#include <memory>

#include "zorvkernel.h"

namespace zk {

// Rows made on demand, in stored order, by whoever holds what
// they are made from (an RLE stream): a bitmap built on one keeps a band of
// rows instead of the whole picture while its rows are copied out in turn,
// and makes the whole picture only when something wants it all.
class RowProducer {
public:
    virtual ~RowProducer() = default;
    // Back to stored row 0.
    virtual void restart() = 0;
    // Writes stored rows [first, first + count) to `out`, row r at
    // out + (r - first) * pitch, zeroed beforehand; `first` is never before
    // the rows made since the last restart. Rows it skips over stay zero.
    virtual void produce(int64_t first, int64_t count, uint8_t* out, int64_t pitch) = 0;
    // Bytes it holds, for the memory figures.
    virtual int64_t heldBytes() const = 0;
    // Whether produce() takes any rows in any order (what it makes them from
    // is held whole): rows read out of turn then cost no restart.
    virtual bool anyOrder() const { return false; }
};

// As zkHostCreateBitmap, with rows from `producer`.
int32_t createProducedBitmap(BitmapRecord* record, int32_t width, int32_t height, int32_t bitsPerPixel,
                             const uint8_t* rgbQuads, int32_t paletteCount, int32_t rowOrder,
                             std::unique_ptr<RowProducer> producer);

bool bitmapValid(const BitmapRecord* record);
// Stored row `row` to read, without making a produced bitmap's whole
// picture (it comes from the band): valid until the bitmap's next row
// read, so for one reader at a time. Null as zkHostBitmapRow's.
const uint8_t* bitmapRowToRead(const BitmapRecord* record, int64_t row);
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
