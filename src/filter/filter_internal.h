// The routines behind the filter's entry points. Plain functions over the
// host records; every one returns a status code.
#ifndef CLP_FILTER_INTERNAL_H
#define CLP_FILTER_INTERNAL_H

#include <cstdint>

#include "clpbytes.h"
#include "clpdib.h"
#include "zorvkernel.h"

// The tags the filter passes with every tracked allocation and screen DC, by
// the part of the filter that allocates. They are part of the interface: the
// host's allocation reports, leak lists and operation traces show these
// strings, so they keep their text wherever the sources live; they are not
// file paths. Defined here only.
#define CLP_TAG_CLP u"src/fileformats/c/clp/common/clp"
#define CLP_TAG_CLPTOOLS u"src/fileformats/c/clp/common/clptools"

// The compression name of a description, copied with its NUL and never past
// the field.
void setCompressionName(ImageDescription* description, const char16_t* name);

// Probe: walks the directory behind the 4-byte header that fltInfo read and
// describes the first CF_TEXT or CF_DIB entry.
int32_t probeDirectory(const uint8_t* header, InfoRequest* request);

// Measures a CF_TEXT entry (89 directory bytes at `entry`) and fills the
// description, formatId aside.
int32_t measureTextEntry(InfoRequest* request, const uint8_t* entry);

// The longest line and the line feeds of a text payload, as the probe counts
// them: carriage returns and NUL count for nothing, a NUL behind the first
// byte ends the text.
struct TextExtent {
    int64_t longestLine;
    int64_t lineFeeds;
};
TextExtent scanTextExtent(const uint8_t* text, int64_t length);
// The picture the probe describes for `extent` with a font of these metrics.
// False when the metrics cannot be vouched for (CLP_FAILURE) or the picture
// does not fit the 32-bit size fields.
bool textPictureSize(const TextExtent& extent, int64_t averageCharWidth, int64_t lineHeight,
                     int64_t* width, int64_t* height);

// What a row routine returns for an entry that is not the target's shape:
// the driver refuses it as the first picture entry (CLP_READ_FAILED) and
// passes over it as a later one. Never returned to a host.
constexpr int32_t CLP_ENTRY_DOES_NOT_FIT = 0x7F000001;

// A CF_DIB payload's header taken apart, for the header layouts the filter
// understands: the 12-byte BITMAPCOREHEADER, the 40-byte BITMAPINFOHEADER and
// the longer 52, 56, 108 and 124-byte headers, and OS/2 2.x headers of 16 to 64
// bytes. Offsets count from the first
// byte of the payload. Filled only by parseDibHeader.
struct DibLayout {
    uint32_t headerSize;        // biSize as stored
    bool core;                  // a BITMAPCOREHEADER (biSize 12)
    int32_t width;
    int32_t height;             // signed; negative: rows stored top row first
    uint16_t bitCount;
    uint32_t compression;       // biCompression; 0 for a core header
    int32_t colourCount;        // colour-table entries the file keeps; negative is invalid
    bool colourCountImplied;    // by the depth alone: a core header, or biClrUsed 0
    uint32_t paletteEntries;    // RGBQUADs of the load's palette buffer: 1 << bitCount
                                // for 1 to 8 bits per pixel, else 0
    uint32_t paletteOffset;     // first colour-table entry
    uint32_t paletteEntrySize;  // 4 (RGBQUAD), or 3 (RGBTRIPLE) behind a core header
    uint32_t maskOffset;        // the three 32-bit bit-field masks; 0 when there are none
    uint32_t alphaMaskOffset;   // the alpha mask inside a header of 56 bytes or more; else 0
    bool os2;                   // an OS/2 2.x header (16 to 64 bytes, not a Windows size)
};

// Bytes of header that the probe and the load read from a payload; a core
// header needs only its own 12.
constexpr uint32_t DIB_HEADER_READ_SIZE = CLP_DIB_INFO_SIZE;

// Takes apart the `available` header bytes at `header`. False when they do
// not hold the whole header that biSize announces (12, an OS/2 header's own
// size below 40, or else at least 40 bytes).
bool parseDibHeader(const uint8_t* header, uint32_t available, DibLayout* layout);
// Bytes of one stored row; -1 for a width no row can have.
int64_t dibRowBytes(const DibLayout* layout);
// Whether an entry of this layout delivers rows of the target's width, depth,
// row length and row count.
bool dibFitsTarget(const DibLayout* layout, const BitmapRecord* target);
// Where an uncompressed entry's rows begin in its payload of `length` bytes
// (clpDibRowsOffset); -1 when the payload cannot hold them.
int64_t dibRowsOffset(const DibLayout* layout, int64_t length);
// Where the pixel data begins behind the layout's colour table (a negative
// count counts as none).
int64_t dibPixelOffset(const DibLayout* layout);
// The palette entry count handed to the kernel: never more than the buffer
// holds, 0 without one.
int32_t dibPaletteCount(const DibLayout* layout, const uint8_t* palette);

// The payload position and length of a directory entry (89 bytes at `entry`).
// False when either is 2^31 or more: no such payload can be read.
inline bool clpEntryPayload(const uint8_t* entry, int64_t* offset, int64_t* length) {
    const int32_t storedLength = readS32le(entry + 2);
    const int32_t storedOffset = readS32le(entry + 6);
    if (storedLength < 0 || storedOffset < 0) return false;
    *offset = storedOffset;
    *length = storedLength;
    return true;
}

// The payload position of a directory entry, for readers that never use
// its length. False when it is 2^31 or more.
inline bool clpEntryOffset(const uint8_t* entry, int64_t* offset) {
    const int32_t storedOffset = readS32le(entry + 6);
    if (storedOffset < 0) return false;
    *offset = storedOffset;
    return true;
}

// What both row-delivering load routines check first: the target's row
// length and the layout's colour count are not negative and the entry's
// payload can be read. False, with nothing taken, otherwise (the routine's
// CLP_READ_FAILED).
inline bool clpLoadPayload(const LoadRequest* request, const DibLayout* layout, const uint8_t* entry,
                           int64_t* offset, int64_t* length) {
    return request->bitmap->bytesPerLine >= 0 && layout->colourCount >= 0 &&
           clpEntryPayload(entry, offset, length);
}

// Describes the rows the load routines deliver to `target` (in `rowOrder`,
// BGR) and hands the kernel the entry's palette.
void clpPrepareTarget(BitmapRecord* target, int32_t rowOrder, const DibLayout* layout,
                      const uint8_t* palette);

// Load routines, called by fltLoad for one directory entry each. `layout` is
// the entry's header taken apart (its colour count fixes where the pixel data
// begins); `palette` is the driver's palette buffer of layout->paletteEntries
// RGBQUADs, or null.
int32_t loadUncompressedRows(LoadRequest* request, ZkFile file, const uint8_t* entry, const uint8_t* palette,
                             const DibLayout* layout);
int32_t decodeRlePayload(LoadRequest* request, ZkFile file, const uint8_t* entry, const uint8_t* palette,
                         const DibLayout* layout);
// `later`: the entry is not the file's first picture entry, so the target was
// prepared for another one: a text that does not fit it is passed over
// (CLP_ENTRY_DOES_NOT_FIT) before anything touches the target.
int32_t renderText(LoadRequest* request, ZkFile file, const uint8_t* entry, bool later = false);

// Encodes one row of 8-bit pixels as BI_RLE8 with its closing escape; `out`
// holds at least 2 * count + 2 bytes.
int32_t encodeRle8Row(const uint8_t* row, uint32_t count, uint8_t* out, uint32_t* encodedLength,
                      int32_t lastRow);

// Row flags for row `index` of `count` rows.
inline uint32_t clpRowFlags(int64_t index, int64_t count) {
    uint32_t flags = ROW_FLAGS_BASE;
    if (index == 0) flags |= ROW_FLAG_FIRST;
    if (index == count - 1) flags |= ROW_FLAG_LAST;
    return flags;
}

#endif
