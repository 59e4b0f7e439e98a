// What the filter, our kernel and every host reader share about a DIB: the
// header layouts and the kinds of header by their size, with the one rule for
// OS/2 2.x headers, the fields every kind holds, the bit-field channel
// scaling, the stored row length, and where uncompressed rows lie in a
// payload.
#ifndef CLPDIB_H
#define CLPDIB_H

#include <bit>
#include <cstddef>
#include <cstdint>

#include "clpbytes.h"
#include "clpchecked.h"

// biCompression values (DIB_ names: on Windows the system's headers define
// the BI_ ones as macros).
constexpr uint32_t DIB_RGB = 0;
constexpr uint32_t DIB_RLE8 = 1;
constexpr uint32_t DIB_RLE4 = 2;
constexpr uint32_t DIB_BITFIELDS = 3;

// The header layouts as stored, little-endian. They are read field by field
// (clpbytes.h) at these offsets, never copied over, so the host's byte order
// and alignment play no part.
#pragma pack(push, 1)
// BITMAPFILEHEADER: what a .bmp file holds ahead of the DIB.
struct ClpBmpFileHeader {
    uint16_t type;  // "BM"
    uint32_t size;
    uint16_t reserved1;
    uint16_t reserved2;
    uint32_t offBits;  // where the pixels begin, from the file's first byte
};
// BITMAPCOREHEADER: 16-bit sizes, an RGBTRIPLE colour table behind it.
struct ClpDibCoreHeader {
    uint32_t size;
    uint16_t width;
    uint16_t height;
    uint16_t planes;
    uint16_t bitCount;
};
// BITMAPINFOHEADER; every longer header and OS/2 2.x header starts with it.
struct ClpDibInfoHeader {
    uint32_t size;
    int32_t width;
    int32_t height;  // negative: the top row is stored first
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t sizeImage;
    int32_t xPelsPerMeter;
    int32_t yPelsPerMeter;
    uint32_t clrUsed;
    uint32_t clrImportant;
};
// The bit-field masks behind those 40 bytes: behind a 40-byte header with
// DIB_BITFIELDS (red, green, blue only), inside the longer headers (alpha
// from 56 bytes on).
struct ClpDibMasks {
    uint32_t red;
    uint32_t green;
    uint32_t blue;
    uint32_t alpha;
};
// What a BITMAPV4HEADER adds behind the four masks: the colour space.
struct ClpDibColourSpace {
    uint32_t csType;
    int32_t endpoints[9];  // CIEXYZTRIPLE: red, green, blue as x, y, z in 2.30 fixed point
    uint32_t gammaRed;
    uint32_t gammaGreen;
    uint32_t gammaBlue;
};
// What a BITMAPV5HEADER adds behind that: the intent and an ICC profile.
struct ClpDibProfile {
    uint32_t intent;
    uint32_t profileData;  // from the header's first byte
    uint32_t profileSize;
    uint32_t reserved;
};
struct ClpDibV2Header {  // 52 bytes
    ClpDibInfoHeader info;
    uint32_t red;
    uint32_t green;
    uint32_t blue;
};
struct ClpDibV3Header {  // 56 bytes
    ClpDibInfoHeader info;
    ClpDibMasks masks;
};
struct ClpDibV4Header {  // 108 bytes
    ClpDibInfoHeader info;
    ClpDibMasks masks;
    ClpDibColourSpace colourSpace;
};
struct ClpDibV5Header {  // 124 bytes
    ClpDibInfoHeader info;
    ClpDibMasks masks;
    ClpDibColourSpace colourSpace;
    ClpDibProfile profile;
};
// OS/2 2.x: the 40 bytes, then these; a header may stop anywhere from 16
// bytes on.
struct ClpDibOs2Header {
    ClpDibInfoHeader info;
    uint16_t units;
    uint16_t reserved;
    uint16_t recording;
    uint16_t rendering;
    uint32_t size1;
    uint32_t size2;
    uint32_t colourEncoding;
    uint32_t identifier;
};
#pragma pack(pop)

static_assert(sizeof(ClpBmpFileHeader) == 14 && offsetof(ClpBmpFileHeader, size) == 2 &&
              offsetof(ClpBmpFileHeader, reserved2) == 8 && offsetof(ClpBmpFileHeader, offBits) == 10);
static_assert(sizeof(ClpDibCoreHeader) == 12);
static_assert(offsetof(ClpDibCoreHeader, width) == 4 && offsetof(ClpDibCoreHeader, height) == 6 &&
              offsetof(ClpDibCoreHeader, planes) == 8 && offsetof(ClpDibCoreHeader, bitCount) == 10);
static_assert(sizeof(ClpDibInfoHeader) == 40);
static_assert(offsetof(ClpDibInfoHeader, width) == 4 && offsetof(ClpDibInfoHeader, height) == 8 &&
              offsetof(ClpDibInfoHeader, planes) == 12 && offsetof(ClpDibInfoHeader, bitCount) == 14 &&
              offsetof(ClpDibInfoHeader, compression) == 16 && offsetof(ClpDibInfoHeader, sizeImage) == 20 &&
              offsetof(ClpDibInfoHeader, xPelsPerMeter) == 24 && offsetof(ClpDibInfoHeader, yPelsPerMeter) == 28 &&
              offsetof(ClpDibInfoHeader, clrUsed) == 32 && offsetof(ClpDibInfoHeader, clrImportant) == 36);
static_assert(offsetof(ClpDibMasks, green) == 4 && offsetof(ClpDibMasks, blue) == 8 &&
              offsetof(ClpDibMasks, alpha) == 12);
static_assert(sizeof(ClpDibV2Header) == 52 && offsetof(ClpDibV2Header, red) == 40 &&
              offsetof(ClpDibV2Header, blue) == 48);
static_assert(sizeof(ClpDibV3Header) == 56 && offsetof(ClpDibV3Header, masks) == 40);
static_assert(sizeof(ClpDibV4Header) == 108 && offsetof(ClpDibV4Header, colourSpace) == 56 &&
              offsetof(ClpDibColourSpace, endpoints) == 4 && offsetof(ClpDibColourSpace, gammaRed) == 40);
static_assert(sizeof(ClpDibV5Header) == 124 && offsetof(ClpDibV5Header, profile) == 108 &&
              offsetof(ClpDibProfile, profileData) == 4 && offsetof(ClpDibProfile, profileSize) == 8);
static_assert(sizeof(ClpDibOs2Header) == 64 && offsetof(ClpDibOs2Header, units) == 40 &&
              offsetof(ClpDibOs2Header, rendering) == 46 && offsetof(ClpDibOs2Header, size1) == 48 &&
              offsetof(ClpDibOs2Header, identifier) == 60);

constexpr uint32_t CLP_BMP_FILE_HEADER_SIZE = sizeof(ClpBmpFileHeader);
constexpr uint16_t CLP_BMP_TYPE = 0x4D42;  // "BM"
constexpr uint32_t CLP_DIB_CORE_SIZE = sizeof(ClpDibCoreHeader);
constexpr uint32_t CLP_DIB_INFO_SIZE = sizeof(ClpDibInfoHeader);
// The three masks a 40-byte header with DIB_BITFIELDS keeps behind it.
constexpr uint32_t CLP_DIB_MASKS_SIZE = offsetof(ClpDibMasks, alpha);
// Where a header's masks lie, and its alpha mask in a header at least
// CLP_DIB_V3_SIZE long.
constexpr uint32_t CLP_DIB_MASKS_AT = offsetof(ClpDibV3Header, masks);
constexpr uint32_t CLP_DIB_ALPHA_MASK_AT = CLP_DIB_MASKS_AT + offsetof(ClpDibMasks, alpha);
constexpr uint32_t CLP_DIB_V3_SIZE = sizeof(ClpDibV3Header);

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
    case CLP_DIB_CORE_SIZE: return ClpDibHeader::Core;
    case CLP_DIB_INFO_SIZE: return ClpDibHeader::Info;
    case sizeof(ClpDibV2Header):
    case sizeof(ClpDibV3Header):
    case sizeof(ClpDibV4Header):
    case sizeof(ClpDibV5Header): return ClpDibHeader::Longer;
    default: return size >= 16 && size <= sizeof(ClpDibOs2Header) ? ClpDibHeader::Os2 : ClpDibHeader::Unknown;
    }
}

// The bytes of a header that hold the fields every kind has: 12 for a core
// header, a short OS/2 header's own size, else the 40 of BITMAPINFOHEADER
// (what a longer header holds beyond them is read at its offset).
constexpr uint32_t clpDibOwnBytes(uint32_t size) {
    const ClpDibHeader kind = clpDibHeaderKind(size);
    if (kind == ClpDibHeader::Core) return CLP_DIB_CORE_SIZE;
    return kind == ClpDibHeader::Os2 && size < CLP_DIB_INFO_SIZE ? size : CLP_DIB_INFO_SIZE;
}

// Those fields, whatever the kind of header, as a BITMAPINFOHEADER holds
// them: a core header's widened (no compression, no resolution, no colour
// count), the ones a short OS/2 header leaves out zero.
struct ClpDibFields {
    ClpDibHeader kind;
    uint32_t ownBytes;  // clpDibOwnBytes(info.size)
    ClpDibInfoHeader info;
};

// Reads them from the `available` bytes at `header`; false when those do not
// hold biSize and the header's own bytes.
inline bool clpReadDibFields(const uint8_t* header, uint64_t available, ClpDibFields* out) {
    if (available < sizeof(uint32_t)) return false;
    ClpDibFields f{};
    ClpDibInfoHeader& info = f.info;
    info.size = readU32le(header);
    f.kind = clpDibHeaderKind(info.size);
    f.ownBytes = clpDibOwnBytes(info.size);
    if (available < f.ownBytes) return false;
    if (f.kind == ClpDibHeader::Core) {
        info.width = readU16le(header + offsetof(ClpDibCoreHeader, width));
        info.height = readU16le(header + offsetof(ClpDibCoreHeader, height));
        info.planes = readU16le(header + offsetof(ClpDibCoreHeader, planes));
        info.bitCount = readU16le(header + offsetof(ClpDibCoreHeader, bitCount));
        *out = f;
        return true;
    }
    uint8_t own[CLP_DIB_INFO_SIZE] = {};
    for (uint32_t i = 0; i < f.ownBytes; ++i) own[i] = header[i];
    info.width = readS32le(own + offsetof(ClpDibInfoHeader, width));
    info.height = readS32le(own + offsetof(ClpDibInfoHeader, height));
    info.planes = readU16le(own + offsetof(ClpDibInfoHeader, planes));
    info.bitCount = readU16le(own + offsetof(ClpDibInfoHeader, bitCount));
    info.compression = readU32le(own + offsetof(ClpDibInfoHeader, compression));
    info.sizeImage = readU32le(own + offsetof(ClpDibInfoHeader, sizeImage));
    info.xPelsPerMeter = readS32le(own + offsetof(ClpDibInfoHeader, xPelsPerMeter));
    info.yPelsPerMeter = readS32le(own + offsetof(ClpDibInfoHeader, yPelsPerMeter));
    info.clrUsed = readU32le(own + offsetof(ClpDibInfoHeader, clrUsed));
    info.clrImportant = readU32le(own + offsetof(ClpDibInfoHeader, clrImportant));
    *out = f;
    return true;
}

// Where the bit-field masks lie, from the header's first byte: 40 for
// DIB_BITFIELDS behind any header but a core or OS/2 one (whose compression 3
// is Huffman 1D), else 0 for none.
constexpr uint32_t clpDibMasksAt(const ClpDibFields& f) {
    return f.info.compression == DIB_BITFIELDS && f.kind != ClpDibHeader::Core && f.kind != ClpDibHeader::Os2
               ? CLP_DIB_MASKS_AT
               : 0;
}
// The alpha mask, inside a longer header of 56 bytes or more; else 0.
constexpr uint32_t clpDibAlphaMaskAt(const ClpDibFields& f) {
    return clpDibMasksAt(f) != 0 && f.kind == ClpDibHeader::Longer && f.info.size >= CLP_DIB_V3_SIZE
               ? CLP_DIB_ALPHA_MASK_AT
               : 0;
}
// Where the colour table begins: behind the header, and behind the three
// masks a 40-byte header (or one of no known size, taken as 40) keeps after it.
constexpr uint32_t clpDibTableStart(const ClpDibFields& f) {
    switch (f.kind) {
    case ClpDibHeader::Core: return CLP_DIB_CORE_SIZE;
    case ClpDibHeader::Longer:
    case ClpDibHeader::Os2: return f.info.size;
    default: return CLP_DIB_INFO_SIZE + (clpDibMasksAt(f) != 0 ? CLP_DIB_MASKS_SIZE : 0);
    }
}

// What a header's biCompression names, in the words the tools show: "None",
// "RLE8", "RLE4", "bit fields", "JPEG", "PNG", "alpha bit fields"; behind an
// OS/2 2.x header 3 and 4 are "Huffman 1D" and "RLE24". Null for any other
// value.
constexpr const char* clpDibCompressionName(uint32_t compression, bool os2) {
    if (os2 && compression == 3) return "Huffman 1D";
    if (os2 && compression == 4) return "RLE24";
    switch (compression) {
    case DIB_RGB: return "None";
    case DIB_RLE8: return "RLE8";
    case DIB_RLE4: return "RLE4";
    case DIB_BITFIELDS: return "bit fields";
    case 4: return "JPEG";
    case 5: return "PNG";
    case 6: return "alpha bit fields";
    default: return nullptr;
    }
}

// One channel of a bit-field pixel: (pixel & mask) >> shift, which is at most
// `full` (mask >> shift; 0 for an empty mask).
struct ClpDibChannel {
    uint32_t mask;
    uint32_t shift;
    uint32_t full;
};
constexpr ClpDibChannel clpDibChannel(uint32_t mask) {
    if (mask == 0) return {0, 0, 0};
    const auto shift = static_cast<uint32_t>(std::countr_zero(mask));
    return {mask, shift, mask >> shift};
}
// The channel of `pixel` scaled to 0..top (31 for 5 bits, 255 for 8), rounded
// to nearest. All of the mask's bits set give `top`, also where the mask has
// gaps; an empty mask gives 0.
constexpr uint32_t clpDibScaleChannel(uint32_t pixel, const ClpDibChannel& c, uint32_t top) {
    if (c.full == 0) return 0;
    const uint64_t value = (pixel & c.mask) >> c.shift;
    if (c.full == top) return static_cast<uint32_t>(value);
    return static_cast<uint32_t>((value * top + c.full / 2u) / c.full);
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
