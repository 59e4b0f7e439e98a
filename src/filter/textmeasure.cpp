// Measuring a CF_TEXT entry for the probe: the longest line in average
// character widths by the number of lines in text line heights, as the text
// renderer will draw it.
#include "clpbytes.h"
#include "clpchecked.h"
#include "clpdib.h"
#include "filter_internal.h"
// After the kernel header: on Windows this brings in the system's headers,
// whose CF_ macros must not meet the kernel header's own constants.
#include "clpgdi.h"

// Line feeds end lines; carriage returns and NUL count for nothing. A NUL as
// the very first byte is passed over; any later NUL ends the text.
TextExtent scanTextExtent(const uint8_t* text, int64_t length) {
    TextExtent extent{0, 0};
    int64_t line = 0;
    for (int64_t i = 0; i < length; ++i) {
        const uint8_t byte = text[i];
        if (byte == 0x00) {
            if (i > 0) break;
        } else if (byte == 0x0A) {
            ++extent.lineFeeds;
            line = 0;
        } else if (byte != 0x0D) {
            ++line;
            if (line > extent.longestLine) extent.longestLine = line;
        }
    }
    return extent;
}

bool textPictureSize(const TextExtent& extent, int64_t averageCharWidth, int64_t lineHeight,
                     int64_t* width, int64_t* height) {
    if (lineHeight <= 0 || averageCharWidth < 0) return false;
    // A picture beyond the 32-bit size fields is refused rather than wrapped.
    return clpMulS64(extent.longestLine, averageCharWidth, width) &&
           clpMulS64(extent.lineFeeds + 1, lineHeight, height) && *width <= INT32_MAX &&
           *height <= INT32_MAX;
}

int32_t measureTextEntry(InfoRequest* request, const uint8_t* entry) {
    int64_t dataOffset = 0;
    int64_t dataLength = 0;
    // Neither a length nor a position can be negative.
    if (!clpEntryPayload(entry, &dataOffset, &dataLength)) return CLP_READ_FAILED;

    zkSeekFile(request->fileHandle, dataOffset, 0);
    uint8_t* text = static_cast<uint8_t*>(
        zkTrackedAlloc(dataLength, 1, __LINE__, CLP_TAG_CLPTOOLS));
    if (text == nullptr) return CLP_NO_MEMORY;
    const uint32_t got = zkReadFile(request->fileHandle, text, static_cast<uint32_t>(dataLength));
    if (got != static_cast<uint64_t>(dataLength)) {
        zkTrackedFree(text, __LINE__, CLP_TAG_CLPTOOLS);
        return CLP_READ_FAILED;
    }
    const TextExtent extent = scanTextExtent(text, dataLength);
    zkTrackedFree(text, __LINE__, CLP_TAG_CLPTOOLS);

    // The screen context stays the kernel's: it is never handed back.
    const ZkDC screen = zkScreenDC(0, __LINE__, CLP_TAG_CLPTOOLS);
    TEXTMETRICA metrics{};
    if (screen == nullptr || GetTextMetricsA(static_cast<HDC>(screen), &metrics) == 0)
        return CLP_FAILURE;
    if (metrics.tmHeight <= 0 || metrics.tmAveCharWidth < 0) return CLP_FAILURE;

    int64_t width = 0;
    int64_t height = 0;
    if (!textPictureSize(extent, metrics.tmAveCharWidth, metrics.tmHeight, &width, &height))
        return CLP_BAD_FORMAT;

    ImageDescription* description = request->description;
    description->width = static_cast<int32_t>(width);
    description->height = static_cast<int32_t>(height);
    description->bitsPerPixel = 1;
    description->colourOrder = COLOUR_ORDER_BGR;
    description->rowOrder = ROW_ORDER_BOTTOM_UP;
    const uint64_t stride = clpDibStride(static_cast<uint32_t>(width), 1);
    description->imageSize = stride * static_cast<uint32_t>(height);
    setCompressionName(description, u"None");
    return CLP_OK;
}
