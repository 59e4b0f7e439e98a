// Takes a BMP file held in memory apart: the file header, the information
// header in each of its sizes (its fields read as the filter reads a CF_DIB's,
// clpdib.h), the bit-field masks and the colour table. Everything it returns
// has been checked against the file's size, with 64-bit arithmetic.
#ifndef ZK_BMPHEADER_H
#define ZK_BMPHEADER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "clpchecked.h"
#include "clpdib.h"

namespace zkbmp {

// Little-endian fields of a byte span; nullopt when the field does not lie
// wholly inside it.
class LeBytes {
public:
    explicit LeBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::optional<uint16_t> u16(uint64_t offset) const;
    std::optional<uint32_t> u32(uint64_t offset) const;
    std::optional<int32_t> s32(uint64_t offset) const;
    bool has(uint64_t offset, uint64_t count) const { return clpWithin(offset, count, bytes_.size()); }

private:
    std::span<const uint8_t> bytes_;
};

struct BmpLayout {
    uint32_t headerSize = 0;     // biSize: 12, 40, 52, 56, 108 or 124
    int32_t width = 0;           // >= 0
    int32_t rows = 0;            // |biHeight|
    bool topDown = false;        // biHeight < 0: stored row 0 is the top row
    uint32_t bitsPerPixel = 0;   // biBitCount as stored
    uint32_t compression = DIB_RGB;
    int32_t xPelsPerMeter = 0;
    int32_t yPelsPerMeter = 0;
    // DIB_BITFIELDS only: red, green, blue and alpha masks (alpha only from
    // headers that carry one).
    std::array<uint32_t, 4> masks{};
    // The colour table as RGBQUADs (core RGBTRIPLEs widened), for depths up to 8.
    uint32_t paletteCount = 0;
    std::array<uint8_t, 256 * 4> palette{};
    // Pixel data: from bfOffBits to the end of the file.
    uint64_t pixelOffset = 0;
    uint64_t pixelBytes = 0;
};

// Fills `out` from the file image. Returns CLP_OK, CLP_BAD_FORMAT (bfType,
// header size, dimensions or offsets that do not fit the file),
// CLP_BAD_COMPRESSION (compression other than RGB, RLE8, RLE4, BITFIELDS) or
// CLP_BAD_BPP (a depth the compression does not allow). Dimensions are checked
// for sign only; the caller applies the size limit.
int32_t parseBmp(std::span<const uint8_t> file, BmpLayout& out);

}  // namespace zkbmp

#endif
