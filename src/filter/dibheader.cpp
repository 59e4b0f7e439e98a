// The one place where the filter lays out a CF_DIB payload from its header
// (whose fields clpReadDibFields reads): the probe describes the image from
// it, the load driver and the row routines find the colour table, the
// bit-field masks and the pixels through it.
#include "clpchecked.h"
#include "clpdib.h"
#include "filter_internal.h"

namespace {

// Colour-table entries implied by a bit count alone.
int32_t impliedColours(uint32_t bitCount) {
    switch (bitCount) {
    case 1: return 2;
    case 4: return 16;
    case 8: return 256;
    default: return 0;
    }
}

}  // namespace

bool parseDibHeader(const uint8_t* header, uint32_t available, DibLayout* layout) {
    ClpDibFields fields{};
    if (!clpReadDibFields(header, available, &fields)) return false;
    DibLayout out{};
    out.headerSize = fields.info.size;
    out.core = fields.kind == ClpDibHeader::Core;
    out.os2 = fields.kind == ClpDibHeader::Os2;
    out.width = fields.info.width;
    out.height = fields.info.height;
    out.bitCount = fields.info.bitCount;
    out.compression = fields.info.compression;
    // Only the low 16 bits of biClrUsed count, as a signed number; a core
    // header has none and keeps the table its depth implies.
    const uint32_t clrUsed = fields.info.clrUsed;
    out.colourCount = clrUsed != 0 ? static_cast<int32_t>(static_cast<int16_t>(clrUsed & 0xFFFF))
                                   : impliedColours(out.bitCount);
    out.colourCountImplied = clrUsed == 0;
    out.paletteOffset = clpDibTableStart(fields);
    out.paletteEntrySize = out.core ? 3 : 4;
    out.maskOffset = clpDibMasksAt(fields);
    out.alphaMaskOffset = clpDibAlphaMaskAt(fields);
    out.paletteEntries = out.bitCount >= 1 && out.bitCount <= 8 ? 1u << out.bitCount : 0;
    *layout = out;
    return true;
}

int64_t dibRowBytes(const DibLayout* layout) {
    if (layout->width < 0) return -1;
    return static_cast<int64_t>(clpDibStride(static_cast<uint64_t>(layout->width), layout->bitCount));
}

bool dibFitsTarget(const DibLayout* layout, const BitmapRecord* target) {
    const int64_t rows = layout->height < 0 ? -int64_t{layout->height} : layout->height;
    return layout->width == target->width && layout->bitCount == target->bitsPerPixel &&
           dibRowBytes(layout) == target->bytesPerLine && rows == target->height;
}

int64_t dibRowsOffset(const DibLayout* layout, int64_t length) {
    const int32_t colourCount = layout->colourCount;
    const int64_t stride = dibRowBytes(layout);
    const int64_t rows = layout->height < 0 ? -int64_t{layout->height} : layout->height;
    int64_t rowBytes = 0;
    if (stride < 0 || !clpMulS64(stride, rows, &rowBytes)) return -1;
    return clpDibRowsOffset(length, layout->paletteOffset, layout->paletteEntrySize,
                            colourCount < 0 ? 0 : colourCount, layout->colourCountImplied, rowBytes);
}

int64_t dibPixelOffset(const DibLayout* layout) {
    const int32_t colourCount = layout->colourCount;
    // Any 32-bit count times 4 fits in 64 bits.
    return static_cast<int64_t>(layout->paletteOffset) +
           static_cast<int64_t>(layout->paletteEntrySize) * (colourCount < 0 ? 0 : colourCount);
}

int32_t dibPaletteCount(const DibLayout* layout, const uint8_t* palette) {
    const int32_t colourCount = layout->colourCount;
    if (palette == nullptr || colourCount <= 0) return 0;
    const int64_t held = layout->paletteEntries;
    return static_cast<int32_t>(colourCount < held ? colourCount : held);
}

void clpPrepareTarget(BitmapRecord* target, int32_t rowOrder, const DibLayout* layout,
                      const uint8_t* palette) {
    target->rowOrder = rowOrder;
    target->colourOrder = COLOUR_ORDER_BGR;
    zkSetPalette(target, palette, dibPaletteCount(layout, palette));
}
