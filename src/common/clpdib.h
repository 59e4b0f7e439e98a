// What the filter, our kernel and every host reader share about a DIB: the
// kinds of header by their size, with the one rule for OS/2 2.x headers, and
// the stored row length.
#ifndef CLPDIB_H
#define CLPDIB_H

#include <cstdint>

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

#endif
