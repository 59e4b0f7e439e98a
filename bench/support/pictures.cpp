// Synthetic pictures: see pictures.h.
#include "pictures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace clpbench {
namespace {

// ---------------------------------------------------------------------------
// Palettes

void setEntry(Picture& p, int i, int r, int g, int b) {
    // Stored blue first to match the RGBQUAD layout, so callers can pass red, green, blue in the
    // usual order. The index must be 0..255 and each channel 0..255, since the cast would wrap
    // anything larger.
    p.palette[4 * i] = static_cast<uint8_t>(b);
    p.palette[4 * i + 1] = static_cast<uint8_t>(g);
    p.palette[4 * i + 2] = static_cast<uint8_t>(r);
    p.palette[4 * i + 3] = 0;
}

// The 16 VGA colours, a 6x6x6 cube, then 24 greys.
void systemPalette(Picture& p) {
    static const int vga[16][3] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                   {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                   {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                   {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    for (int i = 0; i < 16; ++i) setEntry(p, i, vga[i][0], vga[i][1], vga[i][2]);
    // Blue varies fastest and red slowest, the order that cube() relies on. Levels 1, 2, 3 give i
    // = 36 + 12 + 3 = 51, so entry 67 holds (51, 102, 153).
    for (int i = 0; i < 216; ++i) setEntry(p, 16 + i, (i / 36) * 51, (i / 6 % 6) * 51, (i % 6) * 51);
    for (int i = 0; i < 24; ++i) {
        // The greys run from 8 to 238 in steps of 10. With 16 + 216 + 24 entries all 256 indices
        // have a defined colour.
        int v = 8 + i * 10;
        setEntry(p, 232 + i, v, v, v);
    }
}

// The inverse of the cube loop in systemPalette; a change to either order or base must be made in
// both. White is cube(5, 5, 5) = 231.
int cube(int r, int g, int b) { return 16 + 36 * r + 6 * g + b; }  // each 0..5

// 3 bits red, 3 green, 2 blue.
void palette332(Picture& p) {
    // Each field is stretched to 0..255 with integer division. Index 73 is 010 010 01 in binary,
    // which gives red 2 * 255 / 7 = 72, green 72 and blue 85. photoPicture packs its pixels in
    // this same bit order.
    for (int i = 0; i < 256; ++i) setEntry(p, i, (i >> 5) * 255 / 7, ((i >> 2) & 7) * 255 / 7, (i & 3) * 255 / 3);
}

// Negative sizes become 0 before the cast to size_t, which would otherwise turn them into huge
// numbers. Pixels start at index 0; the palette is left to the caller.
Picture blank(int32_t width, int32_t height) {
    Picture p;
    p.width = std::max(width, 0);
    p.height = std::max(height, 0);
    p.indices.assign(static_cast<size_t>(p.width) * static_cast<size_t>(p.height), 0);
    return p;
}

// ---------------------------------------------------------------------------
// Drawing, clipped to the picture

enum : uint8_t {
    // Indices into the first 16 entries of systemPalette, so drawing with these names is only
    // meaningful on a picture that has that palette.
    kBlack = 0,
    kNavy = 4,
    kTeal = 6,
    kSilver = 7,
    kGrey = 8,
    kWhite = 15,
};

// Holds a reference, not a copy, so the picture must outlive the canvas. Its drawing calls clip to
// the picture, which lets the callers place windows and icons partly outside it.
struct Canvas {
    Picture& p;

    void fill(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t c) {  // [x0, x1) x [y0, y1)
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, p.width);
        y1 = std::min(y1, p.height);
        // An empty or inverted x range has to stop here, because the negative width would become
        // an enormous memset length. An inverted y range needs no test, as the loop simply does
        // not run.
        if (x0 >= x1) return;
        for (int32_t y = y0; y < y1; ++y) std::memset(p.row(y).data() + x0, c, static_cast<size_t>(x1 - x0));
    }
    void dot(int32_t x, int32_t y, uint8_t c) {
        if (x >= 0 && y >= 0 && x < p.width && y < p.height) p.row(y)[static_cast<size_t>(x)] = c;
    }
    // A 3-D edge: light on top and left, dark on bottom and right.
    void bevel(int32_t x0, int32_t y0, int32_t x1, int32_t y1, bool raised) {
        const uint8_t light = raised ? kWhite : kGrey, dark = raised ? kGrey : kWhite;
        fill(x0, y0, x1, y0 + 1, light);
        fill(x0, y0, x0 + 1, y1, light);
        // The dark edges go last and so own the two shared corners, top right and bottom left.
        fill(x0, y1 - 1, x1, y1, dark);
        fill(x1 - 1, y0, x1, y1, dark);
    }
    void panel(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t face, bool raised) {
        fill(x0, y0, x1, y1, face);
        bevel(x0, y0, x1, y1, raised);
    }
};

// Text-like glyphs: 6 x 9 strokes in a 7-pixel advance, built from stems,
// bars, diagonals and dots so that each row of text is short spans of ink.
struct Font {
    static constexpr int kW = 6, kH = 9, kAdvance = 7, kLine = 14;
    std::array<std::array<uint8_t, kW * kH>, 64> glyphs{};

    // Builds 64 random glyphs, each from 2 to 4 strokes that may overlap or repeat. The draws come
    // from the caller's generator, so making the font also advances the sequence that places
    // everything after it.
    explicit Font(Rng& rng) {
        for (auto& g : glyphs) {
            auto set = [&](int x, int y) {
                if (x >= 0 && x < kW && y >= 0 && y < kH) g[static_cast<size_t>(y * kW + x)] = 1;
            };
            const int strokes = 2 + static_cast<int>(rng.below(3));
            // A third of the glyphs start at row 0 and the rest at row 3, which gives the uneven
            // upper edge of real text. The strokes below end by row 7 and column 4, leaving the
            // last row and column of the cell blank.
            const int top = rng.below(3) == 0 ? 0 : 3;  // ascender or x-height
            for (int s = 0; s < strokes; ++s) {
                switch (rng.below(7)) {
                case 0: for (int y = top; y < kH - 1; ++y) set(0, y); break;
                case 1: for (int y = top; y < kH - 1; ++y) set(kW - 2, y); break;
                case 2: for (int x = 0; x < kW - 1; ++x) set(x, top); break;
                case 3: for (int x = 0; x < kW - 1; ++x) set(x, (top + kH - 1) / 2); break;
                case 4: for (int x = 0; x < kW - 1; ++x) set(x, kH - 2); break;
                // The slope is scaled to the glyph's height. With top = 3, i runs 0 to 4 and x = i
                // * 5 / 6 gives 0, 0, 1, 2, 3.
                case 5: for (int i = 0; i < kH - 1 - top; ++i) set(i * (kW - 1) / (kH - top), top + i); break;
                default: set(2, top); set(2, top + 1); break;
                }
            }
        }
    }

    // One line of words from x0 to at most x1; returns nothing, draws ink `c`.
    void line(Canvas& cv, Rng& rng, int32_t x0, int32_t x1, int32_t y, uint8_t c) const {
        int32_t x = x0;
        // A glyph may only start before this point, so its whole cell fits left of x1. From x0 =
        // 10 to x1 = 52 the limit is 45 and at most five letters fit, at 10, 17, 24, 31 and 38. A
        // range of 7 pixels or less draws nothing and takes no random numbers.
        const int32_t end = x1 - kAdvance;
        while (x < end) {
            const int letters = 1 + static_cast<int>(rng.below(9));
            for (int l = 0; l < letters && x < end; ++l, x += kAdvance) {
                // One number is drawn per letter even when the glyph lies outside the picture,
                // since clipping happens later in dot().
                const auto& g = glyphs[rng.below(static_cast<uint32_t>(glyphs.size()))];
                for (int gy = 0; gy < kH; ++gy)
                    for (int gx = 0; gx < kW; ++gx)
                        if (g[static_cast<size_t>(gy * kW + gx)]) cv.dot(x + gx, y + gy, c);
            }
            x += kAdvance;  // the space
        }
    }
};

// A cube colour drawn in a fixed order (argument evaluation order is not).
uint8_t randomCube(Rng& rng) {
    const int r = rng.between(0, 5);
    const int g = rng.between(0, 5);
    const int b = rng.between(0, 5);
    return static_cast<uint8_t>(cube(r, g, b));
}

// A small icon: a framed square of a few colours with some detail.
void icon(Canvas& cv, Rng& rng, int32_t x, int32_t y, int32_t size) {
    // The two colours are drawn in separate statements to fix their order: the face from the cube,
    // the centre from the 16 VGA entries.
    const uint8_t a = randomCube(rng);
    const uint8_t b = static_cast<uint8_t>(rng.below(16));
    cv.fill(x, y, x + size, y + size, a);
    cv.fill(x + size / 4, y + size / 4, x + 3 * size / 4, y + 3 * size / 4, b);
    for (int i = 0; i < size; i += 2) cv.dot(x + i, y + size - 1 - i, kBlack);
    // The bevel comes last so that the frame covers the ends of the diagonal. At size 16 the dot
    // for i = 0 falls on the bottom left corner and is overwritten.
    cv.bevel(x, y, x + size, y + size, true);
}

// Classic 50% scroll-bar track: alternating pixels.
void checker(Canvas& cv, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    // Rows are clipped before the loop to skip useless work; columns are left to dot(). The parity
    // uses picture coordinates, so the pattern does not depend on where the track starts.
    for (int32_t y = std::max(y0, 0); y < std::min(y1, cv.p.height); ++y)
        for (int32_t x = x0; x < x1; ++x) cv.dot(x, y, ((x + y) & 1) ? kWhite : kSilver);
}

// Draws a sunken white area with a scroll bar at its right, then one of three kinds of content,
// documents being twice as likely as the others. The caller makes sure that it is more than 40
// pixels high.
void clientArea(Canvas& cv, Rng& rng, const Font& font, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    cv.panel(x0, y0, x1, y1, kWhite, false);
    const int32_t sx = x1 - 17;  // vertical scroll bar
    checker(cv, sx, y0 + 1, x1 - 1, y1 - 1);
    // The 60 leaves room for both end buttons and the 24-pixel thumb. In an area 100 high the
    // offset is at most 40, so the thumb ends at y0 + 81, just above the lower button at y0 + 83.
    // Shorter areas get offset 0, and the lower button, drawn later, covers any overlap.
    const int32_t thumb = y0 + 17 + rng.between(0, std::max(0, y1 - y0 - 60));
    cv.panel(sx, y0 + 1, x1 - 1, y0 + 17, kSilver, true);
    cv.panel(sx, thumb, x1 - 1, thumb + 24, kSilver, true);
    cv.panel(sx, y1 - 17, x1 - 1, y1 - 1, kSilver, true);
    const int32_t left = x0 + 4, right = sx - 4;

    switch (rng.below(4)) {
    case 0:
    case 1: {  // a document: paragraphs of text
        for (int32_t y = y0 + 4; y + Font::kLine < y1; y += Font::kLine) {
            if (rng.below(8) == 0) continue;  // paragraph break
            // Gives a ragged right edge, up to a third of the width short. The max() keeps a
            // narrow area from passing a negative number, which as unsigned would be a huge range.
            const int32_t margin = right - static_cast<int32_t>(rng.below(static_cast<uint32_t>(std::max(1, (right - left) / 3))));
            font.line(cv, rng, left, margin, y, kBlack);
        }
        break;
    }
    case 2: {  // a list with columns and grid lines
        const int32_t rowH = 18;
        int n = 0;
        for (int32_t y = y0 + 2; y + rowH < y1; y += rowH, ++n) {
            // Odd rows are striped with index 253, which is grey 8 + 21 * 10 = 218, a little
            // lighter than the silver of the grid lines.
            if (n & 1) cv.fill(left - 2, y, right, y + rowH, 255 - 2);
            cv.fill(left - 2, y + rowH - 1, right, y + rowH, kSilver);
            const int32_t cols[] = {left, left + (right - left) / 3, left + 2 * (right - left) / 3, right};
            for (int c = 0; c < 3; ++c) {
                if (c == 0) icon(cv, rng, cols[c], y + 1, 16);
                // The first column's text starts 20 pixels in to clear its 16-pixel icon. Each
                // column ends 4 pixels before the next boundary, which leaves the rule drawn below
                // free of ink.
                font.line(cv, rng, cols[c] + (c == 0 ? 20 : 2), cols[c + 1] - 4, y + 4, kBlack);
                cv.fill(cols[c + 1] - 1, y, cols[c + 1], y + rowH, kSilver);
            }
        }
        break;
    }
    default: {  // a drawing: filled shapes on white, with a caption
        for (int s = 0; s < 6; ++s) {
            const int32_t w = rng.between(20, std::max(21, (right - left) / 2));
            const int32_t h = rng.between(20, std::max(21, (y1 - y0) / 2));
            // If the shape is wider than the space left, the range collapses to left. The fills
            // below cut at right, since the canvas clips only to the picture and would let a shape
            // run over the scroll bar.
            const int32_t x = rng.between(left, std::max(left, right - w));
            const int32_t y = rng.between(y0 + 4, std::max(y0 + 4, y1 - h - 4));
            const uint8_t c = randomCube(rng);
            if (rng.below(2)) {
                cv.fill(x, y, std::min(x + w, right), y + h, c);
            } else {  // an ellipse: the run lengths change every row
                const double rx = w / 2.0, ry = h / 2.0;
                for (int32_t yy = 0; yy < h; ++yy) {
                    const double dy = (yy + 0.5 - ry) / ry;
                    // Half the width of the ellipse at the centre of this row. For w = 40, h = 20
                    // the first row has dy = -0.95 and half = 6, a run of 12 pixels, while row 9
                    // gives half = 19 and a run of 38. The max() keeps rounding from putting a
                    // negative number under the root.
                    const auto half = static_cast<int32_t>(rx * std::sqrt(std::max(0.0, 1.0 - dy * dy)));
                    cv.fill(x + static_cast<int32_t>(rx) - half, y + yy,
                            std::min(x + static_cast<int32_t>(rx) + half, right), y + yy + 1, c);
                }
            }
        }
        font.line(cv, rng, left, right, y1 - Font::kLine - 2, kBlack);
    }
    }
}

// Paints from the outside in and moves y down and bottom up past each bar, so the client area gets
// whatever height remains. Optional bars change how many random numbers are used, and with that
// everything drawn afterwards.
void window(Canvas& cv, Rng& rng, const Font& font, int32_t x0, int32_t y0, int32_t x1, int32_t y1, bool active) {
    cv.panel(x0, y0, x1, y1, kSilver, true);
    cv.bevel(x0 + 1, y0 + 1, x1 - 1, y1 - 1, true);
    // Title bar: a horizontal gradient through a few blues when active.
    const int32_t tx0 = x0 + 4, tx1 = x1 - 4, ty0 = y0 + 4, ty1 = y0 + 22;
    if (active) {
        const int32_t steps = 6;
        for (int32_t s = 0; s < steps; ++s) {
            // Multiplying before dividing makes each strip start where the last one ended, with no
            // gaps. A title 100 wide splits at 0, 16, 33, 50, 66, 83 and 100.
            const int32_t a = tx0 + (tx1 - tx0) * s / steps, b = tx0 + (tx1 - tx0) * (s + 1) / steps;
            // Halving s makes neighbouring strips share a colour: navy, then index 18, then 25
            // twice, then 32 twice.
            cv.fill(a, ty0, b, ty1, static_cast<uint8_t>(s == 0 ? kNavy : cube(0, s / 2, 2 + s / 2)));
        }
    } else {
        cv.fill(tx0, ty0, tx1, ty1, kGrey);
    }
    // Starts after the icon and stops 60 pixels from the end, as the three buttons take 3 * 18 =
    // 54. The other limit caps a title at 24 letter cells.
    font.line(cv, rng, tx0 + 22, std::min(tx1 - 60, tx0 + 22 + 7 * 24), ty0 + 5, active ? kWhite : kSilver);
    icon(cv, rng, tx0 + 2, ty0 + 1, 16);
    for (int b = 0; b < 3; ++b) {
        const int32_t bx = tx1 - 18 * (b + 1);
        cv.panel(bx, ty0 + 2, bx + 16, ty1 - 2, kSilver, true);
        cv.fill(bx + 4, ty1 - 8, bx + 12, ty1 - 6, kBlack);
    }
    // Menu bar and, sometimes, a tool bar.
    int32_t y = ty1 + 1;
    cv.fill(tx0, y, tx1, y + 18, kSilver);
    for (int32_t x = tx0 + 6; x + 60 < tx1 && x < tx0 + 400; x += 56) font.line(cv, rng, x, x + 42, y + 4, kBlack);
    y += 19;
    if (rng.below(2)) {
        cv.panel(tx0, y, tx1, y + 26, kSilver, true);
        for (int32_t x = tx0 + 4; x + 20 < tx1; x += 23) {
            if (rng.below(6) == 0) {
                // The loop step still applies after the continue, so a separator moves the next
                // icon on by 29 pixels in place of 23.
                x += 6;  // separator
                cv.fill(x - 4, y + 3, x - 3, y + 23, kGrey);
                continue;
            }
            icon(cv, rng, x, y + 5, 16);
        }
        y += 27;
    }
    // Status bar, then the client area.
    int32_t bottom = y1 - 4;
    if (rng.below(2)) {
        cv.panel(tx0, bottom - 20, tx1, bottom, kSilver, false);
        font.line(cv, rng, tx0 + 4, tx0 + (tx1 - tx0) / 2, bottom - 15, kBlack);
        bottom -= 21;
    }
    // A window too low for the scroll bar's buttons and thumb keeps its plain silver face.
    if (bottom - y > 40) clientArea(cv, rng, font, tx0, y, tx1, bottom);
}

// ---------------------------------------------------------------------------
// Smooth noise

class ValueNoise {
public:
    ValueNoise(Rng& rng, int32_t width, int32_t height, int32_t spacing) : spacing_(spacing) {
        // The two extra columns cover the partial last cell and the right-hand neighbour that at()
        // reads. For width 100 and spacing 48 there are 4 columns, and x = 99 reads columns 2 and
        // 3. The coordinates given to at() must lie within the width and height given here.
        gw_ = width / spacing + 2;
        gh_ = height / spacing + 2;
        grid_.resize(static_cast<size_t>(gw_) * static_cast<size_t>(gh_));
        for (float& v : grid_) v = static_cast<float>(rng.unit());
    }
    float at(int32_t x, int32_t y) const {
        const float fx = static_cast<float>(x) / static_cast<float>(spacing_);
        const float fy = static_cast<float>(y) / static_cast<float>(spacing_);
        const auto ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
        float tx = fx - static_cast<float>(ix), ty = fy - static_cast<float>(iy);
        // Smoothstep: the slope is 0 at both ends of a cell, so no creases show along the grid
        // lines. A fraction of 0.25 becomes 0.15625.
        tx = tx * tx * (3 - 2 * tx);
        ty = ty * ty * (3 - 2 * ty);
        const float* r0 = grid_.data() + static_cast<size_t>(iy) * static_cast<size_t>(gw_) + ix;
        const float* r1 = r0 + gw_;
        const float top = r0[0] + (r0[1] - r0[0]) * tx;
        const float bottom = r1[0] + (r1[1] - r1[0]) * tx;
        return top + (bottom - top) * ty;
    }

private:
    int32_t spacing_;
    int32_t gw_ = 0, gh_ = 0;
    std::vector<float> grid_;
};

}  // namespace

Picture screenshotPicture(int32_t width, int32_t height, uint64_t seed) {
    Picture p = blank(width, height);
    systemPalette(p);
    // An empty picture still has its palette filled in, but nothing is drawn.
    if (p.indices.empty()) return p;
    Rng rng(seed);
    // The font takes its numbers first, so for one seed the glyphs are the same whatever the
    // picture's size.
    const Font font(rng);
    Canvas cv{p};

    cv.fill(0, 0, p.width, p.height, kTeal);  // the desktop
    const int32_t taskbar = 30;
    for (int32_t y = 8; y + 64 < p.height - taskbar; y += 72) {  // desktop icons with labels
        icon(cv, rng, 24, y, 32);
        font.line(cv, rng, 8, 80, y + 40, kWhite);
    }

    // Four to eight windows, plus one for each full 2097152 pixels. A 3840 x 2160 picture adds 3.
    const int windows = 4 + static_cast<int>(rng.below(5)) + static_cast<int>(p.pixelCount() / (1u << 21));
    for (int w = 0; w < windows; ++w) {
        // The min and max keep the range in order on small pictures. A width of 1920 gives 200 to
        // 1152, a width of 100 gives 100 to 200, and the excess is clipped.
        const int32_t ww = rng.between(std::min(p.width, 200), std::max(200, p.width * 3 / 5));
        const int32_t wh = rng.between(std::min(p.height, 150), std::max(150, p.height * 3 / 5));
        const int32_t x = rng.between(-ww / 8, std::max(0, p.width - ww / 2));
        const int32_t y = rng.between(0, std::max(0, p.height - taskbar - wh / 2));
        // Later windows paint over earlier ones, so the last is on top and is the one drawn as
        // active.
        window(cv, rng, font, x, y, x + ww, y + wh, w == windows - 1);
    }

    // Task bar along the bottom with buttons and a clock.
    const int32_t ty = p.height - taskbar;
    cv.panel(0, ty, p.width, p.height, kSilver, true);
    for (int32_t x = 4, b = 0; x + 160 < p.width - 100 && b < 12; x += 164, ++b) {
        // The third button is drawn pressed. The loop limit keeps the buttons clear of the clock
        // panel.
        cv.panel(x, ty + 4, x + 160, p.height - 3, kSilver, b != 2);
        icon(cv, rng, x + 4, ty + 7, 16);
        font.line(cv, rng, x + 24, x + 150, ty + 10, kBlack);
    }
    cv.panel(p.width - 96, ty + 4, p.width - 4, p.height - 3, kSilver, false);
    font.line(cv, rng, p.width - 88, p.width - 20, ty + 10, kBlack);
    return p;
}

namespace {

// 4 x 4 ordered dither: whether a pixel a fraction t (0..1) of the way from
// one colour to the next takes the next.
bool bayer(int32_t x, int32_t y, double t) {
    static const int kMatrix[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    // A pixel takes the next colour when t passes its threshold, so t sets the share that does. At
    // t = 0.5 the cells 0 to 7 pass, 8 of 16; at t = 0 none do.
    return t * 16 > kMatrix[y & 3][x & 3] + 0.5;
}

// A gradient from grey a to grey b (0..23) across [x0, x1) or down [y0, y1),
// ordered-dithered or in bands.
void greyRamp(Canvas& cv, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int a, int b, bool across, bool dithered) {
    for (int32_t y = std::max(y0, 0); y < std::min(y1, cv.p.height); ++y)
        for (int32_t x = std::max(x0, 0); x < std::min(x1, cv.p.width); ++x) {
            // Measured from the unclipped edges, so a ramp partly outside the picture keeps its
            // slope and is merely cut off.
            const double f = across ? double(x - x0) / std::max(1, x1 - x0) : double(y - y0) / std::max(1, y1 - y0);
            const double v = a + (b - a) * f;
            // The whole part picks the grey and the fraction drives the dither. At v = 8.5 half
            // the pixels get level 8 and half level 9, indices 240 and 241; without dithering all
            // get 8, which makes the bands.
            int level = static_cast<int>(std::floor(v));
            if (dithered && bayer(x, y, v - level)) ++level;
            cv.dot(x, y, static_cast<uint8_t>(232 + std::clamp(level, 0, 23)));
        }
}

// A picture in [x0, x1) x [y0, y1): smooth noise, Floyd-Steinberg dithered
// to the 6 x 6 x 6 cube, each channel on its own.
void ditheredPane(Canvas& cv, Rng& rng, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const int32_t w = x1 - x0, h = y1 - y0;
    if (w <= 0 || h <= 0) return;
    const ValueNoise n[3] = {ValueNoise(rng, w, h, 48), ValueNoise(rng, w, h, 64), ValueNoise(rng, w, h, 40)};
    // Two rows of error, three channels per cell, with a spare cell at each end. Pixel x lives in
    // cell x + 1, so its neighbours at x - 1 and x + 1 need no edge tests.
    std::vector<float> err(static_cast<size_t>(w + 2) * 6, 0.0f);
    for (int32_t y = 0; y < h; ++y) {
        float* cur = err.data() + (y & 1) * (w + 2) * 3;
        float* next = err.data() + ((y + 1) & 1) * (w + 2) * 3;
        // The two rows swap roles by the parity of y. The next row still holds errors already used
        // two rows back and must be cleared before new ones are added.
        std::fill(next, next + (w + 2) * 3, 0.0f);
        for (int32_t x = 0; x < w; ++x) {
            int level[3];
            for (int c = 0; c < 3; ++c) {
                const float want = n[c].at(x, y) * 255.0f + cur[(x + 1) * 3 + c];
                level[c] = std::clamp(static_cast<int>(std::lround(want / 51.0f)), 0, 5);
                // The error is shared 7, 3, 5 and 1 sixteenths among the right, lower left, lower
                // and lower right pixels. A wanted 120 takes level 2, which is 102, and passes on
                // 18 as 7.875, 3.375, 5.625 and 1.125.
                const float e = want - static_cast<float>(level[c] * 51);
                cur[(x + 2) * 3 + c] += e * 7 / 16;
                next[x * 3 + c] += e * 3 / 16;
                next[(x + 1) * 3 + c] += e * 5 / 16;
                next[(x + 2) * 3 + c] += e / 16;
            }
            // Pixels outside the picture are worked out too and dropped only here, because their
            // error feeds into visible neighbours.
            cv.dot(x0 + x, y0 + y, static_cast<uint8_t>(cube(level[0], level[1], level[2])));
        }
    }
}

// A window frame with a title bar; returns the client area's top.
int32_t frame(Canvas& cv, Rng& rng, const Font& font, int32_t x0, int32_t y0, int32_t x1, int32_t y1, bool gradientTitle) {
    cv.panel(x0, y0, x1, y1, kSilver, true);
    const int32_t tx0 = x0 + 3, tx1 = x1 - 3, ty0 = y0 + 3, ty1 = y0 + 19;
    if (gradientTitle) {
        for (int32_t x = tx0; x < tx1; ++x) {
            // The quotient stays below 6, so s is 0 to 5 and s / 2 makes three bands of blue:
            // indices 18, 25 and 32.
            const int s = static_cast<int>(6.0 * (x - tx0) / std::max(1, tx1 - tx0));
            cv.fill(x, ty0, x + 1, ty1, static_cast<uint8_t>(cube(0, s / 2, std::min(5, 2 + s / 2))));
        }
    } else {
        cv.fill(tx0, ty0, tx1, ty1, kNavy);
    }
    font.line(cv, rng, tx0 + 4, std::min(tx1 - 40, tx0 + 4 + 7 * 20), ty0 + 4, kWhite);
    cv.panel(tx1 - 16, ty0 + 2, tx1 - 2, ty1 - 2, kSilver, true);
    return ty1 + 1;
}

}  // namespace

Picture screenKindPicture(int32_t width, int32_t height, uint64_t seed, ScreenKind kind) {
    // With Chrome gone, the default case and the last window count further down stand for
    // Gradients alone.
    if (kind == ScreenKind::Chrome) return screenshotPicture(width, height, seed);
    Picture p = blank(width, height);
    systemPalette(p);
    if (p.indices.empty()) return p;
    Rng rng(seed);
    const Font font(rng);
    Canvas cv{p};
    if (kind == ScreenKind::Gradients) {
        greyRamp(cv, 0, 0, p.width, p.height, 4, 20, false, true);
    } else {
        cv.fill(0, 0, p.width, p.height, kTeal);
    }
    const uint64_t area = p.pixelCount();
    // The count grows with the area so that coverage stays similar at any size. At 1920 x 1080
    // this gives 57 windows for Text, 11 for Panes and 8 for Gradients.
    const int windows = kind == ScreenKind::Text ? 6 + static_cast<int>(area / 40000)
                        : kind == ScreenKind::Panes ? 3 + static_cast<int>(area / 250000)
                                                    : 3 + static_cast<int>(area / 400000);
    for (int i = 0; i < windows; ++i) {
        const int32_t ww = rng.between(std::min(p.width, 120), std::max(120, p.width / 4));
        const int32_t wh = rng.between(std::min(p.height, 90), std::max(90, p.height / 4));
        const int32_t x0 = rng.between(-ww / 8, std::max(0, p.width - ww / 2));
        const int32_t y0 = rng.between(-wh / 8, std::max(0, p.height - wh / 2));
        const int32_t x1 = x0 + ww, y1 = y0 + wh;
        const int32_t top = frame(cv, rng, font, x0, y0, x1, y1, kind == ScreenKind::Gradients);
        const int32_t left = x0 + 3, right = x1 - 3, bottom = y1 - 3;
        cv.fill(left, top, right, bottom, kWhite);
        switch (kind) {
        case ScreenKind::Text:
            // Dense small text, line after line, ink of a few colours.
            for (int32_t y = top + 2; y + Font::kH < bottom; y += Font::kH + 2) {
                // One line in six is navy; of the others one in ten is index 1, dark red. The
                // second number is drawn only when the first test fails.
                const uint8_t ink = rng.below(6) == 0 ? uint8_t{kNavy} : rng.below(10) == 0 ? uint8_t{1} : uint8_t{kBlack};
                font.line(cv, rng, left + 2, right - 2, y, ink);
            }
            break;
        case ScreenKind::Panes: {
            // A picture over most of the window, a caption below.
            const int32_t split = bottom - std::min<int32_t>(2 * Font::kLine, (bottom - top) / 3);
            ditheredPane(cv, rng, left + 2, top + 2, right - 2, split);
            for (int32_t y = split + 2; y + Font::kH < bottom; y += Font::kLine)
                font.line(cv, rng, left + 2, right - 2, y, kBlack);
            break;
        }
        default: {
            // Gradients across or down, dithered or in bands, and a line of text.
            const int a = rng.between(0, 23), b = rng.between(0, 23);
            greyRamp(cv, left, top, right, bottom, a, b, rng.below(2) == 0, rng.below(2) == 0);
            // Picks the ink for contrast with the ramp's average grey: ends of 14 and 12 add up to
            // 26, a light background, and get black.
            font.line(cv, rng, left + 4, right - 4, top + 4, a + b > 24 ? kBlack : kWhite);
        }
        }
    }
    return p;
}

Picture truePhotoPicture(int32_t width, int32_t height, uint64_t seed) {
    Picture p;
    p.width = std::max(width, 0);
    p.height = std::max(height, 0);
    // Fills bgr and leaves indices empty, which marks a true-colour picture; for that reason
    // blank() is not used here.
    p.bgr.resize(3 * static_cast<size_t>(p.width) * static_cast<size_t>(p.height));
    if (p.bgr.empty()) return p;
    Rng rng(seed);
    const ValueNoise l0(rng, p.width, p.height, 512), l1(rng, p.width, p.height, 128),
        l2(rng, p.width, p.height, 32), l3(rng, p.width, p.height, 8);
    const ValueNoise u(rng, p.width, p.height, 384), v(rng, p.width, p.height, 256);
    uint8_t* out = p.bgr.data();
    for (int32_t y = 0; y < p.height; ++y) {
        for (int32_t x = 0; x < p.width; ++x, out += 3) {
            // The weights add up to 1, so the brightness keeps the 0..1 range of the noise, with
            // the broadest octave dominating.
            const float lum = 0.5f * l0.at(x, y) + 0.25f * l1.at(x, y) + 0.15f * l2.at(x, y) + 0.1f * l3.at(x, y);
            const float cu = (u.at(x, y) - 0.5f) * 0.6f, cv = (v.at(x, y) - 0.5f) * 0.6f;
            const float rgb[3] = {lum + cv, lum - 0.35f * cu - 0.5f * cv, lum + cu};
            // One 64-bit number serves the whole pixel: each channel takes two separate 3-bit
            // fields, at bits 0 and 8, 16 and 24, or 32 and 40. Their difference runs from -7 to 7
            // and is most often near 0.
            const uint64_t grain = rng.next();
            for (int c = 0; c < 3; ++c) {
                // Triangular grain of about +-3 levels.
                const int g = static_cast<int>((grain >> (16 * c)) & 7) - static_cast<int>((grain >> (16 * c + 8)) & 7);
                const int value = static_cast<int>(rgb[c] * 255.0f + 0.5f) + g;
                // The channels are computed as red, green, blue and stored in reverse. The clamp
                // matters because both the colour offsets and the grain can leave 0..255.
                out[2 - c] = static_cast<uint8_t>(std::clamp(value, 0, 255));
            }
        }
    }
    return p;
}

Picture photoPicture(int32_t width, int32_t height, uint64_t seed) {
    Picture p = blank(width, height);
    palette332(p);
    if (p.indices.empty()) return p;
    Rng rng(seed);
    // Luminance over four octaves, colour over two broad ones.
    const ValueNoise l0(rng, p.width, p.height, 512), l1(rng, p.width, p.height, 128),
        l2(rng, p.width, p.height, 32), l3(rng, p.width, p.height, 8);
    const ValueNoise u(rng, p.width, p.height, 384), v(rng, p.width, p.height, 256);

    // Floyd-Steinberg error of this row and the next, per channel, in 1/16.
    std::vector<int32_t> err(static_cast<size_t>(p.width + 2) * 6, 0);
    // Both accessors shift x by one cell, so x may run from -1 to width and the edge pixels can
    // pass error outwards without a test.
    auto cur = [&](int32_t x, int c) -> int32_t& { return err[static_cast<size_t>(x + 1) * 3 + c]; };
    auto nxt = [&](int32_t x, int c) -> int32_t& {
        return err[static_cast<size_t>(p.width + 2) * 3 + static_cast<size_t>(x + 1) * 3 + c];
    };
    // The highest level of each channel, for 3, 3 and 2 bits.
    static const int levels[3] = {7, 7, 3};
    for (int32_t y = 0; y < p.height; ++y) {
        auto row = p.row(y);
        for (int32_t x = 0; x < p.width; ++x) {
            const float lum = 0.5f * l0.at(x, y) + 0.25f * l1.at(x, y) + 0.15f * l2.at(x, y) + 0.1f * l3.at(x, y);
            const float cu = (u.at(x, y) - 0.5f) * 0.6f, cv = (v.at(x, y) - 0.5f) * 0.6f;
            const float rgb[3] = {lum + cv, lum - 0.35f * cu - 0.5f * cv, lum + cu};
            int q[3];
            for (int c = 0; c < 3; ++c) {
                // Works in sixteenths of a level, 0 to 4080, so the error can be kept in integers.
                // Clamping the sum stops error from piling up where the colour is out of range.
                const int32_t want = std::clamp(static_cast<int32_t>(rgb[c] * 255.0f * 16.0f) + cur(x, c), 0, 255 * 16);
                // Adding half the divisor rounds to the nearest level. For red, a want of 2000
                // gives 16040 / 4080 = 3; that level stands for 1748, so e is 252 and the shares
                // are 110, 47, 78 and 15, with the remainder of 2 lost to truncation.
                q[c] = std::clamp((want * levels[c] + 255 * 8) / (255 * 16), 0, levels[c]);
                const int32_t e = want - q[c] * 255 * 16 / levels[c];
                cur(x + 1, c) += e * 7 / 16;
                nxt(x - 1, c) += e * 3 / 16;
                nxt(x, c) += e * 5 / 16;
                nxt(x + 1, c) += e / 16;
            }
            // Packed the way palette332 unpacks it: levels 3, 3 and 1 give 96 + 12 + 1 = 109.
            row[static_cast<size_t>(x)] = static_cast<uint8_t>((q[0] << 5) | (q[1] << 2) | q[2]);
        }
        // The next row's errors become this row's.
        std::copy(err.begin() + static_cast<ptrdiff_t>(p.width + 2) * 3, err.end(), err.begin());
        // Cleared only after the copy, so that the next row's sums start from zero.
        std::fill(err.begin() + static_cast<ptrdiff_t>(p.width + 2) * 3, err.end(), 0);
    }
    return p;
}

// Needs no early return for an empty picture: with no rows the loop does not run, and with no
// columns the row spans are empty. The pixel values are raw indices, valid because the palette
// defines all 256.
Picture worstCasePicture(int32_t width, int32_t height, uint64_t seed, WorstCase kind) {
    Picture p = blank(width, height);
    systemPalette(p);
    Rng rng(seed);
    for (int32_t y = 0; y < p.height; ++y) {
        auto row = p.row(y);
        switch (kind) {
        case WorstCase::Noise:
            for (uint8_t& px : row) px = static_cast<uint8_t>(rng.next());
            break;
        case WorstCase::Alternating: {
            const auto a = static_cast<uint8_t>(rng.next());
            // XOR with a number from 1 to 255 changes at least one bit, so b cannot equal a. Each
            // row draws its own two indices.
            const auto b = static_cast<uint8_t>(a ^ (1 + rng.below(255)));
            for (size_t x = 0; x < row.size(); ++x) row[x] = (x & 1) ? b : a;
            break;
        }
        case WorstCase::Pairs: {
            uint8_t last = 0;
            for (size_t x = 0; x < row.size(); x += 2) {
                auto v = static_cast<uint8_t>(rng.next());
                // Stepping by one keeps two pairs from joining into a run of four; 255 wraps to 0,
                // which still differs. The x > 0 test is there because last starts at 0 without
                // any pair having been written.
                if (x > 0 && v == last) v = static_cast<uint8_t>(v + 1);
                last = v;
                row[x] = v;
                // In a row of odd width the final index has no partner and stands alone.
                if (x + 1 < row.size()) row[x + 1] = v;
            }
            break;
        }
        }
    }
    return p;
}

}  // namespace clpbench
