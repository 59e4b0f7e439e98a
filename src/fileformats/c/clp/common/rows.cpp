// The uncompressed row transfer: stored rows, one read each, straight to the RowSink.
#include "clpbytes.h"
#include "clptools.h"

namespace {

constexpr uint32_t BI_BITFIELDS = 3;

// The 5-5-5 layout that a 16-bit kernel bitmap holds.
constexpr uint32_t MASK_RED_555 = 0x7C00;
constexpr uint32_t MASK_GREEN_555 = 0x03E0;
constexpr uint32_t MASK_BLUE_555 = 0x001F;

// One channel of a 16-bit pixel under `mask`, scaled to 5 bits.
uint32_t channelTo5(uint32_t pixel, uint32_t mask) {
    if (mask == 0) return 0;
    const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(mask));
    const uint32_t full = mask >> shift;
    const uint32_t value = (pixel & mask) >> shift;
    return (value * 31u + full / 2u) / full;
}

// Rewrites the row's 16-bit pixels from the file's masks to 5-5-5.
void repackTo555(uint8_t* row, int32_t bytes, const uint32_t masks[3]) {
    for (int32_t i = 0; i + 1 < bytes; i += 2) {
        const uint32_t pixel = readU16le(row + i);
        const uint32_t red = channelTo5(pixel, masks[0]);
        const uint32_t green = channelTo5(pixel, masks[1]);
        const uint32_t blue = channelTo5(pixel, masks[2]);
        writeU16le(row + i, static_cast<uint16_t>((red << 10) | (green << 5) | blue));
    }
}

}  // namespace

int32_t transferRows(LoadRequest* request, ZkFile file, const uint8_t* entry,
                     const uint8_t* /*header*/, int32_t colourCount, const uint8_t* palette,
                     const DibLayout* layout) {
    BitmapRecord* target = request->bitmap;
    const int32_t bytesPerLine = target->bytesPerLine;
    int64_t offset = 0;
    int64_t length = 0;
    if (!clpLoadPayload(request, colourCount, entry, &offset, &length)) return CLP_READ_FAILED;

    // 16-bit bit fields in any layout but 5-5-5 are repacked row by row.
    bool repack = false;
    uint32_t masks[3] = {MASK_RED_555, MASK_GREEN_555, MASK_BLUE_555};
    if (layout->compression == BI_BITFIELDS && layout->maskOffset != 0 && layout->bitCount == 16) {
        uint8_t stored[DIB_MASKS_SIZE];
        zkSeekFile(file, offset + layout->maskOffset, 0);
        if (zkReadFile(file, stored, DIB_MASKS_SIZE) != DIB_MASKS_SIZE) return CLP_READ_FAILED;
        for (int c = 0; c < 3; ++c) masks[c] = readU32le(stored + 4 * c) & 0xFFFF;
        repack = masks[0] != MASK_RED_555 || masks[1] != MASK_GREEN_555 ||
                 masks[2] != MASK_BLUE_555;
    }

    zkSeekFile(file, offset + dibPixelOffset(layout, colourCount), 0);

    // A negative height stores the top row first; the rows go out as stored.
    const int64_t height = layout->height;
    const int64_t rows = height < 0 ? -height : height;
    clpPrepareTarget(target, height < 0 ? ROW_ORDER_TOP_DOWN : ROW_ORDER_BOTTOM_UP, layout,
                     colourCount, palette);

    uint8_t* row = static_cast<uint8_t*>(zkTrackedAlloc(bytesPerLine, 1, __LINE__, CLP_TAG_CLPTOOLS));
    if (row == nullptr) return CLP_NO_MEMORY;

    int32_t status = CLP_OK;
    for (int64_t i = 0; i < rows; ++i) {
        if (zkReadFile(file, row, static_cast<uint32_t>(bytesPerLine)) !=
            static_cast<uint32_t>(bytesPerLine)) {
            status = CLP_READ_FAILED;
            break;
        }
        if (repack) repackTo555(row, bytesPerLine, masks);
        status = request->rowSink(request->userData, target, row, clpRowFlags(i, rows),
                                  static_cast<int32_t>(i), 1, request->relayValue);
        if (status != CLP_OK) break;
    }
    zkTrackedFree(row, __LINE__, CLP_TAG_CLPTOOLS);
    return status;
}
