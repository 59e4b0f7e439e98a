// The uncompressed row transfer: stored rows, one read each, straight to the RowSink.
#include "clpbytes.h"
#include "clpdib.h"
#include "filter_internal.h"

namespace {

// The 5-5-5 layout that a 16-bit kernel bitmap holds.
constexpr uint32_t MASK_RED_555 = 0x7C00;
constexpr uint32_t MASK_GREEN_555 = 0x03E0;
constexpr uint32_t MASK_BLUE_555 = 0x001F;

// Rewrites the row's 16-bit pixels from the file's channels to 5-5-5.
void repackTo555(uint8_t* row, int32_t bytes, const ClpDibChannel channels[3]) {
    for (int32_t i = 0; i + 1 < bytes; i += 2) {
        const uint32_t pixel = readU16le(row + i);
        const uint32_t red = clpDibScaleChannel(pixel, channels[0], 31);
        const uint32_t green = clpDibScaleChannel(pixel, channels[1], 31);
        const uint32_t blue = clpDibScaleChannel(pixel, channels[2], 31);
        writeU16le(row + i, static_cast<uint16_t>((red << 10) | (green << 5) | blue));
    }
}

// The 8-8-8-8 layout that a 32-bit kernel bitmap holds: blue, green, red,
// alpha bytes.
constexpr uint32_t MASK_RED_8888 = 0x00FF0000;
constexpr uint32_t MASK_GREEN_8888 = 0x0000FF00;
constexpr uint32_t MASK_BLUE_8888 = 0x000000FF;
constexpr uint32_t MASK_ALPHA_8888 = 0xFF000000;
constexpr uint8_t OPAQUE = 0xFF;

// How the rows of a 32-bit entry become the kernel's 8-8-8-8.
enum class Repack32 {
    None,      // stored as the target holds them
    Opaque,    // 8-8-8 in place, no alpha: the fourth byte becomes opaque
    Channels,  // any other masks: every channel moved and scaled
};

void repackTo8888(uint8_t* row, int32_t bytes, Repack32 how, const ClpDibChannel channels[4]) {
    for (int32_t i = 0; i + 3 < bytes; i += 4) {
        if (how == Repack32::Opaque) {
            row[i + 3] = OPAQUE;
            continue;
        }
        const uint32_t pixel = readU32le(row + i);
        row[i] = static_cast<uint8_t>(clpDibScaleChannel(pixel, channels[2], 255));
        row[i + 1] = static_cast<uint8_t>(clpDibScaleChannel(pixel, channels[1], 255));
        row[i + 2] = static_cast<uint8_t>(clpDibScaleChannel(pixel, channels[0], 255));
        row[i + 3] = channels[3].mask != 0 ? static_cast<uint8_t>(clpDibScaleChannel(pixel, channels[3], 255))
                                           : OPAQUE;
    }
}

// The channels of three or four masks.
void channelsOf(const uint32_t* masks, int count, ClpDibChannel* channels) {
    for (int c = 0; c < count; ++c) channels[c] = clpDibChannel(masks[c]);
}

}  // namespace

int32_t loadUncompressedRows(LoadRequest* request, ZkFile file, const uint8_t* entry, const uint8_t* palette,
                             const DibLayout* layout) {
    BitmapRecord* target = request->bitmap;
    const int32_t bytesPerLine = target->bytesPerLine;
    int64_t offset = 0;
    int64_t length = 0;
    if (!clpLoadPayload(request, layout, entry, &offset, &length)) return CLP_READ_FAILED;
    // Rows of another width or depth than the target's would arrive garbled:
    // the entry goes no further, and nothing of it reaches the target.
    if (layout->width != target->width || layout->bitCount != target->bitsPerPixel ||
        dibRowBytes(layout) != bytesPerLine)
        return CLP_ENTRY_DOES_NOT_FIT;

    // 16-bit bit fields in any layout but 5-5-5 are repacked row by row.
    bool repack = false;
    uint32_t masks[3] = {MASK_RED_555, MASK_GREEN_555, MASK_BLUE_555};
    if (layout->compression == DIB_BITFIELDS && layout->maskOffset != 0 && layout->bitCount == 16) {
        uint8_t stored[CLP_DIB_MASKS_SIZE];
        zkSeekFile(file, offset + layout->maskOffset, 0);
        if (zkReadFile(file, stored, CLP_DIB_MASKS_SIZE) != CLP_DIB_MASKS_SIZE) return CLP_READ_FAILED;
        for (int c = 0; c < 3; ++c) masks[c] = readU32le(stored + 4 * c) & 0xFFFF;
        repack = masks[0] != MASK_RED_555 || masks[1] != MASK_GREEN_555 ||
                 masks[2] != MASK_BLUE_555;
    }

    // 32-bit rows reach the target as blue, green, red, alpha bytes. In
    // plain rows the fourth byte is not used, whatever the header's length,
    // and becomes opaque, as it does for 8-8-8 bit fields; 8-8-8-8 bit fields
    // pass as stored, other masks are repacked.
    Repack32 repack32 = Repack32::None;
    uint32_t masks32[4] = {MASK_RED_8888, MASK_GREEN_8888, MASK_BLUE_8888, 0};
    if (layout->bitCount == 32 && layout->compression == DIB_BITFIELDS && layout->maskOffset != 0) {
        uint8_t stored[CLP_DIB_MASKS_SIZE];
        zkSeekFile(file, offset + layout->maskOffset, 0);
        if (zkReadFile(file, stored, CLP_DIB_MASKS_SIZE) != CLP_DIB_MASKS_SIZE) return CLP_READ_FAILED;
        for (int c = 0; c < 3; ++c) masks32[c] = readU32le(stored + 4 * c);
        if (layout->alphaMaskOffset != 0) {
            zkSeekFile(file, offset + layout->alphaMaskOffset, 0);
            if (zkReadFile(file, stored, 4) != 4) return CLP_READ_FAILED;
            masks32[3] = readU32le(stored);
        }
        const bool rgbInPlace = masks32[0] == MASK_RED_8888 && masks32[1] == MASK_GREEN_8888 &&
                                masks32[2] == MASK_BLUE_8888;
        repack32 = !rgbInPlace                    ? Repack32::Channels
                   : masks32[3] == MASK_ALPHA_8888 ? Repack32::None
                   : masks32[3] == 0               ? Repack32::Opaque
                                                   : Repack32::Channels;
    } else if (layout->bitCount == 32) {
        repack32 = Repack32::Opaque;
    }

    // The rows lie inside the payload, at its end where the colour table is
    // shorter than announced.
    const int64_t rowsOffset = dibRowsOffset(layout, length);
    if (rowsOffset < 0) return CLP_READ_FAILED;
    zkSeekFile(file, offset + rowsOffset, 0);

    ClpDibChannel channels[4] = {};
    if (repack) channelsOf(masks, 3, channels);
    if (repack32 == Repack32::Channels) channelsOf(masks32, 4, channels);

    // A negative height stores the top row first; the rows go out as stored.
    const int64_t height = layout->height;
    const int64_t rows = height < 0 ? -height : height;
    clpPrepareTarget(target, height < 0 ? ROW_ORDER_TOP_DOWN : ROW_ORDER_BOTTOM_UP, layout, palette);

    uint8_t* row = static_cast<uint8_t*>(zkTrackedAlloc(bytesPerLine, 1, __LINE__, CLP_TAG_CLPTOOLS));
    if (row == nullptr) return CLP_NO_MEMORY;

    int32_t status = CLP_OK;
    for (int64_t i = 0; i < rows; ++i) {
        if (zkReadFile(file, row, static_cast<uint32_t>(bytesPerLine)) !=
            static_cast<uint32_t>(bytesPerLine)) {
            status = CLP_READ_FAILED;
            break;
        }
        if (repack) repackTo555(row, bytesPerLine, channels);
        if (repack32 != Repack32::None) repackTo8888(row, bytesPerLine, repack32, channels);
        status = request->rowSink(request->userData, target, row, clpRowFlags(i, rows),
                                  static_cast<int32_t>(i), 1, request->relayValue);
        if (status != CLP_OK) break;
    }
    zkTrackedFree(row, __LINE__, CLP_TAG_CLPTOOLS);
    return status;
}
