// The band PNG writer, read back by libpng: every colour type clptool
// writes, rows that end inside a byte, pictures cut into many bands and
// compressed on several threads, each filter, the automatic choice and the
// zlib levels; a sink that fails part-way.
#if defined(CLP_HAVE_PNG)

#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "pngwrite.h"

namespace {

using clptool::pngwrite::FilterChoice;
using clptool::pngwrite::Header;
using clptool::pngwrite::kAutomatic;
using clptool::pngwrite::Options;

// Rows with flat stretches, a gradient and noise, so that every filter and
// the run/search choice see something to do.
std::vector<uint8_t> makeRows(const Header& h, uint32_t seed) {
    const size_t rb = h.rowBytes();
    std::vector<uint8_t> rows(rb * h.height);
    uint32_t state = seed;
    for (uint32_t y = 0; y < h.height; ++y) {
        for (size_t i = 0; i < rb; ++i) {
            state = state * 1664525u + 1013904223u;
            uint8_t v;
            if (y % 7 < 3) v = static_cast<uint8_t>(i / 5);                 // flat runs, repeated
            else if (y % 7 < 5) v = static_cast<uint8_t>(i * 3 + y);        // gradient
            else v = static_cast<uint8_t>((i + y) / 9 + (state >> 29));     // grain
            rows[rb * y + i] = v;
        }
    }
    // Readers clear the bits past a row's last pixel: so do the rows here.
    const unsigned spare = static_cast<unsigned>(rb * 8 - uint64_t{h.width} * h.bitDepth);
    if (h.colourType == 3 && spare > 0)
        for (uint32_t y = 0; y < h.height; ++y) rows[rb * y + rb - 1] &= static_cast<uint8_t>(0xff << spare);
    // Palette pictures use only the palette's entries.
    if (h.colourType == 3 && h.bitDepth == 8) {
        const size_t entries = h.palette.size() / 3;
        for (auto& b : rows) b = static_cast<uint8_t>(b % entries);
    }
    return rows;
}

struct Decoded {
    bool ok = false;
    std::string error;
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colourType = 0;
    std::vector<uint8_t> rows;  // as stored, unpacked by nothing
    std::vector<uint8_t> palette;
    png_uint_32 xPpm = 0, yPpm = 0;
};

struct Reader {
    const std::vector<uint8_t>* file;
    size_t at = 0;
};

void readBytes(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->at + n > r->file->size()) png_error(png, "read past the end");
    std::memcpy(out, r->file->data() + r->at, n);
    r->at += n;
}

void onError(png_structp png, png_const_charp text) {
    static_cast<Decoded*>(png_get_error_ptr(png))->error = text ? text : "?";
    png_longjmp(png, 1);
}

bool decodeInto(png_structp png, png_infop info, Decoded* d) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    png_get_IHDR(png, info, &d->width, &d->height, &d->bitDepth, &d->colourType, nullptr, nullptr, nullptr);
    if (d->colourType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp plte = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &plte, &count);
        for (int i = 0; i < count; ++i) d->palette.insert(d->palette.end(), {plte[i].red, plte[i].green, plte[i].blue});
    }
    int unit = 0;
    if (png_get_pHYs(png, info, &d->xPpm, &d->yPpm, &unit) && unit != PNG_RESOLUTION_METER) d->xPpm = d->yPpm = 0;
    const size_t rb = png_get_rowbytes(png, info);
    d->rows.resize(rb * d->height);
    for (uint32_t y = 0; y < d->height; ++y) png_read_row(png, d->rows.data() + rb * y, nullptr);
    png_read_end(png, nullptr);
    return true;
}

Decoded decode(const std::vector<uint8_t>& file) {
    Decoded d;
    Reader reader{&file};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, onError, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_read_fn(png, &reader, readBytes);
    d.ok = decodeInto(png, info, &d);
    png_destroy_read_struct(&png, &info, nullptr);
    return d;
}

std::vector<uint8_t> writeToMemory(const Header& h, const std::vector<uint8_t>& rows, const Options& o) {
    std::vector<uint8_t> file;
    const size_t rb = h.rowBytes();
    const auto r = clptool::pngwrite::write(
        h, [&](uint32_t y, uint8_t* out) { std::memcpy(out, rows.data() + rb * y, rb); }, o,
        [&](const uint8_t* b, size_t n) {
            file.insert(file.end(), b, b + n);
            return true;
        });
    EXPECT_TRUE(r) << r.error;
    return file;
}

// The same picture through the rising writer: rows given bottom row first,
// each with its number after it (as a DIB's rows have padding). A row read
// before it was given, or from storage another row has taken, is counted in
// `early`.
clptool::pngwrite::Result writeRising(const Header& h, const std::vector<uint8_t>& rows, const Options& o,
                                      std::vector<uint8_t>& file, std::atomic<uint32_t>& early) {
    const size_t rb = h.rowBytes();
    std::atomic<uint32_t> given{0};
    clptool::pngwrite::RisingWriter w(
        h, rb + 4,
        [&, rb](uint32_t y, const uint8_t* row, uint8_t* out) {
            uint32_t mark;
            std::memcpy(&mark, row + rb, 4);
            if (mark != y || y < h.height - given.load()) ++early;
            std::memcpy(out, row, rb);
        },
        o);
    if (!w.ok()) return w.ok();
    std::vector<uint8_t> row(rb + 4);
    for (uint32_t y = h.height; y-- > 0;) {
        std::memcpy(row.data(), rows.data() + rb * y, rb);
        std::memcpy(row.data() + rb, &y, 4);
        given = h.height - y;
        if (auto r = w.row(row.data()); !r) return r;
    }
    return w.finish(h, [&](const uint8_t* b, size_t n) {
        file.insert(file.end(), b, b + n);
        return true;
    });
}

Header withResolution(Header h, uint32_t x, uint32_t y) {
    h.xPixelsPerMetre = x;
    h.yPixelsPerMetre = y;
    return h;
}

Header header(uint32_t w, uint32_t h, int depth, int colourType, size_t paletteEntries = 0) {
    Header hd;
    hd.width = w;
    hd.height = h;
    hd.bitDepth = depth;
    hd.colourType = colourType;
    for (size_t i = 0; i < paletteEntries; ++i)
        hd.palette.insert(hd.palette.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    return hd;
}

struct Case {
    const char* name;
    Header header;
    int level;
    FilterChoice filter;
    unsigned threads;
    size_t bandBytes;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Options optionsOf(const Case& c) {
    Options o;
    o.level = c.level;
    o.filter = c.filter;
    o.threads = c.threads;
    o.bandBytes = c.bandBytes;
    return o;
}

class PngWriteRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(PngWriteRoundTrip, LibpngReadsBackEveryByte) {
    const Case& c = GetParam();
    const std::vector<uint8_t> rows = makeRows(c.header, 7);
    const std::vector<uint8_t> file = writeToMemory(c.header, rows, optionsOf(c));
    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, c.header.width);
    EXPECT_EQ(d.height, c.header.height);
    EXPECT_EQ(d.bitDepth, c.header.bitDepth);
    EXPECT_EQ(d.colourType, c.header.colourType);
    EXPECT_EQ(d.palette, c.header.palette);
    EXPECT_EQ(d.xPpm, c.header.xPixelsPerMetre);
    EXPECT_EQ(d.yPpm, c.header.yPixelsPerMetre);
    EXPECT_EQ(d.rows, rows);
}

// Rows given bottom row first make the very file write() makes: the bands
// are compressed as their rows come, in another order, on other threads.
TEST_P(PngWriteRoundTrip, RisingRowsMakeTheSameFile) {
    const Case& c = GetParam();
    const std::vector<uint8_t> rows = makeRows(c.header, 7);
    Options o = optionsOf(c);
    const std::vector<uint8_t> whole = writeToMemory(c.header, rows, o);
    for (unsigned threads : {1u, c.threads}) {
        o.threads = threads;
        std::vector<uint8_t> rising;
        std::atomic<uint32_t> early{0};
        const auto r = writeRising(c.header, rows, o, rising, early);
        ASSERT_TRUE(r) << r.error;
        EXPECT_EQ(rising, whole) << threads << " threads";
        EXPECT_EQ(early.load(), 0u) << threads << " threads: rows read before they were given";
    }
}

// Bands of a few rows, so that a picture of some dozens of rows crosses many
// band joins (and the window primed from the band before).
INSTANTIATE_TEST_SUITE_P(
    Kinds, PngWriteRoundTrip,
    ::testing::Values(
        Case{"Rgb_Auto_ManyBands_Threads", header(67, 90, 8, 2), kAutomatic, FilterChoice::PerRow, 4, 600},
        Case{"Rgb_Auto_OneThread", header(67, 90, 8, 2), kAutomatic, FilterChoice::PerRow, 1, 600},
        Case{"Rgba_Level6_Paeth", header(33, 50, 8, 6), 6, FilterChoice::Paeth, 3, 500},
        Case{"Rgb_Level1_Sub", header(40, 41, 8, 2), 1, FilterChoice::Sub, 2, 400},
        Case{"Rgb_Level9_Up", header(40, 41, 8, 2), 9, FilterChoice::Up, 2, 400},
        Case{"Rgb_Level3_Average", header(40, 41, 8, 2), 3, FilterChoice::Average, 2, 400},
        Case{"Rgb_Stored", header(40, 41, 8, 2), 0, FilterChoice::None, 2, 400},
        Case{"Palette8_Auto_WideRows", header(40000, 12, 8, 3, 200), kAutomatic, FilterChoice::None, 4, 1},
        // Bands of 3 rows: the window reaches back over bands that chose other filters.
        Case{"Palette8_PerBand", header(300, 60, 8, 3, 256), kAutomatic, FilterChoice::PerBand, 4, 1000},
        // Taller than deflate's window: the rising writer makes bands before
        // the rows above their window are in.
        Case{"Palette8_PerBand_TallerThanTheWindow", header(300, 400, 8, 3, 256), kAutomatic, FilterChoice::PerBand, 4, 3000},
        Case{"Rgb_Auto_TallerThanTheWindow", header(200, 300, 8, 2), kAutomatic, FilterChoice::PerRow, 4, 6000},
        Case{"Palette4_OddWidth_Resolution", withResolution(header(61, 77, 4, 3, 16), 3780, 2835), kAutomatic, FilterChoice::None, 4, 100},
        Case{"Palette1_OddWidth", header(13, 77, 1, 3, 2), kAutomatic, FilterChoice::None, 4, 10},
        Case{"OnePixel", header(1, 1, 8, 2), kAutomatic, FilterChoice::PerRow, 4, 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(PngWrite, AutomaticChoiceIsNoLargerThanZlibLevel1) {
    // The run-length pass must not make a filtered picture larger than
    // plain deflate at level 1 would: it is kept only where it wins.
    const Header h = header(256, 256, 8, 2);
    const std::vector<uint8_t> rows = makeRows(h, 3);
    Options automatic;
    automatic.threads = 2;
    automatic.bandBytes = 20000;
    Options level1 = automatic;
    level1.level = 1;
    EXPECT_LE(writeToMemory(h, rows, automatic).size(), writeToMemory(h, rows, level1).size());
}

// Either writer, a sink that fails at its first, second, fourth or
// eleventh call: the write fails as the sink's, and the sink is not called again.
TEST(PngWrite, AFailingSinkStopsTheWrite) {
    const Header h = header(100, 300, 8, 2);
    const std::vector<uint8_t> rows = makeRows(h, 5);
    Options o;
    o.threads = 4;
    o.bandBytes = 1000;
    const size_t rb = h.rowBytes();
    for (bool rising : {false, true}) {
        for (size_t failAt : {size_t{0}, size_t{1}, size_t{3}, size_t{10}}) {
            SCOPED_TRACE(std::string(rising ? "rising" : "whole") + ", fail at call " + std::to_string(failAt));
            size_t calls = 0, after = 0;
            bool failed = false;
            const clptool::pngwrite::Sink sink = [&](const uint8_t*, size_t) {
                if (failed) ++after;
                if (calls++ == failAt) failed = true;
                return !failed;
            };
            clptool::pngwrite::Result r;
            if (rising) {
                clptool::pngwrite::RisingWriter w(
                    h, rb, [rb](uint32_t, const uint8_t* in, uint8_t* out) { std::memcpy(out, in, rb); }, o);
                for (uint32_t y = h.height; y-- > 0;) ASSERT_TRUE(w.row(rows.data() + rb * y));
                r = w.finish(h, sink);
            } else {
                r = clptool::pngwrite::write(
                    h, [&](uint32_t y, uint8_t* out) { std::memcpy(out, rows.data() + rb * y, rb); }, o, sink);
            }
            EXPECT_FALSE(r);
            EXPECT_TRUE(r.sinkFailed);
            EXPECT_EQ(after, 0u) << "the sink was called again after it failed";
        }
    }
}

// Rows short of the height, or past it, make no file.
TEST(PngWrite, TheRisingWriterWantsEveryRowOnce) {
    const Header h = header(20, 30, 8, 2);
    const std::vector<uint8_t> rows = makeRows(h, 9);
    const size_t rb = h.rowBytes();
    const auto copy = [rb](uint32_t, const uint8_t* in, uint8_t* out) { std::memcpy(out, in, rb); };
    Options o;
    o.threads = 3;
    o.bandBytes = 100;
    bool wrote = false;
    const auto sink = [&](const uint8_t*, size_t) { return wrote = true; };
    clptool::pngwrite::RisingWriter shortOfRows(h, rb, copy, o);
    for (uint32_t y = h.height; y-- > 1;) ASSERT_TRUE(shortOfRows.row(rows.data() + rb * y));
    EXPECT_FALSE(shortOfRows.finish(h, sink));
    clptool::pngwrite::RisingWriter pastTheTop(h, rb, copy, o);
    for (uint32_t y = h.height; y-- > 0;) ASSERT_TRUE(pastTheTop.row(rows.data() + rb * y));
    EXPECT_FALSE(pastTheTop.row(rows.data()));
    EXPECT_FALSE(wrote);
}

TEST(PngWrite, SizesAndLevelsOutsideTheFormatAreRefused) {
    const auto rows = [](uint32_t, uint8_t*) {};
    const auto sink = [](const uint8_t*, size_t) { return true; };
    EXPECT_FALSE(clptool::pngwrite::write(header(0, 5, 8, 2), rows, Options{}, sink));
    EXPECT_FALSE(clptool::pngwrite::write(header(5, 0, 8, 2), rows, Options{}, sink));
    EXPECT_FALSE(clptool::pngwrite::write(header(0x80000000u, 1, 8, 2), rows, Options{}, sink));
    Options o;
    o.level = 10;
    EXPECT_FALSE(clptool::pngwrite::write(header(5, 5, 8, 2), rows, o, sink));
    const auto copy = [](uint32_t, const uint8_t*, uint8_t*) {};
    EXPECT_FALSE(clptool::pngwrite::RisingWriter(header(0, 5, 8, 2), 1, copy, Options{}).ok());
    EXPECT_FALSE(clptool::pngwrite::RisingWriter(header(5, 5, 8, 2), 15, copy, o).ok());
}

}  // namespace

#endif
