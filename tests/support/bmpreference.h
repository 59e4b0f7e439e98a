// Independent on purpose: a plain reading of the BMP and DIB layouts as the
// format's documentation gives them, written apart from the kernel's decoder
// and the filter, a pixel at a time. It is the oracle that is always there:
// outside decoders come and go with the machine's packages and change with
// their updates, this one only with the tests.
#ifndef BMPREFERENCE_H
#define BMPREFERENCE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace clptest {

// One palette index a pixel for a BI_RLE8 or BI_RLE4 stream, stored rows from
// the bottom; pixels the stream never reaches stay 0. Runs and deltas stop at
// the row's end and never wrap; decoding stops at end of bitmap, past the
// last row, or where the stream ends (keeping an absolute run's pixels that
// came).
inline std::vector<std::vector<uint8_t>> referenceRleIndices(bool rle4, int32_t width, int32_t height,
                                                             const uint8_t* s, size_t n) {
    using Row = std::vector<uint8_t>;
    std::vector<Row> rows(static_cast<size_t>(height), Row(static_cast<size_t>(width), 0));
    size_t i = 0;
    int64_t x = 0, y = 0;
    const auto put = [&](int64_t at, uint8_t v) {
        if (at < width) rows[static_cast<size_t>(y)][static_cast<size_t>(at)] = v;
    };
    const auto nibble = [](uint8_t b, int64_t k) { return static_cast<uint8_t>(k % 2 ? b & 0x0F : b >> 4); };
    while (y < height && n - i >= 2) {
        const uint8_t a = s[i], b = s[i + 1];
        i += 2;
        if (a != 0) {
            for (int64_t k = 0; k < a; ++k) put(x + k, rle4 ? nibble(b, k) : b);
            x = std::min<int64_t>(x + a, width);
        } else if (b == 0) {
            x = 0;
            ++y;
        } else if (b == 1) {
            break;
        } else if (b == 2) {
            if (n - i < 2) break;
            x = std::min<int64_t>(x + s[i], width);
            y += s[i + 1];
            i += 2;
        } else {
            for (int64_t k = 0; k < b; ++k) {
                const size_t at = i + static_cast<size_t>(rle4 ? k / 2 : k);
                if (at >= n) return rows;
                put(x + k, rle4 ? nibble(s[at], k) : s[at]);
            }
            x = std::min<int64_t>(x + b, width);
            const size_t bytes = rle4 ? (b + 1u) / 2 : b;
            i = std::min(n, i + bytes + (bytes & 1));
        }
    }
    return rows;
}

// A BMP file's picture as 8-bit RGBA, top row first.
struct ReferencePicture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgba;
};

// Reads the file header, a core (12), OS/2 2.x (16..64), information (40) or
// version 2..5 (52, 56, 108, 124) header, 1..32 bits, BI_RGB, BI_RLE8,
// BI_RLE4 and BI_BITFIELDS. The fourth byte of a 32-bit BI_RGB pixel is not
// used (the documented rule): such pixels are opaque. Nothing on a damaged
// or unsupported file.
inline std::optional<ReferencePicture> referenceDecodeBmp(const std::vector<uint8_t>& f) {
    const auto u16 = [&](size_t at) -> uint32_t { return f[at] | (f[at + 1] << 8); };
    const auto u32 = [&](size_t at) -> uint32_t {
        return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
    };
    if (f.size() < 26 || f[0] != 'B' || f[1] != 'M') return std::nullopt;
    const size_t pixelsAt = u32(10);
    const uint32_t headerSize = u32(14);
    if (headerSize < 12 || 14 + size_t{headerSize} > f.size()) return std::nullopt;
    const bool core = headerSize == 12;
    const bool os2 = !core && headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 108 &&
                     headerSize != 124;
    int64_t width, height;
    uint32_t bits, compression = 0, clrUsed = 0;
    if (core) {
        width = u16(18);
        height = u16(20);
        bits = u16(24);
    } else {
        width = static_cast<int32_t>(u32(18));
        height = static_cast<int32_t>(u32(22));
        bits = u16(28);
        if (headerSize >= 20) compression = u32(30);
        if (headerSize >= 36) clrUsed = u32(46);
    }
    if (os2 && compression == 3) return std::nullopt;  // OS/2 Huffman, not bit fields
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
    const bool topDown = height < 0;
    if (topDown) height = -height;
    if (width <= 0 || height <= 0 || width > 1 << 16 || height > 1 << 16) return std::nullopt;

    uint32_t masks[4] = {0, 0, 0, 0};
    size_t tableAt = 14 + headerSize;
    if (compression == 3) {
        const size_t masksAt = headerSize == 40 ? tableAt : 14 + 40;
        if (masksAt + 12 > f.size()) return std::nullopt;
        for (int c = 0; c < 3; ++c) masks[c] = u32(masksAt + 4 * c);
        if (headerSize >= 56) masks[3] = u32(14 + 52);
        if (headerSize == 40) tableAt += 12;
    } else if (bits == 16) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (bits == 32) {
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    }
    const size_t entry = core ? 3 : 4;
    const size_t colours = bits > 8 ? 0 : clrUsed ? clrUsed : size_t{1} << bits;
    if (tableAt + colours * entry > f.size()) return std::nullopt;

    ReferencePicture pic;
    pic.width = static_cast<int32_t>(width);
    pic.height = static_cast<int32_t>(height);
    pic.rgba.assign(static_cast<size_t>(width * height * 4), 255);
    const auto setIndex = [&](int64_t x, int64_t top, uint32_t index) {
        uint8_t* p = &pic.rgba[static_cast<size_t>((top * width + x) * 4)];
        const size_t at = tableAt + index * entry;
        if (index < colours) {
            p[0] = f[at + 2], p[1] = f[at + 1], p[2] = f[at];
        } else {
            p[0] = p[1] = p[2] = 0;
        }
    };
    if (compression == 1 || compression == 2) {
        if ((compression == 1) != (bits == 8) || (compression == 2) != (bits == 4) || topDown) return std::nullopt;
        if (pixelsAt > f.size()) return std::nullopt;
        const auto rows = referenceRleIndices(compression == 2, pic.width, pic.height, f.data() + pixelsAt,
                                              f.size() - pixelsAt);
        for (int64_t y = 0; y < height; ++y)
            for (int64_t x = 0; x < width; ++x)
                setIndex(x, height - 1 - y, rows[static_cast<size_t>(y)][static_cast<size_t>(x)]);
        return pic;
    }
    if (compression != 0 && compression != 3) return std::nullopt;
    const size_t stride = static_cast<size_t>((width * bits + 31) / 32 * 4);
    if (pixelsAt > f.size() || (f.size() - pixelsAt) / stride < static_cast<size_t>(height)) return std::nullopt;
    const auto channel = [](uint32_t v, uint32_t mask) -> uint8_t {
        if (mask == 0) return 0;
        int shift = 0;
        while (!((mask >> shift) & 1)) ++shift;
        const uint64_t max = mask >> shift;
        return static_cast<uint8_t>((((v & mask) >> shift) * 255 + max / 2) / max);
    };
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* row = &f[pixelsAt + static_cast<size_t>(y) * stride];
        const int64_t top = topDown ? y : height - 1 - y;
        for (int64_t x = 0; x < width; ++x) {
            if (bits <= 8) {
                const int64_t bit = x * bits;
                const uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                setIndex(x, top, index);
                continue;
            }
            uint32_t v = 0;
            for (uint32_t b = 0; b < bits / 8; ++b) v |= static_cast<uint32_t>(row[x * (bits / 8) + b]) << (8 * b);
            uint8_t* p = &pic.rgba[static_cast<size_t>((top * width + x) * 4)];
            if (bits == 24) {
                p[0] = static_cast<uint8_t>(v >> 16), p[1] = static_cast<uint8_t>(v >> 8), p[2] = static_cast<uint8_t>(v);
            } else {
                for (int c = 0; c < 3; ++c) p[c] = channel(v, masks[c]);
                if (masks[3]) p[3] = channel(v, masks[3]);
            }
        }
    }
    return pic;
}

}  // namespace clptest

#endif
