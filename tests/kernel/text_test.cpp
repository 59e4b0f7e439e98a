// The text layer of non-Windows builds: GetTextMetricsA and TextOutA on our
// kernel's contexts, and the built-in font. On Windows the filter calls the
// system's GDI instead, so these tests only run where our layer is built.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "clpgdi.h"
#include "clptest.h"
#include "text_fixture.h"
#include "zktext.h"

namespace {

using clptest::Bytes;
using namespace texttest;

constexpr uint8_t kTextPalette[8] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};

std::vector<uint8_t> glyphOf(uint8_t byte) {
    std::vector<uint8_t> rows(ZK_FONT_CELL_HEIGHT, 0xEE);
    zkTextGlyph(byte, rows.data());
    return rows;
}

bool glyphInk(const std::vector<uint8_t>& rows, int x, int y) { return (rows[y] >> (7 - x)) & 1; }

// A bitmap of our kernel with a device context drawing into it.
struct Canvas {
    BitmapRecord record{};
    ZkDC dc = nullptr;

    Canvas(int32_t width, int32_t height, int32_t bitsPerPixel, const Bytes& palette,
           int32_t rowOrder = ROW_ORDER_BOTTOM_UP) {
        EXPECT_EQ(zkHostCreateBitmap(&record, width, height, bitsPerPixel, palette.data(),
                                     static_cast<int32_t>(palette.size() / 4), rowOrder),
                  CLP_OK);
        dc = zkBitmapDC(&record);
        EXPECT_NE(dc, nullptr);
    }
    ~Canvas() {
        zkReleaseBitmapDC(dc);
        zkHostFreeBitmap(&record);
    }
    // Stored row of picture row y (y from the top).
    uint8_t* row(int32_t y) {
        const int32_t stored =
            record.rowOrder == ROW_ORDER_BOTTOM_UP ? record.height - 1 - y : y;
        return zkHostBitmapRow(&record, stored);
    }
    void fillBytes(uint8_t value) {
        for (int32_t y = 0; y < record.height; ++y)
            std::memset(row(y), value, static_cast<size_t>(record.bytesPerLine));
    }
    bool bit(int32_t x, int32_t y) { return (row(y)[x / 8] >> (7 - x % 8)) & 1; }
};

Bytes textPalette() { return Bytes(kTextPalette, kTextPalette + 8); }

TEST(TextLayer, MetricsAreThoseOfTheDefaultFontOnOurContexts) {
    Canvas canvas(8, 8, 1, textPalette());
    const ZkDC screen = zkScreenDC(0, __LINE__, u"tests/text_layer_test");
    ASSERT_NE(screen, nullptr);
    for (ZkDC dc : {screen, canvas.dc}) {
        TEXTMETRICA tm;
        std::memset(&tm, 0x5A, sizeof tm);
        ASSERT_NE(GetTextMetricsA(static_cast<HDC>(dc), &tm), 0);
        EXPECT_EQ(tm.tmHeight, 16);
        EXPECT_EQ(tm.tmAveCharWidth, 7);
        EXPECT_EQ(tm.tmMaxCharWidth, 7);
        EXPECT_EQ(tm.tmAscent + tm.tmDescent, tm.tmHeight);
        EXPECT_EQ(tm.tmFirstChar, 0x20);
        EXPECT_EQ(tm.tmLastChar, 0xFF);
    }
    int notAContext = 0;
    TEXTMETRICA tm{};
    EXPECT_EQ(GetTextMetricsA(nullptr, &tm), 0);
    EXPECT_EQ(GetTextMetricsA(static_cast<HDC>(&notAContext), &tm), 0);
    EXPECT_EQ(GetTextMetricsA(static_cast<HDC>(screen), nullptr), 0);
}

// The bytes Windows-1252 leaves without a character, beside the control bytes.
bool undefinedIn1252(int c) { return c < 0x20 || c == 0x7F || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D; }

TEST(TextLayer, EveryPrintableByteHasAGlyphOfItsOwnAndTheRestABox) {
    const std::vector<uint8_t> box = glyphOf(0x00);
    std::set<std::vector<uint8_t>> seen;
    for (int c = 0x20; c <= 0xFF; ++c) {
        if (undefinedIn1252(c)) {
            EXPECT_EQ(glyphOf(static_cast<uint8_t>(c)), box) << std::hex << c;
            continue;
        }
        const std::vector<uint8_t> rows = glyphOf(static_cast<uint8_t>(c));
        int ink = 0;
        for (uint8_t r : rows) {
            EXPECT_EQ(r & 0x01, 0) << "glyph 0x" << std::hex << c << " leaves its 7-pixel cell";
            ink += __builtin_popcount(r);
        }
        if (c == 0xA0) {  // the no-break space is a space
            EXPECT_EQ(rows, glyphOf(' '));
            continue;
        }
        if (c == ' ') {
            EXPECT_EQ(ink, 0);
        } else {
            EXPECT_GT(ink, 0) << "glyph 0x" << std::hex << c << " is empty";
        }
        EXPECT_NE(rows, box) << "glyph 0x" << std::hex << c << " is the box";
        EXPECT_TRUE(seen.insert(rows).second) << "glyph 0x" << std::hex << c << " repeats another";
    }
    for (int c : {0x01, 0x09, 0x1F}) EXPECT_EQ(glyphOf(static_cast<uint8_t>(c)), box) << std::hex << c;
    // Hollow: ink on its border, none inside.
    int top = -1, bottom = -1;
    for (int y = 0; y < ZK_FONT_CELL_HEIGHT; ++y)
        if (box[y]) (top < 0 ? top : bottom) = y;
    ASSERT_GE(top, 0);
    ASSERT_GT(bottom, top + 1);
    EXPECT_EQ(box[top], box[bottom]);
    for (int y = top + 1; y < bottom; ++y) EXPECT_EQ(__builtin_popcount(box[y]), 2) << y;
}

// An accented letter is its base letter under or over a mark: the base's ink
// below the mark stays, and the mark adds ink where the base has none.
TEST(TextLayer, AccentedLettersKeepTheirBaseLetter) {
    struct Case {
        uint8_t accented;
        char base;
        int firstBaseRow;  // from here down the accented glyph is the base
    };
    const Case cases[] = {
        {0xE9, 'e', 7}, {0xFC, 'u', 7}, {0xC9, 'E', 4}, {0xD1, 'N', 4}, {0x8A, 'S', 4}, {0xFF, 'y', 7},
    };
    for (const Case& c : cases) {
        const auto a = glyphOf(c.accented), b = glyphOf(static_cast<uint8_t>(c.base));
        for (int y = c.firstBaseRow; y < ZK_FONT_CELL_HEIGHT; ++y)
            EXPECT_EQ(a[y], b[y]) << std::hex << int(c.accented) << " row " << std::dec << y;
        int markInk = 0;
        for (int y = 0; y < c.firstBaseRow; ++y) markInk += __builtin_popcount(a[y] & ~b[y]);
        EXPECT_GT(markInk, 0) << std::hex << int(c.accented) << " has no mark";
    }
    // The cedilla hangs below the letter.
    const auto cc = glyphOf(0xE7), c = glyphOf('c');
    EXPECT_EQ(c[13] | c[14], 0);
    EXPECT_NE(cc[13] | cc[14], 0);
}

// "Hello" as our font draws it, seven pixels a character.
const char* const kHelloArt[16] = {
    "...................................",
    "...................................",
    "...................................",
    "...................................",
    ".#...#..........##.....##..........",
    ".#...#...........#......#..........",
    ".#...#...........#......#..........",
    ".#...#...###.....#......#.....###..",
    ".#####..#...#....#......#....#...#.",
    ".#...#..#####....#......#....#...#.",
    ".#...#..#........#......#....#...#.",
    ".#...#..#...#....#......#....#...#.",
    ".#...#...###....###....###....###..",
    "...................................",
    "...................................",
    "...................................",
};

TEST(TextLayer, HelloLoadsAsOurFontDrawsIt) {
    clptest::TempFile file(textFile(bytesOf("Hello")));
    const clptest::ProbeResult probe = clptest::probe(file);
    ASSERT_EQ(probe.status, CLP_OK);
    ASSERT_EQ(probe.description.width, 35);
    ASSERT_EQ(probe.description.height, 16);
    clptest::LoadTarget target(35, 16, 1);
    ASSERT_EQ(target.load(&file), CLP_OK);
    const Picture p = pictureOf(target.rows(), 35, 16);
    std::string drawn, expected;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 35; ++x) drawn += p.at(x, y) ? '#' : '.';
        drawn += '\n';
        expected += std::string(kHelloArt[y]) + '\n';
    }
    EXPECT_EQ(drawn, expected);
    // The same pixels as the font's own table, cell by cell.
    for (int i = 0; i < 5; ++i) {
        const std::vector<uint8_t> glyph = glyphOf(static_cast<uint8_t>("Hello"[i]));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 7; ++x)
                EXPECT_EQ(p.at(7 * i + x, y), glyphInk(glyph, x, y)) << i << ' ' << x << ',' << y;
    }
}

// Draws at an offset into a bitmap full of ink, in both row orders: the cells
// that fall inside show the glyphs shifted by exactly that offset, on opaque
// white; everything outside them, the row padding included, stays as it was.
TEST(TextLayer, TextOutPlacesCellsAtTheirOffsetAndClipsThem) {
    struct Case {
        int x, y;
        int32_t width, height;
        int32_t rowOrder;
    } cases[] = {
        {3, -2, 20, 20, ROW_ORDER_BOTTOM_UP},   {3, -2, 20, 20, ROW_ORDER_TOP_DOWN},
        {-4, 5, 13, 30, ROW_ORDER_BOTTOM_UP},   {0, 0, 14, 16, ROW_ORDER_BOTTOM_UP},
        {9, 11, 12, 19, ROW_ORDER_BOTTOM_UP},   {-20, -20, 9, 9, ROW_ORDER_TOP_DOWN},
    };
    const char* text = "Wq}";
    for (const Case& c : cases) {
        Canvas canvas(c.width, c.height, 1, textPalette(), c.rowOrder);
        canvas.fillBytes(0xFF);
        ASSERT_NE(TextOutA(static_cast<HDC>(canvas.dc), c.x, c.y, text, 3), 0);
        const std::string at = std::to_string(c.x) + "," + std::to_string(c.y) + " on " +
                               std::to_string(c.width) + "x" + std::to_string(c.height);
        for (int32_t py = 0; py < c.height; ++py) {
            for (int32_t px = 0; px < canvas.record.bytesPerLine * 8; ++px) {
                const int cx = px - c.x, cy = py - c.y;
                bool expected = true;  // untouched ink
                if (px < c.width && cx >= 0 && cx < 21 && cy >= 0 && cy < 16)
                    expected = glyphInk(glyphOf(static_cast<uint8_t>(text[cx / 7])), cx % 7, cy);
                EXPECT_EQ(canvas.bit(px, py), expected) << at << " pixel " << px << "," << py;
            }
        }
    }
}


// Black and white as the bitmap's own pixel values: the palette entries
// nearest to them, or the colours themselves on direct-colour bitmaps.
TEST(TextLayer, InkAndPaperFollowTheBitmapsColours) {
    struct Case {
        const char* name;
        int32_t bitsPerPixel;
        Bytes palette;
        uint32_t ink, paper;
    } cases[] = {
        {"1-bit text palette", 1, textPalette(), 1, 0},
        {"1-bit black first", 1, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}, 0, 1},
        {"4-bit grey ramp", 4, clptest::greyPalette(16), 0, 15},
        {"8-bit grey ramp reversed", 8, {}, 255, 0},
        {"24-bit", 24, {}, 0x000000, 0xFFFFFF},
    };
    cases[3].palette = clptest::greyPalette(256);
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c) cases[3].palette[4 * i + c] = static_cast<uint8_t>(255 - i);

    for (const Case& c : cases) {
        Canvas canvas(7, 16, c.bitsPerPixel, c.palette);
        canvas.fillBytes(0x5A);
        ASSERT_NE(TextOutA(static_cast<HDC>(canvas.dc), 0, 0, "T", 1), 0) << c.name;
        const std::vector<uint8_t> glyph = glyphOf('T');
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 7; ++x) {
                const uint8_t* row = canvas.row(y);
                uint32_t value = 0;
                switch (c.bitsPerPixel) {
                case 1: value = (row[x / 8] >> (7 - x % 8)) & 1; break;
                case 4: value = (row[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F; break;
                case 8: value = row[x]; break;
                default: value = row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16; break;
                }
                EXPECT_EQ(value, glyphInk(glyph, x, y) ? c.ink : c.paper)
                    << c.name << " pixel " << x << "," << y;
            }
        }
    }
}

TEST(TextLayer, TextOutRefusesWhatItCannotDrawAndIgnoresWhatLiesOutside) {
    Canvas canvas(16, 16, 1, textPalette());
    canvas.fillBytes(0x00);
    const HDC dc = static_cast<HDC>(canvas.dc);
    int notAContext = 0;
    EXPECT_EQ(TextOutA(nullptr, 0, 0, "A", 1), 0);
    EXPECT_EQ(TextOutA(static_cast<HDC>(&notAContext), 0, 0, "A", 1), 0);
    EXPECT_EQ(TextOutA(dc, 0, 0, "A", -1), 0);
    EXPECT_EQ(TextOutA(dc, 0, 0, nullptr, 1), 0);
    EXPECT_NE(TextOutA(dc, 0, 0, nullptr, 0), 0);
    EXPECT_NE(TextOutA(static_cast<HDC>(zkScreenDC(0, __LINE__, u"tests/text_layer_test")), 0, 0,
                       "A", 1),
              0);
    // Far outside, in every direction, and a string whose cells run past INT_MAX.
    const std::string longText(1000, 'M');
    const int count = static_cast<int>(longText.size());
    for (auto [x, y] : {std::pair{INT_MIN, 0}, {INT_MAX, 0}, {0, INT_MIN}, {0, INT_MAX},
                        {16, 0}, {0, 16}, {-7 * 1000, 0}, {0, -16}, {INT_MAX - 6, INT_MAX - 15}})
        EXPECT_NE(TextOutA(dc, x, y, longText.c_str(), count), 0) << x << "," << y;
    EXPECT_NE(TextOutA(dc, INT_MIN, 0, longText.c_str(), count), 0);
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x) EXPECT_FALSE(canvas.bit(x, y)) << x << "," << y;
    // A string that starts left of the bitmap shows its later cells.
    ASSERT_NE(TextOutA(dc, -7 * 999, 0, longText.c_str(), count), 0);
    const std::vector<uint8_t> m = glyphOf('M');
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 7; ++x) EXPECT_EQ(canvas.bit(x, y), glyphInk(m, x, y));
}

}  // namespace

#else

TEST(TextLayer, WindowsDrawsWithTheSystemsGdi) { GTEST_SKIP() << "the system's GDI is used"; }

#endif
