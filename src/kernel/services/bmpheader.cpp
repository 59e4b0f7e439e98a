// BMP headers taken apart: see bmpheader.h.
#include "bmpheader.h"

#include <algorithm>

#include "clpbytes.h"
#include "clpdib.h"
#include "zorvkernel.h"

namespace zkbmp {

std::optional<uint16_t> LeBytes::u16(uint64_t offset) const {
    if (!has(offset, 2)) return std::nullopt;
    return readU16le(bytes_.data() + offset);
}

std::optional<uint32_t> LeBytes::u32(uint64_t offset) const {
    if (!has(offset, 4)) return std::nullopt;
    return readU32le(bytes_.data() + offset);
}

std::optional<int32_t> LeBytes::s32(uint64_t offset) const {
    auto v = u32(offset);
    if (!v) return std::nullopt;
    return static_cast<int32_t>(*v);
}

namespace {

// Offsets inside the file: the information header starts behind the 14-byte
// file header.
constexpr uint64_t kInfo = CLP_BMP_FILE_HEADER_SIZE;

// The core, information and longer Windows headers; OS/2 2.x headers are
// not a BMP file's.
bool knownHeaderSize(uint32_t size) {
    const ClpDibHeader kind = clpDibHeaderKind(size);
    return kind == ClpDibHeader::Core || kind == ClpDibHeader::Info || kind == ClpDibHeader::Longer;
}

bool depthAllowed(uint32_t compression, uint32_t bpp) {
    switch (compression) {
    case DIB_RGB:
        return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    case DIB_RLE8: return bpp == 8;
    case DIB_RLE4: return bpp == 4;
    case DIB_BITFIELDS: return bpp == 16 || bpp == 32;
    default: return false;
    }
}

}  // namespace

int32_t parseBmp(std::span<const uint8_t> file, BmpLayout& out) {
    out = BmpLayout{};
    const LeBytes le(file);

    auto type = le.u16(offsetof(ClpBmpFileHeader, type));
    auto offBits = le.u32(offsetof(ClpBmpFileHeader, offBits));
    auto headerSize = le.u32(kInfo);
    if (!type || *type != CLP_BMP_TYPE || !offBits || !headerSize) return CLP_BAD_FORMAT;
    if (!knownHeaderSize(*headerSize) || !le.has(kInfo, *headerSize)) return CLP_BAD_FORMAT;
    // The whole header is in the file, and its own fields lie inside it.
    ClpDibFields fields{};
    if (!clpReadDibFields(file.data() + kInfo, file.size() - kInfo, &fields)) return CLP_BAD_FORMAT;
    out.headerSize = fields.info.size;
    out.width = fields.info.width;
    int64_t height = fields.info.height;
    out.bitsPerPixel = fields.info.bitCount;
    out.compression = fields.info.compression;
    out.xPelsPerMeter = fields.info.xPelsPerMeter;
    out.yPelsPerMeter = fields.info.yPelsPerMeter;

    // A core header has unsigned 16-bit dimensions, is always bottom-up and
    // uncompressed, with an RGBTRIPLE colour table.
    const bool core = fields.kind == ClpDibHeader::Core;
    const uint64_t entrySize = core ? 3 : 4;
    if (core && (out.bitsPerPixel == 16 || out.bitsPerPixel == 32)) return CLP_BAD_BPP;
    if (out.compression > DIB_BITFIELDS) return CLP_BAD_COMPRESSION;
    if (!depthAllowed(out.compression, out.bitsPerPixel)) return CLP_BAD_BPP;

    // A 40-byte header keeps its three masks right behind it, the colour
    // table behind them; the longer headers carry them inside (alpha from 56
    // bytes on).
    const uint64_t paletteStart = kInfo + clpDibTableStart(fields);
    if (const uint32_t masksAt = clpDibMasksAt(fields); masksAt != 0) {
        if (!le.has(kInfo + masksAt, CLP_DIB_MASKS_SIZE)) return CLP_BAD_FORMAT;
        for (uint32_t i = 0; i < 3; ++i) out.masks[i] = *le.u32(kInfo + masksAt + 4 * i);
        const uint32_t alphaAt = clpDibAlphaMaskAt(fields);
        out.masks[3] = alphaAt != 0 ? *le.u32(kInfo + alphaAt) : 0;
    }

    if (out.width < 0) return CLP_BAD_FORMAT;
    if (height < 0) {
        // Top-down rows; RLE streams are bottom-up by definition, and the
        // magnitude of INT32_MIN does not fit.
        if (out.compression == DIB_RLE8 || out.compression == DIB_RLE4) return CLP_BAD_FORMAT;
        if (height == INT32_MIN) return CLP_BAD_FORMAT;
        height = -height;
        out.topDown = true;
    }
    out.rows = static_cast<int32_t>(height);

    // The colour table lies between the header (and its masks) and the pixels.
    if (*offBits < paletteStart || *offBits > file.size()) return CLP_BAD_FORMAT;
    if (out.bitsPerPixel <= 8) {
        uint64_t capacity = uint64_t{1} << out.bitsPerPixel;
        uint64_t count = fields.info.clrUsed == 0 ? capacity : std::min<uint64_t>(fields.info.clrUsed, capacity);
        count = std::min<uint64_t>(count, (*offBits - paletteStart) / entrySize);
        out.paletteCount = static_cast<uint32_t>(count);
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* src = file.data() + paletteStart + i * entrySize;
            uint8_t* dst = out.palette.data() + 4 * i;
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = 0;
        }
    }

    out.pixelOffset = *offBits;
    out.pixelBytes = file.size() - *offBits;
    return CLP_OK;
}

}  // namespace zkbmp
