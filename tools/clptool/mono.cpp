#include "mono.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace clptool {

namespace {

// 0x00RRGGBB of pixel x of a stored row.
uint32_t colourAt(const uint8_t* row, int64_t x, int bpp, const std::vector<uint8_t>& quads) {
    if (bpp >= 24) {
        const uint8_t* p = row + x * (bpp / 8);
        return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
    }
    const uint64_t bit = static_cast<uint64_t>(x) * bpp;
    const unsigned i = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
    if (4 * size_t{i} + 2 >= quads.size()) return 0;  // past the palette: black
    return (uint32_t{quads[4 * i + 2]} << 16) | (uint32_t{quads[4 * i + 1]} << 8) | quads[4 * i];
}

// Luminance after the television weights, 0 to 255.
int luminance(uint32_t c) {
    return static_cast<int>((299 * (c >> 16) + 587 * ((c >> 8) & 0xFF) + 114 * (c & 0xFF) + 500) / 1000);
}

void setBit(uint8_t* row, int64_t x) { row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80 >> (x % 8))); }

}  // namespace

IoResult toBlackAndWhite(const KernelBitmap& source, KernelBitmap& out, bool dither) {
    const int bpp = source.bitsPerPixel();
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)
        return {"cannot make a " + std::to_string(bpp) + "-bit image black and white", true};
    const int32_t width = source.width(), height = source.height();
    const std::vector<uint8_t> quads = source.palette();

    // Up to two colours are kept as they are.
    uint32_t seen[2] = {0, 0};
    int distinct = 0;
    for (int32_t y = 0; y < height && distinct <= 2; ++y) {
        const uint8_t* row = source.topRow(y);
        for (int64_t x = 0; x < width && distinct <= 2; ++x) {
            const uint32_t c = colourAt(row, x, bpp, quads);
            if (distinct > 0 && c == seen[0]) continue;
            if (distinct > 1 && c == seen[1]) continue;
            if (distinct < 2) seen[distinct] = c;
            ++distinct;
        }
    }
    const bool keep = distinct <= 2;
    if (distinct == 1) seen[1] = seen[0];
    auto quad = [](uint32_t c) {
        return std::vector<uint8_t>{uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 0};
    };
    std::vector<uint8_t> palette = keep ? quad(seen[0]) : quad(0xFFFFFF);
    const std::vector<uint8_t> second = keep ? quad(seen[1]) : quad(0);
    palette.insert(palette.end(), second.begin(), second.end());

    int32_t status = out.create(width, height, 1, palette.data(), 2, ROW_ORDER_TOP_DOWN);
    if (status == CLP_NO_MEMORY) return {"image too large for the kernel"};
    if (status != CLP_OK) return {"the kernel refused a 1-bit bitmap", true};
    out.record()->xResolution = source.record()->xResolution;
    out.record()->yResolution = source.record()->yResolution;

    // Error carried to this row and the next, two cells of margin each side.
    std::vector<int> here(static_cast<size_t>(width) + 2, 0), below(here.size(), 0);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = source.topRow(y);
        uint8_t* to = out.topRow(y);
        std::memset(to, 0, static_cast<size_t>(out.bytesPerLine()));
        for (int64_t x = 0; x < width; ++x) {
            const uint32_t c = colourAt(in, x, bpp, quads);
            if (keep) {
                if (c != seen[0]) setBit(to, x);
                continue;
            }
            const int want = luminance(c) + (dither ? here[static_cast<size_t>(x) + 1] / 16 : 0);
            const bool white = want >= 128;
            if (!white) setBit(to, x);
            if (!dither) continue;
            const int error = (want - (white ? 255 : 0)) * 16;
            // Floyd-Steinberg: 7/16 right, 3/16 below left, 5/16 below, 1/16 below right.
            here[static_cast<size_t>(x) + 2] += error * 7 / 16;
            below[static_cast<size_t>(x)] += error * 3 / 16;
            below[static_cast<size_t>(x) + 1] += error * 5 / 16;
            below[static_cast<size_t>(x) + 2] += error / 16;
        }
        here.swap(below);
        std::fill(below.begin(), below.end(), 0);
    }
    return {};
}

}  // namespace clptool
