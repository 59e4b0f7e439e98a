// RLE8 and RLE4 streams through loadMemory: each stream is built here from
// bytes, with the rows it must decode to (stored row 0, the bottom row, first;
// pixels not listed are 0, and so are the row's padding bits).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bmpdecode_fixture.h"
#include "kernelaudit.h"
#include "zkinstrument.h"

namespace {

using bmptest::Bytes;

Bytes rep(size_t n, uint8_t v) { return Bytes(n, v); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct RleCase {
    std::string name;
    int bpp;  // 8: BI_RLE8, 4: BI_RLE4
    int32_t width;
    int32_t height;
    Bytes stream;
    std::vector<Bytes> rows;  // palette indices per stored row, from row 0
};

// Rows packed as the record stores them: bytesPerLine bytes, high nibble first.
Bytes packRow(const Bytes& indices, int bpp, int32_t width) {
    Bytes row(bmptest::strideOf(width, bpp), 0);
    for (size_t x = 0; x < indices.size() && x < static_cast<size_t>(width); ++x) {
        if (bpp == 8) {
            row[x] = indices[x];
        } else {
            row[x / 2] |= static_cast<uint8_t>((indices[x] & 0x0F) << ((x & 1) ? 0 : 4));
        }
    }
    return row;
}

// Wide rows make stride and the kernel's row pitch agree (64 bytes), so that a
// write past a row lands in the next row or outside the bitmap, where the
// expectations or the address sanitizer see it.
constexpr int32_t kWide8 = 64;
constexpr int32_t kWide4 = 128;

const std::vector<RleCase>& rleCases() {
    static const std::vector<RleCase> cases = {
        // ---- RLE8
        {"Rle8EncodedRunsEndOfLineEndOfBitmap", 8, 6, 3,
         {3, 1, 3, 2, 0, 0, 6, 3, 0, 0, 2, 4, 0, 1},
         {{1, 1, 1, 2, 2, 2}, {3, 3, 3, 3, 3, 3}, {4, 4}}},
        {"Rle8OddAbsoluteRunIsPadded", 8, 6, 2,
         {0, 3, 5, 6, 7, 0, 3, 9, 0, 1},
         {{5, 6, 7, 9, 9, 9}}},
        {"Rle8EvenAbsoluteRunHasNoPad", 8, 6, 2,
         {0, 4, 5, 6, 7, 8, 2, 9, 0, 1},
         {{5, 6, 7, 8, 9, 9}}},
        {"Rle8DeltaMovesRightAndUp", 8, 6, 3,
         {2, 1, 0, 2, 2, 1, 2, 7, 0, 1},
         {{1, 1}, {0, 0, 0, 0, 7, 7}}},
        {"Rle8DeltaWithinRowThenEndOfLine", 8, 6, 2,
         {0, 2, 3, 0, 1, 5, 0, 0, 1, 6, 0, 1},
         {{0, 0, 0, 5}, {6}}},
        {"Rle8StreamEndsEarlyWithoutEndOfBitmap", 8, 6, 3,
         {6, 1, 0, 0, 2, 2},
         {{1, 1, 1, 1, 1, 1}, {2, 2}}},
        {"Rle8EndOfBitmapStopsBeforeLaterData", 8, 6, 2,
         {1, 1, 0, 1, 1, 2, 0, 0, 3, 3},
         {{1}}},
        {"Rle8EncodedRunPastRowEndIsClippedNotWrapped", 8, kWide8, 2,
         {kWide8 + 6, 1, 2, 3, 0, 0, 1, 2, 0, 1},
         {rep(kWide8, 1), {2}}},
        {"Rle8AbsoluteRunPastRowEndIsClippedAndSkipped", 8, kWide8, 2,
         cat({{kWide8 - 2, 1, 0, 5, 9, 8, 7, 6, 5, 0, 0, 0, 1, 2, 0, 1}}),
         {cat({rep(kWide8 - 2, 1), {9, 8}}), {2}}},
        {"Rle8DeltaPastRowEndDropsTheRestOfTheRow", 8, kWide8, 2,
         {0, 2, 200, 0, 3, 4, 0, 0, 1, 5, 0, 1},
         {{}, {5}}},
        {"Rle8DeltaPastLastRowEndsDecoding", 8, 6, 2,
         {1, 1, 0, 2, 0, 5, 1, 2, 0, 1},
         {{1}}},
        {"Rle8EndOfLinesPastLastRowAreIgnored", 8, kWide8, 3,
         {1, 1, 0, 0, 1, 2, 0, 0, 1, 3, 0, 0, 0, 0, kWide8, 9, 0, 1},
         {{1}, {2}, {3}}},
        {"Rle8RunsAfterLastRowAreIgnored", 8, kWide8, 1,
         {kWide8, 4, 0, 0, kWide8, 5, 0, 3, 1, 2, 3, 0},
         {rep(kWide8, 4)}},
        {"Rle8AbsoluteRunCutShortKeepsPresentPixels", 8, 6, 2,
         {0, 5, 1, 2, 3},
         {{1, 2, 3}}},
        {"Rle8LoneEscapeByteAtEnd", 8, 6, 1,
         {2, 1, 0},
         {{1, 1}}},
        {"Rle8DeltaCutShort", 8, 6, 2,
         {2, 1, 0, 2, 1},
         {{1, 1}}},
        {"Rle8OddTrailingByte", 8, 6, 1,
         {2, 1, 3},
         {{1, 1}}},
        {"Rle8EmptyStream", 8, 6, 2, {}, {}},
        // Short runs are stored wider than they are: what follows them must
        // still see only the run's pixels, and pixels skipped after one stay 0.
        {"Rle8ShortRunThenDeltaInRowLeavesSkippedPixelsZero", 8, kWide8, 1,
         {3, 1, 0, 2, 3, 0, 3, 5, 0, 1},
         {{1, 1, 1, 0, 0, 0, 5, 5, 5}}},
        {"Rle8ShortRunThenDeltaUpLeavesTheRestOfTheRowZero", 8, kWide8, 2,
         {3, 1, 0, 2, 1, 1, 3, 3, 0, 1},
         {{1, 1, 1}, {0, 0, 0, 0, 3, 3, 3}}},
        {"Rle8ShortRunThenEndOfLine", 8, kWide8, 2,
         {3, 1, 0, 0, 1, 2, 0, 1},
         {{1, 1, 1}, {2}}},
        {"Rle8ShortRunThenEndOfBitmap", 8, kWide8, 2,
         {5, 4, 0, 1, 9, 9},
         {{4, 4, 4, 4, 4}}},
        {"Rle8ShortRunThenStreamEnds", 8, kWide8, 1,
         {1, 3, 5, 4},
         {{3, 4, 4, 4, 4, 4}}},
        {"Rle8ShortRunThenAbsoluteRunCutShort", 8, kWide8, 1,
         {5, 4, 0, 3, 7},
         {{4, 4, 4, 4, 4, 7}}},
        {"Rle8ShortAbsoluteRunThenDelta", 8, kWide8, 1,
         cat({{0, 3, 7, 8, 9, 0, 0, 2, 4, 0, 1, 1, 0, 1}, rep(16, 6)}),  // bytes after the end
         {{7, 8, 9, 0, 0, 0, 0, 1}}},
        {"Rle8ShortRunsOverlapThenLongerRun", 8, kWide8, 1,
         {1, 1, 2, 2, 20, 3, 0, 1},
         {cat({{1, 2, 2}, rep(20, 3)})}},
        {"Rle8ShortRunAtTheRowsEnd", 8, kWide8, 1,
         {kWide8 - 20, 1, 3, 2, 0, 0},
         {cat({rep(kWide8 - 20, 1), {2, 2, 2}})}},
        {"Rle8FullLengthRuns", 8, 300, 1,
         {255, 7, 45, 8, 0, 1},
         {cat({rep(255, 7), rep(45, 8)})}},
        {"Rle8LongAbsoluteRun", 8, 300, 1,
         cat({{0, 255}, rep(255, 3), {0, 2, 6, 0, 1}}),
         {cat({rep(255, 3), rep(2, 6)})}},
        // ---- RLE4
        {"Rle4EncodedRunAlternatesNibbles", 4, 7, 2,
         {5, 0x12, 0, 1},
         {{1, 2, 1, 2, 1}}},
        {"Rle4EncodedRunStartingAtOddPixel", 4, 7, 1,
         {1, 0x30, 4, 0x56, 0, 1},
         {{3, 5, 6, 5, 6}}},
        {"Rle4AbsoluteRunOf3TakesTwoBytesNoPad", 4, 7, 1,
         {0, 3, 0x12, 0x30, 2, 0x77, 0, 1},
         {{1, 2, 3, 7, 7}}},
        {"Rle4AbsoluteRunOf5TakesThreeBytesAndPad", 4, 7, 1,
         {0, 5, 0x12, 0x34, 0x50, 0, 1, 0x60, 0, 1},
         {{1, 2, 3, 4, 5, 6}}},
        {"Rle4AbsoluteRunOf4TakesTwoBytes", 4, 7, 1,
         {0, 4, 0x12, 0x34, 1, 0x50, 0, 1},
         {{1, 2, 3, 4, 5}}},
        {"Rle4AbsoluteRunOf6TakesThreeBytesAndPad", 4, 7, 1,
         {0, 6, 0x12, 0x34, 0x56, 0, 1, 0x70, 0, 1},
         {{1, 2, 3, 4, 5, 6, 7}}},
        {"Rle4AbsoluteRunAtOddPixel", 4, 7, 1,
         {1, 0x90, 0, 3, 0xAB, 0xC0, 0, 1},
         {{9, 0xA, 0xB, 0xC}}},
        {"Rle4DeltaMovesRightAndUp", 4, 7, 2,
         {1, 0x10, 0, 2, 3, 1, 2, 0x23, 0, 1},
         {{1}, {0, 0, 0, 0, 2, 3}}},
        {"Rle4EndOfLine", 4, 7, 2,
         {2, 0x12, 0, 0, 3, 0x34, 0, 1},
         {{1, 2}, {3, 4, 3}}},
        {"Rle4RunPastRowEndIsClippedNotWrapped", 4, 7, 2,
         {9, 0x12, 0, 0, 1, 0x30, 0, 1},
         {{1, 2, 1, 2, 1, 2, 1}, {3}}},
        {"Rle4WideRunPastRowEndIsClipped", 4, kWide4, 2,
         {kWide4 - 1, 0x12, 5, 0x34, 0, 0, 1, 0x50, 0, 1},
         {[] {
              Bytes r;
              for (int i = 0; i < kWide4 - 1; ++i) r.push_back(i & 1 ? 2 : 1);
              r.push_back(3);
              return r;
          }(),
          {5}}},
        {"Rle4AbsoluteRunPastRowEndIsClippedAndSkipped", 4, 7, 2,
         {4, 0x11, 0, 5, 0x23, 0x45, 0x60, 0, 0, 0, 1, 0x70, 0, 1},
         {{1, 1, 1, 1, 2, 3, 4}, {7}}},
        {"Rle4DeltaPastLastRowEndsDecoding", 4, 7, 2,
         {1, 0x10, 0, 2, 0, 2, 1, 0x20},
         {{1}}},
        {"Rle4StreamEndsEarly", 4, 7, 2,
         {3, 0x44},
         {{4, 4, 4}}},
        {"Rle4AbsoluteRunCutShortKeepsPresentPixels", 4, 7, 1,
         {0, 6, 0x12},
         {{1, 2}}},
        // Runs after a row's first command, with the stream going on for 16
        // bytes and more, are stored 16 bytes at a time; at an odd pixel
        // every nibble moves one on and the pixel before the run stays.
        {"Rle4RunsOfBothKindsAtOddAndEvenPixels", 4, kWide4, 1,
         cat({{1, 0x90, 3, 0x12, 0, 5, 0x34, 0x56, 0x70, 0, 0, 4, 0xAB, 0xCD, 2, 0xEF, 0, 3, 0x12, 0x30, 4, 0x5A, 0, 1},
              rep(16, 0xFF)}),
         {{9, 1, 2, 1, 3, 4, 5, 6, 7, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 1, 2, 3, 5, 0xA, 5, 0xA}}},
        {"Rle4LongRunsAtOddAndEvenPixels", 4, kWide4, 1,
         [] {
             Bytes s = {1, 0x10, 0, 45};
             for (int i = 0; i < 46; i += 2) s.push_back(static_cast<uint8_t>(((i * 7 + 3) & 15) << 4 | ((i * 7 + 10) & 15)));
             s.push_back(0);  // 23 bytes, padded
             return cat({s, {50, 0x45, 0, 1}, rep(16, 0xFF)});
         }(),
         {[] {
             Bytes r = {1};
             for (int i = 0; i < 45; ++i) r.push_back(static_cast<uint8_t>((i * 7 + 3) & 15));
             for (int i = 0; i < 50; ++i) r.push_back(i & 1 ? 5 : 4);
             return r;
         }()}},
        // The last pixel a 16-byte store may reach, then a run to the row's
        // end that it may not.
        {"Rle4RunEndingWhereQuickStoresEnd", 4, kWide4, 1,
         cat({{1, 0x10, 97, 0x23, 30, 0x45, 0, 1}, rep(16, 0xFF)}),
         {[] {
             Bytes r = {1};
             for (int i = 0; i < 97; ++i) r.push_back(i & 1 ? 3 : 2);
             for (int i = 0; i < 30; ++i) r.push_back(i & 1 ? 5 : 4);
             return r;
         }()}},
        {"Rle4OddWidthKeepsItsPaddingNibbleZero", 4, kWide4 - 1, 1,
         cat({{1, 0x10, 40, 0x23, 0, 3, 0x45, 0x60, 90, 0x77, 0, 1}, rep(16, 0xFF)}),
         {cat({{1}, [] {
                   Bytes r;
                   for (int i = 0; i < 40; ++i) r.push_back(i & 1 ? 3 : 2);
                   return r;
               }(),
               {4, 5, 6}, rep(kWide4 - 1 - 44, 7)})}},
        {"Rle4AbsoluteRunEndingTheStreamAtOddPixel", 4, kWide4, 1,
         {1, 0x10, 0, 5, 0x12, 0x34, 0x50, 0},
         {{1, 1, 2, 3, 4, 5}}},
    };
    return cases;
}

void PrintTo(const RleCase& c, std::ostream* os) { *os << c.name; }

class RleStreams : public ::testing::TestWithParam<RleCase> {};

TEST_P(RleStreams, DecodeToTheirRows) {
    const RleCase& c = GetParam();
    bmptest::BmpShape layout;
    layout.width = c.width;
    layout.height = c.height;
    layout.bitsPerPixel = static_cast<uint16_t>(c.bpp);
    layout.compression = c.bpp == 8 ? 1 : 2;
    layout.palette = bmptest::rampPalette(1 << c.bpp);
    layout.pixels = c.stream;
    bmptest::Decoded d(bmptest::bmpFile(layout));
    ASSERT_EQ(d.status(), CLP_OK);
    ASSERT_TRUE(d.holdsBitmap());
    EXPECT_EQ(d.record().bitsPerPixel, c.bpp);
    EXPECT_EQ(d.record().width, c.width);
    EXPECT_EQ(d.record().height, c.height);
    EXPECT_EQ(d.record().rowOrder, ROW_ORDER_BOTTOM_UP);
    EXPECT_EQ(d.record().bytesPerLine, static_cast<int32_t>(bmptest::strideOf(c.width, c.bpp)));
    for (int32_t y = 0; y < c.height; ++y) {
        Bytes want = packRow(y < static_cast<int32_t>(c.rows.size()) ? c.rows[y] : Bytes{}, c.bpp, c.width);
        EXPECT_EQ(d.rowBytes(y), want) << "stored row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RleStreams, ::testing::ValuesIn(rleCases()),
                         [](const auto& info) { return info.param.name; });

// The colour table reaches the record: 256 entries for RLE8, 16 for RLE4
// when biClrUsed is 0, and biClrUsed entries otherwise.
TEST(RlePalette, ColourTableGoesToTheRecord) {
    struct Want {
        int bpp;
        uint32_t clrUsed;
        size_t entries;
    };
    for (const Want& w : {Want{8, 0, 256}, Want{4, 0, 16}, Want{8, 5, 5}, Want{4, 3, 3}}) {
        bmptest::BmpShape layout;
        layout.width = 2;
        layout.height = 1;
        layout.bitsPerPixel = static_cast<uint16_t>(w.bpp);
        layout.compression = w.bpp == 8 ? 1 : 2;
        layout.clrUsed = w.clrUsed;
        layout.palette = bmptest::rampPalette(static_cast<int>(w.entries));
        layout.pixels = {2, 0x11, 0, 1};
        bmptest::Decoded d(bmptest::bmpFile(layout));
        ASSERT_EQ(d.status(), CLP_OK) << w.bpp << "/" << w.clrUsed;
        EXPECT_EQ(d.palette(), layout.palette) << w.bpp << "/" << w.clrUsed;
    }
}

// The memory file that the clipboard filter builds: 14-byte file header with
// bfOffBits 54 + 4 * colour count, then the stored payload as it is.
TEST(RleFromClipboardPayload, FilterMemoryFileDecodes) {
    bmptest::BmpShape layout;
    layout.width = 4;
    layout.height = 2;
    layout.bitsPerPixel = 8;
    layout.compression = 1;
    layout.palette = bmptest::rampPalette(256);
    layout.pixels = {4, 9, 0, 0, 0, 4, 1, 2, 3, 4, 0, 1};
    Bytes file = bmptest::bmpFile(layout);
    uint32_t offBits = file[10] | (file[11] << 8);
    ASSERT_EQ(offBits, 54u + 4u * 256u);
    bmptest::Decoded d(file);
    ASSERT_EQ(d.status(), CLP_OK);
    EXPECT_EQ(d.rowBytes(0), (Bytes{9, 9, 9, 9}));
    EXPECT_EQ(d.rowBytes(1), (Bytes{1, 2, 3, 4}));
}

// RLE is bottom-up by definition: a negative height is refused, and so is an
// RLE compression on the wrong depth.
TEST(RleRefusals, NegativeHeightAndWrongDepth) {
    struct Refusal {
        const char* what;
        int32_t height;
        uint16_t bpp;
        uint32_t compression;
        int32_t status;
    };
    const Refusal refusals[] = {
        {"RLE8 top-down", -2, 8, 1, CLP_BAD_FORMAT},
        {"RLE4 top-down", -2, 4, 2, CLP_BAD_FORMAT},
        {"RLE8 at 4 bits", 2, 4, 1, CLP_BAD_BPP},
        {"RLE8 at 24 bits", 2, 24, 1, CLP_BAD_BPP},
        {"RLE4 at 8 bits", 2, 8, 2, CLP_BAD_BPP},
        {"RLE4 at 1 bit", 2, 1, 2, CLP_BAD_BPP},
    };
    for (const Refusal& r : refusals) {
        bmptest::BmpShape layout;
        layout.width = 4;
        layout.height = r.height;
        layout.bitsPerPixel = r.bpp;
        layout.compression = r.compression;
        layout.pixels = {4, 1, 0, 1};
        bmptest::Decoded d(bmptest::bmpFile(layout));
        EXPECT_EQ(d.status(), r.status) << r.what;
        EXPECT_FALSE(d.holdsBitmap()) << r.what;
    }
}

// A tiny stream may describe a picture at the bitmap limit; past the limit it
// is refused before anything is allocated.
TEST(RleLimits, HugeDimensionsFromTinyStreams) {
    ZkCounts before{};
    zkGetCounts(&before);
    bmptest::BmpShape layout;
    layout.bitsPerPixel = 8;
    layout.compression = 1;
    layout.pixels = {2, 1, 0, 1};
    layout.width = 65536;
    layout.height = 32769;  // 2^31 + 65536 bytes: one row above the default limit
    {
        bmptest::Decoded d(bmptest::bmpFile(layout));
        EXPECT_EQ(d.status(), CLP_NO_MEMORY);
        EXPECT_FALSE(d.holdsBitmap());
    }
    layout.width = INT32_MAX;
    layout.height = INT32_MAX;
    {
        bmptest::Decoded d(bmptest::bmpFile(layout));
        EXPECT_EQ(d.status(), CLP_NO_MEMORY);
    }
    ZkCounts after{};
    zkGetCounts(&after);
    EXPECT_EQ(after.liveBitmaps, before.liveBitmaps);
}

}  // namespace

// A tall picture whose stream is far smaller than its rows: encoded runs of
// every length, absolute runs, end-of-line and deltas that skip rows, made
// together with the rows they decode to. Its rows are decoded a band at a
// time as they are copied out, so every order of asking must give the same
// rows, and the kernel must hold far less than the picture meanwhile.
struct TallRle {
    int bpp;
    int32_t width = 200;
    int32_t height = 9000;
    Bytes stream;
    std::vector<Bytes> rows;  // indices per stored row

    explicit TallRle(int depth) : bpp(depth), rows(static_cast<size_t>(height), Bytes(200, 0)) {
        const auto colour = [&](int32_t y, int k) { return static_cast<uint8_t>((y * 7 + k) % (bpp == 8 ? 256 : 16)); };
        int32_t x = 0;
        for (int32_t y = 0; y < height;) {
            const int32_t run = 1 + y % 40;
            const uint8_t c = colour(y, 0), d = colour(y, 1);
            stream.insert(stream.end(), {static_cast<uint8_t>(run), bpp == 8 ? c : static_cast<uint8_t>(c << 4 | d)});
            for (int32_t i = 0; i < run && x + i < width; ++i) rows[y][x + i] = bpp == 8 || i % 2 == 0 ? c : d;
            x = std::min(x + run, width);
            if (y % 5 == 0 && x + 4 <= width) {
                const uint8_t a[4] = {colour(y, 2), colour(y, 3), colour(y, 4), colour(y, 5)};
                stream.insert(stream.end(), {0, 4});
                if (bpp == 8) stream.insert(stream.end(), a, a + 4);
                else stream.insert(stream.end(), {static_cast<uint8_t>(a[0] << 4 | a[1]), static_cast<uint8_t>(a[2] << 4 | a[3])});
                for (int i = 0; i < 4; ++i) rows[y][x + i] = a[i];
                x += 4;
            }
            if (y % 97 == 3) {  // up three rows and right two: the rows between stay 0
                stream.insert(stream.end(), {0, 2, 2, 3});
                x = std::min(x + 2, width);
                y += 3;
            } else {
                stream.insert(stream.end(), {0, 0});
                x = 0;
                ++y;
            }
        }
        stream.insert(stream.end(), {0, 1});
    }
    Bytes file() const {
        bmptest::BmpShape layout;
        layout.width = width;
        layout.height = height;
        layout.bitsPerPixel = static_cast<uint16_t>(bpp);
        layout.compression = bpp == 8 ? 1 : 2;
        layout.palette = bmptest::rampPalette(1 << bpp);
        layout.pixels = stream;
        return bmptest::bmpFile(layout);
    }
};

class RleRowsInAnyOrder : public ::testing::TestWithParam<int> {};

TEST_P(RleRowsInAnyOrder, CopiedRowsMatchWhateverTheOrder) {
    const TallRle t(GetParam());
    const int32_t h = t.height;
    std::vector<std::pair<const char*, std::vector<int32_t>>> orders;
    std::vector<int32_t> forward(static_cast<size_t>(h)), backward, jumps;
    for (int32_t y = 0; y < h; ++y) forward[static_cast<size_t>(y)] = y;
    backward.assign(forward.rbegin(), forward.rend());
    for (int32_t y : {5000, 10, 8999, 4000, 4001, 0, 7777, 7776}) jumps.push_back(y);
    orders = {{"forward", forward}, {"backward", backward}, {"jumps", jumps}};
    for (const auto& [name, order] : orders) {
        zkHostResetMemoryPeaks();
        bmptest::Decoded d(t.file());
        ASSERT_EQ(d.status(), CLP_OK);
        ZkMemoryFigures figures{};
        zkHostMemoryFigures(&figures);
        Bytes row(static_cast<size_t>(d.record().bytesPerLine));
        zkBeginRowAccess(&d.record(), 0);
        for (int32_t y : order) {
            ASSERT_EQ(zkCopyRow(&d.record(), row.data(), static_cast<uint32_t>(y), static_cast<uint32_t>(row.size())),
                      d.record().bytesPerLine);
            ASSERT_EQ(row, packRow(t.rows[static_cast<size_t>(y)], t.bpp, t.width)) << name << ": stored row " << y;
        }
        zkEndRowAccess(&d.record(), 0, 1);
        const int64_t picture = int64_t{d.record().bytesPerLine} * h;
        EXPECT_LT(figures.bitmapBytes, picture / 2) << name << ": the whole picture was made";
        // Asked for the whole picture after some rows: it is made then, the same.
        for (int32_t y : {0, h / 2, h - 1})
            EXPECT_EQ(d.rowBytes(y), packRow(t.rows[static_cast<size_t>(y)], t.bpp, t.width)) << name << ": row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, RleRowsInAnyOrder, ::testing::Values(8, 4),
                         [](const auto& info) { return info.param == 8 ? std::string("Rle8") : std::string("Rle4"); });

// A file image in a tracked block, the way the clipboard filter hands over its
// memory file: the decoded rows must not depend on the block once the load has
// returned, whether the bitmap reads the block in place or copied it, and the
// block's owner may free it at once. The freed block's memory is then asked for
// again and overwritten, so that rows read from freed memory come out wrong
// (and the address sanitizer reports them).
TEST(RleFromTrackedImage, RowsOutliveTheOwnersFree) {
    const TallRle t(8);
    const Bytes file = t.file();
    const struct {
        const char* name;
        size_t offset;  // where the image starts in its block: only a whole block is read in place
    } cases[] = {{"wholeBlock", 0}, {"insideABlock", 64}};
    for (const auto& c : cases) {
        const ZkCounts before = kernelaudit::liveNow();
        auto* block = static_cast<uint8_t*>(zkTrackedAlloc(static_cast<int64_t>(file.size() + c.offset), 1, __LINE__,
                                                           u"tests/bmpdecode_rle"));
        ASSERT_NE(block, nullptr);
        std::memcpy(block + c.offset, file.data(), file.size());
        BitmapRecord record{};
        ASSERT_EQ(zkLoadMemory(block + c.offset, &record, BITMAP_RECORD_SIZE, 0, 1, file.size(), nullptr, nullptr),
                  CLP_OK)
            << c.name;
        zkTrackedFree(block, __LINE__, u"tests/bmpdecode_rle");
        // Freed is freed for the counts, however long the bitmap keeps the
        // memory: not live, and a second free is a bad release.
        EXPECT_EQ(kernelaudit::liveNow().liveBlocks, before.liveBlocks) << c.name;
        EXPECT_EQ(zkHostLiveBlocks(nullptr, 0), before.liveBlocks) << c.name;
        zkTrackedFree(block, __LINE__, u"tests/bmpdecode_rle");
        EXPECT_EQ(kernelaudit::liveNow().badReleases, before.badReleases + 1) << c.name;
        auto* reuse = static_cast<uint8_t*>(zkTrackedAlloc(static_cast<int64_t>(file.size() + c.offset), 1,
                                                           __LINE__, u"tests/bmpdecode_rle"));
        ASSERT_NE(reuse, nullptr);
        std::memset(reuse, 0xFF, file.size() + c.offset);

        Bytes row(static_cast<size_t>(record.bytesPerLine));
        zkBeginRowAccess(&record, 0);
        for (int32_t y = 0; y < t.height; ++y) {
            ASSERT_EQ(zkCopyRow(&record, row.data(), static_cast<uint32_t>(y), static_cast<uint32_t>(row.size())),
                      record.bytesPerLine);
            ASSERT_EQ(row, packRow(t.rows[static_cast<size_t>(y)], t.bpp, t.width)) << c.name << ": stored row " << y;
        }
        zkEndRowAccess(&record, 0, 1);
        zkFreeBitmap(&record);
        zkTrackedFree(reuse, __LINE__, u"tests/bmpdecode_rle");
        const ZkCounts after = kernelaudit::liveNow();
        EXPECT_EQ(after.liveBlocks, before.liveBlocks) << c.name;
        EXPECT_EQ(after.liveBitmaps, before.liveBitmaps) << c.name;
        EXPECT_EQ(after.badReleases, before.badReleases + 1) << c.name;
    }
}

namespace {

// A one-row picture `width` pixels wide decoded from `stream`: the load's
// status and its row.
std::pair<int32_t, Bytes> decodedRow(int bpp, int32_t width, const Bytes& stream) {
    bmptest::BmpShape layout;
    layout.width = width;
    layout.height = 1;
    layout.bitsPerPixel = static_cast<uint16_t>(bpp);
    layout.compression = bpp == 8 ? 1 : 2;
    layout.palette = bmptest::rampPalette(1 << bpp);
    layout.pixels = stream;
    bmptest::Decoded d(bmptest::bmpFile(layout));
    return {d.status(), d.status() == CLP_OK ? d.rowBytes(0) : Bytes{}};
}

}  // namespace

// Every run length, encoded and absolute, between neighbours that must keep
// their pixels: the decoder's short stores may overlap each other but never
// spill outside the run.
TEST(RleRunLengths, EveryLengthWritesExactlyItsPixels) {
    for (int n = 1; n <= 255; ++n) {
        for (bool absolute : {false, true}) {
            Bytes stream = {3, 1};  // three pixels of 1 before the run
            Bytes want = {1, 1, 1};
            if (absolute && n >= 3) {
                stream.insert(stream.end(), {0, static_cast<uint8_t>(n)});
                for (int i = 0; i < n; ++i) stream.push_back(static_cast<uint8_t>(10 + i % 200));
                if (n % 2) stream.push_back(0);
                for (int i = 0; i < n; ++i) want.push_back(static_cast<uint8_t>(10 + i % 200));
            } else {
                stream.insert(stream.end(), {static_cast<uint8_t>(n), 7});
                want.insert(want.end(), static_cast<size_t>(n), 7);
            }
            stream.insert(stream.end(), {5, 2, 0, 1});  // five of 2 after it
            want.insert(want.end(), 5, 2);
            const auto [status, row] = decodedRow(8, 270, stream);
            ASSERT_EQ(status, CLP_OK);
            EXPECT_EQ(row, packRow(want, 8, 270)) << (absolute ? "absolute" : "encoded") << " run of " << n;
        }
    }
}

// RLE4: every run length, encoded and absolute, from an odd and an even
// pixel, between neighbours that must keep their pixels; the stream either
// ends at its end of bitmap or goes on (the runs are then stored 16 bytes at
// a time), with the same rows.
TEST(RleRunLengths, Rle4EveryLengthAtEitherParityWritesExactlyItsPixels) {
    constexpr int32_t kWidth = 300;
    for (int n = 1; n <= 255; ++n) {
        for (bool absolute : {false, true}) {
            for (int lead : {3, 4}) {
                for (size_t tail : {size_t{0}, size_t{16}}) {
                    Bytes stream = {static_cast<uint8_t>(lead), 0x11};  // pixels of 1 before the run
                    Bytes want(static_cast<size_t>(lead), 1);
                    const auto colour = [](int i) { return static_cast<uint8_t>(2 + (i * 5) % 14); };
                    if (absolute && n >= 3) {
                        stream.insert(stream.end(), {0, static_cast<uint8_t>(n)});
                        const int bytes = (n + 1) / 2;
                        for (int b = 0; b < bytes; ++b)
                            stream.push_back(static_cast<uint8_t>(colour(2 * b) << 4 | (2 * b + 1 < n ? colour(2 * b + 1) : 0)));
                        if (bytes % 2) stream.push_back(0);
                        for (int i = 0; i < n; ++i) want.push_back(colour(i));
                    } else {
                        stream.insert(stream.end(), {static_cast<uint8_t>(n), 0x7C});
                        for (int i = 0; i < n; ++i) want.push_back(i % 2 ? 0xC : 7);
                    }
                    stream.insert(stream.end(), {5, 0xFF, 0, 1});  // five of 15 after it
                    want.insert(want.end(), 5, 0xF);
                    stream.insert(stream.end(), tail, 0xEE);
                    const auto [status, row] = decodedRow(4, kWidth, stream);
                    ASSERT_EQ(status, CLP_OK);
                    EXPECT_EQ(row, packRow(want, 4, kWidth))
                        << (absolute ? "absolute" : "encoded") << " run of " << n << " from pixel " << lead << ", "
                        << tail << " bytes after the end";
                }
            }
        }
    }
}
