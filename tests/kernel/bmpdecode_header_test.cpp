// loadMemory on uncompressed and bit-field BMP files of every header size and
// depth, and on headers that must be refused. Files are built here from bytes.
#include <gtest/gtest.h>

#include <string>

#include "bmpdecode_fixture.h"
#include "zkservices.h"
#include "zkinstrument.h"

namespace {

using bmptest::BmpShape;
using bmptest::Bytes;
using bmptest::Decoded;

// Pixel bytes that differ from row to row and byte to byte.
Bytes patternPixels(int32_t width, int32_t rows, int bpp) {
    // The row count is converted to size_t in this product, so a negative height would turn into a
    // huge allocation; a caller with a top-down shape passes the positive number of rows. Row
    // padding is filled as well, so comparisons of whole strides also cover the padding bytes.
    Bytes p(static_cast<size_t>(bmptest::strideOf(width, bpp)) * rows);
    // The factor 37 is odd, so values repeat only after 256 bytes. With a stride of 8, row 0
    // starts with 11 and row 1 with 8 * 37 + 11 = 307, stored as 51, so a swapped or shifted row
    // shows up.
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 37 + 11);
    return p;
}

// Reads the kernel's running count. The tests take it before and after a load and compare the two,
// so bitmaps that were already alive do not disturb the result.
int64_t liveBitmaps() {
    ZkCounts c{};
    zkGetCounts(&c);
    return c.liveBitmaps;
}

// Restores the kernel's bitmap limit when the test ends.
class LimitScope {
public:
    // The initialiser reads the old limit before the body sets the new one; this order is what
    // makes the restore possible.
    explicit LimitScope(uint64_t limit) : saved_(zkHostBitmapLimit()) { zkHostSetBitmapLimit(limit); }
    // Being a destructor, this also runs when a failed ASSERT leaves the test early, so a lowered
    // limit does not reach the tests that follow.
    ~LimitScope() { zkHostSetBitmapLimit(saved_); }

private:
    uint64_t saved_;
};

struct Layout {
    uint32_t headerSize;
    uint16_t bpp;
};

// Gives a failing parameter a readable form such as 40/8 in place of a raw byte dump.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.headerSize << "/" << l.bpp; }

class Uncompressed : public ::testing::TestWithParam<Layout> {};

// Rows arrive byte for byte in the file's own depth; the colour table (core
// RGBTRIPLEs widened to RGBQUADs) and the resolution reach the record.
TEST_P(Uncompressed, RowsPaletteAndResolution) {
    const Layout l = GetParam();
    // The 12-byte core header has no resolution fields and stores its colours in three bytes each,
    // hence the zero resolution and the entry size of 3 below.
    const bool core = l.headerSize == 12;
    BmpShape layout;
    layout.headerSize = l.headerSize;
    layout.width = 5;
    layout.height = 3;
    layout.bitsPerPixel = l.bpp;
    // The two resolutions differ, so a decoder that swaps x and y fails.
    layout.xPelsPerMeter = core ? 0 : 2835;
    layout.yPelsPerMeter = core ? 0 : 1417;
    // Full tables have 2, 16 or 256 entries for 1, 4 and 8 bits; deeper files get none, and the
    // palette check at the end is skipped for them.
    const int entries = l.bpp <= 8 ? 1 << l.bpp : 0;
    layout.palette = bmptest::rampPalette(entries, core ? 3 : 4);
    layout.pixels = patternPixels(5, 3, l.bpp);
    Decoded d(bmptest::bmpFile(layout));
    ASSERT_EQ(d.status(), CLP_OK);
    EXPECT_EQ(d.record().bitsPerPixel, l.bpp);
    EXPECT_EQ(d.record().width, 5);
    EXPECT_EQ(d.record().height, 3);
    EXPECT_EQ(d.record().rowOrder, ROW_ORDER_BOTTOM_UP);
    EXPECT_EQ(d.record().xResolution, layout.xPelsPerMeter);
    EXPECT_EQ(d.record().yResolution, layout.yPelsPerMeter);
    // Rows are padded to a multiple of four bytes: five pixels take 4 bytes at 1 bit, 8 at 8 bits
    // and 16 at 24 bits.
    const size_t stride = bmptest::strideOf(5, l.bpp);
    ASSERT_EQ(d.record().bytesPerLine, static_cast<int32_t>(stride));
    for (int32_t y = 0; y < 3; ++y) {
        Bytes want(layout.pixels.begin() + y * stride, layout.pixels.begin() + (y + 1) * stride);
        EXPECT_EQ(d.rowBytes(y), want) << "row " << y;
    }
    if (entries > 0) {
        // The expected table has four-byte entries even when the file held three-byte ones, which
        // is how the widening of core palettes is checked.
        EXPECT_EQ(d.palette(), bmptest::rampPalette(entries, 4));
    }
}

// Builds 4 core layouts and 5 * 6 others, 34 in all. Core headers are left out at 16 bits because
// that pair must be refused, as CoreAt16 in the refusal table checks.
std::vector<Layout> layouts() {
    std::vector<Layout> out;
    for (uint16_t bpp : {1, 4, 8, 24}) out.push_back({12, bpp});
    for (uint32_t size : {40u, 52u, 56u, 108u, 124u})
        for (uint16_t bpp : {1, 4, 8, 16, 24, 32}) out.push_back({size, bpp});
    return out;
}

INSTANTIATE_TEST_SUITE_P(HeadersAndDepths, Uncompressed, ::testing::ValuesIn(layouts()),
                         [](const auto& info) {
                             // Test names must be unique and free of punctuation, so size and
                             // depth are joined with words, as in Header40Bpp8.
                             return "Header" + std::to_string(info.param.headerSize) + "Bpp" +
                                    std::to_string(info.param.bpp);
                         });

// Negative biHeight: record row i is still stored row i, now the i-th from the top.
TEST(UncompressedOrder, TopDownKeepsStoredRowOrder) {
    for (uint32_t headerSize : {40u, 124u}) {
        BmpShape layout;
        layout.headerSize = headerSize;
        layout.width = 3;
        layout.height = -4;
        layout.bitsPerPixel = 24;
        layout.pixels = patternPixels(3, 4, 24);
        Decoded d(bmptest::bmpFile(layout));
        ASSERT_EQ(d.status(), CLP_OK);
        EXPECT_EQ(d.record().height, 4);
        EXPECT_NE(d.record().rowOrder, ROW_ORDER_BOTTOM_UP);
        for (int32_t y = 0; y < 4; ++y) {
            // Three 24-bit pixels take 9 bytes, padded to 12 per row.
            Bytes want(layout.pixels.begin() + y * 12, layout.pixels.begin() + (y + 1) * 12);
            EXPECT_EQ(d.rowBytes(y), want) << "row " << y;
        }
    }
}

// Pixel data shorter than its rows: the rows present (the partial one too)
// are decoded, the rest stay 0, and the image is accepted.
TEST(UncompressedTruncated, MissingRowsStayZero) {
    BmpShape layout;
    layout.width = 5;  // stride 8
    layout.height = 3;
    layout.bitsPerPixel = 8;
    layout.palette = bmptest::rampPalette(256);
    Bytes full = patternPixels(5, 3, 8);
    // Twelve bytes are the whole of row 0 and the first four bytes of row 1; row 2 gets nothing.
    layout.pixels.assign(full.begin(), full.begin() + 12);
    Decoded d(bmptest::bmpFile(layout));
    ASSERT_EQ(d.status(), CLP_OK);
    EXPECT_EQ(d.rowBytes(0), Bytes(full.begin(), full.begin() + 8));
    EXPECT_EQ(d.rowBytes(1), (Bytes{full[8], full[9], full[10], full[11], 0, 0, 0, 0}));
    EXPECT_EQ(d.rowBytes(2), Bytes(8, 0));
}

// The file ends where imageSize says, whatever lies behind it in memory.
TEST(UncompressedTruncated, ImageSizeBoundsTheFile) {
    BmpShape layout;
    layout.width = 4;
    layout.height = 2;
    layout.bitsPerPixel = 8;
    layout.palette = bmptest::rampPalette(256);
    layout.pixels = patternPixels(4, 2, 8);
    Bytes file = bmptest::bmpFile(layout);
    BitmapRecord record{};
    // The buffer stays complete and just the length passed is cut by 4, the size of row 1. Those
    // bytes are 159, 196, 233 and 14 in the pattern, so reading past the given length would leave
    // non-zero values in the row.
    ASSERT_EQ(zkLoadMemory(file.data(), &record, BITMAP_RECORD_SIZE, 0, 1, file.size() - 4, nullptr,
                           nullptr),
              CLP_OK);
    const uint8_t* row1 = zkHostBitmapRow(&record, 1);
    ASSERT_NE(row1, nullptr);
    EXPECT_EQ(Bytes(row1, row1 + 4), Bytes(4, 0));
    // This record was filled by a direct call and belongs to no Decoded object, so the test gives
    // it back itself.
    zkFreeBitmap(&record);
}

TEST(UncompressedEmpty, ZeroWidthOrHeightIsAnEmptyBitmap) {
    // Zero size counts as success, with the dimensions kept in the record. A zero height does not
    // excuse an oversized row, though: see RowTooLongForTheRecord in the refusal table.
    for (auto [w, h] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{0, 0}}) {
        BmpShape layout;
        layout.width = w;
        layout.height = h;
        layout.bitsPerPixel = 8;
        Decoded d(bmptest::bmpFile(layout));
        EXPECT_EQ(d.status(), CLP_OK) << w << "x" << h;
        EXPECT_EQ(d.record().width, w);
        EXPECT_EQ(d.record().height, h);
    }
}

// ---- Colour tables

TEST(ColourTable, CountFollowsClrUsedClampedToDepthAndRoom) {
    struct Case {
        const char* what;
        uint16_t bpp;
        uint32_t clrUsed;
        // Kept apart from biClrUsed so that the table in the file can be shorter or longer than
        // the depth calls for. In the last case a 4-bit image would want 16 entries, but the
        // pixels begin after 5.
        int stored;   // entries written between header and pixels
        size_t want;  // entries in the record
    };
    const Case cases[] = {
        {"8-bit, biClrUsed 0", 8, 0, 256, 256},
        {"8-bit, biClrUsed 2", 8, 2, 2, 2},
        {"8-bit, biClrUsed 300 clamped", 8, 300, 300, 256},
        {"1-bit, biClrUsed 7 clamped", 1, 7, 7, 2},
        {"4-bit, table cut short by bfOffBits", 4, 0, 5, 5},
    };
    for (const Case& c : cases) {
        BmpShape layout;
        layout.width = 2;
        layout.height = 1;
        layout.bitsPerPixel = c.bpp;
        layout.clrUsed = c.clrUsed;
        layout.palette = bmptest::rampPalette(c.stored);
        // One row is four bytes at 1, 4 and 8 bits for a width of 2, so the same bytes serve every
        // case. In the case with 300 entries they match only if the pixels are read from behind
        // the whole stored table, not behind the 256 entries kept.
        layout.pixels = {0x12, 0x34, 0, 0};
        Decoded d(bmptest::bmpFile(layout));
        ASSERT_EQ(d.status(), CLP_OK) << c.what;
        // Comparing with a ramp of another length relies on an entry's colour depending on its
        // index and not on the number of entries.
        EXPECT_EQ(d.palette(), bmptest::rampPalette(static_cast<int>(c.want))) << c.what;
        EXPECT_EQ(d.rowBytes(0), layout.pixels) << c.what;
    }
}

// ---- Bit fields

using clptest::u16s;
using clptest::u32s;

struct BitfieldCase {
    std::string name;
    uint32_t headerSize;
    uint16_t bpp;
    // In the order red, green, blue, alpha. Whatever the masks say, the record's row has red on
    // top: 0x7C00, 0x03E0, 0x001F at 16 bits and 0x00FF0000, 0x0000FF00, 0x000000FF at 32 bits,
    // with alpha in the high byte.
    std::array<uint32_t, 4> masks;
    Bytes pixels;  // one row
    Bytes want;    // the record's row
};

void PrintTo(const BitfieldCase& c, std::ostream* os) { *os << c.name; }

class Bitfields : public ::testing::TestWithParam<BitfieldCase> {};

TEST_P(Bitfields, DecodeToTheRecordsLayout) {
    const BitfieldCase& c = GetParam();
    BmpShape layout;
    layout.headerSize = c.headerSize;
    layout.bitsPerPixel = c.bpp;
    layout.compression = 3;
    layout.masks = c.masks;
    // The width follows from the pixel bytes, so a case states no width: 12 bytes at 16 bits make
    // 6 pixels. The bytes given must be whole pixels.
    layout.width = static_cast<int32_t>(c.pixels.size() / (c.bpp / 8));
    layout.height = 1;
    const size_t stride = bmptest::strideOf(layout.width, c.bpp);
    layout.pixels = c.pixels;
    // Input and expectation are both filled with zeros to the stride, since rowBytes is compared
    // with the padding included; three 16-bit pixels grow from 6 bytes to 8.
    layout.pixels.resize(stride, 0);
    Bytes want = c.want;
    want.resize(stride, 0);
    Decoded d(bmptest::bmpFile(layout));
    ASSERT_EQ(d.status(), CLP_OK);
    EXPECT_EQ(d.record().bitsPerPixel, c.bpp);
    EXPECT_EQ(d.rowBytes(0), want);
}

// Channels are scaled by their maximum and rounded to nearest. Green 0x0040 under the 565 mask is
// 2 of 63, about 0.98 of 31, and becomes 1; 0x0020 is 1 of 63, about 0.49, and becomes 0. Going
// up, 1 of 15 becomes 2 of 31, stored as 0x0040. Ten-bit blue 512 of 1023 becomes 128 of 255.
INSTANTIATE_TEST_SUITE_P(
    Table, Bitfields,
    ::testing::Values(
        BitfieldCase{"Rgb565RepackedTo555", 40, 16, {0xF800, 0x07E0, 0x001F, 0},
                     u16s({0xFFFF, 0xF800, 0x07E0, 0x001F, 0x0840, 0x0020}),
                     u16s({0x7FFF, 0x7C00, 0x03E0, 0x001F, 0x0420, 0x0000})},
        BitfieldCase{"Rgb555CopiedWithMasksInV3Header", 56, 16, {0x7C00, 0x03E0, 0x001F, 0},
                     u16s({0x1234, 0x7FFF}), u16s({0x1234, 0x7FFF})},
        BitfieldCase{"Rgb444ScaledUp", 52, 16, {0x0F00, 0x00F0, 0x000F, 0},
                     u16s({0x0F00, 0x0010, 0x0FFF}), u16s({0x7C00, 0x0040, 0x7FFF})},
        BitfieldCase{"Bgr565SwapsChannels", 108, 16, {0x001F, 0x07E0, 0xF800, 0},
                     u16s({0x001F, 0xF800}), u16s({0x7C00, 0x001F})},
        BitfieldCase{"Xrgb8888ClearsX", 40, 32, {0x00FF0000, 0x0000FF00, 0x000000FF, 0},
                     u32s({0xAA112233, 0x55FFFFFF}), u32s({0x00112233, 0x00FFFFFF})},
        BitfieldCase{"Argb8888KeepsAlpha", 56, 32,
                     {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
                     u32s({0xAA112233}), u32s({0xAA112233})},
        BitfieldCase{"Abgr8888SwapsChannels", 124, 32,
                     {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000},
                     u32s({0x80112233}), u32s({0x80332211})},
        BitfieldCase{"Rgb101010ScaledDown", 40, 32, {0x3FF00000, 0x000FFC00, 0x000003FF, 0},
                     u32s({0x3FF00000, 0x00000200}), u32s({0x00FF0000, 0x00000080})},
        BitfieldCase{"EmptyMaskGivesZero", 40, 16, {0, 0x03E0, 0x001F, 0},
                     u16s({0x7FFF}), u16s({0x03FF})},
        // A mask with a gap: all its bits set is full red, as the filter and
        // the reference decoder read it (27 of 27, not 27 of 31).
        BitfieldCase{"GappedMaskScaledByItsTop", 40, 16, {0x6C00, 0x03E0, 0x001F, 0},
                     u16s({0x6C00, 0x0400}), u16s({0x7C00, 0x0400})}),
    [](const auto& info) { return info.param.name; });

// ---- Refusals: a status, no bitmap, nothing allocated

struct Refusal {
    // Also used as the test's name, so it must be unique and made of letters and digits.
    std::string what;
    Bytes file;
    int32_t status;
};

// The accepted starting point for the refusals: 14 + 40 header bytes, 1024 bytes of palette and 8
// of pixels, 1086 in all. Offsets in the table below are worked out from these sizes, so changing
// this shape means recomputing them.
BmpShape small8() {
    BmpShape s;
    s.width = 4;
    s.height = 2;
    s.bitsPerPixel = 8;
    s.palette = bmptest::rampPalette(256);
    s.pixels = Bytes(8, 1);
    return s;
}

// The edit receives the shape by reference before the file is built, so each case spells out just
// what differs from the accepted file.
template <class Edit>
Bytes edited(Edit edit) {
    BmpShape s = small8();
    edit(s);
    return bmptest::bmpFile(s);
}

// Takes the file by value, so patching leaves the caller's copy as it was.
Bytes withU32(Bytes f, size_t at, uint32_t v) {
    bmptest::putU32(f, at, v);
    return f;
}

// Sizes sit close to the borders: 17 bytes is one short of file header plus size field, and
// OffBitsPastEnd points to 1087 in a file of 1086. The limit cases aim at arithmetic: 0x10000 *
// 0x10000 bytes is 2^32, which wraps to 0 in 32 bits, and the product at 24 bits exceeds a signed
// 64-bit value. With height 0 the total is 0, yet a row of 0x7FFFFFFF * 4 bytes does not fit in 32
// bits.
std::vector<Refusal> refusals() {
    const Bytes good = bmptest::bmpFile(small8());
    std::vector<Refusal> r = {
        {"EmptyFile", {}, CLP_BAD_FORMAT},
        {"ShorterThanFileHeaderAndSize", Bytes(good.begin(), good.begin() + 17), CLP_BAD_FORMAT},
        {"HeaderCutShort", Bytes(good.begin(), good.begin() + 40), CLP_BAD_FORMAT},
        {"WrongType", edited([](BmpShape& s) { s.type = 0x4142; }), CLP_BAD_FORMAT},
        {"HeaderSize16", edited([](BmpShape& s) { s.headerSize = 16; }), CLP_BAD_FORMAT},
        {"HeaderSize64", edited([](BmpShape& s) { s.headerSize = 64; }), CLP_BAD_FORMAT},
        {"HeaderSizeHuge", withU32(good, 14, 0xFFFFFFF0u), CLP_BAD_FORMAT},
        {"Compression4", edited([](BmpShape& s) { s.compression = 4; }), CLP_BAD_COMPRESSION},
        {"Compression6", edited([](BmpShape& s) { s.compression = 6; }), CLP_BAD_COMPRESSION},
        {"CompressionHuge", edited([](BmpShape& s) { s.compression = 0xFFFFFFFFu; }), CLP_BAD_COMPRESSION},
        {"Depth0", edited([](BmpShape& s) { s.bitsPerPixel = 0; }), CLP_BAD_BPP},
        {"Depth2", edited([](BmpShape& s) { s.bitsPerPixel = 2; }), CLP_BAD_BPP},
        {"Depth7", edited([](BmpShape& s) { s.bitsPerPixel = 7; }), CLP_BAD_BPP},
        {"Depth64", edited([](BmpShape& s) { s.bitsPerPixel = 64; }), CLP_BAD_BPP},
        {"BitfieldsAt8", edited([](BmpShape& s) { s.compression = 3; }), CLP_BAD_BPP},
        {"BitfieldsAt24", edited([](BmpShape& s) { s.compression = 3; s.bitsPerPixel = 24; }), CLP_BAD_BPP},
        {"CoreAt16", edited([](BmpShape& s) { s.headerSize = 12; s.bitsPerPixel = 16; s.palette.clear(); }),
         CLP_BAD_BPP},
        {"NegativeWidth", edited([](BmpShape& s) { s.width = -4; }), CLP_BAD_FORMAT},
        {"HeightIntMin", edited([](BmpShape& s) { s.height = INT32_MIN; }), CLP_BAD_FORMAT},
        {"OffBitsPastEnd", edited([](BmpShape& s) { s.offBits = 14 + 40 + 1024 + 9; }), CLP_BAD_FORMAT},
        {"OffBitsHuge", edited([](BmpShape& s) { s.offBits = 0xFFFFFFFFu; }), CLP_BAD_FORMAT},
        {"OffBitsZero", edited([](BmpShape& s) { s.offBits = 0; }), CLP_BAD_FORMAT},
        {"OffBitsInsideHeader", edited([](BmpShape& s) { s.offBits = 30; }), CLP_BAD_FORMAT},
        {"OffBitsInsideMasks",
         edited([](BmpShape& s) {
             s.compression = 3;
             s.bitsPerPixel = 16;
             s.palette.clear();
             // The three masks behind a 40-byte header fill bytes 54 to 65, so 58 points at the
             // second of them.
             s.offBits = 14 + 40 + 4;
         }),
         CLP_BAD_FORMAT},
        {"MasksCutShort",
         Bytes(good.begin(), good.begin() + 14 + 40 + 6),  // patched to bitfields below
         CLP_BAD_FORMAT},
        {"ProductAboveLimit", edited([](BmpShape& s) { s.width = 0x7FFFFFFF; s.height = 0x7FFFFFFF; s.bitsPerPixel = 24; s.palette.clear(); }),
         CLP_NO_MEMORY},
        {"TopDownAboveLimit", edited([](BmpShape& s) { s.width = 0x10000; s.height = -0x10000; }),
         CLP_NO_MEMORY},
        {"RowTooLongForTheRecord", edited([](BmpShape& s) { s.width = 0x7FFFFFFF; s.height = 0; s.bitsPerPixel = 32; s.palette.clear(); }),
         CLP_NO_MEMORY},
    };
    for (Refusal& x : r) {
        // Found by name, so a renamed entry must be renamed here too; otherwise it stays an 8-bit
        // file and the mask check goes untested.
        if (x.what == "MasksCutShort") {
            // Byte 28 holds the depth, 30 the compression and 10 the pixel offset. The offset
            // becomes the file's own length, 60, so that it does not point past the end; the file
            // then holds 6 of the 12 mask bytes.
            bmptest::putU16(x.file, 28, 16);
            bmptest::putU32(x.file, 30, 3);
            bmptest::putU32(x.file, 10, static_cast<uint32_t>(x.file.size()));
        }
    }
    return r;
}

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithStatusAndNoBitmap) {
    const Refusal& r = GetParam();
    const int64_t before = liveBitmaps();
    Bytes file = r.file;
    // A null source gets the same status as an empty file, so without the reserve EmptyFile could
    // pass without the length being looked at.
    file.reserve(file.size() + 1);  // a valid pointer also for the empty file
    BitmapRecord record{};
    EXPECT_EQ(zkLoadMemory(file.data(), &record, BITMAP_RECORD_SIZE, 0, 1, file.size(), nullptr, nullptr),
              r.status);
    EXPECT_FALSE(zkHostBitmapValid(&record));
    // A refusal must leave the count unchanged, which catches a bitmap that was created and then
    // forgotten even when the record looks empty.
    EXPECT_EQ(liveBitmaps(), before);
}

INSTANTIATE_TEST_SUITE_P(Table, Refused, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.what; });

TEST(Arguments, RecordSizeAndNullPointers) {
    const Bytes file = bmptest::bmpFile(small8());
    BitmapRecord record{};
    // One byte less than the expected record size is refused as a caller's mistake, with
    // CLP_FAILURE like the null record below; a null source counts as bad input instead.
    EXPECT_EQ(zkLoadMemory(file.data(), &record, BITMAP_RECORD_SIZE - 1, 0, 1, file.size(), nullptr, nullptr),
              CLP_FAILURE);
    EXPECT_FALSE(zkHostBitmapValid(&record));
    EXPECT_EQ(zkLoadMemory(file.data(), nullptr, BITMAP_RECORD_SIZE, 0, 1, file.size(), nullptr, nullptr),
              CLP_FAILURE);
    EXPECT_EQ(zkLoadMemory(nullptr, &record, BITMAP_RECORD_SIZE, 0, 1, file.size(), nullptr, nullptr),
              CLP_BAD_FORMAT);
    EXPECT_FALSE(zkHostBitmapValid(&record));
}

// The limit applies to the decoded image in the record's depth, and it can
// be lowered.
TEST(Limit, LoweredLimitRefusesBeforeAllocating) {
    LimitScope limit(1000);
    // The limit is inclusive: 25 rows of 40 bytes are exactly 1000 and pass, 26 rows make 1040 and
    // are refused.
    for (auto [height, status] : {std::pair{25, CLP_OK}, std::pair{26, CLP_NO_MEMORY}}) {
        BmpShape layout;
        layout.width = 40;  // stride 40
        layout.height = height;
        layout.bitsPerPixel = 8;
        layout.pixels = Bytes(40 * height, 3);
        const int64_t before = liveBitmaps();
        {
            // Lives in its own block so that its bitmap is given back before the count is compared
            // below.
            Decoded d(bmptest::bmpFile(layout));
            EXPECT_EQ(d.status(), status) << height;
            EXPECT_EQ(d.holdsBitmap(), status == CLP_OK) << height;
        }
        EXPECT_EQ(liveBitmaps(), before);
    }
}

}  // namespace
