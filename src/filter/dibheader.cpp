// The one place where a CF_DIB payload's header is taken apart: the probe
// describes the image from it, the load driver and the row routines find the
// colour table, the bit-field masks and the pixels through it.
#include "clpbytes.h"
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

bool isLongerHeader(uint32_t size) { return clpDibHeaderKind(size) == ClpDibHeader::Longer; }
bool isOs2Header(uint32_t size) { return clpDibHeaderKind(size) == ClpDibHeader::Os2; }

}  // namespace

bool parseDibHeader(const uint8_t* header, uint32_t available, DibLayout* layout) {
    if (available < 4) return false;
    DibLayout out{};
    out.headerSize = readU32le(header);
    if (out.headerSize == DIB_CORE_HEADER_SIZE) {
        if (available < DIB_CORE_HEADER_SIZE) return false;
        out.core = true;
        out.width = readU16le(header + 4);
        out.height = readU16le(header + 6);
        out.bitCount = readU16le(header + 10);
        out.compression = 0;
        out.colourCount = impliedColours(out.bitCount);
        out.colourCountImplied = true;
        out.paletteOffset = DIB_CORE_HEADER_SIZE;
        out.paletteEntrySize = 3;
    } else {
        // A short OS/2 header is whole with its own bytes; the fields it
        // leaves out read as zero.
        const bool os2 = isOs2Header(out.headerSize);
        const uint32_t own = os2 && out.headerSize < DIB_HEADER_READ_SIZE ? out.headerSize
                                                                          : DIB_HEADER_READ_SIZE;
        if (available < own) return false;
        uint8_t fields[DIB_HEADER_READ_SIZE] = {};
        for (uint32_t i = 0; i < own; ++i) fields[i] = header[i];
        header = fields;
        out.os2 = os2;
        out.width = readS32le(header + 4);
        out.height = readS32le(header + 8);
        out.bitCount = readU16le(header + 14);
        out.compression = readU32le(header + 16);
        const uint32_t clrUsed = readU32le(header + 32);
        // Only the low 16 bits of biClrUsed count, as a signed number.
        out.colourCount = clrUsed != 0 ? static_cast<int32_t>(static_cast<int16_t>(clrUsed & 0xFFFF))
                                       : impliedColours(out.bitCount);
        out.colourCountImplied = clrUsed == 0;
        out.paletteEntrySize = 4;
        if (os2) {
            out.paletteOffset = out.headerSize;
        } else if (isLongerHeader(out.headerSize)) {
            out.paletteOffset = out.headerSize;
            if (out.compression == DIB_BITFIELDS) {
                out.maskOffset = DIB_HEADER_READ_SIZE;
                if (out.headerSize >= DIB_ALPHA_MASK_END) out.alphaMaskOffset = DIB_ALPHA_MASK_END - 4;
            }
        } else if (out.compression == DIB_BITFIELDS) {
            // The masks follow a 40-byte header; the colour table follows them.
            out.maskOffset = DIB_HEADER_READ_SIZE;
            out.paletteOffset = DIB_HEADER_READ_SIZE + DIB_MASKS_SIZE;
        } else {
            out.paletteOffset = DIB_HEADER_READ_SIZE;
        }
    }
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
