// The services our kernel hands the filter through the request records:
// loadMemory and the row sink for a load, the save source for a save. A host
// puts their addresses in the records; the filter calls them.
#ifndef ZKSERVICES_H
#define ZKSERVICES_H

#include <cstdint>

#include "zkhost.h"

// ---------------------------------------------------------------------------
// Host services handed to the filter through the request records.

// LoadRequest.loadMemory: decodes a complete BMP file in memory into `record`.
// An RLE picture is decoded as its rows are copied out; from an image that is
// a whole tracked block (zkTrackedAlloc) it reads the block in place until the
// bitmap is freed: the block may be freed before then, but not changed.
ZK_HOST_API int32_t zkLoadMemory(const void* fileImage, BitmapRecord* record, int32_t recordSize,
                                 int32_t zero, int32_t one, uint64_t imageSize, void* reserved1,
                                 void* reserved2);
// A RowSink that stores delivered row i as stored row i of the target bitmap
// (rows past its height are dropped). userData and relayValue are unused.
ZK_HOST_API int32_t zkStoreRowSink(ZkOpaque userData, BitmapRecord* bitmap, const uint8_t* row,
                                   uint32_t flags, int32_t rowIndex, int32_t rowCount,
                                   ZkOpaque relayValue);
// SaveRequest services.
// A SaveRequest.flags bit of ours: a reduction to 4 or 8 bits maps each pixel
// to its nearest palette entry, without error diffusion (the host's own bit
// 0x1000 is set by the filter beside it).
constexpr uint32_t ZK_SAVE_FLAG_NO_DITHER = 0x2000;
ZK_HOST_API int32_t zkPrepareSource(BitmapRecord* source, BitmapRecord** prepared,
                                    int32_t bitsPerPixel, uint32_t* flagsCopy, uint8_t** rowBuffer,
                                    int32_t one, ZkOpaque relayValue1, ZkOpaque relayValue2,
                                    uint8_t** palette);
ZK_HOST_API int32_t zkReleaseSource(BitmapRecord* source, BitmapRecord** prepared,
                                    uint32_t* flagsCopy, uint8_t** rowBuffer, uint8_t** palette);
ZK_HOST_API int32_t zkGetSourceRow(BitmapRecord* source, BitmapRecord* prepared,
                                   uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
                                   uint32_t flags, ZkOpaque relayValue1, ZkOpaque relayValue2,
                                   uint8_t* palette);

#endif
