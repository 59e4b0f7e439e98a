// fltLoad: the load driver. It reads the directory whole, then loads every
// CF_TEXT and CF_DIB entry in directory order.
#include <cstring>

#include "clpbytes.h"
#include "filter_internal.h"

namespace {

bool loadableDepth(int32_t bitsPerPixel) {
    return bitsPerPixel == 1 || bitsPerPixel == 4 || bitsPerPixel == 8 || bitsPerPixel == 16 ||
           bitsPerPixel == 24 || bitsPerPixel == 32;
}

// Every exit after the open: the file first, then the buffers in the order
// they were taken.
int32_t endLoad(ZkFile file, uint8_t* directory, uint8_t* palette, int32_t status) {
    zkCloseFile(file);
    if (directory != nullptr) zkTrackedFree(directory, __LINE__, CLP_TAG_CLP);
    if (palette != nullptr) zkTrackedFree(palette, __LINE__, CLP_TAG_CLP);
    return status;
}

// Spreads `count` 3-byte colour-table entries at the front of `palette` into
// RGBQUADs, last entry first so that no entry is overwritten before it is read.
void widenCoreTable(uint8_t* palette, uint32_t count) {
    for (uint32_t i = count; i-- > 0;) {
        const uint8_t blue = palette[3 * i];
        const uint8_t green = palette[3 * i + 1];
        const uint8_t red = palette[3 * i + 2];
        palette[4 * i] = blue;
        palette[4 * i + 1] = green;
        palette[4 * i + 2] = red;
        palette[4 * i + 3] = 0;
    }
}

// One CF_DIB entry: its header and colour table, then the row routine its
// compression asks for. The palette buffer goes to *palette so that the
// driver releases it in its place on every exit. `later`: not the file's
// first picture entry.
int32_t loadDibEntry(LoadRequest* request, ZkFile file, const uint8_t* entry, uint8_t* header,
                     uint8_t** palette, bool later) {
    // The rows and colour table are never read from outside the payload.
    int64_t offset = 0;
    int64_t length = 0;
    if (!clpEntryPayload(entry, &offset, &length)) return CLP_READ_FAILED;

    zkSeekFile(file, offset, 0);
    const uint32_t got = zkReadFile(file, header, DIB_HEADER_READ_SIZE);
    DibLayout layout{};
    // A core header is whole with its 12 bytes, even where the payload ends soon after.
    // Uncompressed rows inside the payload imply the header inside it; an RLE
    // payload too short for its header is the decoder's to judge.
    if (got > DIB_HEADER_READ_SIZE || !parseDibHeader(header, got, &layout)) {
        return CLP_READ_FAILED;
    }
    // A negative count would put the pixels ahead of the colour table.
    if (layout.colourCount < 0) return CLP_READ_FAILED;
    // The target was prepared for the first picture entry: a later one of
    // another shape is known by its header, before its table is read.
    if (later && !dibFitsTarget(&layout, request->bitmap)) return CLP_ENTRY_DOES_NOT_FIT;
    // The colour table ends where uncompressed rows begin, which may be
    // before its announced end, and never past the payload. Rows that the
    // payload cannot hold are the row transfer's to refuse, after the
    // compression and depth checks.
    const bool uncompressed = layout.compression == DIB_RGB || layout.compression == DIB_BITFIELDS;
    const int64_t rowsOffset = uncompressed ? dibRowsOffset(&layout, length) : -1;
    const int64_t tableEnd = rowsOffset >= 0 ? rowsOffset : length;

    if (layout.paletteEntries > 0) {
        const uint32_t entries = layout.paletteEntries;
        *palette = static_cast<uint8_t*>(zkTrackedAlloc(entries, 4, __LINE__, CLP_TAG_CLP));
        if (*palette == nullptr) return CLP_NO_MEMORY;
        std::memset(*palette, 0, static_cast<size_t>(entries) * 4);
        // Only the entries the file keeps are read; the rest stay zero.
        uint32_t held = static_cast<uint32_t>(layout.colourCount) < entries
                            ? static_cast<uint32_t>(layout.colourCount)
                            : entries;
        const int64_t room = tableEnd > layout.paletteOffset
                                 ? (tableEnd - layout.paletteOffset) / layout.paletteEntrySize
                                 : 0;
        if (room < held) held = static_cast<uint32_t>(room);
        if (held > 0) {
            const uint32_t bytes = held * layout.paletteEntrySize;
            zkSeekFile(file, offset + layout.paletteOffset, 0);
            if (zkReadFile(file, *palette, bytes) != bytes) return CLP_READ_FAILED;
            if (layout.paletteEntrySize == 3) widenCoreTable(*palette, held);
        }
    }

    switch (layout.compression) {
    case DIB_RGB:
        return loadUncompressedRows(request, file, entry, *palette, &layout);
    case DIB_RLE8:
    case DIB_RLE4:
        return decodeRlePayload(request, file, entry, *palette, &layout);
    case DIB_BITFIELDS: {
        // Compression 3 behind an OS/2 header is Huffman coding, not bit fields.
        if (layout.os2) return CLP_BAD_COMPRESSION;
        const int32_t targetBits = request->bitmap->bitsPerPixel;
        if ((targetBits != 16 && targetBits != 32) || layout.bitCount != targetBits)
            return CLP_BAD_BPP;
        return loadUncompressedRows(request, file, entry, *palette, &layout);
    }
    default:
        return CLP_BAD_COMPRESSION;
    }
}

}  // namespace

extern "C" int32_t fltLoad(LoadRequest* request) {
    if (!loadableDepth(request->bitmap->bitsPerPixel)) return CLP_BAD_BPP;
    if (request->fileName == nullptr) return CLP_NO_FILE_NAME;

    const ZkFile file = zkOpenFile(request->fileName, ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    if (file == ZK_INVALID_FILE) return CLP_OPEN_FAILED;

    uint8_t header[CLP_FILE_HEADER_SIZE];
    zkSeekFile(file, 0, 0);
    if (zkReadFile(file, header, CLP_FILE_HEADER_SIZE) != CLP_FILE_HEADER_SIZE) {
        return endLoad(file, nullptr, nullptr, CLP_READ_FAILED);
    }
    if (readU16le(header) != CLP_FILE_MAGIC) return endLoad(file, nullptr, nullptr, CLP_BAD_FORMAT);

    const uint32_t formatCount = readU16le(header + 2);
    uint8_t* directory = static_cast<uint8_t*>(
        zkTrackedAlloc(formatCount, CLP_FORMAT_ENTRY_SIZE, __LINE__, CLP_TAG_CLP));
    if (directory == nullptr) return endLoad(file, nullptr, nullptr, CLP_NO_MEMORY);

    // The whole directory is read before any entry is acted on.
    for (uint32_t k = 0; k < formatCount; ++k) {
        uint8_t* slot = directory + static_cast<size_t>(k) * CLP_FORMAT_ENTRY_SIZE;
        if (zkReadFile(file, slot, CLP_FORMAT_ENTRY_SIZE) != CLP_FORMAT_ENTRY_SIZE) {
            return endLoad(file, directory, nullptr, CLP_READ_FAILED);
        }
    }

    // One header buffer for the whole call, overwritten by each bitmap entry.
    uint8_t dibHeader[DIB_HEADER_READ_SIZE] = {};
    bool delivered = false;
    for (uint32_t k = 0; k < formatCount; ++k) {
        const uint8_t* entry = directory + static_cast<size_t>(k) * CLP_FORMAT_ENTRY_SIZE;
        const uint16_t clipFormat = readU16le(entry);
        if (clipFormat != CF_TEXT && clipFormat != CF_DIB) continue;
        // The target was prepared for the first picture entry, the one the
        // probe describes. A later entry that does not fit it is passed over
        // untouched, as entries of other formats are; only the first one
        // that does not fit is refused.
        const bool later = delivered;
        delivered = true;
        int32_t status = CLP_OK;
        uint8_t* palette = nullptr;
        if (clipFormat == CF_TEXT) {
            int64_t offset = 0;
            int64_t length = 0;
            status = clpEntryPayload(entry, &offset, &length) ? renderText(request, file, entry, later)
                                                              : CLP_READ_FAILED;
        } else {
            status = loadDibEntry(request, file, entry, dibHeader, &palette, later);
        }
        if (status == CLP_ENTRY_DOES_NOT_FIT) status = later ? CLP_OK : CLP_READ_FAILED;
        if (status != CLP_OK) return endLoad(file, directory, palette, status);
        if (palette != nullptr) zkTrackedFree(palette, __LINE__, CLP_TAG_CLP);
    }
    // A file without a bitmap or text entry is no image, as the probe says.
    return endLoad(file, directory, nullptr, delivered ? CLP_OK : CLP_BAD_FORMAT);
}
