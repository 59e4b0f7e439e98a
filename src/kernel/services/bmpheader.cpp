// BMP headers taken apart: see bmpheader.h.
#include "bmpheader.h"

#include <algorithm>
#include <bit>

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

Channel channelOf(uint32_t mask) {
    Channel c;
    c.mask = mask;
    if (mask == 0) return c;
    c.shift = static_cast<uint32_t>(std::countr_zero(mask));
    c.bits = static_cast<uint32_t>(std::bit_width(mask >> c.shift));
    return c;
}

namespace {

// Offsets inside the file: the information header starts behind the 14-byte
// file header.
constexpr uint64_t kInfo = BMP_FILE_HEADER_SIZE;

// The core, information and longer Windows headers; OS/2 2.x headers are
// not a BMP file's.
bool knownHeaderSize(uint32_t size) {
    const ClpDibHeader kind = clpDibHeaderKind(size);
    return kind == ClpDibHeader::Core || kind == ClpDibHeader::Info || kind == ClpDibHeader::Longer;
}

bool depthAllowed(uint32_t compression, uint32_t bpp) {
    switch (compression) {
    case BI_RGB:
        return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    case BI_RLE8: return bpp == 8;
    case BI_RLE4: return bpp == 4;
    case BI_BITFIELDS: return bpp == 16 || bpp == 32;
    default: return false;
    }
}

}  // namespace

int32_t parseBmp(std::span<const uint8_t> file, BmpLayout& out) {
    out = BmpLayout{};
    const LeBytes le(file);

    auto type = le.u16(0);
    auto offBits = le.u32(10);
    auto headerSize = le.u32(kInfo);
    if (!type || *type != 0x4D42 || !offBits || !headerSize) return CLP_BAD_FORMAT;
    if (!knownHeaderSize(*headerSize) || !le.has(kInfo, *headerSize)) return CLP_BAD_FORMAT;
    out.headerSize = *headerSize;

    uint64_t paletteStart = kInfo + *headerSize;
    uint64_t entrySize = 4;
    uint32_t clrUsed = 0;
    int64_t height = 0;

    if (*headerSize == 12) {
        // Core header: unsigned 16-bit dimensions, always bottom-up and
        // uncompressed, RGBTRIPLE colour table.
        out.width = *le.u16(kInfo + 4);
        height = *le.u16(kInfo + 6);
        out.bitsPerPixel = *le.u16(kInfo + 10);
        out.compression = BI_RGB;
        entrySize = 3;
        if (out.bitsPerPixel == 16 || out.bitsPerPixel == 32) return CLP_BAD_BPP;
    } else {
        out.width = *le.s32(kInfo + 4);
        height = *le.s32(kInfo + 8);
        out.bitsPerPixel = *le.u16(kInfo + 14);
        out.compression = *le.u32(kInfo + 16);
        out.xPelsPerMeter = *le.s32(kInfo + 24);
        out.yPelsPerMeter = *le.s32(kInfo + 28);
        clrUsed = *le.u32(kInfo + 32);
    }

    if (out.compression > BI_BITFIELDS) return CLP_BAD_COMPRESSION;
    if (!depthAllowed(out.compression, out.bitsPerPixel)) return CLP_BAD_BPP;

    if (out.compression == BI_BITFIELDS) {
        // A 40-byte header keeps its three masks right behind it; the longer
        // headers carry them inside (alpha from 56 bytes on).
        uint64_t masksAt = kInfo + 40;
        if (*headerSize == 40) {
            if (!le.has(masksAt, 12)) return CLP_BAD_FORMAT;
            paletteStart = masksAt + 12;
        }
        for (int i = 0; i < 3; ++i) out.masks[i] = *le.u32(masksAt + 4 * i);
        out.masks[3] = *headerSize >= 56 ? *le.u32(masksAt + 12) : 0;
    }

    if (out.width < 0) return CLP_BAD_FORMAT;
    if (height < 0) {
        // Top-down rows; RLE streams are bottom-up by definition, and the
        // magnitude of INT32_MIN does not fit.
        if (out.compression == BI_RLE8 || out.compression == BI_RLE4) return CLP_BAD_FORMAT;
        if (height == INT32_MIN) return CLP_BAD_FORMAT;
        height = -height;
        out.topDown = true;
    }
    out.rows = static_cast<int32_t>(height);

    // The colour table lies between the header (and its masks) and the pixels.
    if (*offBits < paletteStart || *offBits > file.size()) return CLP_BAD_FORMAT;
    if (out.bitsPerPixel <= 8) {
        uint64_t capacity = uint64_t{1} << out.bitsPerPixel;
        uint64_t count = clrUsed == 0 ? capacity : std::min<uint64_t>(clrUsed, capacity);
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
