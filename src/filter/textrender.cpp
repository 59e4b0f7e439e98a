// Drawing a CF_TEXT entry: each line with the default font into a temporary
// 1-bit bitmap of the target's size, line k with its top at k text line
// heights, then the bitmap's rows handed to the RowSink one by one.
#include <cstring>

#include "clpbytes.h"
#include "clpdib.h"
#include "filter_internal.h"
// After the kernel header: on Windows this brings in the system's headers,
// whose CF_ macros must not meet the kernel header's own constants.
#include "clpgdi.h"

namespace {

// What one call holds; given back in this order on every exit.
struct TextHeld {
    BitmapRecord* record = nullptr;  // tracked block for the temporary bitmap
    bool bitmapMade = false;         // #37 succeeded on `record`
    bool rowsBegun = false;          // #399 called
    ZkDC dc = nullptr;               // #45 context of the temporary bitmap
    uint8_t* text = nullptr;
    uint8_t* line = nullptr;
    uint8_t* row = nullptr;
};

int32_t releaseText(TextHeld* held, int32_t status) {
    if (held->rowsBegun) zkEndRowAccess(held->record, 1, 1);
    if (held->bitmapMade) zkFreeBitmap(held->record);
    if (held->record != nullptr) zkTrackedFree(held->record, __LINE__, CLP_TAG_CLPTOOLS);
    if (held->dc != nullptr) zkReleaseBitmapDC(held->dc);
    if (held->line != nullptr) zkTrackedFree(held->line, __LINE__, CLP_TAG_CLPTOOLS);
    if (held->text != nullptr) zkTrackedFree(held->text, __LINE__, CLP_TAG_CLPTOOLS);
    if (held->row != nullptr) zkTrackedFree(held->row, __LINE__, CLP_TAG_CLPTOOLS);
    *held = TextHeld{};
    return status;
}

// Draws the line buffer's `count` bytes as line `lineIndex`. Lines whose top
// lies at or below the bitmap's bottom row cannot show and are not drawn.
void drawLine(ZkDC dc, uint8_t* line, int64_t count, int64_t lineIndex, int64_t lineHeight,
              int64_t pictureHeight) {
    line[count] = 0;
    const int64_t top = lineIndex * lineHeight;  // both below 2^31: no overflow in 64 bits
    if (top >= pictureHeight) return;
    TextOutA(static_cast<HDC>(dc), 0, static_cast<int>(top), reinterpret_cast<const char*>(line),
             static_cast<int>(count));
}

// Line feeds end lines; carriage returns count for nothing; a NUL behind the
// first byte, or the end of the payload, ends the text, and the last line is
// drawn whether or not a line feed ends it. A NUL as the very first byte is
// passed over, as the probe passes over it when it measures the text.
void drawTextLines(ZkDC dc, const uint8_t* text, int64_t length, uint8_t* line,
                   int64_t lineHeight, int64_t pictureHeight) {
    int64_t count = 0;
    int64_t lineIndex = 0;
    for (int64_t i = text[0] == 0x00 ? 1 : 0; i < length; ++i) {
        const uint8_t byte = text[i];
        if (byte == 0x00) break;
        if (byte == 0x0D) continue;
        if (byte == 0x0A) {
            drawLine(dc, line, count, lineIndex, lineHeight, pictureHeight);
            count = 0;
            ++lineIndex;
        } else {
            line[count++] = byte;
        }
    }
    if (count > 0) drawLine(dc, line, count, lineIndex, lineHeight, pictureHeight);
}

// Reads the payload into a fresh text buffer, with one NUL behind it.
int32_t readText(ZkFile file, int64_t dataOffset, int64_t dataLength, TextHeld* held) {
    zkSeekFile(file, dataOffset, 0);
    // dataLength is below 2^31, so the extra NUL cannot overflow.
    held->text = static_cast<uint8_t*>(zkTrackedAlloc(dataLength + 1, 1, __LINE__, CLP_TAG_CLPTOOLS));
    if (held->text == nullptr) return CLP_NO_MEMORY;
    const uint32_t got = zkReadFile(file, held->text, static_cast<uint32_t>(dataLength));
    if (got != static_cast<uint64_t>(dataLength)) return CLP_READ_FAILED;
    held->text[dataLength] = 0x00;
    return CLP_OK;
}

// The screen context's metrics; false when there are none to vouch for.
bool screenMetrics(TEXTMETRICA* metrics) {
    // The screen context stays the kernel's: it is never handed back.
    const ZkDC screen = zkScreenDC(0, __LINE__, CLP_TAG_CLPTOOLS);
    return screen != nullptr && GetTextMetricsA(static_cast<HDC>(screen), metrics) != 0 &&
           metrics->tmHeight > 0;
}

}  // namespace

int32_t renderText(LoadRequest* request, ZkFile file, const uint8_t* entry, bool later) {
    BitmapRecord* target = request->bitmap;
    int64_t dataOffset = 0;
    int64_t dataLength = 0;
    // Neither a length nor a position can be negative; refused before anything is taken.
    if (!clpEntryPayload(entry, &dataOffset, &dataLength)) return CLP_READ_FAILED;

    // Background white at index 0, ink black at index 1, in RGBQUAD order.
    const uint8_t textPalette[8] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
    TextHeld held;
    TEXTMETRICA metrics{};
    bool measured = false;
    if (later) {
        // The target was prepared for an earlier entry: this text is drawn
        // over it only where it is the 1-bit picture of the size the probe
        // would measure for it. Anything else would wipe that picture, so
        // the check comes before the target is touched.
        if (target->bitsPerPixel != 1) return CLP_ENTRY_DOES_NOT_FIT;
        const int32_t read = readText(file, dataOffset, dataLength, &held);
        if (read != CLP_OK) return releaseText(&held, read);
        if (!screenMetrics(&metrics)) return releaseText(&held, CLP_FAILURE);
        measured = true;
        int64_t width = 0;
        int64_t height = 0;
        if (!textPictureSize(scanTextExtent(held.text, dataLength), metrics.tmAveCharWidth,
                             metrics.tmHeight, &width, &height) ||
            width != target->width || height != target->height)
            return releaseText(&held, CLP_ENTRY_DOES_NOT_FIT);
        zkSetPalette(target, textPalette, 2);
    } else {
        zkSetPalette(target, textPalette, 2);
        const int32_t read = readText(file, dataOffset, dataLength, &held);
        if (read != CLP_OK) return releaseText(&held, read);
    }
    const int64_t textSize = dataLength + 1;

    const int32_t width = target->width;
    const int32_t height = target->height;
    held.record = static_cast<BitmapRecord*>(
        zkTrackedAlloc(1, BITMAP_RECORD_SIZE, __LINE__, CLP_TAG_CLPTOOLS));
    if (held.record == nullptr) return releaseText(&held, CLP_NO_MEMORY);
    std::memset(held.record, 0, BITMAP_RECORD_SIZE);
    const int32_t created = zkCreateBitmap(held.record, BITMAP_RECORD_SIZE, 1, width, height, 1, 1,
                                           textPalette, 4, 0, 0);
    if (created != 1) return releaseText(&held, created);
    held.bitmapMade = true;

    const int32_t filled = zkFillBitmap(held.record, 0x00FFFFFF);
    if (filled != 1) return releaseText(&held, filled);

    held.dc = zkBitmapDC(held.record);
    if (held.dc == nullptr) return releaseText(&held, CLP_FAILURE);

    if (!measured && !screenMetrics(&metrics)) return releaseText(&held, CLP_FAILURE);

    held.line = static_cast<uint8_t*>(zkTrackedAlloc(textSize, 1, __LINE__, CLP_TAG_CLPTOOLS));
    if (held.line == nullptr) return releaseText(&held, CLP_FAILURE);
    if (dataLength > 0)
        drawTextLines(held.dc, held.text, dataLength, held.line, metrics.tmHeight, height);
    zkTrackedFree(held.line, __LINE__, CLP_TAG_CLPTOOLS);
    held.line = nullptr;

    // The row buffer holds whatever #79 may write: the target's bytesPerLine
    // (which #79 is asked for), the temporary bitmap's own 1-bit row, and at
    // least width x 3 bytes; never less than one byte.
    const int32_t bytesPerLine = target->bytesPerLine;
    int64_t rowSize = static_cast<int64_t>(width) * 3;
    const int64_t oneBitRow = static_cast<int64_t>(clpDibStride(static_cast<uint64_t>(width), 1));
    if (oneBitRow > rowSize) rowSize = oneBitRow;
    if (bytesPerLine > rowSize) rowSize = bytesPerLine;
    if (rowSize < 1) rowSize = 1;
    held.row = static_cast<uint8_t*>(zkTrackedAlloc(1, rowSize, __LINE__, CLP_TAG_CLPTOOLS));
    if (held.row == nullptr) return releaseText(&held, CLP_NO_MEMORY);
    // #79 writes the 1-bit row only; on a deeper target the rest of each
    // delivered row would be whatever the allocator left there.
    std::memset(held.row, 0, static_cast<size_t>(rowSize));

    zkBeginRowAccess(held.record, 0);
    held.rowsBegun = true;
    for (int32_t index = 0; index < height; ++index) {
        const int32_t copied = zkCopyRow(held.record, held.row, static_cast<uint32_t>(index),
                                         static_cast<uint32_t>(bytesPerLine));
        // A row of no bytes (a text of zero width) has nothing to copy.
        if (copied < 1 && !(copied == 0 && bytesPerLine == 0)) return releaseText(&held, copied);
        const int32_t delivered =
            request->rowSink(request->userData, target, held.row, clpRowFlags(index, height),
                             index, 1, request->relayValue);
        if (delivered != CLP_OK) return releaseText(&held, delivered);
    }
    return releaseText(&held, CLP_OK);
}
