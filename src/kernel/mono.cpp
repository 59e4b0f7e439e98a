// One bit per pixel as people mean it: black and white, not the two colours a
// quantizer would pick. Shared by every host so that clptool and the embedding
// API write the same files.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "zkhost.h"

namespace {

// 0x00RRGGBB of pixel x of a row.
uint32_t colourAt(const uint8_t* row, int64_t x, int bpp, const uint8_t* quads, int32_t count) {
    if (bpp >= 24) {
        const uint8_t* p = row + x * (bpp / 8);
        return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
    }
    const uint64_t bit = static_cast<uint64_t>(x) * static_cast<uint64_t>(bpp);
    const unsigned i = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
    if (static_cast<int32_t>(i) >= count) return 0;  // past the palette: black
    return (uint32_t{quads[4 * i + 2]} << 16) | (uint32_t{quads[4 * i + 1]} << 8) | quads[4 * i];
}

// Luminance after the television weights, 0 to 255.
int luminance(uint32_t c) {
    return static_cast<int>((299 * (c >> 16) + 587 * ((c >> 8) & 0xFF) + 114 * (c & 0xFF) + 500) / 1000);
}

void setBit(uint8_t* row, int64_t x) { row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80 >> (x % 8))); }

}  // namespace

int32_t zkHostToBlackAndWhite(const BitmapRecord* source, BitmapRecord* out, int32_t dither) {
    if (!source || !out || source == out) return CLP_FAILURE;
    auto* in = const_cast<BitmapRecord*>(source);
    if (!zkHostBitmapValid(source)) return CLP_FAILURE;
    const int bpp = source->bitsPerPixel;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return CLP_BAD_BPP;
    const int32_t width = source->width, height = source->height;
    uint8_t quads[1024] = {};
    const int32_t count = std::clamp(zkHostBitmapPalette(source, quads), 0, 256);

    // Up to two colours are kept as they are.
    uint32_t seen[2] = {0, 0};
    int distinct = 0;
    for (int32_t y = 0; y < height && distinct <= 2; ++y) {
        const uint8_t* row = zkHostBitmapTopDownRow(in, y);
        if (!row) return CLP_FAILURE;
        for (int64_t x = 0; x < width && distinct <= 2; ++x) {
            const uint32_t c = colourAt(row, x, bpp, quads, count);
            if (distinct > 0 && c == seen[0]) continue;
            if (distinct > 1 && c == seen[1]) continue;
            if (distinct < 2) seen[distinct] = c;
            ++distinct;
        }
    }
    const bool keep = distinct <= 2;
    if (distinct == 1) seen[1] = seen[0];
    const uint32_t first = keep ? seen[0] : 0xFFFFFF, second = keep ? seen[1] : 0;
    const uint8_t palette[8] = {uint8_t(first), uint8_t(first >> 8), uint8_t(first >> 16), 0,
                                uint8_t(second), uint8_t(second >> 8), uint8_t(second >> 16), 0};

    // Error carried to this row and the next, two cells of margin each side.
    std::vector<int32_t> here, below;
    try {
        if (dither && !keep) {
            here.assign(static_cast<size_t>(width) + 2, 0);
            below.assign(here.size(), 0);
        }
    } catch (const std::bad_alloc&) {
        return CLP_NO_MEMORY;
    }

    BitmapRecord made{};
    int32_t status = zkHostCreateBitmap(&made, width, height, 1, palette, 2, ROW_ORDER_TOP_DOWN);
    if (status != CLP_OK) return status;
    made.xResolution = source->xResolution;
    made.yResolution = source->yResolution;

    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* from = zkHostBitmapTopDownRow(in, y);
        uint8_t* to = zkHostBitmapTopDownRow(&made, y);
        if (!from || !to) {
            zkHostFreeBitmap(&made);
            return CLP_FAILURE;
        }
        std::memset(to, 0, static_cast<size_t>(made.bytesPerLine));
        for (int64_t x = 0; x < width; ++x) {
            const uint32_t c = colourAt(from, x, bpp, quads, count);
            if (keep) {
                if (c != seen[0]) setBit(to, x);
                continue;
            }
            const size_t at = static_cast<size_t>(x);
            const int want = luminance(c) + (dither ? here[at + 1] / 16 : 0);
            const bool white = want >= 128;
            if (!white) setBit(to, x);
            if (!dither) continue;
            const int error = (want - (white ? 255 : 0)) * 16;
            // Floyd-Steinberg: 7/16 right, 3/16 below left, 5/16 below, 1/16 below right.
            here[at + 2] += error * 7 / 16;
            below[at] += error * 3 / 16;
            below[at + 1] += error * 5 / 16;
            below[at + 2] += error / 16;
        }
        if (dither) {
            here.swap(below);
            std::fill(below.begin(), below.end(), 0);
        }
    }
    *out = made;
    return CLP_OK;
}
