// LoadRequest.loadMemory of our kernel: a complete BMP file held in memory
// becomes a bitmap of the kernel in `record`.
//
// What the record holds afterwards:
// - the file's own depth: 1, 4, 8, 16 (5-5-5), 24 or 32 (BGRX) bits per pixel;
//   an RLE8 stream decodes to 8 bits, RLE4 to 4; 16-bit bit fields with other
//   masks are repacked to 5-5-5, 32-bit bit fields to BGRX (X from the alpha
//   mask when the header has one, else 0);
// - record row i is the file's stored row i; rowOrder is ROW_ORDER_BOTTOM_UP,
//   or ROW_ORDER_TOP_DOWN for an uncompressed file with negative biHeight;
// - the colour table (at most 1 << depth entries, and no more than fit before
//   the pixel data) as the bitmap's palette; the resolution from the header.
//
// Damaged pixel data is clipped, not refused: uncompressed rows missing at the
// end of the file, and pixels an RLE stream never reaches, stay 0. Headers
// that do not fit the file, unknown compressions or depths, and images above
// the kernel's bitmap limit are refused before anything is allocated; after a
// failure the record holds no bitmap.
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "bmpheader.h"
#include "clpbytes.h"
#include "clpchecked.h"
#include "clpdib.h"
#include "rledecoder.h"
#include "zkbitmaps.h"
#include "zkhost.h"
#include "zkinternal.h"
#include "zkservices.h"

namespace {

using zkbmp::BmpLayout;
struct BitfieldPlan {
    ClpDibChannel red, green, blue, alpha;
    explicit BitfieldPlan(const BmpLayout& l)
        : red(clpDibChannel(l.masks[0])),
          green(clpDibChannel(l.masks[1])),
          blue(clpDibChannel(l.masks[2])),
          alpha(clpDibChannel(l.masks[3])) {}
};

// 16-bit bit fields to 5-5-5; `pixels` whole pixels.
void repack16(uint8_t* dst, const uint8_t* src, int64_t pixels, const BitfieldPlan& plan) {
    for (int64_t i = 0; i < pixels; ++i, src += 2, dst += 2) {
        const uint32_t v = readU16le(src);
        const uint32_t out = (clpDibScaleChannel(v, plan.red, 31) << 10) |
                             (clpDibScaleChannel(v, plan.green, 31) << 5) | clpDibScaleChannel(v, plan.blue, 31);
        writeU16le(dst, static_cast<uint16_t>(out));
    }
}

// 32-bit bit fields to BGRX.
void repack32(uint8_t* dst, const uint8_t* src, int64_t pixels, const BitfieldPlan& plan) {
    for (int64_t i = 0; i < pixels; ++i, src += 4, dst += 4) {
        const uint32_t v = readU32le(src);
        dst[0] = static_cast<uint8_t>(clpDibScaleChannel(v, plan.blue, 255));
        dst[1] = static_cast<uint8_t>(clpDibScaleChannel(v, plan.green, 255));
        dst[2] = static_cast<uint8_t>(clpDibScaleChannel(v, plan.red, 255));
        dst[3] = static_cast<uint8_t>(clpDibScaleChannel(v, plan.alpha, 255));
    }
}

bool bitfieldsAreStored(const BmpLayout& l) {
    // Masks that already give the record's layout need no repacking.
    if (l.bitsPerPixel == 16) return l.masks[0] == 0x7C00 && l.masks[1] == 0x03E0 && l.masks[2] == 0x001F;
    return l.masks[0] == 0x00FF0000 && l.masks[1] == 0x0000FF00 && l.masks[2] == 0x000000FF &&
           l.masks[3] == 0xFF000000;
}

// Uncompressed rows: as many as the file holds (a last partial row included);
// the rest stay 0. False when the kernel gives no row.
bool storeUncompressedRows(BitmapRecord* record, const BmpLayout& l, std::span<const uint8_t> pixels) {
    const uint64_t stride = clpDibStride(static_cast<uint64_t>(l.width), l.bitsPerPixel);
    const bool repack = l.compression == DIB_BITFIELDS && !bitfieldsAreStored(l);
    const BitfieldPlan plan(l);
    const uint64_t pixelSize = l.bitsPerPixel / 8;

    for (int32_t y = 0; y < l.rows && stride > 0; ++y) {
        const uint64_t at = static_cast<uint64_t>(y) * stride;  // below stride * rows, checked by loadBmp
        if (at >= pixels.size()) break;
        const uint64_t n = std::min<uint64_t>(stride, pixels.size() - at);
        uint8_t* dst = zkHostBitmapRow(record, y);
        if (!dst) return false;
        const uint8_t* src = pixels.data() + at;
        if (!repack) {
            std::memcpy(dst, src, static_cast<size_t>(n));
            continue;
        }
        const auto count = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(l.width), n / pixelSize));
        if (l.bitsPerPixel == 16) {
            repack16(dst, src, count, plan);
        } else {
            repack32(dst, src, count, plan);
        }
    }
    return true;
}

uint8_t* canvasRow(void* context, int32_t y) {
    return zkHostBitmapRow(static_cast<BitmapRecord*>(context), y);
}

// An RLE picture decoded as its rows are wanted. The caller's file image may
// go once the load returns: a tracked block is held and read in place (its
// owner must not change it while the bitmap lives, and may free it), anything
// else is copied.
class RleRows final : public zk::RowProducer {
public:
    RleRows(zkbmp::RleKind kind, std::span<const uint8_t> stream, zk::TrackedHold image, int32_t width,
            int32_t height)
        : kind_(kind), image_(std::move(image)), width_(width), height_(height) {
        if (image_) {
            stream_ = stream;
        } else {
            copy_.assign(stream.begin(), stream.end());
            stream_ = copy_;
        }
    }
    void restart() override { cursor_ = {}; }
    void produce(int64_t first, int64_t count, uint8_t* out, int64_t pitch) override {
        Band band{first, out, pitch};
        const zkbmp::RleCanvas canvas{width_, height_, &Band::row, &band};
        zkbmp::decodeRleRows(kind_, stream_, cursor_, first + count, canvas);
    }
    int64_t heldBytes() const override { return static_cast<int64_t>(stream_.size()); }

private:
    struct Band {
        int64_t first;
        uint8_t* out;
        int64_t pitch;
        // The decoder asks only for rows from the cursor on, all inside the band.
        static uint8_t* row(void* context, int32_t y) {
            auto* b = static_cast<Band*>(context);
            return y < b->first ? nullptr : b->out + (y - b->first) * b->pitch;
        }
    };
    zkbmp::RleKind kind_;
    zk::TrackedHold image_;
    std::vector<uint8_t> copy_;
    std::span<const uint8_t> stream_;  // into the held image or the copy
    int32_t width_;
    int32_t height_;
    zkbmp::RleCursor cursor_;
};

int32_t loadBmp(const void* fileImage, BitmapRecord* record, int32_t recordSize,
                uint64_t imageSize) {
    if (!record || recordSize < BITMAP_RECORD_SIZE) return CLP_FAILURE;
    if (!fileImage) return CLP_BAD_FORMAT;
    if (imageSize > SIZE_MAX) return CLP_BAD_FORMAT;
    const std::span<const uint8_t> file(static_cast<const uint8_t*>(fileImage),
                                        static_cast<size_t>(imageSize));

    BmpLayout layout;
    if (int32_t status = zkbmp::parseBmp(file, layout); status != CLP_OK) return status;

    // The record keeps the file's depth; refuse what would exceed the limit
    // before the kernel allocates anything.
    const uint64_t stride = clpDibStride(static_cast<uint64_t>(layout.width), layout.bitsPerPixel);
    uint64_t total = 0;
    if (stride > INT32_MAX || !clpMulU64(stride, static_cast<uint64_t>(layout.rows), &total) ||
        total > zkHostBitmapLimit())
        return CLP_NO_MEMORY;

    const int32_t rowOrder = layout.topDown ? ROW_ORDER_TOP_DOWN : ROW_ORDER_BOTTOM_UP;
    const bool indexed = layout.bitsPerPixel <= 8;
    const auto pixels = file.subspan(static_cast<size_t>(layout.pixelOffset));
    const bool rle = layout.compression == DIB_RLE8 || layout.compression == DIB_RLE4;
    const auto kind = layout.compression == DIB_RLE8 ? zkbmp::RleKind::Rle8 : zkbmp::RleKind::Rle4;
    // Where the stream is well under the picture, the rows are decoded as
    // they are copied out, a band at a time: the whole picture is made only
    // for whoever asks for more than rows in turn.
    if (rle && layout.width > 0 && layout.rows > 0 && pixels.size() <= total / 2) {
        int32_t status = CLP_NO_MEMORY;
        try {
            status = zk::createProducedBitmap(
                record, layout.width, layout.rows, static_cast<int32_t>(layout.bitsPerPixel),
                indexed && layout.paletteCount > 0 ? layout.palette.data() : nullptr,
                indexed ? static_cast<int32_t>(layout.paletteCount) : 0, rowOrder,
                std::make_unique<RleRows>(kind, pixels, zk::holdTracked(fileImage, imageSize), layout.width,
                                          layout.rows));
        } catch (const std::bad_alloc&) {
        }
        if (status == CLP_OK) {
            record->xResolution = layout.xPelsPerMeter;
            record->yResolution = layout.yPelsPerMeter;
        }
        return status;
    }
    int32_t status = zkHostCreateBitmap(record, layout.width, layout.rows,
                                        static_cast<int32_t>(layout.bitsPerPixel),
                                        indexed && layout.paletteCount > 0 ? layout.palette.data() : nullptr,
                                        indexed ? static_cast<int32_t>(layout.paletteCount) : 0, rowOrder);
    if (status != CLP_OK) return status;
    record->xResolution = layout.xPelsPerMeter;
    record->yResolution = layout.yPelsPerMeter;

    bool ok = true;
    if (rle) {
        const zkbmp::RleCanvas canvas{layout.width, layout.rows, canvasRow, record};
        ok = zkbmp::decodeRle(kind, pixels, canvas) != zkbmp::RleStop::RowUnavailable;
    } else {
        ok = storeUncompressedRows(record, layout, pixels);
    }
    if (!ok) {
        zkFreeBitmap(record);
        return CLP_FAILURE;
    }
    return CLP_OK;
}

}  // namespace

ZK_HOST_API int32_t zkLoadMemory(const void* fileImage, BitmapRecord* record, int32_t recordSize,
                                 int32_t /*zero*/, int32_t /*one*/, uint64_t imageSize,
                                 void* /*reserved1*/, void* /*reserved2*/) {
    try {
        return loadBmp(fileImage, record, recordSize, imageSize);
    } catch (...) {
        return CLP_FAILURE;
    }
}
