// The routines behind the filter's entry points. Plain functions over the
// host records; every one returns a status code.
#ifndef CLPTOOLS_H
#define CLPTOOLS_H

#include <cstdint>

#include "zorvkernel.h"

// Source-file tags of tracked allocations, by the part of the filter that allocates.
#define CLP_TAG_CLP u"src/fileformats/c/clp/common/clp"
#define CLP_TAG_CLPTOOLS u"src/fileformats/c/clp/common/clptools"

// Probe: walks the directory behind the 4-byte header that fltInfo read and
// describes the first CF_TEXT or CF_DIB entry.
int32_t probeDirectory(const uint8_t* header, InfoRequest* request);

// Measures a CF_TEXT entry (89 directory bytes at `entry`) and fills the
// description, formatId aside.
int32_t measureTextEntry(InfoRequest* request, const uint8_t* entry);

// Load routines, called by fltLoad for one directory entry each.
int32_t transferRows(LoadRequest* request, ZkFile file, const uint8_t* entry,
                     const uint8_t* header, int32_t colourCount, const uint8_t* palette);
int32_t decodeRlePayload(LoadRequest* request, ZkFile file, const uint8_t* entry,
                         const uint8_t* header, int32_t colourCount, const uint8_t* palette);
int32_t renderText(LoadRequest* request, ZkFile file, const uint8_t* entry);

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
