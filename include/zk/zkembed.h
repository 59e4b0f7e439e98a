// Driving the filter module from another program or language (Python over
// ctypes): plain C functions over plain, naturally aligned structs, so that a
// host needs none of the packed host records. One module handle serves any
// number of calls, also from several threads.
//
// File names are UTF-8. Pixels are rows from the top of the picture, `stride`
// bytes apart: indices packed from the high bit for 1, 4 and 8 bits, blue,
// green, red for 24 bits, and blue, green, red, alpha for 32.
//
// Stable: fields are only ever added at the end, and ZK_EMBED_VERSION rises
// when anything changes.
#ifndef ZKEMBED_H
#define ZKEMBED_H

#include <cstdint>

#include "zorvkernel.h"

#define ZK_EMBED_VERSION 7

struct ZkEmbedModule;

// Where a status arose: the same code means different things at each step.
enum : int32_t { ZK_EMBED_PROBE = 0, ZK_EMBED_LOAD = 1, ZK_EMBED_SAVE = 2 };

// What the probe says of a file: its first text or bitmap entry.
struct ZkEmbedDescription {
    int32_t status;        // fltInfo's status; CLP_OPEN_FAILED when the file would not open
    int32_t width;
    int32_t height;        // as stored, sign included
    int32_t bitsPerPixel;
    uint64_t imageSize;
    char compression[24];  // "None", "RLE8", "RLE4", as ASCII
};

// The header and directory, read by the host itself (payloads are the filter's).
struct ZkEmbedDirectory {
    int32_t readable;        // the file could be opened
    int32_t headerComplete;  // the 4-byte header is there
    int32_t magicOk;
    int32_t complete;        // every declared entry is present
    uint32_t magic;
    uint32_t formatCount;    // as declared
    uint32_t entryCount;     // entries present
    uint32_t reserved;
    uint64_t fileSize;
};

struct ZkEmbedEntry {
    uint32_t index;
    uint32_t format;
    int32_t length;          // dataLength, signed as the filter takes it
    int32_t offset;          // dataOffset
    int32_t xPelsPerMeter;   // a CF_DIB entry's resolution, when its header holds one; else 0
    int32_t yPelsPerMeter;
    uint32_t nameLength;     // bytes of formatName up to its NUL
    char name[80];           // raw bytes, NUL-terminated
    uint8_t stored[89];      // the entry as the file stores it
};

// What a load delivered; the pixels stay with the handle until zkEmbedFreeImage.
struct ZkEmbedImage;
struct ZkEmbedImageInfo {
    int32_t width;
    int32_t height;          // rows
    int32_t bitsPerPixel;    // of the pixels handed out: 1, 4, 8, 24 or 32
    int32_t loadedBitsPerPixel;  // as the filter delivered them (16-bit rows are expanded to 24)
    int32_t stride;
    int32_t paletteCount;
    uint64_t pixelBytes;     // stride * height
    uint8_t palette[1024];   // RGBQUADs, as the load set them
    int32_t alphaUsed;       // 32 bits: some alpha byte is not 255 and some not 0
    int32_t reserved;
};

// A picture to save.
struct ZkEmbedSource {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;    // 1, 4, 8, 24 or 32
    int32_t stride;          // bytes from one row to the next, at least the packed row
    const uint8_t* pixels;   // height rows, the top one first
    const uint8_t* palette;  // RGBQUADs for 1, 4 and 8 bits (may be null)
    int32_t paletteCount;
    int32_t xPelsPerMeter;
    int32_t yPelsPerMeter;
    uint32_t background;     // 0x00RRGGBB: what ZK_EMBED_SAVE_ALPHA flattens onto
    // In place of `pixels` (then null) and `stride`: row y from the top at
    // rows[y], `width` pixels in a zkEmbedLoadRows layout: one byte a pixel
    // (ZK_EMBED_ROWS_INDEX: the index; ZK_EMBED_ROWS_MONO: 0 for index 0,
    // anything else index 1) for 1, 4 and 8 bits, ZK_EMBED_ROWS_RGBX for 24
    // and 32 (R, G, B, then alpha, which only 32 bits keep).
    const uint8_t* const* rows;
    int32_t layout;
    int32_t reserved;
};

// ZK_EMBED_VERSION of the library, and the size of each struct it was built with.
ZK_API int32_t zkEmbedVersion(void);
ZK_API int32_t zkEmbedStructSize(int32_t which);  // 0 description, 1 directory, 2 entry, 3 image info, 4 source, 5 text info, 6 entry facts

// Loads a filter module file as a host does and announces it (ZORV_Load).
// Null on failure, with the reason in `error` (NUL-terminated, cut to errorSize).
ZK_API ZkEmbedModule* zkEmbedOpenModule(const char* path, char* error, int32_t errorSize);
ZK_API void zkEmbedCloseModule(ZkEmbedModule* module);

ZK_API int32_t zkEmbedProbe(const ZkEmbedModule* module, const char* path, ZkEmbedDescription* out);

// Fills `dir` and up to `capacity` entries; returns the number of entries written.
ZK_API uint32_t zkEmbedReadDirectory(const char* path, ZkEmbedDirectory* dir, ZkEmbedEntry* entries,
                                     uint32_t capacity);

// Where the rows of a packed DIB (`dib`, `size` bytes: header, masks, colour
// table, rows) begin, as the filter reads them: behind the header, its masks
// and its colour table; where the payload is too short for all of them and
// its uncompressed rows, at its end (the table shorter than its depth
// implies). -1, with the reason in `error`, where it holds no header.
ZK_API int64_t zkEmbedDibRowsAt(const uint8_t* dib, uint64_t size, char* error, int32_t errorSize);

// What the host layer reads of an entry beyond its slot: whether its payload
// lies inside the file and, for a CF_DIB, its header's fields as the filter
// reads them (the fields a short OS/2 2.x header leaves out are zero).
enum : int32_t {
    ZK_EMBED_HEADER_CORE = 0,     // 12 bytes: 16-bit sizes, no compression field
    ZK_EMBED_HEADER_INFO = 1,     // 40
    ZK_EMBED_HEADER_LONGER = 2,   // 52, 56, 108, 124
    ZK_EMBED_HEADER_OS2 = 3,      // OS/2 2.x: 16 to 64 bytes not a Windows size
    ZK_EMBED_HEADER_UNKNOWN = 4,  // any other size
};
struct ZkEmbedEntryFacts {
    uint32_t index;
    int32_t payloadInside;   // offset and length not negative, and the payload ends inside the file
    char problem[160];       // why not, in words ("truncated file: the payload ends at byte ..."); else empty
    int32_t headerRead;      // a CF_DIB whose header's fields lie inside its payload and the file
    uint32_t headerSize;     // biSize as stored
    int32_t headerKind;      // ZK_EMBED_HEADER_*
    uint32_t ownBytes;       // the header's own fields: 12, a short OS/2 header's size, else 40
    int32_t width;
    int32_t height;          // as stored: negative for a top-down DIB
    int32_t bitsPerPixel;
    int32_t hasCompression;  // not a core header
    uint32_t compression;    // as stored (OS/2 headers give 3 and 4 other meanings)
    int32_t topDown;
    int32_t xPelsPerMeter;
    int32_t yPelsPerMeter;
    int32_t reserved;
};

// A clipboard file opened once: its header, its directory and every entry's
// facts are read through one open, which stays open for the probe
// (zkEmbedFileProbe), so that a host asks the file nothing twice. Null only
// when memory runs out; a file that does not open gives `readable` 0.
struct ZkEmbedFile;
ZK_API ZkEmbedFile* zkEmbedOpenFile(const char* path);
ZK_API void zkEmbedCloseFile(ZkEmbedFile* file);
ZK_API void zkEmbedFileDirectory(const ZkEmbedFile* file, ZkEmbedDirectory* dir);
// Entry `index` as stored and its facts (either may be null): 1, or 0 past the entries present.
ZK_API int32_t zkEmbedFileEntry(const ZkEmbedFile* file, uint32_t index, ZkEmbedEntry* entry,
                                ZkEmbedEntryFacts* facts);
// How far the file's header, directory and its entries' payloads (those of
// an offset and length not negative) reach: the bytes any reader of it reads.
// 0 while that is not known (the header or the directory cut short), -1 for a
// file that is no clipboard file (its first word is not the magic). A host
// copying a stream need copy no further.
ZK_API int64_t zkEmbedFileReferencedEnd(const ZkEmbedFile* file);
// The filter's probe of the whole file, through the open the directory was read by.
ZK_API int32_t zkEmbedFileProbe(const ZkEmbedModule* module, ZkEmbedFile* file, ZkEmbedDescription* out);

// Fills `entry` with directory entry `index` alone (its slot, and a CF_DIB's
// resolution): 1, or 0 where the file has no such entry. A caller taking the
// entries of a large file one at a time reads each once, not the directory
// up to it.
ZK_API int32_t zkEmbedReadEntry(const char* path, uint32_t index, ZkEmbedEntry* entry);

// Probes and loads the file's first text or bitmap entry. Returns the image,
// or null with `status` (the filter's, or CLP_FAILURE for what the host
// refuses itself) and the reason in words in `error`.
ZK_API ZkEmbedImage* zkEmbedLoad(const ZkEmbedModule* module, const char* path, int32_t* status,
                                 char* error, int32_t errorSize);

// The same for directory entry `index` alone, as if it were the file's only
// entry (a view of the file, not a copy: its payload is read where it lies).
// An index past the directory is CLP_FAILURE, with the reason in `error`.
ZK_API int32_t zkEmbedProbeEntry(const ZkEmbedModule* module, const char* path, uint32_t index,
                                 ZkEmbedDescription* out);
ZK_API ZkEmbedImage* zkEmbedLoadEntry(const ZkEmbedModule* module, const char* path, uint32_t index,
                                      int32_t* status, char* error, int32_t errorSize);
// zkEmbedLoadRows's layouts: how a pixel lies in the caller's rows.
enum : int32_t {
    ZK_EMBED_ROWS_INDEX = 0,          // 1, 4, 8 bits: one byte a pixel, its palette index
    ZK_EMBED_ROWS_MONO = 1,           // 1 bit: one byte a pixel, 0 for index 0, 255 for index 1
    ZK_EMBED_ROWS_MONO_INVERTED = 2,  // 1 bit: 255 for index 0, 0 for index 1
    ZK_EMBED_ROWS_RGBX = 3,           // 16, 24, 32 bits: R, G, B and alpha (255 below 32 bits)
};

// The same load as zkEmbedLoadEntry (`index` >= 0) or zkEmbedLoad (`index`
// < 0), its rows written straight into the caller's picture instead of a
// store of the kernel's: rows[y] is row y from the top, `width` pixels in
// `layout`, for `height` rows; the picture the probe describes must be
// `width` x `height` (else CLP_FAILURE). `info` gets what zkEmbedImageDescribe
// gives (pixelBytes and stride of the kernel's own store, which is not made).
// With `rows` null nothing is written: the load stops at its first row, and
// `info` has the size, depth and palette (not alphaUsed). Returns CLP_OK or
// the status zkEmbedLoad would give, with the reason in `error`.
ZK_API int32_t zkEmbedLoadRows(const ZkEmbedModule* module, const char* path, int32_t index, int32_t layout,
                               uint8_t* const* rows, int32_t width, int32_t height, ZkEmbedImageInfo* info,
                               char* error, int32_t errorSize);
ZK_API void zkEmbedImageDescribe(const ZkEmbedImage* image, ZkEmbedImageInfo* out);
ZK_API const uint8_t* zkEmbedImagePixels(const ZkEmbedImage* image);
ZK_API void zkEmbedFreeImage(ZkEmbedImage* image);

// zkEmbedSave's flags.
enum : int32_t {
    ZK_EMBED_SAVE_RLE8 = 1,       // RLE8-compressed (needs 8 bits)
    ZK_EMBED_SAVE_NO_DITHER = 2,  // no error diffusion: at 1 bit a plain luminance threshold, at 4 and 8 the nearest palette entry
    ZK_EMBED_SAVE_ALPHA = 4,      // the fourth byte of 32-bit pixels is alpha, to flatten onto `background`
};

// Saves `source` as a clipboard file at `bits` (1, 4, 8, 24). The saved
// depths hold no alpha: with ZK_EMBED_SAVE_ALPHA, 32-bit pixels whose alpha
// is not 255 are flattened onto `background` first (value * alpha +
// background * (255 - alpha), rounded), as clptool encode flattens. At 1 bit
// a deeper picture becomes black and white as zkHostToBlackAndWhite makes it.
// Returns the filter's status (or the kernel's, for the black and white step).
ZK_API int32_t zkEmbedSave(const ZkEmbedModule* module, const char* path, const ZkEmbedSource* source,
                           int32_t bits, int32_t flags);

// Words for a status ("truncated file"), and the same with its name
// ("truncated file (CLP_READ_FAILED)"). `magicOk` tells a wrong first word
// from a directory without a picture (both CLP_BAD_FORMAT).
ZK_API const char* zkEmbedStatusWords(int32_t status, int32_t stage, int32_t magicOk);
ZK_API const char* zkEmbedStatusName(int32_t status);  // null for a value not of the filter's
// The usual name of a clipboard format number ("CF_DIB"), or a range name.
ZK_API const char* zkEmbedFormatName(uint32_t format);
// A DIB header's biCompression in words ("None", "RLE8", "bit fields", ...;
// with `os2`, for an OS/2 2.x header, 3 is "Huffman 1D" and 4 "RLE24"), or
// "unknown (N)", NUL-terminated in `out`: 1, or 0 when cut short.
ZK_API int32_t zkEmbedCompressionName(uint32_t compression, int32_t os2, char* out, int32_t outSize);
// The pixels a `width` x `height` picture counts as against a host's pixel
// limit: a row narrower than `narrowRow` (0: the 64 clptool decode counts)
// counts as that wide, since every row costs a round of calls whatever its
// width. 0 for an empty picture.
ZK_API uint64_t zkEmbedCountedPixels(int64_t width, int64_t height, int64_t narrowRow);

// ---------------------------------------------------------------------------
// Text as the file means it. CF_UNICODETEXT is UTF-16LE; CF_TEXT is in the
// ANSI code page of the file's CF_LOCALE (1252 when it has none), CF_OEMTEXT
// in that locale's OEM code page (437 when none); a registered "HTML Format"
// entry (CF_HTML) gives the fragment its header's StartFragment and
// EndFragment name, as UTF-8 (the header itself is dropped). A text ends at
// its first NUL. Bytes and code units that stand for no character become
// U+FFFD (bytes 0x80 to 0x9F a code page leaves undefined: the C1 control of
// the same number, as Windows maps them).
struct ZkEmbedText;
struct ZkEmbedTextInfo {
    uint32_t index;      // the entry read
    uint32_t format;     // its format number
    uint32_t codePage;   // what it was read as: 1200 for UTF-16LE, 65001 for UTF-8
    uint32_t locale;     // the file's CF_LOCALE (an LCID), 0 when none
    int32_t localeRead;  // the file holds a CF_LOCALE entry of at least 4 bytes
    int32_t replaced;    // characters that became U+FFFD
    uint64_t size;       // bytes of UTF-8
    int32_t skipped;     // damaged text entries passed over for this one (the choice only)
    int32_t reserved;
};
enum : int32_t {
    ZK_EMBED_TEXT_BEST = -1,  // as `index`: CF_UNICODETEXT first, else CF_TEXT, else CF_OEMTEXT
    ZK_EMBED_TEXT_CRLF = 1,   // flag: keep CR LF (else they become LF)
};
// Reads text entry `index` (CF_TEXT, CF_OEMTEXT, CF_UNICODETEXT or "HTML
// Format"), or the best text with ZK_EMBED_TEXT_BEST. Null with the reason
// in `error` when there is none or the entry is damaged.
ZK_API ZkEmbedText* zkEmbedReadText(const char* path, int32_t index, int32_t flags, char* error,
                                    int32_t errorSize);
ZK_API void zkEmbedTextDescribe(const ZkEmbedText* text, ZkEmbedTextInfo* out);
ZK_API const char* zkEmbedTextUtf8(const ZkEmbedText* text);  // NUL-terminated; `size` bytes before it
ZK_API void zkEmbedFreeText(ZkEmbedText* text);
// The ANSI and OEM code pages of a Windows locale (an LCID; its sort bits are
// ignored): 1 when the locale is known and has them, else 0 with 1252 and 437.
ZK_API int32_t zkEmbedLocaleCodePages(uint32_t lcid, uint32_t* ansi, uint32_t* oem);
// Whether this system converts code page `codePage` (iconv; on Windows the system's own).
ZK_API int32_t zkEmbedCodePageKnown(uint32_t codePage);
// A clipboard file of one CF_TEXT entry holding `text` in Windows-1252 (what
// the filter draws), under a kernel file name that #184 opens; characters
// that code page lacks become '?'. Release it with zkEmbedReleaseView.
ZK_API ZkFileName zkEmbedTextView(const ZkEmbedText* text);
ZK_API void zkEmbedReleaseView(ZkFileName view);

// ---------------------------------------------------------------------------
// Pictures of the entries the filter does not draw itself, each made into a
// packed DIB (bottom-up; a 40-byte header, or for pictures with
// transparency a V4 header whose masks keep alpha) that the filter draws as CF_DIB:
// CF_DIBV5 as it is stored; CF_BITMAP, the Windows 3.x device bitmap (the
// 16-bit BITMAP record, then its rows), with its colours from the file's
// CF_PALETTE where it has one; registered "PNG", "image/png", "JFIF",
// "JPEG", "image/jpeg", "GIF" and "image/gif" entries, each a whole file of
// its kind (told by its first bytes), decoded where this build has libpng,
// libjpeg and giflib (the Windows build has none of them): palette and grey
// pictures at 8 bits, the rest at 24, or 32 (blue, green, red, alpha) where
// they have transparency; a GIF's first picture on its logical screen.
struct ZkEmbedPicture;
struct ZkEmbedPictureInfo {
    uint32_t index;       // the entry read
    uint32_t format;
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;  // of the DIB
    int32_t planes;        // of a CF_BITMAP as stored (1, or 4 for a planar one)
    int32_t paletteFrom;   // the CF_PALETTE entry its colours came from, -1 for none
    int32_t reserved;
    uint64_t dibSize;      // bytes of the packed DIB
};
// Whether format `format` named `name` (raw, NUL-terminated) is one that
// zkEmbedReadPicture reads.
ZK_API int32_t zkEmbedIsPicture(uint32_t format, const char* name);
// Entry `index` as a packed DIB, refused (null, the reason in `error`) when
// its fields disagree with its length, it has more than `maxPixels` pixels
// (0: no limit), or its bytes cannot code the pixels it claims.
ZK_API ZkEmbedPicture* zkEmbedReadPicture(const char* path, uint32_t index, uint64_t maxPixels, char* error,
                                          int32_t errorSize);
ZK_API void zkEmbedPictureDescribe(const ZkEmbedPicture* picture, ZkEmbedPictureInfo* out);
ZK_API const uint8_t* zkEmbedPictureDib(const ZkEmbedPicture* picture);
// A clipboard file of one CF_DIB entry holding the DIB, under a kernel file
// name that #184 opens; release it with zkEmbedReleaseView.
ZK_API ZkFileName zkEmbedPictureView(const ZkEmbedPicture* picture);
ZK_API void zkEmbedFreePicture(ZkEmbedPicture* picture);
// A CF_PALETTE entry (a LOGPALETTE) as RGBQUADs: up to 256 colours written to
// `rgbquads` (1024 bytes); the count, or -1 with the reason in `error`.
ZK_API int32_t zkEmbedReadPalette(const char* path, uint32_t index, uint8_t* rgbquads, char* error,
                                  int32_t errorSize);

// ---------------------------------------------------------------------------
// What is drawn of an entry the filter does not draw itself: a clipboard file
// of one entry the filter draws (CF_DIB for a picture, CF_TEXT for a text),
// under a kernel file name that #184 opens. `index` -1 takes what a file in
// which the filter draws nothing (no CF_DIB or CF_TEXT entry) is drawn by:
// its first picture entry that reads (CF_DIBV5, then a registered PNG, JPEG
// or GIF, then CF_BITMAP), else its
// best text. `drawn` gets the entry's index and `kind` what it was drawn as.
// Null with the reason in `error`; release the view with zkEmbedReleaseView.
enum : int32_t { ZK_EMBED_DRAWN_FILTER = 0, ZK_EMBED_DRAWN_TEXT = 1, ZK_EMBED_DRAWN_PICTURE = 2 };
ZK_API ZkFileName zkEmbedDrawView(const char* path, int32_t index, uint64_t maxPixels, int32_t* drawn,
                                  int32_t* kind, char* error, int32_t errorSize);
// The entry zkEmbedProbe and zkEmbedLoad draw of a file in which the filter
// draws nothing, with `kind` as above; -1 (kind ZK_EMBED_DRAWN_FILTER) when
// the filter draws the file itself or nothing can be drawn.
ZK_API int32_t zkEmbedDrawnEntry(const char* path, int32_t* kind);
// What a host makes of an entry of format `format` named `name`: a picture
// (the filter draws it, or the host layer draws it through the filter) and,
// or, text (zkEmbedReadText reads it).
enum : int32_t { ZK_EMBED_USE_PICTURE = 1, ZK_EMBED_USE_TEXT = 2 };
ZK_API int32_t zkEmbedEntryUses(uint32_t format, const char* name);

// A CF_METAFILEPICT entry as a placeable metafile (.wmf): the 22-byte header
// (key, bounding box, units per inch, checksum) and the metafile behind the
// METAFILEPICT. The bounding box is the window the metafile's records set
// (else the extents); units per inch follow from the HIMETRIC extents of the
// scalable modes, or from the fixed mode. `size` gets the file's bytes;
// `out` (null to ask the size) receives them when `capacity` holds them.
// 0, or -1 with the reason in `error`.
ZK_API int32_t zkEmbedReadMetafile(const char* path, uint32_t index, uint8_t* out, uint64_t capacity, uint64_t* size,
                                   char* error, int32_t errorSize);


#endif
