// The uncompressed row transfer through fltLoad: row flags, row order, where
// the colour table and the pixels are taken from for each header layout, the
// palette handed to the kernel, bit fields, and the mended colour-count faults.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "clpbytes.h"
#include "clptest.h"
#include "clpstatus.h"
#include "load_fixture.h"
#include "zkinstrument.h"

namespace {

using clptest::Bytes;
using clptest::Dib;
using clptest::Entry;
using loadtest::fileWith;
using loadtest::pixelRows;

constexpr int64_t kPayload = 93;  // where a single entry's payload lands

// Whether the load sought to `offset`.
bool seeksTo(const clptest::OpLog& log, int64_t offset) {
    for (const ZkLogEntry& e : log.of(ZK_OP_SEEK))
        if (e.args[1] == offset) return true;
    return false;
}

Bytes targetPalette(clptest::LoadTarget& target, int32_t* count) {
    Bytes quads(1024, 0);
    *count = zkHostBitmapPalette(target.bitmap(), quads.data());
    quads.resize(static_cast<size_t>(*count) * 4);
    return quads;
}

// ---------------------------------------------------------------------------

TEST(LoadRows, FlagsIndexesAndPassThrough) {
    for (int height : {1, 2, 3, 6}) {
        SCOPED_TRACE(height);
        Dib d;
        d.width = 5;
        d.height = height;
        d.bitsPerPixel = 8;
        d.palette = clptest::greyPalette(256);
        d.pixels = pixelRows(height, 8, 3);
        clptest::TempFile file(fileWith(clptest::dibPayload(d)));
        clptest::LoadTarget target(5, height, 8);
        ASSERT_EQ(target.load(&file), CLP_OK);
        const auto& rows = target.rows();
        ASSERT_EQ(rows.size(), static_cast<size_t>(height));
        for (int i = 0; i < height; ++i) {
            uint32_t flags = 0x23;
            if (i == 0) flags |= 0x04;
            if (i == height - 1) flags |= 0x08;
            EXPECT_EQ(rows[i].flags, flags) << i;
            EXPECT_EQ(rows[i].index, i);
            EXPECT_EQ(rows[i].count, 1);
            EXPECT_EQ(rows[i].userData, reinterpret_cast<uint64_t>(&target));
            EXPECT_EQ(rows[i].relayValue, 0x2222u);
            EXPECT_EQ(rows[i].bytes, Bytes(d.pixels.begin() + 8 * i, d.pixels.begin() + 8 * (i + 1)));
        }
        EXPECT_EQ(target.bitmap()->rowOrder, ROW_ORDER_BOTTOM_UP);
        EXPECT_EQ(target.bitmap()->colourOrder, COLOUR_ORDER_BGR);
    }
}

// A top-down DIB is delivered in stored order with a top-down row order; a
// zero height delivers nothing but still sets up the target.
TEST(LoadRows, TopDownAndZeroHeights) {
    struct Case {
        int32_t height;
        size_t rows;
        bool topDown;
    };
    for (const Case& c : {Case{-3, 3, true}, Case{-1, 1, true}, Case{0, 0, false}}) {
        SCOPED_TRACE(c.height);
        for (uint32_t compression : {0u, 3u}) {
            SCOPED_TRACE(compression);
            Dib d;
            d.width = 2;
            d.height = c.height;
            d.bitsPerPixel = 16;
            d.compression = compression;
            if (compression == 3) d.masks = {{0x7C00, 0x03E0, 0x001F, 0}};
            d.pixels = pixelRows(static_cast<int>(c.rows), 4, 0x10);
            clptest::TempFile file(fileWith(clptest::dibPayload(d)));
            clptest::LoadTarget target(2, static_cast<int32_t>(c.rows), 16);
            target.bitmap()->colourOrder = 77;
            clptest::OpLog log;
            clptest::KernelAudit audit;
            ASSERT_EQ(target.load(&file), CLP_OK);
            const auto& rows = target.rows();
            ASSERT_EQ(rows.size(), c.rows);
            for (size_t i = 0; i < rows.size(); ++i) {
                EXPECT_EQ(rows[i].bytes, Bytes(d.pixels.begin() + 4 * i, d.pixels.begin() + 4 * (i + 1)));
                EXPECT_EQ(rows[i].flags, uint32_t(0x23 | (i == 0 ? 4 : 0) | (i + 1 == rows.size() ? 8 : 0)));
            }
            if (c.topDown)
                EXPECT_NE(target.bitmap()->rowOrder, ROW_ORDER_BOTTOM_UP);
            else
                EXPECT_EQ(target.bitmap()->rowOrder, ROW_ORDER_BOTTOM_UP);
            EXPECT_EQ(target.bitmap()->colourOrder, COLOUR_ORDER_BGR);
            EXPECT_EQ(log.of(ZK_OP_SET_PALETTE).size(), 1u);
            audit.expectBalanced();
        }
    }
}

// Where the colour table is read from, how much of it, the count that reaches
// the kernel, and where the pixels are taken from.
struct ColourCase {
    std::string name;
    uint16_t bits;
    uint32_t clrUsed;
    uint32_t tableEntriesInFile;
    int64_t tableRead;      // bytes of the palette read, 0: none
    int32_t paletteCount;   // the count given to #216
    bool nullPalette;
    int64_t pixelsFrom;     // from the payload's start
};

TEST(LoadRows, ColourCountTable) {
    const std::vector<ColourCase> cases = {
        {"8 bits, biClrUsed 0", 8, 0, 256, 1024, 256, false, 1064},
        {"8 bits, biClrUsed 16", 8, 16, 16, 64, 16, false, 104},
        {"4 bits, biClrUsed 0", 4, 0, 16, 64, 16, false, 104},
        {"1 bit, biClrUsed 0", 1, 0, 2, 8, 2, false, 48},
        {"24 bits, biClrUsed 0", 24, 0, 0, 0, 0, true, 40},
        // More entries than the buffer holds: the kernel gets what the buffer
        // holds, the pixels stay where the file keeps them.
        {"8 bits, biClrUsed 300", 8, 300, 300, 1024, 256, false, 40 + 1200},
        {"1 bit, biClrUsed 5", 1, 5, 5, 8, 2, false, 60},
        // A table behind a 24-bit header: stepped over, none for the kernel.
        {"24 bits, biClrUsed 5", 24, 5, 5, 0, 0, true, 60},
        // Only the low 16 bits count.
        {"8 bits, biClrUsed 0x10010", 8, 0x10010, 16, 64, 16, false, 104},
    };
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t width = 3;
        const uint32_t stride = clptest::strideOf(width, c.bits);
        Dib d;
        d.width = width;
        d.height = 2;
        d.bitsPerPixel = c.bits;
        d.clrUsed = c.clrUsed;
        d.palette = clptest::greyPalette(static_cast<int>(c.tableEntriesInFile));
        d.pixels = pixelRows(2, stride, 0x40);
        const Bytes payload = clptest::dibPayload(d);
        ASSERT_EQ(payload.size(), static_cast<size_t>(c.pixelsFrom) + 2 * stride);
        clptest::TempFile file(fileWith(payload));
        clptest::LoadTarget target(width, 2, c.bits);
        clptest::OpLog log;
        clptest::KernelAudit audit;
        ASSERT_EQ(target.load(&file), CLP_OK);

        std::vector<int64_t> reads;
        for (const ZkLogEntry& e : log.of(ZK_OP_READ)) reads.push_back(e.args[2]);
        std::vector<int64_t> expected = {4, 89, 40};
        if (c.tableRead) expected.push_back(c.tableRead);
        expected.push_back(stride);
        expected.push_back(stride);
        EXPECT_EQ(reads, expected);
        if (c.tableRead) {
            EXPECT_TRUE(seeksTo(log, kPayload + 40));
        }
        EXPECT_TRUE(seeksTo(log, kPayload + c.pixelsFrom));

        const auto palettes = log.of(ZK_OP_SET_PALETTE);
        ASSERT_EQ(palettes.size(), 1u);
        EXPECT_EQ(palettes[0].args[1] == 0, c.nullPalette);
        EXPECT_EQ(palettes[0].args[2], c.paletteCount);

        ASSERT_EQ(target.rows().size(), 2u);
        EXPECT_EQ(target.rows()[0].bytes, Bytes(d.pixels.begin(), d.pixels.begin() + stride));
        audit.expectBalanced();
    }
}

// An 8-bit entry with biClrUsed 16 stored last in the file holds only its 16
// table entries: it loads, with those 16 as the palette.
TEST(LoadRows, ShortTableStoredLastLoads) {
    Dib d;
    d.width = 4;
    d.height = 1;
    d.bitsPerPixel = 8;
    d.clrUsed = 16;
    d.palette = clptest::greyPalette(16);
    d.pixels = Bytes{1, 2, 3, 4};
    const Bytes payload = clptest::dibPayload(d);
    ASSERT_LT(payload.size(), 40u + 1024u);
    clptest::TempFile file(fileWith(payload));
    clptest::LoadTarget target(4, 1, 8);
    clptest::KernelAudit audit;
    ASSERT_EQ(target.load(&file), CLP_OK);
    ASSERT_EQ(target.rows().size(), 1u);
    EXPECT_EQ(target.rows()[0].bytes, d.pixels);
    int32_t count = 0;
    const Bytes quads = targetPalette(target, &count);
    ASSERT_GE(count, 16);
    EXPECT_EQ(Bytes(quads.begin(), quads.begin() + 64), d.palette);
    audit.expectBalanced();
}

// 12-byte core headers: 3-byte colour entries widened to RGBQUADs, pixels
// behind them.
TEST(LoadRows, CoreHeaders) {
    struct Case {
        uint16_t width, height, bits;
        int entries;
    };
    for (const Case& c : {Case{5, 3, 4, 16}, Case{3, 2, 8, 256}, Case{1, 1, 1, 2}, Case{2, 2, 24, 0}}) {
        SCOPED_TRACE(c.bits);
        const uint32_t stride = clptest::strideOf(c.width, c.bits);
        Bytes triples;
        Bytes expectedQuads;
        for (int i = 0; i < c.entries; ++i) {
            const uint8_t b = static_cast<uint8_t>(i), g = static_cast<uint8_t>(255 - i),
                          r = static_cast<uint8_t>(i * 7);
            triples.insert(triples.end(), {b, g, r});
            expectedQuads.insert(expectedQuads.end(), {b, g, r, 0});
        }
        const Bytes pixels = pixelRows(c.height, stride, 0x61);
        const Bytes p = loadtest::corePayload(c.width, c.height, c.bits, triples, pixels);
        clptest::TempFile file(fileWith(p));
        clptest::LoadTarget target(c.width, c.height, c.bits);
        clptest::OpLog log;
        clptest::KernelAudit audit;
        ASSERT_EQ(target.load(&file), CLP_OK);
        ASSERT_EQ(target.rows().size(), c.height);
        for (size_t i = 0; i < c.height; ++i)
            EXPECT_EQ(target.rows()[i].bytes,
                      Bytes(pixels.begin() + stride * i, pixels.begin() + stride * (i + 1)));
        EXPECT_TRUE(seeksTo(log, kPayload + 12 + 3 * c.entries));
        const auto palettes = log.of(ZK_OP_SET_PALETTE);
        ASSERT_EQ(palettes.size(), 1u);
        EXPECT_EQ(palettes[0].args[2], c.entries);
        if (c.entries > 0) {
            int32_t count = 0;
            const Bytes quads = targetPalette(target, &count);
            ASSERT_GE(count, c.entries);
            EXPECT_EQ(Bytes(quads.begin(), quads.begin() + 4 * c.entries), expectedQuads);
        }
        audit.expectBalanced();
    }
}

// A payload too short for its header, its announced colour table and its
// rows keeps the rows at its end where the table's size was only implied by
// the depth and whole entries of it remain (a core header of fewer than
// 2^bits entries); the rows never come from what follows the payload in the
// file, so the picture is the same whether the entry stands alone or another
// follows it. Any other short payload is cut short, refused either way.
TEST(LoadRows, ShortColourTableKeepsTheRowsAtThePayloadsEnd) {
    const Bytes pixels = {1, 0, 251, 0, 2, 3, 4, 0};  // 3 x 2 at 8 bits
    Bytes triples;
    for (int i = 0; i < 252; ++i)
        triples.insert(triples.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 9});
    Bytes quads;
    for (int i = 0; i < 200; ++i) quads.insert(quads.end(), {static_cast<uint8_t>(i), 7, 8, 0});
    Dib info;  // 40-byte header, biClrUsed 0: 256 entries announced, 200 stored
    info.width = 3;
    info.height = 2;
    info.palette = quads;
    info.pixels = pixels;
    Dib wide;  // 24 bits, 4 x 2: 24 bytes of rows, 20 stored
    wide.width = 4;
    wide.height = 2;
    wide.bitsPerPixel = 24;
    wide.pixels = pixelRows(2, 12, 5);
    Bytes cut = clptest::dibPayload(wide);
    cut.resize(40 + 20);
    Dib stated = info;  // four entries stated by biClrUsed, rows cut 3 bytes short
    stated.clrUsed = 4;
    stated.palette.resize(16);
    Bytes statedCut = clptest::dibPayload(stated);
    statedCut.resize(statedCut.size() - 3);
    Bytes partEntry = triples;  // 251 entries and a part of one
    partEntry.resize(3 * 251 + 2);
    const struct Case {
        std::string name;
        Bytes payload;
        int32_t bits, width;
        int32_t status;
        int kept;  // colour-table entries read
    } cases[] = {
        {"core header, 252 of 256 entries", loadtest::corePayload(3, 2, 8, triples, pixels), 8, 3, CLP_OK, 252},
        {"information header, 200 of 256 entries", clptest::dibPayload(info), 8, 3, CLP_OK, 200},
        {"rows cut short", cut, 24, 4, CLP_READ_FAILED, 0},
        {"a stated table, rows cut short", statedCut, 8, 3, CLP_READ_FAILED, 0},
        {"an implied table of a part entry", loadtest::corePayload(3, 2, 8, partEntry, pixels), 8, 3,
         CLP_READ_FAILED, 0},
    };
    Entry behind;
    behind.format = 2;
    behind.payload = Bytes(64, 0xEE);
    for (const Case& c : cases) {
        for (bool followed : {false, true}) {
            SCOPED_TRACE(c.name + (followed ? ", another entry behind it" : ", alone"));
            std::vector<Entry> entries = {loadtest::dibEntry(c.payload)};
            if (followed) entries.push_back(behind);
            clptest::TempFile file(loadtest::fileOf(entries));
            clptest::LoadTarget target(c.width, 2, c.bits);
            clptest::KernelAudit audit;
            EXPECT_EQ(target.load(&file), c.status);
            audit.expectBalanced();
            if (c.status != CLP_OK) {
                EXPECT_TRUE(target.rows().empty());
                continue;
            }
            ASSERT_EQ(target.rows().size(), 2u);
            EXPECT_EQ(target.rows()[0].bytes, Bytes(pixels.begin(), pixels.begin() + 4));
            EXPECT_EQ(target.rows()[1].bytes, Bytes(pixels.begin() + 4, pixels.end()));
            int32_t count = 0;
            const Bytes palette = targetPalette(target, &count);
            ASSERT_EQ(count, 256);
            EXPECT_EQ(palette[4 * (c.kept - 1)], c.kept - 1) << "the last entry kept";
            EXPECT_EQ(Bytes(palette.begin() + 4 * c.kept, palette.end()), Bytes(4 * (256 - c.kept), 0));
        }
    }
}

// Longer headers and OS/2 2.x headers (16 to 64 bytes, their fields past
// biSize left out) keep the colour table and the pixels behind biSize bytes;
// any other size keeps the 40-byte layout.
TEST(LoadRows, HeaderSizes) {
    for (uint32_t size : {52u, 56u, 108u, 124u, 16u, 20u, 24u, 44u, 64u, 100u}) {
        SCOPED_TRACE(size);
        const bool longer = (size >= 16 && size <= 64) || size == 108 || size == 124;
        const uint32_t at = longer ? size : 40;
        Dib d;
        d.width = 4;
        d.height = 2;
        d.bitsPerPixel = 8;
        d.headerSize = size;
        d.palette = clptest::greyPalette(256);
        d.pixels = pixelRows(2, 4, 0x30);
        Bytes payload = clptest::dibPayload(d);
        ASSERT_EQ(payload.size(), size + 1024u + 8u);
        if (!longer) {
            // Where the 40-byte layout looks for them.
            payload.erase(payload.begin() + 40, payload.begin() + size);
            payload.resize(size + 1024 + 8, 0);
        }
        clptest::TempFile file(fileWith(payload));
        clptest::LoadTarget target(4, 2, 8);
        clptest::OpLog log;
        ASSERT_EQ(target.load(&file), CLP_OK);
        EXPECT_TRUE(seeksTo(log, kPayload + at));
        EXPECT_TRUE(seeksTo(log, kPayload + at + 1024));
        ASSERT_EQ(target.rows().size(), 2u);
        EXPECT_EQ(target.rows()[1].bytes, Bytes(d.pixels.begin() + 4, d.pixels.end()));
        int32_t count = 0;
        const Bytes quads = targetPalette(target, &count);
        EXPECT_EQ(quads, d.palette);
    }
}

// 16-bit bit fields: the masks are stepped over, 5-5-5 rows pass unchanged,
// other masks are repacked to 5-5-5.
TEST(LoadRows, BitFields) {
    struct Case {
        std::string name;
        uint32_t headerSize;
        uint32_t masks[3];
        std::vector<uint16_t> stored;
        std::vector<uint16_t> delivered;
    };
    const std::vector<Case> cases = {
        {"5-5-5 behind a 40-byte header", 40, {0x7C00, 0x03E0, 0x001F},
         {0x7FFF, 0x1234, 0x8001, 0x0000}, {0x7FFF, 0x1234, 0x8001, 0x0000}},
        {"5-6-5 behind a 40-byte header", 40, {0xF800, 0x07E0, 0x001F},
         {0xF800, 0x07E0, 0x001F, 0xFFFF, 0x0400, 0x0000},
         {0x7C00, 0x03E0, 0x001F, 0x7FFF, 0x0200, 0x0000}},
        {"5-6-5 inside a 108-byte header", 108, {0xF800, 0x07E0, 0x001F},
         {0xF800, 0x0020, 0x8410, 0x0001}, {0x7C00, 0x0000, 0x4210, 0x0001}},
        {"4-4-4 inside a 56-byte header", 56, {0x0F00, 0x00F0, 0x000F},
         {0x0F00, 0x00F0, 0x000F, 0x0888}, {0x7C00, 0x03E0, 0x001F, 0x4631}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t width = static_cast<int32_t>(c.stored.size());
        const uint32_t stride = clptest::strideOf(width, 16);
        Dib d;
        d.width = width;
        d.height = 1;
        d.bitsPerPixel = 16;
        d.compression = 3;
        d.headerSize = c.headerSize;
        d.masks = {{c.masks[0], c.masks[1], c.masks[2], 0}};
        d.pixels = Bytes(stride, 0);
        for (size_t i = 0; i < c.stored.size(); ++i) writeU16le(&d.pixels[2 * i], c.stored[i]);
        const Bytes payload = clptest::dibPayload(d);
        const int64_t pixelsFrom = c.headerSize == 40 ? 52 : c.headerSize;
        ASSERT_EQ(payload.size(), static_cast<size_t>(pixelsFrom) + stride);

        clptest::TempFile file(fileWith(payload));
        clptest::LoadTarget target(width, 1, 16);
        clptest::OpLog log;
        clptest::KernelAudit audit;
        ASSERT_EQ(target.load(&file), CLP_OK);
        EXPECT_TRUE(seeksTo(log, kPayload + pixelsFrom));
        ASSERT_EQ(target.rows().size(), 1u);
        const Bytes& row = target.rows()[0].bytes;
        ASSERT_EQ(row.size(), stride);
        for (size_t i = 0; i < c.delivered.size(); ++i)
            EXPECT_EQ(readU16le(&row[2 * i]), c.delivered[i]) << "pixel " << i;
        audit.expectBalanced();
    }
}

// 32-bit entries reach a 32-bit target as blue, green, red, alpha bytes:
// plain rows behind a 40-byte header and 8-8-8-8 bit fields pass as stored;
// plain rows behind a longer header and 8-8-8 bit fields keep their colour
// bytes and become opaque; any other masks are repacked. The masks behind a
// 40-byte header are stepped over.
TEST(LoadRows, ThirtyTwoBitRows) {
    struct Case {
        std::string name;
        uint32_t headerSize;
        uint32_t compression;
        std::array<uint32_t, 4> masks;  // red, green, blue, alpha
        std::vector<uint32_t> stored;
        std::vector<uint32_t> delivered;  // as little-endian B, G, R, A
    };
    const std::vector<Case> cases = {
        {"BI_RGB behind a 40-byte header: the fourth byte is unused", 40, 0, {},
         {0x00123456, 0x7F000000, 0xFFFFFFFF}, {0xFF123456, 0xFF000000, 0xFFFFFFFF}},
        {"BI_RGB behind a 108-byte header: the fourth byte is unused", 108, 0, {},
         {0x00A0B0C0, 0x80020304}, {0xFFA0B0C0, 0xFF020304}},
        {"BI_RGB behind a 16-byte OS/2 header: the fourth byte is unused", 16, 0, {},
         {0x00A0B0C0}, {0xFFA0B0C0}},
        {"BI_RGB behind a 124-byte header: the fourth byte is unused", 124, 0, {},
         {0x00A0B0C0, 0x01020304}, {0xFFA0B0C0, 0xFF020304}},
        {"8-8-8 behind a 40-byte header", 40, 3, {0xFF0000, 0xFF00, 0xFF, 0},
         {0x00123456, 0x80FF0000}, {0xFF123456, 0xFFFF0000}},
        {"8-8-8 inside a 108-byte header, no alpha mask", 108, 3, {0xFF0000, 0xFF00, 0xFF, 0},
         {0x40123456}, {0xFF123456}},
        {"8-8-8-8 inside a 56-byte header", 56, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
         {0x00123456, 0x80FF0000, 0xFF000000}, {0x00123456, 0x80FF0000, 0xFF000000}},
        {"8-8-8-8 inside a 124-byte header", 124, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
         {0x7F010203}, {0x7F010203}},
        {"R, G, B, A bytes inside a 108-byte header", 108, 3,
         {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000}, {0x80332211, 0x00FFFFFF},
         {0x80112233, 0x00FFFFFF}},
        {"10-10-10-2 inside a 124-byte header", 124, 3,
         {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}, {0xBFF80000, 0x000003FF},
         {0xAAFF8000, 0x000000FF}},
        {"8-8-8 in the high bytes inside a 52-byte header", 52, 3,
         {0xFF000000, 0x00FF0000, 0x0000FF00, 0}, {0x123456AA}, {0xFF123456}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t width = static_cast<int32_t>(c.stored.size());
        Dib d;
        d.width = width;
        d.height = 2;
        d.bitsPerPixel = 32;
        d.compression = c.compression;
        d.headerSize = c.headerSize;
        if (c.compression == 3) d.masks = c.masks;
        for (int r = 0; r < 2; ++r)
            for (uint32_t v : c.stored) clptest::appendU32(d.pixels, v);
        const Bytes payload = clptest::dibPayload(d);
        const int64_t pixelsFrom = c.headerSize == 40 && c.compression == 3 ? 52 : c.headerSize;
        ASSERT_EQ(payload.size(), static_cast<size_t>(pixelsFrom) + 8u * width);

        clptest::TempFile file(fileWith(payload));
        clptest::LoadTarget target(width, 2, 32);
        clptest::OpLog log;
        clptest::KernelAudit audit;
        ASSERT_EQ(target.load(&file), CLP_OK);
        EXPECT_TRUE(seeksTo(log, kPayload + pixelsFrom));
        ASSERT_EQ(target.rows().size(), 2u);
        for (const clptest::DeliveredRow& row : target.rows()) {
            ASSERT_EQ(row.bytes.size(), 4u * width);
            for (size_t i = 0; i < c.delivered.size(); ++i)
                EXPECT_EQ(readU32le(&row.bytes[4 * i]), c.delivered[i]) << "pixel " << i;
        }
        EXPECT_EQ(target.bitmap()->rowOrder, ROW_ORDER_BOTTOM_UP);
        audit.expectBalanced();
    }
}

// Bit fields reach only a target of their own depth, 16 or 32 bits.
TEST(LoadRows, BitFieldsNeedTheirOwnDepth) {
    const struct Case {
        int32_t stored, target, status;
    } cases[] = {{32, 32, CLP_OK}, {16, 16, CLP_OK}, {32, 16, CLP_BAD_BPP},
                 {16, 32, CLP_BAD_BPP}, {32, 24, CLP_BAD_BPP}, {8, 8, CLP_BAD_BPP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " into " + std::to_string(c.target));
        const int32_t width = 32 / c.target;  // one 4-byte row at any depth
        Dib d;
        d.width = width;
        d.height = 1;
        d.bitsPerPixel = static_cast<uint16_t>(c.stored);
        d.compression = 3;
        d.masks = {{0xFF0000, 0xFF00, 0xFF, 0}};
        if (c.stored <= 8) d.palette = clptest::greyPalette(1 << c.stored);
        d.pixels = Bytes(4, 0x11);
        clptest::TempFile file(fileWith(clptest::dibPayload(d)));
        clptest::LoadTarget target(width, 1, c.target);
        clptest::KernelAudit audit;
        EXPECT_EQ(target.load(&file), c.status);
        EXPECT_EQ(target.rows().size(), c.status == CLP_OK ? 1u : 0u);
        audit.expectBalanced();
    }
}

// OS/2 2.x headers: a short one is whole with its own bytes, even where the
// payload ends before 40 bytes; compression 3 behind one is not bit fields.
TEST(LoadRows, Os2Headers) {
    Dib d;
    d.width = 8;
    d.height = 1;
    d.bitsPerPixel = 1;
    d.headerSize = 16;
    d.palette = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
    d.pixels = {0xA5, 0, 0, 0};
    const Bytes shortPayload = clptest::dibPayload(d);
    ASSERT_EQ(shortPayload.size(), 28u);  // the file ends there
    {
        clptest::TempFile file(fileWith(shortPayload));
        const clptest::ProbeResult probe = clptest::probe(file);
        ASSERT_EQ(probe.status, CLP_OK);
        EXPECT_EQ(probe.description.width, 8);
        EXPECT_EQ(probe.description.height, 1);
        EXPECT_EQ(probe.description.bitsPerPixel, 1);
        EXPECT_EQ(probe.compression, "None");
        clptest::LoadTarget target(8, 1, 1);
        ASSERT_EQ(target.load(&file), CLP_OK);
        ASSERT_EQ(target.rows().size(), 1u);
        EXPECT_EQ(target.rows()[0].bytes, d.pixels);
        int32_t count = 0;
        EXPECT_EQ(targetPalette(target, &count), d.palette);
    }
    for (uint32_t size : {16u, 64u}) {
        SCOPED_TRACE(size);
        Dib huffman = d;
        huffman.headerSize = size;
        huffman.compression = 3;
        clptest::TempFile file(fileWith(clptest::dibPayload(huffman)));
        clptest::LoadTarget target(8, 1, 1);
        // A 16-byte header holds no compression field: its rows are plain.
        EXPECT_EQ(target.load(&file), size == 16 ? CLP_OK : CLP_BAD_COMPRESSION);
    }
}

TEST(LoadRows, FileEndsInsideARow) {
    Dib d;
    d.width = 4;
    d.height = 5;
    d.bitsPerPixel = 24;
    d.pixels = pixelRows(5, 12, 0);
    Bytes payload = clptest::dibPayload(d);
    const uint32_t length = static_cast<uint32_t>(payload.size());
    payload.resize(40 + 12 * 3 + 5);  // inside row 3
    clptest::TempFile file(fileWith(payload, length));
    clptest::LoadTarget target(4, 5, 24);
    clptest::KernelAudit audit;
    EXPECT_EQ(target.load(&file), CLP_READ_FAILED);
    EXPECT_EQ(target.rows().size(), 3u);
    audit.expectBalanced();
}

TEST(LoadRows, SinkRefusalStopsReading) {
    Dib d;
    d.width = 4;
    d.height = 8;
    d.bitsPerPixel = 8;
    d.palette = clptest::greyPalette(256);
    d.pixels = pixelRows(8, 4, 0);
    clptest::TempFile file(fileWith(clptest::dibPayload(d)));
    clptest::LoadTarget target(4, 8, 8);
    target.refuseAt(5, 0);
    clptest::OpLog log;
    clptest::KernelAudit audit;
    EXPECT_EQ(target.load(&file), 0);
    EXPECT_EQ(target.rows().size(), 6u);
    // The file header, the entry, the bitmap header, the table and six rows.
    EXPECT_EQ(log.of(ZK_OP_READ).size(), 4u + 6u);
    audit.expectBalanced();
}

}  // namespace
