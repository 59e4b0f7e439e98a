// GetTextMetricsA and TextOutA for builds without Windows GDI: the built-in
// font drawn into the bitmaps behind our kernel's device contexts, with GDI's
// defaults (black text on an opaque white cell, the text's top at y).
#include "clpgdi.h"

#if !defined(_WIN32)

#include <array>
#include <cstdint>

#include "zkhost.h"
#include "zktext.h"

namespace {

enum DcKind { DC_NONE = 0, DC_BITMAP = 1, DC_SCREEN = 2 };

// Where and how one bitmap takes pixels.
struct Surface {
    BitmapRecord* bitmap = nullptr;
    int64_t width = 0;
    int64_t height = 0;
    int32_t bitsPerPixel = 0;
    bool bottomUp = true;
    uint32_t ink = 0;    // pixel value for black
    uint32_t paper = 0;  // pixel value for white
};

// The palette entry nearest to an RGB colour, as GDI maps a colour onto an
// indexed bitmap.
uint32_t nearestEntry(const std::array<uint8_t, 1024>& quads, int32_t count, int rgb) {
    uint32_t best = 0;
    int64_t bestDistance = INT64_MAX;
    for (int32_t i = 0; i < count; ++i) {
        int64_t distance = 0;
        for (int c = 0; c < 3; ++c) {
            const int64_t d = static_cast<int64_t>(quads[4 * i + c]) - rgb;
            distance += d * d;
        }
        if (distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<uint32_t>(i);
        }
    }
    return best;
}

bool openSurface(BitmapRecord* bitmap, Surface* out) {
    if (bitmap == nullptr || !zkHostBitmapValid(bitmap)) return false;
    Surface s;
    s.bitmap = bitmap;
    s.width = bitmap->width;
    s.height = bitmap->height;
    s.bitsPerPixel = bitmap->bitsPerPixel;
    s.bottomUp = bitmap->rowOrder == ROW_ORDER_BOTTOM_UP;
    switch (s.bitsPerPixel) {
    case 1: case 4: case 8: {
        std::array<uint8_t, 1024> quads{};
        const int32_t count = zkHostBitmapPalette(bitmap, quads.data());
        if (count > 0) {
            s.ink = nearestEntry(quads, count, 0x00);
            s.paper = nearestEntry(quads, count, 0xFF);
        } else {
            s.ink = 0;
            s.paper = (1u << s.bitsPerPixel) - 1;
        }
        break;
    }
    case 16: s.ink = 0; s.paper = 0x7FFF; break;
    case 24: s.ink = 0; s.paper = 0xFFFFFF; break;
    case 32: s.ink = 0; s.paper = 0xFFFFFF; break;
    default: return false;
    }
    *out = s;
    return true;
}

void putPixel(uint8_t* row, int64_t x, int32_t bitsPerPixel, uint32_t value) {
    switch (bitsPerPixel) {
    case 1: {
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
        if (value & 1) row[x >> 3] |= mask;
        else row[x >> 3] &= static_cast<uint8_t>(~mask);
        break;
    }
    case 4: {
        const int shift = (x & 1) ? 0 : 4;
        uint8_t& b = row[x >> 1];
        b = static_cast<uint8_t>((b & ~(0x0F << shift)) | ((value & 0x0F) << shift));
        break;
    }
    case 8: row[x] = static_cast<uint8_t>(value); break;
    default: {
        const int bytes = bitsPerPixel / 8;
        for (int i = 0; i < bytes; ++i) row[x * bytes + i] = static_cast<uint8_t>(value >> (8 * i));
        break;
    }
    }
}

// Where one cell lands in the rows of a 1-bit bitmap: a 16-bit window over
// two bytes, and which of its bits are pixels inside the bitmap.
struct CellSpan1 {
    int64_t byte = 0;
    int shift = 0;           // the cell's column 0 within the window
    int clipLeft = 0;        // columns cut off at the bitmap's left edge
    uint32_t visible = 0;    // window bits that may be written
};

CellSpan1 cellSpan1(int64_t left, int64_t width) {
    CellSpan1 span;
    uint32_t columns = 0xFE;  // columns 0 to 6 in bits 7 to 1
    for (int64_t c = 0; c < ZK_FONT_CELL_WIDTH; ++c) {
        const int64_t px = left + c;
        if (px < 0 || px >= width) columns &= ~(0x80u >> c);
    }
    if (columns == 0) return span;
    const int64_t start = left < 0 ? 0 : left;
    span.clipLeft = static_cast<int>(start - left);
    span.byte = start >> 3;
    span.shift = static_cast<int>(start & 7);
    span.visible = ((columns << 8) << span.clipLeft) >> span.shift;
    return span;
}

// The seven pixels of one glyph row at once, on ink or paper as the bits say.
void putCellRow1(uint8_t* row, const CellSpan1& span, uint8_t glyphBits, uint32_t ink,
                 uint32_t paper) {
    const uint32_t pattern =
        ((((ink & 1) ? glyphBits : 0u) | ((paper & 1) ? (~glyphBits & 0xFEu) : 0u)) << 8
         << span.clipLeft) >> span.shift;
    uint8_t* at = row + span.byte;
    const auto high = static_cast<uint8_t>(span.visible >> 8);
    const auto low = static_cast<uint8_t>(span.visible);
    at[0] = static_cast<uint8_t>((at[0] & ~high) | ((pattern >> 8) & high));
    if (low != 0) at[1] = static_cast<uint8_t>((at[1] & ~low) | (pattern & low));
}

}  // namespace

ZK_API BOOL GetTextMetricsA(HDC dc, TEXTMETRICA* metrics) {
    if (metrics == nullptr) return 0;
    const int kind = zkHostDCKind(dc);
    if (kind != DC_BITMAP && kind != DC_SCREEN) return 0;
    *metrics = TEXTMETRICA{};
    metrics->tmHeight = ZK_FONT_CELL_HEIGHT;
    metrics->tmAscent = ZK_FONT_ASCENT;
    metrics->tmDescent = ZK_FONT_DESCENT;
    metrics->tmInternalLeading = 0;
    metrics->tmExternalLeading = 0;
    metrics->tmAveCharWidth = ZK_FONT_CELL_WIDTH;
    metrics->tmMaxCharWidth = ZK_FONT_CELL_WIDTH;
    metrics->tmWeight = 400;
    metrics->tmFirstChar = 0x20;
    metrics->tmLastChar = 0xFF;
    metrics->tmDefaultChar = 0x7F;
    metrics->tmBreakChar = 0x20;
    return 1;
}

ZK_API BOOL TextOutA(HDC dc, int x, int y, const char* text, int count) {
    if (count < 0 || (count > 0 && text == nullptr)) return 0;
    const int kind = zkHostDCKind(dc);
    if (kind == DC_SCREEN) return 1;  // no picture behind the screen here
    if (kind != DC_BITMAP) return 0;
    Surface s;
    if (!openSurface(zkHostDCBitmap(dc), &s)) return 0;

    // The rows of the picture that the line of cells covers; null where clipped.
    uint8_t* rows[ZK_FONT_CELL_HEIGHT] = {};
    bool anyRow = false;
    for (int64_t r = 0; r < ZK_FONT_CELL_HEIGHT; ++r) {
        const int64_t top = static_cast<int64_t>(y) + r;  // picture row, counted from the top
        if (top < 0 || top >= s.height) continue;
        const int64_t stored = s.bottomUp ? s.height - 1 - top : top;
        rows[r] = zkHostBitmapRow(s.bitmap, static_cast<int32_t>(stored));
        anyRow = anyRow || rows[r] != nullptr;
    }
    if (!anyRow) return 1;

    for (int64_t i = 0; i < count; ++i) {
        const int64_t left = static_cast<int64_t>(x) + i * ZK_FONT_CELL_WIDTH;
        if (left >= s.width) break;  // this cell and every later one lie right of the bitmap
        if (left + ZK_FONT_CELL_WIDTH <= 0) continue;
        uint8_t glyph[ZK_FONT_CELL_HEIGHT];
        zkTextGlyph(static_cast<uint8_t>(text[i]), glyph);
        if (s.bitsPerPixel == 1) {
            const CellSpan1 span = cellSpan1(left, s.width);
            if (span.visible == 0) continue;
            for (int r = 0; r < ZK_FONT_CELL_HEIGHT; ++r)
                if (rows[r] != nullptr) putCellRow1(rows[r], span, glyph[r], s.ink, s.paper);
            continue;
        }
        for (int r = 0; r < ZK_FONT_CELL_HEIGHT; ++r) {
            if (rows[r] == nullptr) continue;
            for (int64_t c = 0; c < ZK_FONT_CELL_WIDTH; ++c) {
                const int64_t px = left + c;
                if (px < 0 || px >= s.width) continue;
                putPixel(rows[r], px, s.bitsPerPixel, (glyph[r] & (0x80 >> c)) ? s.ink : s.paper);
            }
        }
    }
    return 1;
}

#endif
