// Our kernel's own host-side API: what a host uses besides the numbered
// operations (bitmaps and their rows, file views, limits, progress). The
// filter's services are in zkservices.h, the instrumentation for tests in
// zkinstrument.h. Plain C functions, so that the same names are exported
// from libzorvkernel.so and ZorvKernel.dll.
#ifndef ZKHOST_H
#define ZKHOST_H

#include <cstdint>

#include "zorvkernel.h"

#define ZK_HOST_API ZK_API

// ---------------------------------------------------------------------------
// Bitmaps held by our kernel. Rows are bytesPerLine = ((width * bpp + 31) / 32) * 4
// bytes; row 0 is the bottom row when rowOrder is ROW_ORDER_BOTTOM_UP. The
// pixel block starts 64-byte aligned, and so does every row where that costs
// at most an eighth of the row; narrower rows lie at their stride. Rows need
// not be contiguous: reach each row through zkHostBitmapRow. A device context's y = 0 is the top row of the
// picture: stored row height - 1 of a bottom-up bitmap (zkHostBitmapTopDownRow).

// Makes `record` hold a zero-filled bitmap. Fills width, height, bitsPerPixel,
// bytesPerLine, rowOrder, colourOrder (BGR) and the palette (up to 256 RGBQUADs).
// Returns CLP_OK, CLP_BAD_BPP (depth not 1, 4, 8, 16, 24, 32), CLP_FAILURE
// (negative size) or CLP_NO_MEMORY (allocation failed or above the size limit).
ZK_HOST_API int32_t zkHostCreateBitmap(BitmapRecord* record, int32_t width, int32_t height,
                                       int32_t bitsPerPixel, const uint8_t* rgbQuads,
                                       int32_t paletteCount, int32_t rowOrder);
// Makes `record` describe a bitmap without a pixel store, for a load whose rows
// go elsewhere as they arrive: the same fields and palette as zkHostCreateBitmap
// (a grey ramp up to 8 bits), and #216 sets its palette, but it has no rows
// (zkHostBitmapRow returns null, #79 copies nothing, #61 fails). The
// same size limit applies. Freed like any other bitmap.
ZK_HOST_API int32_t zkHostDescribeBitmap(BitmapRecord* record, int32_t width, int32_t height,
                                         int32_t bitsPerPixel, int32_t rowOrder);
// Frees a bitmap made by zkHostCreateBitmap (or #37) like #67 does, but outside
// the operation log and call counts. Returns CLP_OK, or CLP_FAILURE (and counts a
// bad release) when the record holds no live bitmap.
ZK_HOST_API int32_t zkHostFreeBitmap(BitmapRecord* record);
// True when the record holds a live bitmap of ours.
ZK_HOST_API int zkHostBitmapValid(const BitmapRecord* record);
// Stored row `row` (in the record's own numbering), or null when out of range.
ZK_HOST_API uint8_t* zkHostBitmapRow(BitmapRecord* record, int32_t row);
// Row `y` counted from the top of the picture (as a device context draws), or null.
ZK_HOST_API uint8_t* zkHostBitmapTopDownRow(BitmapRecord* record, int32_t y);
// Copies up to 256 RGBQUADs into `rgbQuadsOut` (room for 1024 bytes); returns the count.
ZK_HOST_API int32_t zkHostBitmapPalette(const BitmapRecord* record, uint8_t* rgbQuadsOut);
// `source` (1, 4, 8, 24 or 32 bits) as a fresh top-down 1-bit bitmap in
// `out`: a picture of one or two colours keeps them; any other becomes white
// and black by luminance, with Floyd-Steinberg error diffusion unless `dither`
// is 0. The resolution goes along. Returns CLP_OK, CLP_BAD_BPP, CLP_NO_MEMORY
// or CLP_FAILURE (no live source); `out` is untouched unless CLP_OK.
ZK_HOST_API int32_t zkHostToBlackAndWhite(const BitmapRecord* source, BitmapRecord* out, int32_t dither);
// `width` 5-5-5 pixels (little-endian, as a DIB stores them) to 8-bit
// triples, B, G, R for COLOUR_ORDER_BGR and R, G, B otherwise, each channel
// widened by repeating its high bits.
ZK_HOST_API void zkHostWiden555(const void* in, void* out, int32_t width, int32_t colourOrder);
// The bitmap a #45 context draws into; null for the screen context or an unknown one.
ZK_HOST_API BitmapRecord* zkHostDCBitmap(ZkDC dc);
// 0: not a live context of ours; 1: a #45 bitmap context; 2: a #320 screen context.
ZK_HOST_API int zkHostDCKind(ZkDC dc);
// A name under which #184 opens the file `path` for reading as if the file
// began with `prefix` (copied) and went on with the file's own bytes from
// `fileOffset`: for handing a loader part of a file, under a header of the
// caller's, without a copy. The name is known by its address alone; it stays
// valid until zkHostReleaseFileView (handles open on it keep working).
// Null when `fileOffset` is negative or memory runs out. Opening it for
// writing fails; writes to it write nothing.
ZK_HOST_API ZkFileName zkHostCreateFileView(ZkFileName path, const void* prefix, uint32_t prefixSize,
                                           int64_t fileOffset);
ZK_HOST_API void zkHostReleaseFileView(ZkFileName view);
// A view of `path` as a clipboard file of one entry: the file's header
// rewritten to a count of 1, `slot` (the entry's 89 bytes as stored) as its
// directory, then the file's own bytes behind it. A payload that starts
// inside the rewritten part is taken from where it lies: the slot's offset is
// moved to just past it and the file follows from the old offset. Release it
// with zkHostReleaseFileView; null as zkHostCreateFileView.
ZK_HOST_API ZkFileName zkHostCreateEntryView(ZkFileName path, const void* slot);
// The kernel handle a zkEmbedOpenFile read the file through (ZK_INVALID_FILE
// when it did not open), for a host that probes it with its own request: the
// probe needs no second open. It stays the file's; zkEmbedCloseFile closes it.
struct ZkEmbedFile;
ZK_HOST_API ZkFile zkHostEmbedFileHandle(ZkEmbedFile* file);
// Largest pixel block (bytes, row padding included) a bitmap may have; default 2^31.
ZK_HOST_API void zkHostSetBitmapLimit(uint64_t maxBytes);
ZK_HOST_API uint64_t zkHostBitmapLimit(void);

// ---------------------------------------------------------------------------
// Driving a filter module as a host does, for every host of ours: clptool
// and the embedding API (zkembed.h) load it and take its first entry's rows
// through these.
struct ZkEmbedModule;
// A module whose entry points are linked into the program itself (no module
// file: the browser), announced as zkEmbedOpenModule announces a loaded one.
// Null with the reason in `error`; zkEmbedCloseModule releases it.
ZK_HOST_API ZkEmbedModule* zkHostLinkedModule(FltInfoFn info, FltLoadFn load, FltSaveFn save, ZorvLoadFn announce,
                                              char* error, int32_t errorSize);
// The module's fltInfo and fltSave, for a host that fills the request itself.
ZK_HOST_API int32_t zkHostModuleInfo(const ZkEmbedModule* module, InfoRequest* request);
ZK_HOST_API int32_t zkHostModuleSave(const ZkEmbedModule* module, SaveRequest* request);

// The rows of a file's first text or bitmap entry, as fltLoad delivers them
// into `target` (a described bitmap: zkHostDescribeBitmap): `begin` once
// before row 0, when the load has set that entry's palette and row order (a
// value other than CLP_OK ends the load there, the entry taken as complete:
// all the caller wanted), then `row` for each of its `rows` rows as they come
// (a value other than CLP_OK ends the load with it). fltLoad walks every
// entry and cannot be asked for one: the load is ended at the first entry's
// last row, so that no later payload is read or decoded.
struct ZkHostRowReceiver {
    void* context;
    int32_t (*begin)(void* context, const BitmapRecord* bitmap);
    int32_t (*row)(void* context, int32_t rowIndex, const uint8_t* row);
};
struct ZkHostFirstEntry {
    int32_t status;    // fltLoad's (or `row`'s); CLP_OK where the load was ended for the entry being complete
    int32_t received;  // rows delivered
    int32_t complete;  // the entry's last row came, or `begin` ended it
};
ZK_HOST_API void zkHostLoadFirstEntry(const ZkEmbedModule* module, ZkFileName name, BitmapRecord* target,
                                      int32_t rows, const ZkHostRowReceiver* receiver, ZkHostFirstEntry* out);
// "160 x 120, 8 bits per pixel", as the hosts word a picture's size; cut to `size` with its NUL.
ZK_HOST_API void zkHostDescribeSize(int64_t width, int64_t height, int64_t bitsPerPixel, char* out, int32_t size);

// ---------------------------------------------------------------------------
// Progress of long work in the services (colour reduction of large pictures):
// `what` names the work, `done` of `total` steps are finished; done == total
// ends it. Called on the thread that asked for the work; fn NULL stops it.
typedef void (*ZkProgressFn)(void* context, const char* what, int64_t done, int64_t total);
ZK_HOST_API void zkHostSetProgress(ZkProgressFn fn, void* context);

// Threads the kernel's own parallel work uses: the count a host set with
// zkHostSetWorkerThreads, else ZORV_THREADS where it says 1 to 16, else the
// processors this process may run on (1 to 16). Hosts that spread work of
// their own take the same count.
ZK_HOST_API uint32_t zkHostWorkerThreads(void);
// Sets that count (clamped to 1 to 16) for the whole process; 0 goes back
// to the default. A host that runs several pictures at once gives each its
// share, so that all of them together stay within what it was allowed.
ZK_HOST_API void zkHostSetWorkerThreads(uint32_t threads);

#endif
