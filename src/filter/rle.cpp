// The RLE payload decoding: the payload becomes a bitmap file in memory, the
// kernel's memory-load service expands the runs, and the decoded rows go to the
// RowSink one by one.
#include "clpbytes.h"
#include "clpdib.h"
#include "filter_internal.h"

namespace {

void writeFileHeader(uint8_t* file, uint32_t fileSize, uint32_t pixelOffset) {
    writeU16le(file + offsetof(ClpBmpFileHeader, type), CLP_BMP_TYPE);
    writeU32le(file + offsetof(ClpBmpFileHeader, size), fileSize);
    writeU16le(file + offsetof(ClpBmpFileHeader, reserved1), 0);
    writeU16le(file + offsetof(ClpBmpFileHeader, reserved2), 0);
    writeU32le(file + offsetof(ClpBmpFileHeader, offBits), pixelOffset);
}

}  // namespace

int32_t decodeRlePayload(LoadRequest* request, ZkFile file, const uint8_t* entry, const uint8_t* palette,
                         const DibLayout* layout) {
    BitmapRecord* target = request->bitmap;
    const int32_t bytesPerLine = target->bytesPerLine;
    int64_t offset = 0;
    int64_t length = 0;
    // A negative length or offset, or a colour count that puts the pixels
    // ahead of the table, is refused before anything is taken.
    if (!clpLoadPayload(request, layout, entry, &offset, &length)) return CLP_READ_FAILED;
    // length < 2^31, so the memory file's size fits in 32 bits, as bfSize needs.
    const int64_t fileSize = length + CLP_BMP_FILE_HEADER_SIZE;
    // Below 2^32 for any header size and colour count; a payload too short
    // for it is the kernel decoder's to judge.
    const int64_t pixelOffset = CLP_BMP_FILE_HEADER_SIZE + dibPixelOffset(layout);

    auto* record = static_cast<BitmapRecord*>(
        zkTrackedAlloc(BITMAP_RECORD_SIZE, 1, __LINE__, CLP_TAG_CLPTOOLS));
    if (record == nullptr) return CLP_NO_MEMORY;

    zkSeekFile(file, offset, 0);
    auto* memoryFile = static_cast<uint8_t*>(zkTrackedAlloc(fileSize, 1, __LINE__, CLP_TAG_CLPTOOLS));
    if (memoryFile == nullptr) {
        zkTrackedFree(record, __LINE__, CLP_TAG_CLPTOOLS);
        return CLP_NO_MEMORY;
    }
    writeFileHeader(memoryFile, static_cast<uint32_t>(fileSize), static_cast<uint32_t>(pixelOffset));

    int32_t status = CLP_OK;
    if (zkReadFile(file, memoryFile + CLP_BMP_FILE_HEADER_SIZE, static_cast<uint32_t>(length)) !=
        static_cast<uint32_t>(length)) {
        status = CLP_READ_FAILED;
    } else {
        status = request->loadMemory(memoryFile, record, BITMAP_RECORD_SIZE, 0, 1,
                                     static_cast<uint64_t>(fileSize), nullptr, nullptr);
    }
    if (status != CLP_OK) {
        // The record holds no bitmap here.
        zkTrackedFree(record, __LINE__, CLP_TAG_CLPTOOLS);
        zkTrackedFree(memoryFile, __LINE__, CLP_TAG_CLPTOOLS);
        return status;
    }

    // Rows of another length than the target's would not fit the row buffer
    // or would leave part of it stale, and rows of another width or depth
    // would arrive garbled: such a picture is refused before anything of it,
    // its palette included, reaches the target.
    if (record->bytesPerLine != bytesPerLine || record->width != target->width ||
        record->bitsPerPixel != target->bitsPerPixel) {
        zkFreeBitmap(record);
        zkTrackedFree(record, __LINE__, CLP_TAG_CLPTOOLS);
        zkTrackedFree(memoryFile, __LINE__, CLP_TAG_CLPTOOLS);
        return CLP_ENTRY_DOES_NOT_FIT;
    }

    clpPrepareTarget(target, ROW_ORDER_BOTTOM_UP, layout, palette);

    auto* row = static_cast<uint8_t*>(zkTrackedAlloc(bytesPerLine, 1, __LINE__, CLP_TAG_CLPTOOLS));
    if (row == nullptr) {
        zkFreeBitmap(record);
        zkTrackedFree(record, __LINE__, CLP_TAG_CLPTOOLS);
        zkTrackedFree(memoryFile, __LINE__, CLP_TAG_CLPTOOLS);
        return CLP_NO_MEMORY;
    }

    zkBeginRowAccess(record, 0);
    int32_t outcome = 1;
    const int32_t rows = layout->height;
    for (int32_t i = 0; i < rows; ++i) {
        if (zkCopyRow(record, row, static_cast<uint32_t>(i), static_cast<uint32_t>(bytesPerLine)) !=
            bytesPerLine) {
            status = CLP_READ_FAILED;
            outcome = 0;
            break;
        }
        status = request->rowSink(request->userData, target, row, clpRowFlags(i, rows), i, 1,
                                  request->relayValue);
        if (status != CLP_OK) {
            outcome = status;
            break;
        }
    }
    zkEndRowAccess(record, 1, outcome);
    zkFreeBitmap(record);
    zkTrackedFree(record, __LINE__, CLP_TAG_CLPTOOLS);
    zkTrackedFree(memoryFile, __LINE__, CLP_TAG_CLPTOOLS);
    zkTrackedFree(row, __LINE__, CLP_TAG_CLPTOOLS);
    return status;
}
