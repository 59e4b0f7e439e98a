// What the filter, our kernel and every host reader share about a DIB: the
// kinds of header by their size, with the one rule for OS/2 2.x headers, the
// stored row length, and where uncompressed rows lie in a payload.
#ifndef CLPDIB_H
#define CLPDIB_H

#include <cstdint>

#include "clpchecked.h"

// A DIB header by its biSize. OS/2 2.x headers take any size from 16 to 64
// bytes that is not a Windows one; they share the first 40 bytes' layout as
// far as they go (the fields they leave out read as zero), their colour table
// follows biSize bytes, and their compressions 3 and 4 are Huffman 1D and
// RLE24, not bit fields.
enum class ClpDibHeader {
    Core,     // 12: BITMAPCOREHEADER, 16-bit sizes, RGBTRIPLE colour table
    Info,     // 40: BITMAPINFOHEADER, bit-field masks behind it
    Longer,   // 52, 56, 108, 124: masks inside, colour table behind biSize
    Os2,      // OS/2 2.x
    Unknown,  // anything else
};

constexpr ClpDibHeader clpDibHeaderKind(uint32_t size) {
    switch (size) {
    case 12: return ClpDibHeader::Core;
    case 40: return ClpDibHeader::Info;
    case 52:
    case 56:
    case 108:
    case 124: return ClpDibHeader::Longer;
    default: return size >= 16 && size <= 64 ? ClpDibHeader::Os2 : ClpDibHeader::Unknown;
    }
}

// Bytes of one stored row of `width` pixels at `bitsPerPixel`, padded to 32
// bits. For a width below 2^32 and a depth of at most 32 the product is below
// 2^37: no overflow. Callers bound width and depth first; a negative width
// must never reach it.
constexpr uint64_t clpDibStride(uint64_t width, uint32_t bitsPerPixel) {
    return (width * bitsPerPixel + 31) / 32 * 4;
}

// Where the rows of an uncompressed DIB payload begin, so that a payload
// gives the same picture wherever it lies in a file and its rows never come
// from outside it.
// `tableStart`: the bytes of header and bit-field masks ahead of the colour
// table; `entrySize` and `entries`: the table the header announces;
// `rowBytes`: all rows. The rows follow the table where the payload holds all
// three. Where it does not, but holds the header, the rows and whole table
// entries between them, and the table's size was only implied by the depth
// (a core header, or biClrUsed 0), the table is shorter than implied and the
// rows are the payload's last bytes (readers without a file header take it
// so). Anything else is a payload cut short: -1. A count the header states
// leaves nothing to guess: a payload short of it is cut.
inline int64_t clpDibRowsOffset(int64_t payloadLength, int64_t tableStart, int64_t entrySize, int64_t entries,
                                bool tableImplied, int64_t rowBytes) {
    if (payloadLength < 0 || tableStart < 0 || entrySize <= 0 || entries < 0 || rowBytes < 0) return -1;
    int64_t tableBytes = 0;
    int64_t behindTable = 0;
    int64_t end = 0;
    if (clpMulS64(entrySize, entries, &tableBytes) && clpAddS64(tableStart, tableBytes, &behindTable) &&
        clpAddS64(behindTable, rowBytes, &end) && end <= payloadLength)
        return behindTable;
    if (!tableImplied || !clpAddS64(tableStart, rowBytes, &end) || end > payloadLength) return -1;
    const int64_t rowsAt = payloadLength - rowBytes;
    return (rowsAt - tableStart) % entrySize == 0 ? rowsAt : -1;
}

#endif
