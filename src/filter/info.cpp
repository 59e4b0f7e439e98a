// fltInfo, the probe's entry point: it checks the file header, then walks the
// directory; the first CF_TEXT or CF_DIB entry describes the image.
#include "clpbytes.h"
#include "clpdib.h"
#include "filter_internal.h"

namespace {

// Stride from the width taken as unsigned, times the rows of either order, in
// 64 bits. False when the row length does not fit the 32-bit arithmetic it is
// defined in: such a row is refused, never wrapped to a small one.
bool describedImageSize(int32_t width, int32_t height, int32_t bitsPerPixel, uint64_t* size) {
    const uint64_t bits =
        uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(bitsPerPixel) + 31u;
    if (bits > UINT32_MAX) return false;
    const uint64_t stride = clpDibStride(static_cast<uint32_t>(width), static_cast<uint32_t>(bitsPerPixel));
    const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
    *size = stride * static_cast<uint64_t>(rows);
    return true;
}

int32_t describeBitmap(InfoRequest* request, const uint8_t* entry) {
    // Only the header is read: the rows play no part in the description, and
    // a damaged length does not stop it. A sound length bounds the header as
    // it bounds everything the load reads: no byte of it comes from outside
    // the payload.
    int64_t offset = 0;
    if (!clpEntryOffset(entry, &offset)) return CLP_READ_FAILED;
    const int32_t storedLength = readS32le(entry + 2);

    uint8_t header[DIB_HEADER_READ_SIZE];
    zkSeekFile(request->fileHandle, offset, 0);
    const uint32_t got = zkReadFile(request->fileHandle, header, DIB_HEADER_READ_SIZE);
    const uint32_t inside = storedLength >= 0 && static_cast<uint32_t>(storedLength) < got
                                ? static_cast<uint32_t>(storedLength)
                                : got;
    DibLayout layout{};
    if (got > DIB_HEADER_READ_SIZE || !parseDibHeader(header, inside, &layout)) {
        return CLP_READ_FAILED;
    }

    uint64_t imageSize = 0;
    if (!describedImageSize(layout.width, layout.height, layout.bitCount, &imageSize))
        return CLP_BAD_FORMAT;

    ImageDescription* description = request->description;
    description->width = layout.width;
    description->height = layout.height;
    description->bitsPerPixel = layout.bitCount;
    description->colourOrder = COLOUR_ORDER_BGR;
    description->rowOrder = ROW_ORDER_BOTTOM_UP;
    description->imageSize = imageSize;
    setCompressionName(description, layout.compression == DIB_RLE8   ? u"RLE8"
                                    : layout.compression == DIB_RLE4 ? u"RLE4"
                                                              : u"None");
    return CLP_OK;
}

}  // namespace

void setCompressionName(ImageDescription* description, const char16_t* name) {
    // Copied with its NUL, never past the field.
    for (int32_t i = 0; i < CLP_COMPRESSION_NAME_UNITS; ++i) {
        description->compression[i] = name[i];
        if (name[i] == u'\0') break;
    }
}

int32_t probeDirectory(const uint8_t* header, InfoRequest* request) {
    const uint32_t formatCount = readU16le(header + 2);
    uint8_t* directory = static_cast<uint8_t*>(
        zkTrackedAlloc(formatCount, CLP_FORMAT_ENTRY_SIZE, __LINE__, CLP_TAG_CLPTOOLS));
    if (directory == nullptr) return CLP_NO_MEMORY;

    zkSeekFile(request->fileHandle, CLP_FILE_HEADER_SIZE, 0);
    int32_t status = CLP_BAD_FORMAT;
    for (uint32_t k = 0; k < formatCount; ++k) {
        uint8_t* entry = directory + static_cast<size_t>(k) * CLP_FORMAT_ENTRY_SIZE;
        if (zkReadFile(request->fileHandle, entry, CLP_FORMAT_ENTRY_SIZE) != CLP_FORMAT_ENTRY_SIZE) {
            status = CLP_READ_FAILED;
            break;
        }
        const uint16_t clipFormat = readU16le(entry);
        if (clipFormat == CF_TEXT) {
            int64_t offset = 0;
            int64_t length = 0;
            status = clpEntryPayload(entry, &offset, &length) ? measureTextEntry(request, entry)
                                                              : CLP_READ_FAILED;
            break;
        }
        if (clipFormat == CF_DIB) {
            status = describeBitmap(request, entry);
            break;
        }
    }
    // formatId is the last write, and only on success.
    if (status == CLP_OK) request->description->formatId = CLP_FORMAT_ID;
    zkTrackedFree(directory, __LINE__, CLP_TAG_CLPTOOLS);
    return status;
}

extern "C" int32_t fltInfo(InfoRequest* request) {
    const ZkFile file = request->fileHandle;
    uint8_t header[CLP_FILE_HEADER_SIZE];
    zkSeekFile(file, 0, 0);
    if (zkReadFile(file, header, CLP_FILE_HEADER_SIZE) != CLP_FILE_HEADER_SIZE) {
        return CLP_READ_FAILED;
    }
    if (readU16le(header) != CLP_FILE_MAGIC) return CLP_BAD_FORMAT;
    return probeDirectory(header, request);
}
