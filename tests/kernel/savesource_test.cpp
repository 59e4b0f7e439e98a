// Our save services (prepare, rows, release) on bitmaps of every depth our
// kernel holds, and whole round trips: fltSave through them, then fltLoad.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "clptest.h"
#include "faultsweep_gtest.h"
#include "filter_internal.h"
#include "savesource.h"
#include "zkservices.h"
#include "zkinstrument.h"

namespace {

using clptest::Bytes;
using Colour = uint32_t;  // 0x00RRGGBB

// Bytes come in blue, green, red order, so 56 34 12 reads as 0x123456. Palette entries and 32-bit
// pixels go through here too, and their fourth byte is never looked at.
Colour fromBgr(const uint8_t* p) { return (Colour{p[2]} << 16) | (Colour{p[1]} << 8) | p[0]; }

// A bitmap of our kernel, freed with the scope.
struct Bitmap {
    BitmapRecord record{};
    // Set only when creation succeeded; the destructor depends on it so that a refused bitmap is
    // not freed.
    bool live = false;
    Bitmap(int32_t width, int32_t height, int32_t bpp, const Bytes& quads, int32_t rowOrder) {
        live = zkHostCreateBitmap(&record, width, height, bpp, quads.empty() ? nullptr : quads.data(),
                                  static_cast<int32_t>(quads.size() / 4), rowOrder) == CLP_OK;
    }
    ~Bitmap() {
        if (live) zkHostFreeBitmap(&record);
    }
    // `r` counts rows as stored, not lines of the picture: in a bottom-up bitmap row 0 is the
    // bottom line, so callers that think in lines convert first.
    uint8_t* row(int32_t r) { return zkHostBitmapRow(&record, r); }
};

// The leftmost pixel sits in the highest bits. At 1 bit, x = 10 is byte 1 shifted right by 5; at 4
// bits, x = 3 is the low half of byte 1.
uint32_t indexAt(const uint8_t* row, int bpp, int32_t x) {
    switch (bpp) {
    case 1: return (row[x / 8] >> (7 - x % 8)) & 1;
    case 4: return (row[x / 2] >> (x % 2 ? 0 : 4)) & 15;
    default: return row[x];
    }
}

// Inverse of indexAt. Below 8 bits the byte is read, masked and written back so that the
// neighbouring pixels keep their values, and `v` is cut to the width of the pixel so that it
// cannot spill into them.
void putIndex(uint8_t* row, int bpp, int32_t x, uint32_t v) {
    switch (bpp) {
    case 1: row[x / 8] = static_cast<uint8_t>((row[x / 8] & ~(0x80 >> (x % 8))) | ((v & 1) << (7 - x % 8))); break;
    case 4: {
        int shift = x % 2 ? 0 : 4;
        row[x / 2] = static_cast<uint8_t>((row[x / 2] & ~(15 << shift)) | ((v & 15) << shift));
        break;
    }
    default: row[x] = static_cast<uint8_t>(v);
    }
}

// Pixel x of a row at `bpp`, as a colour; `quads` for indexed depths.
Colour colourAt(const uint8_t* row, int bpp, int32_t x, const uint8_t* quads) {
    switch (bpp) {
    case 16: {
        unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
        // Repeats the top bits of the 5-bit value below it so that the full range is reached: 31
        // becomes 248 | 7 = 255, where a plain shift would stop at 248.
        auto e = [](unsigned c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); };
        uint8_t bgr[3] = {e(v & 31), e((v >> 5) & 31), e((v >> 10) & 31)};
        return fromBgr(bgr);
    }
    case 24: return fromBgr(row + 3 * x);
    case 32: return fromBgr(row + 4 * x);
    // Indexed depths look the colour up, so `quads` must not be null here; the truecolour cases
    // above never touch it.
    default: return fromBgr(quads + 4 * indexAt(row, bpp, x));
    }
}

// Handles truecolour depths only; any other depth leaves the row as it was. At 16 bits the low
// three bits of each channel are lost, so a colour reads back unchanged only if it is one that
// colourAt can produce.
void putColour(uint8_t* row, int bpp, int32_t x, Colour c) {
    uint8_t b = c & 0xFF, g = (c >> 8) & 0xFF, r = (c >> 16) & 0xFF;
    switch (bpp) {
    case 16: {
        unsigned v = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
        row[2 * x] = static_cast<uint8_t>(v);
        row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
        break;
    }
    case 24: row[3 * x] = b; row[3 * x + 1] = g; row[3 * x + 2] = r; break;
    // The fourth byte gets a non-zero value, so code that took it for part of the colour would
    // show up in the comparisons.
    case 32: row[4 * x] = b; row[4 * x + 1] = g; row[4 * x + 2] = r; row[4 * x + 3] = 0x7F; break;
    }
}

// A distinct palette of 2^bpp entries.
Bytes distinctQuads(int bpp) {
    Bytes q;
    // The second byte, 255 - i, differs for each i up to 255, which alone keeps all entries
    // distinct even at 8 bits.
    for (int i = 0; i < (1 << bpp); ++i)
        q.insert(q.end(), {static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i),
                           static_cast<uint8_t>((i * 37) & 0xF8), 0});
    return q;
}

// A source of `bpp` with `colours` distinct colours (indices, or colours of a
// 555-exact set for truecolour), in a pattern of runs and noise.
void fill(Bitmap& bmp, int bpp, int colours, uint32_t seed) {
    std::mt19937 rng(seed);
    BitmapRecord& r = bmp.record;
    for (int32_t y = 0; y < r.height; ++y) {
        uint8_t* row = bmp.row(y);
        for (int32_t x = 0; x < r.width; ++x) {
            // Groups of five columns alternate between noise and a ramp. In row 0, x = 0 to 4 is
            // noise, 5 to 14 counts upwards, and 15 to 19 is noise again; each further row shifts
            // the groups and moves the ramp on by 37.
            uint32_t k = (x / 5 + y) % 3 == 0 ? rng() % colours : static_cast<uint32_t>((x + 37 * y) % colours);
            // Every colour shows at least once.
            int64_t at = int64_t{y} * r.width + x;
            // The first `colours` pixels in stored order take 0, 1, 2 and so on. This holds only
            // if the bitmap has at least that many pixels: 37 x 23 = 851 is enough for 300.
            if (at < colours) k = static_cast<uint32_t>(at);
            if (bpp <= 8) {
                putIndex(row, bpp, x, k);
            } else {
                // Distinct colours whose channels survive 5-bit storage.
                Colour c = ((k * 8) & 0xF8) << 16 | (((k / 32) * 8) & 0xF8) << 8 | (((k / 1024) * 8) & 0xF8);
                // The channels are the base-32 digits of k times 8, lowest digit in red. k = 299
                // is 9 * 32 + 11, giving red 88, green 72 and blue 0, so different k below 32768
                // give different colours.
                putColour(row, bpp, x, c);
            }
        }
    }
}

// Holds what zkPrepareSource hands out and gives it back at the end of the scope. The source must
// outlive it, because both fetching rows and releasing use it. Check `status` before calling row()
// or colour().
struct Prepared {
    BitmapRecord* prepared = nullptr;
    uint32_t flags = 0x1000;
    uint8_t* rowBuffer = nullptr;
    uint8_t* palette = nullptr;
    int32_t status = 0;
    BitmapRecord* source = nullptr;

    Prepared(BitmapRecord* src, int32_t bpp, uint32_t flagBits = 0x1000) : flags(flagBits), source(src) {
        status = zkPrepareSource(src, &prepared, bpp, &flags, &rowBuffer, 1, 0, 0, &palette);
    }
    ~Prepared() { release(); }
    // May run twice, once by hand and once from the destructor, so the service has to accept
    // pointers it has already released.
    void release() { zkReleaseSource(source, &prepared, &flags, &rowBuffer, &palette); }
    // Each call overwrites the same row buffer. The returned pointer is good only until the next
    // row() or colour(), so a caller that needs two rows must copy the first.
    const uint8_t* row(int32_t index) {
        int32_t s = zkGetSourceRow(source, prepared, rowBuffer, index, 1, flags, 0, 0, palette);
        // A failure is recorded but does not stop the test, and the buffer is returned whatever it
        // holds.
        EXPECT_EQ(s, CLP_OK) << index;
        return rowBuffer;
    }
    Colour colour(int32_t index, int32_t x) {
        // Palette entries start 8 bytes into the block. A 24-bit result has no palette, and
        // colourAt does not need one at that depth. The whole row is fetched again for every pixel
        // asked for.
        return colourAt(row(index), prepared->bitsPerPixel, x, palette ? palette + 8 : nullptr);
    }
};

const int32_t kSourceDepths[] = {1, 4, 8, 16, 24, 32};
// 16 and 32 are missing because zkPrepareSource refuses them, as RefusalsLeaveNothingToRelease
// checks.
const int32_t kTargetDepths[] = {1, 4, 8, 24};

TEST(SaveServices, EveryDepthToEveryTargetWithFewColoursIsExact) {
    for (int32_t from : kSourceDepths) {
        for (int32_t to : kTargetDepths) {
            for (int32_t rowOrder : {int32_t{ROW_ORDER_BOTTOM_UP}, int32_t{ROW_ORDER_TOP_DOWN}}) {
                SCOPED_TRACE(testing::Message() << from << " -> " << to << " rowOrder " << rowOrder);
                // Stands outside the inner block so that `p` and then `source` are destroyed
                // before the balance is checked.
                clptest::KernelAudit audit;
                {
                    // The count must fit both sides or the result could not be exact: 8 to 4 bits
                    // uses min(16, 256) = 16, 1 to 24 uses 2, and 24 to 24 uses 300, more than any
                    // palette holds.
                    int colours = std::min(to == 24 ? 300 : 1 << to, from <= 8 ? 1 << from : 300);
                    Bitmap source(37, 23, from, from <= 8 ? distinctQuads(from) : Bytes{}, rowOrder);
                    ASSERT_TRUE(source.live);
                    // Two different values, one of them negative, show that each resolution is
                    // carried over unchanged and that the two are not swapped.
                    source.record.xResolution = 3937;
                    source.record.yResolution = -12;
                    fill(source, from, colours, 7);
                    // Room for 256 entries of four bytes, the largest palette.
                    Bytes sourceQuads(1024);
                    zkHostBitmapPalette(&source.record, sourceQuads.data());

                    Prepared p(&source.record, to);
                    ASSERT_EQ(p.status, CLP_OK);
                    const BitmapRecord& d = *p.prepared;
                    EXPECT_EQ(d.width, 37);
                    EXPECT_EQ(d.height, 23);
                    EXPECT_EQ(d.bitsPerPixel, to);
                    EXPECT_EQ(d.bytesPerLine, static_cast<int32_t>(clptest::strideOf(37, to)));
                    EXPECT_EQ(d.rowOrder, rowOrder);
                    EXPECT_EQ(d.xResolution, 3937);
                    EXPECT_EQ(d.yResolution, -12);
                    ASSERT_NE(p.rowBuffer, nullptr);
                    EXPECT_EQ(p.palette != nullptr, to <= 8);
                    std::set<Colour> used;
                    for (int32_t r = 0; r < 23; ++r)
                        for (int32_t x = 0; x < 37; ++x) {
                            Colour want = colourAt(source.row(r), from, x, sourceQuads.data());
                            // Row r can be compared with row r because the prepared bitmap keeps
                            // the row order of the source. Colours are compared, not indices,
                            // since the target may number its palette differently.
                            ASSERT_EQ(p.colour(r, x), want) << "row " << r << " x " << x;
                            used.insert(want);
                        }
                    // Checks the test's own input: had fill left a colour out, the exact match
                    // above would prove less than it claims.
                    EXPECT_EQ(used.size(), static_cast<size_t>(colours));
                }
                audit.expectBalanced();
            }
        }
    }
}

TEST(SaveServices, SameDepthKeepsPixelsAndPalette) {
    for (int32_t bpp : {1, 4, 8}) {
        SCOPED_TRACE(bpp);
        Bytes quads = distinctQuads(bpp);
        // At 1 bit the table has only two entries, so this adds a zero third one; at 4 and 8 bits
        // it cuts the table short.
        quads.resize(4 * 3);  // only three entries given; the rest reads as zero
        Bitmap source(19, 5, bpp, quads, ROW_ORDER_BOTTOM_UP);
        // Indices stay below the number of entries given, so no pixel points into the zero part of
        // the table.
        fill(source, bpp, bpp == 1 ? 2 : 3, 3);
        Prepared p(&source.record, bpp);
        ASSERT_EQ(p.status, CLP_OK);
        for (int32_t r = 0; r < 5; ++r) {
            const uint8_t* row = p.row(r);
            // Compares up to bytesPerLine, so the padding at the end of each row has to match as
            // well.
            EXPECT_EQ(Bytes(row, row + p.prepared->bytesPerLine),
                      Bytes(source.row(r), source.row(r) + source.record.bytesPerLine));
        }
        Bytes table(p.palette + 8, p.palette + 8 + (4 << bpp));
        Bytes expected = quads;
        // At 4 bits the 12 bytes grow to 64 with zeros; at 1 bit they shrink to 8, which drops the
        // third entry.
        expected.resize(static_cast<size_t>(4 << bpp), 0);
        if (bpp == 1) expected.resize(8);
        EXPECT_EQ(table, expected);
    }
}

TEST(SaveServices, ExactPaletteIsTheImageColoursInAscendingOrder) {
    Bitmap source(16, 4, 24, {}, ROW_ORDER_BOTTOM_UP);
    // Listed out of order on purpose for the check: sorted as 0xRRGGBB numbers they are 000000,
    // 00FF00, 123456, FFFFFF.
    const Colour colours[] = {0xFFFFFF, 0x000000, 0x123456, 0x00FF00};
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t x = 0; x < 16; ++x) putColour(source.row(r), 24, x, colours[(x + r) % 4]);
    Prepared p(&source.record, 4);
    ASSERT_EQ(p.status, CLP_OK);
    EXPECT_EQ(p.palette[0], 4);  // entries in use
    const uint8_t* t = p.palette + 8;
    EXPECT_EQ(fromBgr(t), 0x000000u);
    EXPECT_EQ(fromBgr(t + 4), 0x00FF00u);
    EXPECT_EQ(fromBgr(t + 8), 0x123456u);
    EXPECT_EQ(fromBgr(t + 12), 0xFFFFFFu);
    // Four colours in a table of sixteen: the entries past the count must be zero, not leftovers.
    for (int i = 4; i < 16; ++i) EXPECT_EQ(fromBgr(t + 4 * i), 0u) << i;
}

// A smooth photo-like picture: many more colours than the palette holds.
void photo(Bitmap& bmp) {
    for (int32_t y = 0; y < bmp.record.height; ++y)
        for (int32_t x = 0; x < bmp.record.width; ++x) {
            // Red climbs with x and green with y. At 128 x 96 both rise by more than 1 per pixel,
            // so all 12288 pixels differ in colour. Blue is a wave between 28 and 228.
            double fx = x / double(bmp.record.width), fy = y / double(bmp.record.height);
            auto ch = [](double v) { return static_cast<Colour>(std::clamp(v, 0.0, 255.0)); };
            Colour c = ch(255 * fx) << 16 | ch(255 * fy) << 8 | ch(128 + 100 * std::sin(6 * fx + 4 * fy));
            putColour(bmp.row(y), 24, x, c);
        }
}

double channelError(Colour a, Colour b) {
    double e = 0;
    // The casts to int matter: the difference of two unsigned values would wrap when b is the
    // larger. 0x102030 against 0x132030 gives 3 / 3 = 1.
    for (int s = 0; s < 24; s += 8) e += std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF));
    return e / 3;
}

TEST(SaveServices, QuantizerKeepsPhotoContentClose) {
    const int32_t w = 128, h = 96;
    Bitmap colour(w, h, 24, {}, ROW_ORDER_BOTTOM_UP);
    photo(colour);
    Bitmap grey(w, h, 24, {}, ROW_ORDER_TOP_DOWN);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Runs from 0 in one corner to 255 in the opposite one, where x + y = 127 + 95 = 222 =
            // w + h - 2.
            Colour v = static_cast<Colour>((x + y) * 255 / (w + h - 2));
            putColour(grey.row(y), 24, x, v << 16 | v << 8 | v);
        }
    // The limits encode what dithering trades. At 8 bits it may be further off per pixel (7.0
    // against 5.5) but must be closer in block averages (2.0 against 3.0). With two greys single
    // pixels are far off, so only the block limit says much.
    struct Case {
        Bitmap* image;
        int32_t bpp;
        uint32_t flags;
        double pixelError;  // mean per channel, pixel by pixel
        double blockError;  // mean per channel of 4x4 block averages
    } cases[] = {
        {&colour, 8, 0x1000 | ZK_SAVE_FLAG_NO_DITHER, 5.5, 3.0},
        {&colour, 8, 0x1000, 7.0, 2.0},
        {&colour, 4, 0x1000 | ZK_SAVE_FLAG_NO_DITHER, 20.0, 18.0},
        {&colour, 4, 0x1000, 25.0, 12.0},
        {&grey, 1, 0x1000, 130.0, 16.0},
        {&grey, 4, 0x1000 | ZK_SAVE_FLAG_NO_DITHER, 6.0, 6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << " flags " << c.flags);
        clptest::KernelAudit audit;
        {
            BitmapRecord* src = &c.image->record;
            Prepared p(src, c.bpp, c.flags);
            ASSERT_EQ(p.status, CLP_OK);
            // The count takes two bytes, low byte first: a full 8-bit palette is 256, stored as 0
            // and 1, and the first byte alone would read as 0.
            EXPECT_LE(p.palette[0] | (p.palette[1] << 8), 1 << c.bpp);
            double pixel = 0, block = 0;
            // Pixels are kept because the two measurements below both read them, and each p.colour
            // call fetches a row again.
            std::vector<std::vector<Colour>> got(h, std::vector<Colour>(w));
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) got[y][x] = p.colour(y, x);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    pixel += channelError(got[y][x], colourAt(c.image->row(y), 24, x, nullptr));
            // Width and height are multiples of 4, so the blocks cover the picture exactly: 32 x
            // 24 = 768 of them.
            for (int32_t by = 0; by < h; by += 4)
                for (int32_t bx = 0; bx < w; bx += 4)
                    for (int s = 0; s < 24; s += 8) {
                        double a = 0, b = 0;
                        for (int32_t y = by; y < by + 4; ++y)
                            for (int32_t x = bx; x < bx + 4; ++x) {
                                a += (got[y][x] >> s) & 0xFF;
                                b += (colourAt(c.image->row(y), 24, x, nullptr) >> s) & 0xFF;
                            }
                        // Sums are compared, not pixels, so errors of opposite sign within a block
                        // cancel, as dithering intends. Dividing by 16 gives the average per pixel
                        // and by 3 the mean over channels.
                        block += std::abs(a - b) / 16 / 3;
                    }
            pixel /= w * h;
            block /= (w / 4) * (h / 4);
            EXPECT_LT(pixel, c.pixelError);
            EXPECT_LT(block, c.blockError);
        }
        audit.expectBalanced();
    }
}

// Large reductions map bands of rows on several threads as the rows are
// fetched: the pixels must not depend on the thread count, the source's row
// order or the order the rows are asked for.
void setThreads(const char* n) {
#if defined(_WIN32)
    _putenv_s("ZORV_THREADS", n);
#else
    // The last argument makes setenv replace an existing value; with 0, every call after the first
    // would change nothing.
    setenv("ZORV_THREADS", n, 1);
#endif
}

// A smooth picture with grain: far more colours than any palette.
void grainyPhoto(Bitmap& bmp, uint32_t seed) {
    std::mt19937 rng(seed);
    const BitmapRecord& r = bmp.record;
    for (int32_t y = 0; y < r.height; ++y) {
        // `y` is the picture line, so the random numbers are drawn in the same order for both row
        // orders, and the same seed gives the same picture in either.
        uint8_t* row = bmp.row(r.rowOrder == ROW_ORDER_BOTTOM_UP ? r.height - 1 - y : y);
        for (int32_t x = 0; x < r.width; ++x) {
            auto channel = [&](double phase) {
                double v = 128 + 100 * std::sin(x / 97.0 + phase) * std::cos(y / 131.0 - phase);
                // Grain of -4 to 4 on a wave between 28 and 228 stays within 24 and 232, so
                // clamping flattens nothing.
                return static_cast<uint32_t>(std::clamp(v + static_cast<double>(rng() % 9) - 4, 0.0, 255.0));
            };
            putColour(row, 24, x, channel(0) << 16 | channel(1.3) << 8 | channel(2.6));
        }
    }
}

TEST(SaveServices, LargeReductionDependsOnNothingButThePicture) {
    const int32_t w = 1030, h = 1100;  // over a million pixels; bands of rows that do not divide h
    Bitmap bottomUp(w, h, 24, {}, ROW_ORDER_BOTTOM_UP), topDown(w, h, 24, {}, ROW_ORDER_TOP_DOWN);
    ASSERT_TRUE(bottomUp.live && topDown.live);
    grainyPhoto(bottomUp, 5);
    grainyPhoto(topDown, 5);
    for (int32_t bpp : {8, 4}) {
        SCOPED_TRACE(testing::Message() << bpp << " bits");
        // Rows by picture line, top first, and the palette.
        auto reduce = [&](Bitmap& bmp, const char* threads, bool backwards) {
            // Set before the source is prepared, so that the whole reduction, palette included,
            // runs under this count.
            setThreads(threads);
            Prepared p(&bmp.record, bpp);
            EXPECT_EQ(p.status, CLP_OK);
            std::vector<Bytes> lines(static_cast<size_t>(h));
            // ASSERT cannot be used in a lambda that returns a value, so a failed prepare is
            // recorded above and left here, before the null pointers are used.
            if (p.status != CLP_OK) return std::make_pair(lines, Bytes{});
            const size_t stride = static_cast<size_t>(p.prepared->bytesPerLine);
            for (int32_t i = 0; i < h; ++i) {
                const int32_t stored = backwards ? h - 1 - i : i;
                const uint8_t* row = p.row(stored);
                const int32_t line = bmp.record.rowOrder == ROW_ORDER_BOTTOM_UP ? h - 1 - stored : stored;
                lines[static_cast<size_t>(line)].assign(row, row + stride);
            }
            const int count = p.palette[0] | (p.palette[1] << 8);
            return std::make_pair(lines, Bytes(p.palette + 8, p.palette + 8 + 4 * count));
        };
        // One thread, rows in stored order: this is the reference. Each later run must equal it in
        // every row and palette byte.
        const auto one = reduce(bottomUp, "1", false);
        // The palette has to be full, 1024 bytes at 8 bits and 64 at 4, so each index a pixel can
        // hold has an entry in the error check below.
        EXPECT_EQ(one.second.size(), size_t{4} << bpp);
        EXPECT_EQ(reduce(bottomUp, "4", false), one);
        EXPECT_EQ(reduce(bottomUp, "3", true), one);
        EXPECT_EQ(reduce(topDown, "2", false), one);
        EXPECT_EQ(reduce(topDown, "5", true), one);
        // And still a faithful picture.
        double error = 0;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                error += channelError(colourAt(one.first[static_cast<size_t>(y)].data(), bpp, x, one.second.data()),
                                      colourAt(topDown.row(y), 24, x, nullptr));
        EXPECT_LT(error / (double{w} * h), bpp == 8 ? 8.0 : 24.0);
    }
    // The environment outlives this test, so the last count must not stay behind for the tests
    // that follow.
    setThreads("0");
}

TEST(SaveServices, LargeReductionReportsProgressToTheEnd) {
    const int32_t w = 1100, h = 1000;
    Bitmap bmp(w, h, 24, {}, ROW_ORDER_BOTTOM_UP);
    ASSERT_TRUE(bmp.live);
    grainyPhoto(bmp, 9);
    struct Seen {
        std::vector<std::pair<int64_t, int64_t>> steps;
        bool named = true;
    } seen;
    // The callback is a plain function pointer and cannot capture, so `seen` travels through the
    // context. It must stay alive until the callback is removed again below.
    zkHostSetProgress(
        [](void* context, const char* what, int64_t done, int64_t total) {
            auto* s = static_cast<Seen*>(context);
            s->steps.emplace_back(done, total);
            s->named = s->named && what && *what;
        },
        &seen);
    {
        Prepared p(&bmp.record, 8);
        ASSERT_EQ(p.status, CLP_OK);
        // Rows are mapped as they are fetched, so the progress reaches its total only if every row
        // is asked for.
        for (int32_t i = 0; i < h; ++i) p.row(i);
    }
    zkHostSetProgress(nullptr, nullptr);
    ASSERT_GE(seen.steps.size(), 2u);
    EXPECT_TRUE(seen.named);
    for (size_t i = 1; i < seen.steps.size(); ++i) {
        // Equal neighbours are allowed here; the next test is the one that demands strict growth.
        // The total must stay the same throughout.
        EXPECT_GE(seen.steps[i].first, seen.steps[i - 1].first);
        EXPECT_EQ(seen.steps[i].second, seen.steps[0].second);
    }
    EXPECT_EQ(seen.steps.back().first, seen.steps.back().second);
}

// Rows asked for bottom line first (as the save asks) or top first, from
// either row order: each band is mapped once, so every progress report is
// past the one before (a band mapped again would add rows beyond the total).
TEST(SaveServices, LargeReductionMapsEachBandOnceWhicheverWayRowsAreAsked) {
    const int32_t w = 1100, h = 1000;
    setThreads("4");
    for (int32_t rowOrder : {int32_t{ROW_ORDER_BOTTOM_UP}, int32_t{ROW_ORDER_TOP_DOWN}})
        for (bool bottomFirst : {true, false}) {
            SCOPED_TRACE(testing::Message() << (rowOrder == ROW_ORDER_BOTTOM_UP ? "bottom-up" : "top-down")
                                            << (bottomFirst ? ", bottom line first" : ", top line first"));
            Bitmap bmp(w, h, 24, {}, rowOrder);
            ASSERT_TRUE(bmp.live);
            grainyPhoto(bmp, 9);
            std::vector<int64_t> done;
            zkHostSetProgress(
                [](void* context, const char*, int64_t value, int64_t) {
                    static_cast<std::vector<int64_t>*>(context)->push_back(value);
                },
                &done);
            {
                Prepared p(&bmp.record, 8);
                ASSERT_EQ(p.status, CLP_OK);
                for (int32_t i = 0; i < h; ++i) {
                    const int32_t line = bottomFirst ? h - 1 - i : i;
                    ASSERT_NE(p.row(rowOrder == ROW_ORDER_BOTTOM_UP ? h - 1 - line : line), nullptr);
                }
            }
            zkHostSetProgress(nullptr, nullptr);
            ASSERT_GE(done.size(), 2u);
            for (size_t i = 1; i < done.size(); ++i) EXPECT_GT(done[i], done[i - 1]) << "report " << i;
            // The count ends at two units per row, 2000 for 1000 rows; a band mapped twice would
            // overshoot it.
            EXPECT_EQ(done.back(), 2 * int64_t{h});
        }
    setThreads("0");
}

TEST(SaveServices, RefusalsLeaveNothingToRelease) {
    Bitmap source(9, 9, 24, {}, ROW_ORDER_BOTTOM_UP);
    photo(source);
    // Plausible measurements (9 * 3 = 27 bytes, padded to 28) but never created by the kernel, so
    // the refusal cannot come from a bad size.
    BitmapRecord bare{};
    bare.width = 9;
    bare.height = 9;
    bare.bitsPerPixel = 24;
    bare.bytesPerLine = 28;
    // A plain copy of the record with only the height changed. It is never freed itself; `source`
    // still owns the bitmap.
    BitmapRecord negative = source.record;
    negative.height = -9;
    struct Case {
        const char* name;
        BitmapRecord* source;
        int32_t bpp;
        // Which tracked allocation is to fail, counted from 1; 0 sets no fault.
        int64_t failAlloc;
        int32_t status;
    } cases[] = {
        {"depth 16 asked", &source.record, 16, 0, CLP_BAD_BPP},
        {"depth 32 asked", &source.record, 32, 0, CLP_BAD_BPP},
        {"not a bitmap of ours", &bare, 8, 0, CLP_FAILURE},
        {"negative height", &negative, 8, 0, CLP_FAILURE},
        {"first block refused", &source.record, 8, 1, CLP_NO_MEMORY},
        {"second block refused", &source.record, 8, 2, CLP_NO_MEMORY},
        {"third block refused", &source.record, 8, 3, CLP_NO_MEMORY},
        {"row buffer refused at 24", &source.record, 24, 2, CLP_NO_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clptest::KernelAudit audit;
        // Lives for one case only, so a fault does not carry over into the next.
        clptest::FaultScope faults;
        if (c.failAlloc) faults.add(ZK_OP_TRACKED_ALLOC, c.failAlloc);
        // The out pointers start non-null so that the checks below prove a refusal clears them,
        // rather than merely leaving them alone.
        BitmapRecord* prepared = reinterpret_cast<BitmapRecord*>(1);
        uint8_t* row = reinterpret_cast<uint8_t*>(1);
        uint8_t* palette = reinterpret_cast<uint8_t*>(1);
        uint32_t flags = 0x1000;
        EXPECT_EQ(zkPrepareSource(c.source, &prepared, c.bpp, &flags, &row, 1, 0, 0, &palette), c.status);
        EXPECT_EQ(prepared, nullptr);
        EXPECT_EQ(row, nullptr);
        EXPECT_EQ(palette, nullptr);
        // Releasing after a refusal must be harmless, since callers such as Prepared do it without
        // looking at the status.
        zkReleaseSource(c.source, &prepared, &flags, &row, &palette);
        audit.expectBalanced();
    }
}

TEST(SaveServices, RowsOutOfRangeAreRefusedAndReleaseIsIdempotent) {
    clptest::KernelAudit audit;
    {
        Bitmap source(5, 3, 8, distinctQuads(8), ROW_ORDER_BOTTOM_UP);
        Prepared p(&source.record, 4);
        ASSERT_EQ(p.status, CLP_OK);
        // The bitmap has rows 0 to 2, so 3 is the first index past the end and -1 the last before
        // the start.
        EXPECT_EQ(zkGetSourceRow(&source.record, p.prepared, p.rowBuffer, 3, 1, 0, 0, 0, p.palette),
                  CLP_READ_FAILED);
        EXPECT_EQ(zkGetSourceRow(&source.record, p.prepared, p.rowBuffer, -1, 1, 0, 0, 0, p.palette),
                  CLP_READ_FAILED);
        EXPECT_NE(zkGetSourceRow(&source.record, p.prepared, p.rowBuffer, 0, 2, 0, 0, 0, p.palette), CLP_OK);
        p.release();
        EXPECT_EQ(p.prepared, nullptr);
        p.release();  // and once more from the destructor
    }
    audit.expectBalanced();
}

// --- Round trips through the filter ----------------------------------------

struct RoundTrip {
    int32_t status = 0;
    // Keeps its initial value when the save fails, so callers have to check `status` first.
    int32_t loadStatus = 0;
};

// Saves `source` at `bpp` (RLE8 when asked) and loads the file into `target`.
RoundTrip saveAndLoad(BitmapRecord* source, int32_t bpp, bool rle, clptest::LoadTarget& target,
                      const clptest::TempFile& file) {
    SaveRequest r = clptest::saveRequest(file, source, bpp, rle ? CLP_RLE_FORMAT_ID : 0);
    RoundTrip out;
    out.status = fltSave(&r);
    if (out.status == CLP_OK) {
        // Has to come before the load: the tests read the rows back from the target's bitmap
        // afterwards.
        target.storeRows(true);
        out.loadStatus = target.load(&file);
    }
    return out;
}

TEST(SaveRoundTrip, SameRowsAndPaletteBackAtEveryDepthAndRowOrder) {
    struct Case {
        int32_t bpp;
        bool rle;
    } cases[] = {{1, false}, {4, false}, {8, false}, {24, false}, {8, true}};
    for (const Case& c : cases) {
        for (int32_t rowOrder : {int32_t{ROW_ORDER_BOTTOM_UP}, int32_t{ROW_ORDER_TOP_DOWN}}) {
            SCOPED_TRACE(testing::Message() << c.bpp << (c.rle ? " RLE8" : "") << " rowOrder " << rowOrder);
            clptest::KernelAudit audit;
            {
                const int32_t w = 45, h = 17;
                Bitmap source(w, h, c.bpp, c.bpp <= 8 ? distinctQuads(c.bpp) : Bytes{}, rowOrder);
                fill(source, c.bpp, c.bpp <= 8 ? 1 << c.bpp : 500, 11);
                clptest::TempFile file;
                clptest::LoadTarget target(w, h, c.bpp);
                RoundTrip rt = saveAndLoad(&source.record, c.bpp, c.rle, target, file);
                ASSERT_EQ(rt.status, CLP_OK);
                ASSERT_EQ(rt.loadStatus, CLP_OK);
                for (int32_t line = 0; line < h; ++line) {  // from the top of the picture
                    int32_t from = rowOrder == ROW_ORDER_BOTTOM_UP ? h - 1 - line : line;
                    const uint8_t* want = source.row(from);
                    const uint8_t* got = zkHostBitmapRow(target.bitmap(), h - 1 - line);
                    ASSERT_NE(got, nullptr);
                    ASSERT_EQ(Bytes(got, got + source.record.bytesPerLine),
                              Bytes(want, want + source.record.bytesPerLine))
                        << "line " << line;
                }
                if (c.bpp <= 8) {
                    Bytes got(1024), want(1024);
                    zkHostBitmapPalette(target.bitmap(), got.data());
                    zkHostBitmapPalette(&source.record, want.data());
                    size_t n = size_t{4} << c.bpp;
                    EXPECT_EQ(Bytes(got.begin(), got.begin() + n), Bytes(want.begin(), want.begin() + n));
                }
            }
            audit.expectBalanced();
        }
    }
}

TEST(SaveRoundTrip, TruecolourWithFewColoursComesBackExactAtFourBits) {
    const int32_t w = 33, h = 12;
    Bitmap source(w, h, 32, {}, ROW_ORDER_TOP_DOWN);
    // Sixteen colours just fill a 4-bit palette, so nothing needs to be approximated and an exact
    // match can be asked for.
    fill(source, 32, 16, 5);
    clptest::TempFile file;
    clptest::LoadTarget target(w, h, 4);
    RoundTrip rt = saveAndLoad(&source.record, 4, false, target, file);
    ASSERT_EQ(rt.status, CLP_OK);
    ASSERT_EQ(rt.loadStatus, CLP_OK);
    Bytes quads(1024);
    zkHostBitmapPalette(target.bitmap(), quads.data());
    for (int32_t line = 0; line < h; ++line)
        for (int32_t x = 0; x < w; ++x)
            ASSERT_EQ(colourAt(zkHostBitmapRow(target.bitmap(), h - 1 - line), 4, x, quads.data()),
                      colourAt(source.row(line), 32, x, nullptr))
                << line << "," << x;
}

// Every allocation of the whole save in turn, our services' included.
TEST(SaveRoundTrip, FaultSweepThroughOurServices) {
    const faultsweep::FailingOp allocation{ZK_OP_TRACKED_ALLOC, "alloc", 0, 0};
    for (bool rle : {false, true}) {
        faultsweep::Expect expect;
        expect.name = rle ? "rle" : "uncompressed";
        // Whichever allocation fails, the save must report it as out of memory and not hide it
        // behind another status.
        expect.statusFor = [](const ZkFault&) -> std::optional<int32_t> { return CLP_NO_MEMORY; };
        // The sweep runs this repeatedly, so the bitmap, file and request are made anew each time
        // and no run sees what a failed one left.
        auto call = [&] {
            Bitmap source(21, 6, 24, {}, ROW_ORDER_BOTTOM_UP);
            photo(source);
            clptest::TempFile file;
            SaveRequest r = clptest::saveRequest(file, &source.record, 8, rle ? CLP_RLE_FORMAT_ID : 0);
            faultsweep::Outcome out;
            out.status = fltSave(&r);
            return out;
        };
        EXPECT_LT(faultsweep::sweepInTest(call, expect, allocation), 100);
    }
}

}  // namespace
