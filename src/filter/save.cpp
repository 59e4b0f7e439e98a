// fltSave: the save driver. Writes one CF_DIB entry, uncompressed at 1, 4, 8 or
// 24 bits per pixel or RLE8 at 8, from rows that the kernel's save services
// prepare; the driver never converts a pixel itself.
#include <cstdint>
#include <cstring>

#include "clpbytes.h"
#include "clpchecked.h"
#include "clpdib.h"
#include "filter_internal.h"

namespace {

constexpr uint32_t kFileHeaderWord = 0x0001C350;  // magic 0xC350, formatCount 1
constexpr uint32_t kPayloadOffset = CLP_FILE_HEADER_SIZE + CLP_FORMAT_ENTRY_SIZE;  // 93
constexpr uint32_t kRlePayloadStart = CLP_DIB_INFO_SIZE + 256 * 4;                 // 1064
constexpr int64_t kDataLengthOffset = 6;  // the entry's dataLength
// Readers take dataLength as signed 32-bit: no payload may pass this.
constexpr int64_t kMaxPayload = INT32_MAX;

// What one save works with once the source is prepared.
struct SaveState {
    SaveRequest* request;
    BitmapRecord* source;
    BitmapRecord* prepared;
    uint8_t* rowBuffer;
    uint8_t* palette;
    bool rle;
    int32_t rows;          // the source's height: rows to fetch
    uint32_t rowBytes;     // the prepared bytesPerLine
    uint32_t tableBytes;   // colour table bytes: 4 * 2^b, or 0 at 24 bits
    uint32_t dataLength;   // the entry's first dataLength
};

bool writeAll(ZkFile file, const void* bytes, uint32_t count) {
    return zkWriteFile(file, bytes, count) == count;
}

// The rows, bottom row of the picture first whichever way the source numbers them.
int32_t writeRows(const SaveState& s, ZkFile file, uint8_t* encoded, uint32_t* payloadTotal) {
    SaveRequest* request = s.request;
    int32_t start = 0, end = s.rows, step = 1;
    if (s.source->rowOrder != ROW_ORDER_BOTTOM_UP) {
        start = s.rows - 1;
        end = -1;
        step = -1;
    }
    for (int32_t index = start; index != end; index += step) {
        int32_t status = request->getSourceRow(s.source, s.prepared, s.rowBuffer, index, 1,
                                               request->flags, request->relayValue1,
                                               request->relayValue2, s.palette);
        if (status != CLP_OK) return status;
        if (!s.rle) {
            if (!writeAll(file, s.rowBuffer, s.rowBytes)) return CLP_WRITE_FAILED;
            continue;
        }
        int32_t lastRow = index + step == end ? 1 : 0;
        uint32_t length = 0;
        status = encodeRle8Row(s.rowBuffer, s.rowBytes, encoded, &length, lastRow);
        if (status != CLP_OK) return status;
        // A total past the signed 32-bit range could not be stored soundly.
        if (static_cast<int64_t>(*payloadTotal) + length > kMaxPayload) return CLP_WRITE_FAILED;
        *payloadTotal += length;
        if (!writeAll(file, encoded, length)) return CLP_WRITE_FAILED;
    }
    return CLP_OK;
}

// Everything after the open; the caller closes the file.
int32_t writeContents(const SaveState& s, ZkFile file) {
    const BitmapRecord* prepared = s.prepared;

    uint8_t header[CLP_FILE_HEADER_SIZE];
    writeU32le(header, kFileHeaderWord);

    uint8_t entry[CLP_FORMAT_ENTRY_SIZE] = {};
    writeU16le(entry, CF_DIB);
    writeU32le(entry + 2, s.dataLength);
    writeU32le(entry + 6, kPayloadOffset);
    std::memcpy(entry + 10, "DIB Bitmap", 10);

    uint8_t info[CLP_DIB_INFO_SIZE] = {};
    writeU32le(info + offsetof(ClpDibInfoHeader, size), CLP_DIB_INFO_SIZE);
    writeS32le(info + offsetof(ClpDibInfoHeader, width), prepared->width);
    writeS32le(info + offsetof(ClpDibInfoHeader, height), prepared->height);
    writeU16le(info + offsetof(ClpDibInfoHeader, planes), 1);
    writeU16le(info + offsetof(ClpDibInfoHeader, bitCount), static_cast<uint16_t>(prepared->bitsPerPixel));
    writeU32le(info + offsetof(ClpDibInfoHeader, compression), s.rle ? DIB_RLE8 : DIB_RGB);
    writeU32le(info + offsetof(ClpDibInfoHeader, sizeImage),
               s.rle ? 0 : s.rowBytes * static_cast<uint32_t>(prepared->height));
    writeS32le(info + offsetof(ClpDibInfoHeader, xPelsPerMeter), prepared->xResolution);
    writeS32le(info + offsetof(ClpDibInfoHeader, yPelsPerMeter), prepared->yResolution);

    zkSeekFile(file, 0, 0);
    if (!writeAll(file, header, sizeof header)) return CLP_CREATE_FAILED;
    if (!writeAll(file, entry, sizeof entry) || !writeAll(file, info, sizeof info))
        return CLP_WRITE_FAILED;
    if (s.tableBytes != 0 && !writeAll(file, s.palette + 8, s.tableBytes)) return CLP_WRITE_FAILED;

    if (!s.rle) return writeRows(s, file, nullptr, nullptr);

    uint8_t* encoded = static_cast<uint8_t*>(
        zkTrackedAlloc(2 * static_cast<int64_t>(s.rowBytes) + 2, 1, __LINE__, CLP_TAG_CLP));
    if (!encoded) return CLP_NO_MEMORY;
    uint32_t payloadTotal = kRlePayloadStart;
    int32_t status = writeRows(s, file, encoded, &payloadTotal);
    zkTrackedFree(encoded, __LINE__, CLP_TAG_CLP);
    if (status != CLP_OK) return status;

    uint8_t total[4];
    writeU32le(total, payloadTotal);
    zkSeekFile(file, kDataLengthOffset, 0);
    if (!writeAll(file, total, sizeof total)) return CLP_WRITE_FAILED;
    return CLP_OK;
}

// From the prepared source to a closed file.
int32_t writeClipboardFile(SaveState& s) {
    SaveRequest* request = s.request;
    const BitmapRecord* prepared = s.prepared;
    int32_t b = request->bitsPerPixel;

    // A negative height leaves no sound row loop. The header describes the
    // prepared picture, the rows are fetched over the source's height and
    // numbering, each of the prepared bytesPerLine, and the colour table's
    // size follows the depth asked for: a prepared picture of another height
    // or depth, or whose rows are not the stride its width and depth give,
    // would make a file whose header, table and rows disagree. Its width is
    // its own: it is the one biWidth takes. An uncompressed payload past the
    // signed 32-bit range has no sound dataLength; in RLE8 mode that first
    // length is a placeholder and the running total is checked instead. Such
    // pictures get no file at all.
    s.rows = s.source->height;
    if (s.rows < 0 || prepared->height < 0 || prepared->width < 0) return CLP_CREATE_FAILED;
    if (prepared->height != s.rows) return CLP_CREATE_FAILED;
    // biBitCount takes the low 16 bits.
    if ((prepared->bitsPerPixel & 0xFFFF) != b) return CLP_CREATE_FAILED;
    if (static_cast<uint64_t>(prepared->bytesPerLine) !=
        clpDibStride(static_cast<uint32_t>(prepared->width), static_cast<uint32_t>(b)))
        return CLP_CREATE_FAILED;
    s.rowBytes = static_cast<uint32_t>(prepared->bytesPerLine);
    s.tableBytes = b <= 8 ? 4u << b : 0;
    const int64_t payload =
        CLP_DIB_INFO_SIZE + s.tableBytes + int64_t{s.rows} * prepared->bytesPerLine;
    if (!s.rle && payload > kMaxPayload) return CLP_CREATE_FAILED;
    // Uncompressed, below 2^31 by the check above. In RLE8 mode a placeholder,
    // overwritten by the checked running total after the last row: it may wrap.
    s.dataLength = clpLow32(uint64_t{CLP_DIB_INFO_SIZE} + s.tableBytes +
                            uint64_t{s.rowBytes} * static_cast<uint32_t>(prepared->height));

    ZkFile file = zkOpenFile(request->fileName, ZK_OPEN_WRITE_FLAGS, ZK_OPEN_WRITE_MODE);
    if (file == ZK_INVALID_FILE) return CLP_CREATE_FAILED;
    int32_t status = writeContents(s, file);
    zkCloseFile(file);
    return status;
}

}  // namespace

extern "C" int32_t fltSave(SaveRequest* request) {
    int32_t b = request->bitsPerPixel;
    if (request->formatId == CLP_RLE_FORMAT_ID && b != 8) return CLP_BAD_BPP;
    request->flags |= CLP_SAVE_FLAG_PREPARED;
    uint32_t flagsCopy = request->flags;
    if (b != 1 && b != 4 && b != 8 && b != 24) return CLP_BAD_BPP;

    SaveState s{};
    s.request = request;
    s.source = request->bitmap;
    s.rle = request->formatId == CLP_RLE_FORMAT_ID;
    int32_t status = request->prepareSource(s.source, &s.prepared, b, &flagsCopy, &s.rowBuffer, 1,
                                            request->relayValue1, request->relayValue2,
                                            &s.palette);
    if (status >= 1) status = writeClipboardFile(s);
    request->releaseSource(s.source, &s.prepared, &flagsCopy, &s.rowBuffer, &s.palette);
    return status;
}
