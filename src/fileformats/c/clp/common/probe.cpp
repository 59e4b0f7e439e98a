// The probe's directory walk: the first CF_TEXT or CF_DIB entry describes the image.
#include "clpbytes.h"
#include "clptools.h"

namespace {

// Stride in 32-bit unsigned arithmetic, height taken as unsigned, product in 64 bits.
uint64_t describedImageSize(int32_t width, int32_t height, int32_t bitsPerPixel) {
    // Rows are padded to whole 32-bit units: 10 pixels at 24 bits give 240 bits, (240 + 31) / 32 =
    // 8 units, so 32 bytes.
    const uint32_t stride =
        (static_cast<uint32_t>(width) * static_cast<uint32_t>(bitsPerPixel) + 31u) / 32u * 4u;
    return static_cast<uint64_t>(stride) * static_cast<uint64_t>(static_cast<uint32_t>(height));
}

void setCompressionName(ImageDescription* description, const char16_t* name) {
    // Copied with its NUL, never past the field.
    for (int32_t i = 0; i < CLP_COMPRESSION_NAME_UNITS; ++i) {
        description->compression[i] = name[i];
        if (name[i] == u'\0') break;
    }
}

// Fills the description from the DIB header alone; both failure returns come before the first
// write to it, so a refused entry leaves it untouched.
int32_t describeBitmap(InfoRequest* request, const uint8_t* entry) {
    int64_t offset = 0;
    int64_t length = 0;
    if (!clpEntryPayload(entry, &offset, &length)) return CLP_READ_FAILED;

    uint8_t header[DIB_HEADER_READ_SIZE];
    // This moves the file position out of the directory, so the caller cannot go on reading
    // entries afterwards.
    zkSeekFile(request->fileHandle, offset, 0);
    const uint32_t got = zkReadFile(request->fileHandle, header, DIB_HEADER_READ_SIZE);
    DibLayout layout{};
    // A short read is not an error in itself: a payload with a 12-byte core header may end before
    // 40 bytes, and parseDibHeader decides from `got`. A count above the buffer size is refused
    // first, since it would overstate the valid bytes.
    if (got > DIB_HEADER_READ_SIZE || !parseDibHeader(header, got, &layout)) {
        return CLP_READ_FAILED;
    }

    ImageDescription* description = request->description;
    description->width = layout.width;
    description->height = layout.height;
    description->bitsPerPixel = layout.bitCount;
    description->colourOrder = COLOUR_ORDER_BGR;
    description->rowOrder = ROW_ORDER_BOTTOM_UP;
    description->imageSize = describedImageSize(layout.width, layout.height, layout.bitCount);
    // Every other compression value, bit fields (3) included, is reported as "None".
    setCompressionName(description, layout.compression == 1   ? u"RLE8"
                                    : layout.compression == 2 ? u"RLE4"
                                                              : u"None");
    return CLP_OK;
}

}  // namespace

int32_t probeDirectory(const uint8_t* header, InfoRequest* request) {
    const uint32_t formatCount = readU16le(header + 2);
    uint8_t* directory = static_cast<uint8_t*>(
        zkTrackedAlloc(formatCount, CLP_FORMAT_ENTRY_SIZE, __LINE__, CLP_TAG_CLPTOOLS));
    if (directory == nullptr) return CLP_NO_MEMORY;

    zkSeekFile(request->fileHandle, CLP_FILE_HEADER_SIZE, 0);
    // This stands when the loop finds neither format, as with a count of 0.
    int32_t status = CLP_BAD_FORMAT;
    for (uint32_t k = 0; k < formatCount; ++k) {
        // Each entry is read into its own slot, so entry 2 starts at byte 178 of the buffer.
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
            // The first match settles the result even when it fails; later entries are not tried.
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
