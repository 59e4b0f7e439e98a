// The imaging kernel's interface as the clipboard filter sees it: the numbered
// kernel operations, the host records, status codes, row flags and the
// clipboard file records. One header for the filter, our kernel and the tools.
#ifndef ZORVKERNEL_H
#define ZORVKERNEL_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define ZK_API extern "C"
#else
#define ZK_API extern "C" __attribute__((visibility("default")))
#endif

// ---------------------------------------------------------------------------
// Status codes, returned by every routine of the filter.
enum : int32_t {
    CLP_OK = 1,
    CLP_FAILURE = 0,
    CLP_NO_MEMORY = -1,
    CLP_WRITE_FAILED = -5,
    CLP_READ_FAILED = -7,
    CLP_NO_FILE_NAME = -8,
    CLP_BAD_FORMAT = -9,
    CLP_OPEN_FAILED = -10,
    CLP_CREATE_FAILED = -14,
    CLP_BAD_COMPRESSION = -15,
    CLP_BAD_BPP = -27,
};

// Row flags handed to the RowSink with every row.
enum : uint32_t {
    ROW_FLAGS_BASE = 0x23,
    ROW_FLAG_FIRST = 0x04,
    ROW_FLAG_LAST = 0x08,
};

// BitmapRecord.rowOrder / colourOrder values.
enum : int32_t {
    ROW_ORDER_TOP_DOWN = 1,  // any value but 4 means row 0 is the top row
    ROW_ORDER_BOTTOM_UP = 4,
    COLOUR_ORDER_BGR = 1,
};

// Format ids and sizes.
enum : int32_t {
    CLP_FORMAT_ID = 114,      // ImageDescription.formatId after a successful probe
    CLP_RLE_FORMAT_ID = 291,  // SaveRequest.formatId asking for RLE8
    BITMAP_RECORD_SIZE = 284,
    CLP_FORMAT_ENTRY_SIZE = 89,
    CLP_FORMAT_NAME_SIZE = 79,
    CLP_FILE_HEADER_SIZE = 4,
    CLP_COMPRESSION_NAME_UNITS = 20,
};

enum : uint16_t {
    CLP_FILE_MAGIC = 0xC350,
};
// <windows.h> defines the clipboard formats as macros of the same values.
#if !defined(CF_TEXT)
enum : uint16_t { CF_TEXT = 1 };
#endif
#if !defined(CF_DIB)
enum : uint16_t { CF_DIB = 8 };
#endif

// Arguments of kernel operation #184.
enum : int32_t {
    ZK_OPEN_READ_FLAGS = 0,
    ZK_OPEN_READ_MODE = 0x100,
    ZK_OPEN_WRITE_FLAGS = 0x102,  // write; a missing file is created
    ZK_OPEN_WRITE_MODE = 0x80,
};

// Set by fltSave in SaveRequest.flags before the depth gate.
constexpr uint32_t CLP_SAVE_FLAG_PREPARED = 0x1000;

// ---------------------------------------------------------------------------
// Handles and callbacks.
using ZkFile = int64_t;          // 8-byte kernel file handle, -1 on failure
constexpr ZkFile ZK_INVALID_FILE = -1;
using ZkDC = void*;              // device context (an HDC on Windows)
using ZkOpaque = uint64_t;       // 8 opaque bytes passed through unchanged
using ZkFileName = const void*;  // in the form #184 takes (UTF-8 here, UTF-16 on Windows)
using ZkTag = const char16_t*;   // source-file tag of tracked allocations

// Every pointer field of the host records below takes 8 bytes, as on the
// 64-bit hosts; a 32-bit target (the browser's WebAssembly) pads each one out
// so that every offset stays the same.
#if UINTPTR_MAX == UINT32_MAX
#define ZK_POINTER_PAD(name) uint8_t name[4];
#else
#define ZK_POINTER_PAD(name)
#endif
#define ZK_POINTER_SLOT(record, field) (sizeof(record::field) + 8 - sizeof(void*))

#pragma pack(push, 1)

struct BitmapRecord;

using RowSink = int32_t (*)(ZkOpaque userData, BitmapRecord* bitmap, const uint8_t* row,
                            uint32_t flags, int32_t rowIndex, int32_t rowCount,
                            ZkOpaque relayValue);

using LoadMemoryFn = int32_t (*)(const void* fileImage, BitmapRecord* record,
                                 int32_t recordSize, int32_t zero, int32_t one,
                                 uint64_t imageSize, void* reserved1, void* reserved2);

using PrepareSourceFn = int32_t (*)(BitmapRecord* source, BitmapRecord** prepared,
                                    int32_t bitsPerPixel, uint32_t* flagsCopy,
                                    uint8_t** rowBuffer, int32_t one, ZkOpaque relayValue1,
                                    ZkOpaque relayValue2, uint8_t** palette);

using ReleaseSourceFn = int32_t (*)(BitmapRecord* source, BitmapRecord** prepared,
                                    uint32_t* flagsCopy, uint8_t** rowBuffer,
                                    uint8_t** palette);

using GetSourceRowFn = int32_t (*)(BitmapRecord* source, BitmapRecord* prepared,
                                   uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
                                   uint32_t flags, ZkOpaque relayValue1,
                                   ZkOpaque relayValue2, uint8_t* palette);

// ---------------------------------------------------------------------------
// Host records: byte-packed, little-endian, owned by the kernel. The filter
// touches only the named fields; the kernel* arrays are the kernel's own.

struct BitmapRecord {
    uint8_t kernel0[20];
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t bytesPerLine;
    uint8_t kernel36[28];
    int32_t rowOrder;
    int32_t colourOrder;
    uint8_t kernel72[28];
    int32_t xResolution;
    int32_t yResolution;
    uint8_t kernel108[176];
};
static_assert(offsetof(BitmapRecord, width) == 20);
static_assert(offsetof(BitmapRecord, height) == 24);
static_assert(offsetof(BitmapRecord, bitsPerPixel) == 28);
static_assert(offsetof(BitmapRecord, bytesPerLine) == 32);
static_assert(offsetof(BitmapRecord, rowOrder) == 64);
static_assert(offsetof(BitmapRecord, colourOrder) == 68);
static_assert(offsetof(BitmapRecord, xResolution) == 100);
static_assert(offsetof(BitmapRecord, yResolution) == 104);
static_assert(sizeof(BitmapRecord) == BITMAP_RECORD_SIZE);

struct ImageDescription {
    uint8_t kernel0[4];
    int32_t formatId;
    uint8_t kernel8[1024];
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    uint8_t kernel1044[8];
    uint64_t imageSize;
    char16_t compression[CLP_COMPRESSION_NAME_UNITS];
    int32_t rowOrder;
    int32_t colourOrder;
    uint8_t kernel1108[148];
};
static_assert(offsetof(ImageDescription, formatId) == 4);
static_assert(offsetof(ImageDescription, width) == 1032);
static_assert(offsetof(ImageDescription, height) == 1036);
static_assert(offsetof(ImageDescription, bitsPerPixel) == 1040);
static_assert(offsetof(ImageDescription, imageSize) == 1052);
static_assert(offsetof(ImageDescription, compression) == 1060);
static_assert(sizeof(ImageDescription::compression) == 40);
static_assert(offsetof(ImageDescription, rowOrder) == 1100);
static_assert(offsetof(ImageDescription, colourOrder) == 1104);

struct InfoRequest {
    uint8_t kernel0[12];
    ZkFile fileHandle;
    ImageDescription* description;
    ZK_POINTER_PAD(pad28)
};
static_assert(offsetof(InfoRequest, fileHandle) == 12);
static_assert(sizeof(InfoRequest::fileHandle) == 8);
static_assert(offsetof(InfoRequest, description) == 20);
static_assert(ZK_POINTER_SLOT(InfoRequest, description) == 8);

struct LoadRequest {
    ZkFileName fileName;
    ZK_POINTER_PAD(pad4)
    BitmapRecord* bitmap;
    ZK_POINTER_PAD(pad12)
    uint8_t kernel16[4];
    RowSink rowSink;
    ZK_POINTER_PAD(pad24)
    ZkOpaque relayValue;
    uint8_t kernel36[36];
    ZkOpaque userData;
    uint8_t kernel80[1976];
    LoadMemoryFn loadMemory;
    ZK_POINTER_PAD(pad2060)
};
static_assert(offsetof(LoadRequest, fileName) == 0);
static_assert(offsetof(LoadRequest, bitmap) == 8);
static_assert(offsetof(LoadRequest, rowSink) == 20);
static_assert(ZK_POINTER_SLOT(LoadRequest, rowSink) == 8);
static_assert(offsetof(LoadRequest, relayValue) == 28);
static_assert(sizeof(LoadRequest::relayValue) == 8);
static_assert(offsetof(LoadRequest, userData) == 72);
static_assert(sizeof(LoadRequest::userData) == 8);
static_assert(offsetof(LoadRequest, loadMemory) == 2056);
static_assert(ZK_POINTER_SLOT(LoadRequest, loadMemory) == 8);

struct SaveRequest {
    ZkFileName fileName;
    ZK_POINTER_PAD(pad4)
    BitmapRecord* bitmap;
    ZK_POINTER_PAD(pad12)
    int32_t bitsPerPixel;
    int32_t formatId;
    uint32_t flags;
    ZkOpaque relayValue1;
    ZkOpaque relayValue2;
    uint8_t kernel44[892];
    PrepareSourceFn prepareSource;
    ZK_POINTER_PAD(pad940)
    ReleaseSourceFn releaseSource;
    ZK_POINTER_PAD(pad948)
    GetSourceRowFn getSourceRow;
    ZK_POINTER_PAD(pad956)
};
static_assert(offsetof(SaveRequest, fileName) == 0);
static_assert(offsetof(SaveRequest, bitmap) == 8);
static_assert(offsetof(SaveRequest, bitsPerPixel) == 16);
static_assert(offsetof(SaveRequest, formatId) == 20);
static_assert(offsetof(SaveRequest, flags) == 24);
static_assert(offsetof(SaveRequest, relayValue1) == 28);
static_assert(offsetof(SaveRequest, relayValue2) == 36);
static_assert(offsetof(SaveRequest, prepareSource) == 936);
static_assert(offsetof(SaveRequest, releaseSource) == 944);
static_assert(offsetof(SaveRequest, getSourceRow) == 952);

// ---------------------------------------------------------------------------
// Clipboard file records. Readers take file bytes apart field by field,
// little-endian (the filter with helpers of its own, not part of this
// interface); these structs document and size the layout.

struct ClipboardFileHeader {
    uint16_t magic;
    uint16_t formatCount;
};
static_assert(offsetof(ClipboardFileHeader, magic) == 0);
static_assert(offsetof(ClipboardFileHeader, formatCount) == 2);
static_assert(sizeof(ClipboardFileHeader) == CLP_FILE_HEADER_SIZE);

struct ClipboardFormatEntry {
    uint16_t clipFormat;
    int32_t dataLength;
    int32_t dataOffset;
    char formatName[CLP_FORMAT_NAME_SIZE];
};
static_assert(offsetof(ClipboardFormatEntry, clipFormat) == 0);
static_assert(offsetof(ClipboardFormatEntry, dataLength) == 2);
static_assert(offsetof(ClipboardFormatEntry, dataOffset) == 6);
static_assert(offsetof(ClipboardFormatEntry, formatName) == 10);
static_assert(sizeof(ClipboardFormatEntry) == CLP_FORMAT_ENTRY_SIZE);

#pragma pack(pop)

// ---------------------------------------------------------------------------
// Kernel operations, by number. On Windows the filter imports them by
// ordinal; on ELF the same names are linked by name.

ZK_API ZkFile zkOpenFile(ZkFileName name, int32_t flags, int32_t mode);               // #184
ZK_API int32_t zkCloseFile(ZkFile file);                                               // #183
ZK_API uint32_t zkReadFile(ZkFile file, void* buffer, uint32_t count);                 // #185
ZK_API int64_t zkSeekFile(ZkFile file, int64_t offset, int32_t origin);                // #187
ZK_API uint32_t zkWriteFile(ZkFile file, const void* buffer, uint32_t count);          // #188
ZK_API void* zkTrackedAlloc(int64_t count, int64_t elementSize, int32_t line, ZkTag file);  // #135
ZK_API void zkTrackedFree(void* block, int32_t line, ZkTag file);                     // #137
ZK_API int32_t zkCreateBitmap(BitmapRecord* record, int32_t recordSize, int32_t planes,
                              int32_t width, int32_t height, int32_t bitsPerPixel,
                              int32_t kind, const void* palette, int32_t paletteFormat,
                              uint64_t reserved1, uint64_t reserved2);                 // #37
ZK_API int32_t zkFillBitmap(BitmapRecord* record, uint32_t colour);                    // #61
ZK_API ZkDC zkBitmapDC(BitmapRecord* record);                                          // #45
ZK_API int32_t zkReleaseBitmapDC(ZkDC dc);                                             // #52
ZK_API int32_t zkFreeBitmap(BitmapRecord* record);                                     // #67
ZK_API int32_t zkSetPalette(BitmapRecord* record, const void* rgbQuads, int32_t count); // #216
ZK_API int32_t zkBeginRowAccess(BitmapRecord* record, int32_t mode);                   // #399
ZK_API int32_t zkCopyRow(BitmapRecord* record, void* buffer, uint32_t rowIndex,
                         uint32_t count);                                              // #79
ZK_API int32_t zkEndRowAccess(BitmapRecord* record, int32_t mode, int32_t outcome);    // #400
ZK_API ZkDC zkScreenDC(int32_t zero, int32_t line, ZkTag file);                        // #320
ZK_API intptr_t zkModuleHook(void* entry, void* arg2, void* arg3, void* arg4);         // #1402

// Operation numbers, for logs, fault injection and the Windows ordinal table.
enum ZkOp : int32_t {
    ZK_OP_CREATE_BITMAP = 37,
    ZK_OP_BITMAP_DC = 45,
    ZK_OP_RELEASE_DC = 52,
    ZK_OP_FILL_BITMAP = 61,
    ZK_OP_FREE_BITMAP = 67,
    ZK_OP_COPY_ROW = 79,
    ZK_OP_TRACKED_ALLOC = 135,
    ZK_OP_TRACKED_FREE = 137,
    ZK_OP_CLOSE = 183,
    ZK_OP_OPEN = 184,
    ZK_OP_READ = 185,
    ZK_OP_SEEK = 187,
    ZK_OP_WRITE = 188,
    ZK_OP_SET_PALETTE = 216,
    ZK_OP_SCREEN_DC = 320,
    ZK_OP_BEGIN_ROWS = 399,
    ZK_OP_END_ROWS = 400,
    ZK_OP_MODULE_HOOK = 1402,
};

// The filter's exports. Declared here with default visibility so that the
// definitions stay visible although the filter is built with hidden visibility;
// the version script (clp.version) or clp.def then lists exactly these four.
#if defined(_WIN32)
#define CLP_EXPORT extern "C"
#else
#define CLP_EXPORT extern "C" __attribute__((visibility("default")))
#endif
CLP_EXPORT int32_t fltInfo(InfoRequest* request);
CLP_EXPORT int32_t fltLoad(LoadRequest* request);
CLP_EXPORT int32_t fltSave(SaveRequest* request);
CLP_EXPORT intptr_t ZORV_Load(void* host, void* arg2, void* arg3, void* arg4);

using FltInfoFn = int32_t (*)(InfoRequest*);
using FltLoadFn = int32_t (*)(LoadRequest*);
using FltSaveFn = int32_t (*)(SaveRequest*);
using ZorvLoadFn = intptr_t (*)(void*, void*, void*, void*);

#endif
