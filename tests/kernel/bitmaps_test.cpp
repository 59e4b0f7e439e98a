// Our kernel's bitmaps and device contexts: creation as the filter asks for it,
// fill, palette, row access and copy, release, and the storing row sink.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "clptest.h"
#include "zkservices.h"
#include "zkinstrument.h"

namespace {

using clptest::Bytes;
using clptest::KernelAudit;

// Two quads in blue, green, red, spare order: index 0 is white and index 1 black. That is the
// reverse of the grey ramp a 1-bit bitmap gets without a palette, where white is index 1, so the
// fill checks can tell which palette was used.
const uint8_t kWhiteBlack[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};

// The buffer has room for 256 quads, the most an 8-bit bitmap can hold. It is then cut to the
// count the kernel returns, so comparing the result checks the number of entries as well as their
// bytes.
Bytes palette(const BitmapRecord& r) {
    Bytes out(1024);
    out.resize(static_cast<size_t>(zkHostBitmapPalette(&r, out.data())) * 4);
    return out;
}

// Asks for 8 bytes more than a stored row holds, so a copy running past bytesPerLine shows up as a
// longer result. The index counts stored rows, not picture rows, and a negative return becomes an
// empty result.
Bytes row(BitmapRecord& r, uint32_t index) {
    Bytes out(static_cast<size_t>(r.bytesPerLine) + 8, 0xEE);
    int32_t n = zkCopyRow(&r, out.data(), index, static_cast<uint32_t>(out.size()));
    out.resize(static_cast<size_t>(n < 0 ? 0 : n));
    return out;
}

// #37 as the text renderer calls it.
TEST(KernelBitmap, CreatesTheTextRenderersBitmap) {
    KernelAudit audit;
    BitmapRecord r{};
    // The record starts as garbage, so the fields checked below must have been written by the
    // creation and cannot pass by being zero already.
    std::memset(&r, 0x77, sizeof r);
    ASSERT_EQ(zkCreateBitmap(&r, BITMAP_RECORD_SIZE, 1, 33, 3, 1, 1, kWhiteBlack, 4, 0, 0), CLP_OK);
    EXPECT_TRUE(zkHostBitmapValid(&r));
    EXPECT_EQ(r.width, 33);
    EXPECT_EQ(r.height, 3);
    EXPECT_EQ(r.bitsPerPixel, 1);
    // 33 pixels at 1 bit need 5 bytes, which round up to the next multiple of 4.
    EXPECT_EQ(r.bytesPerLine, 8);
    EXPECT_EQ(r.rowOrder, ROW_ORDER_BOTTOM_UP);
    EXPECT_EQ(r.colourOrder, COLOUR_ORDER_BGR);
    EXPECT_EQ(palette(r), Bytes(kWhiteBlack, kWhiteBlack + 8));
    EXPECT_EQ(audit.now().liveBitmaps, audit.start().liveBitmaps + 1);

    // White fills a white/black palette with index 0, black with index 1.
    ASSERT_EQ(zkFillBitmap(&r, 0x00FFFFFF), CLP_OK);
    EXPECT_EQ(row(r, 2), Bytes(8, 0x00));
    ASSERT_EQ(zkFillBitmap(&r, 0x00000000), CLP_OK);
    // All 8 bytes are expected, though the 33 pixels reach only into the fifth: a fill covers the
    // row's padding too.
    EXPECT_EQ(row(r, 0), Bytes(8, 0xFF));
    EXPECT_EQ(zkFreeBitmap(&r), CLP_OK);
    EXPECT_FALSE(zkHostBitmapValid(&r));
    audit.expectBalanced();
}

TEST(KernelBitmap, CreateRefusals) {
    KernelAudit audit;
    BitmapRecord r{};
    EXPECT_EQ(zkCreateBitmap(&r, 100, 1, 8, 8, 1, 1, kWhiteBlack, 4, 0, 0), CLP_FAILURE);
    EXPECT_EQ(zkCreateBitmap(nullptr, BITMAP_RECORD_SIZE, 1, 8, 8, 1, 1, nullptr, 4, 0, 0),
              CLP_FAILURE);
    // An unsupported depth has its own status, apart from the CLP_FAILURE given for a bad record
    // or a negative size.
    for (int bpp : {0, 2, 3, 7, 12, 48})
        EXPECT_EQ(zkHostCreateBitmap(&r, 4, 4, bpp, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_BAD_BPP)
            << bpp;
    EXPECT_EQ(zkHostCreateBitmap(&r, -1, 4, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_FAILURE);
    EXPECT_EQ(zkHostCreateBitmap(&r, 4, -1, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_FAILURE);
    // bytesPerLine beyond int32, and pixel data beyond the limit.
    EXPECT_EQ(zkHostCreateBitmap(&r, INT32_MAX, 1, 32, nullptr, 0, ROW_ORDER_BOTTOM_UP),
              CLP_NO_MEMORY);
    uint64_t limit = zkHostBitmapLimit();
    // Rows of 100 bytes stay at 100, since padding to 128 would add more than an eighth. Eleven
    // rows make 1100 bytes and are refused; ten make exactly 1000, which shows that the limit
    // itself is still allowed.
    zkHostSetBitmapLimit(1000);
    EXPECT_EQ(zkHostCreateBitmap(&r, 100, 11, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_NO_MEMORY);
    EXPECT_EQ(zkHostCreateBitmap(&r, 100, 10, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_OK);
    zkHostFreeBitmap(&r);
    // The limit outlives this test's bitmaps, so it must be put back or later tests would fail to
    // create theirs.
    zkHostSetBitmapLimit(limit);
    EXPECT_FALSE(zkHostBitmapValid(&r));
    audit.expectBalanced();
}

TEST(KernelBitmap, DepthsStridesAndFills) {
    // Colours carry red in bits 16 to 23 and blue in the lowest byte, so 0x00102030 is stored as
    // 30 20 10. At 4 bits the grey ramp steps by 17: 0x80 is 128, which is 8 away from index 8
    // (136) and 9 away from index 7 (119). Two pixels of index 8 share the byte 0x88.
    struct Case {
        int bpp;
        int32_t width;
        int32_t stride;
        uint32_t colour;
        Bytes firstPixelBytes;
    } cases[] = {
        {1, 1, 4, 0x00FFFFFF, {0xFF}},          // grey ramp: white is index 1
        {4, 3, 4, 0x00808080, {0x88}},          // nearest grey of 16 is index 8
        {8, 5, 8, 0x00010101, {0x01}},
        {16, 3, 8, 0x00FF0000, {0x00, 0x7C}},   // 5-5-5 red
        {24, 5, 16, 0x00102030, {0x30, 0x20, 0x10}},
        {32, 2, 8, 0x00102030, {0x30, 0x20, 0x10, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bpp);
        BitmapRecord r{};
        ASSERT_EQ(zkHostCreateBitmap(&r, c.width, 2, c.bpp, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_OK);
        EXPECT_EQ(r.bytesPerLine, c.stride);
        EXPECT_EQ(row(r, 1), Bytes(static_cast<size_t>(c.stride), 0));  // zero-filled
        // A null buffer asks for the count alone. Up to 8 bits a bitmap has a full palette even
        // when none was given, and deeper ones have none.
        EXPECT_EQ(zkHostBitmapPalette(&r, nullptr), c.bpp <= 8 ? 1 << c.bpp : 0);
        ASSERT_EQ(zkFillBitmap(&r, c.colour), CLP_OK);
        Bytes got = row(r, 1);
        ASSERT_EQ(got.size(), static_cast<size_t>(c.stride));
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<ptrdiff_t>(c.firstPixelBytes.size())),
                  c.firstPixelBytes);
        // Rows this narrow lie at their stride in a 64-byte aligned block.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(zkHostBitmapRow(&r, 0)) % 64, 0u);
        EXPECT_EQ(zkHostBitmapRow(&r, 1) - zkHostBitmapRow(&r, 0), c.stride);
        zkHostFreeBitmap(&r);
    }
}

// Rows start 64-byte aligned where that adds at most an eighth to a row, and
// the size limit counts the block with its padding.
TEST(KernelBitmap, RowPitchAndWhatTheLimitCounts) {
    // A stride of 60 grows by 4 to reach 64, within its eighth of 7.5, so it is padded. A stride
    // of 52 would grow by 12 against 6.5 and stays. Likewise 452 would need 60 more to reach 512,
    // against 56.5, while 1000 needs only 24 to reach 1024.
    struct Case {
        int32_t width;  // at 8 bits: the stride, rounded up to 4
        int64_t pitch;
    } cases[] = {{1, 4}, {52, 52}, {60, 64}, {65, 68}, {448, 448}, {449, 452}, {1000, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        BitmapRecord r{};
        ASSERT_EQ(zkHostCreateBitmap(&r, c.width, 3, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_OK);
        // The pitch is taken from row addresses because padded rows lie further apart than their
        // stride. Code that walks the pixels must not step by the stride.
        EXPECT_EQ(zkHostBitmapRow(&r, 1) - zkHostBitmapRow(&r, 0), c.pitch);
        EXPECT_EQ(zkHostBitmapRow(&r, 2) - zkHostBitmapRow(&r, 1), c.pitch);
        if (c.pitch % 64 == 0) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(zkHostBitmapRow(&r, 1)) % 64, 0u);
        }
        zkHostFreeBitmap(&r);
    }
    KernelAudit audit;
    const uint64_t limit = zkHostBitmapLimit();
    BitmapRecord r{};
    // 1000 rows of 1000 bytes take 1024 each: the limit sees 1024000 bytes.
    zkHostSetBitmapLimit(1023999);
    EXPECT_EQ(zkHostCreateBitmap(&r, 1000, 1000, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_NO_MEMORY);
    zkHostSetBitmapLimit(1024000);
    EXPECT_EQ(zkHostCreateBitmap(&r, 1000, 1000, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_OK);
    zkHostFreeBitmap(&r);
    // A million 1-pixel rows take 4 bytes each, not 64.
    zkHostSetBitmapLimit(4000000);
    EXPECT_EQ(zkHostCreateBitmap(&r, 1, 1000000, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_OK);
    ZkMemoryFigures m{};
    zkHostMemoryFigures(&m);
    // This is compared with a fixed number, not with a figure taken at the start, so it relies on
    // no other bitmap being alive here.
    EXPECT_EQ(m.bitmapBytes, 4000000);
    zkHostFreeBitmap(&r);
    zkHostSetBitmapLimit(limit);
    audit.expectBalanced();
}

TEST(KernelBitmap, PaletteIsClampedToWhatTheDepthHolds) {
    BitmapRecord r{};
    ASSERT_EQ(zkHostCreateBitmap(&r, 4, 1, 4, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_OK);
    Bytes quads(300 * 4);
    // Since 7 is odd, the first 256 bytes all differ, and a shifted or misplaced entry cannot go
    // unnoticed.
    for (size_t i = 0; i < quads.size(); ++i) quads[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(zkSetPalette(&r, quads.data(), 300), CLP_OK);
    // A 4-bit bitmap holds 16 entries, so 64 of the 1200 bytes are kept and the call still
    // succeeds. A later, shorter palette lowers the count to its own size.
    EXPECT_EQ(palette(r), Bytes(quads.begin(), quads.begin() + 64));
    EXPECT_EQ(zkSetPalette(&r, quads.data(), 2), CLP_OK);
    EXPECT_EQ(palette(r), Bytes(quads.begin(), quads.begin() + 8));
    // Null or a negative count change nothing.
    EXPECT_EQ(zkSetPalette(&r, nullptr, 4), CLP_FAILURE);
    EXPECT_EQ(zkSetPalette(&r, quads.data(), -1), CLP_FAILURE);
    EXPECT_EQ(palette(r), Bytes(quads.begin(), quads.begin() + 8));
    BitmapRecord none{};
    EXPECT_EQ(zkSetPalette(&none, quads.data(), 2), CLP_FAILURE);
    zkHostFreeBitmap(&r);
}

TEST(KernelBitmap, RowAccessAndCopy) {
    BitmapRecord r{};
    ASSERT_EQ(zkHostCreateBitmap(&r, 3, 4, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_OK);
    // The audit starts with the bitmap already alive, so the free at the end leaves one bitmap
    // fewer than at the start.
    KernelAudit audit;
    // Each stored row is marked with 10 plus its index, padding byte included, so the first byte
    // copied tells which row it came from: 12 means row 2.
    for (int32_t y = 0; y < 4; ++y) std::memset(zkHostBitmapRow(&r, y), 10 + y, 4);
    // Picture row 0 (top) is stored row 3 of a bottom-up bitmap.
    EXPECT_EQ(zkHostBitmapTopDownRow(&r, 0), zkHostBitmapRow(&r, 3));
    EXPECT_EQ(zkHostBitmapTopDownRow(&r, 4), nullptr);
    EXPECT_EQ(zkHostBitmapRow(&r, -1), nullptr);

    EXPECT_EQ(zkBeginRowAccess(&r, 0), CLP_OK);
    uint8_t buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(zkCopyRow(&r, buffer, 2, 16), 4);  // never more than bytesPerLine
    EXPECT_EQ(buffer[0], 12);
    EXPECT_EQ(buffer[4], 0xEE);
    EXPECT_EQ(zkCopyRow(&r, buffer, 0, 1), 1);
    EXPECT_EQ(buffer[0], 10);
    EXPECT_EQ(zkCopyRow(&r, buffer, 4, 16), 0);  // out of range
    // Read as a signed number this index would be -1, so a check against the height alone could
    // let it through.
    EXPECT_EQ(zkCopyRow(&r, buffer, UINT32_MAX, 16), 0);
    EXPECT_EQ(zkCopyRow(&r, nullptr, 0, 16), 0);
    EXPECT_EQ(zkEndRowAccess(&r, 1, 1), CLP_OK);
    EXPECT_TRUE(audit.balanced());
    EXPECT_EQ(zkEndRowAccess(&r, 1, 1), CLP_FAILURE);  // unmatched
    EXPECT_EQ(audit.now().badReleases, audit.start().badReleases + 1);

    EXPECT_EQ(zkFreeBitmap(&r), CLP_OK);
    EXPECT_EQ(zkCopyRow(&r, buffer, 0, 16), 0);  // freed
    EXPECT_EQ(zkFreeBitmap(&r), CLP_FAILURE);    // twice
    BitmapRecord never{};
    EXPECT_EQ(zkFreeBitmap(&never), CLP_FAILURE);
    EXPECT_EQ(zkFreeBitmap(nullptr), CLP_FAILURE);
    // The four are the unmatched end of row access, the second free, the free of a record never
    // created and the free of null.
    EXPECT_EQ(audit.now().badReleases, audit.start().badReleases + 4);
    EXPECT_EQ(audit.now().liveBitmaps, audit.start().liveBitmaps - 1);
}

// A copy of a record, kept after the bitmap was freed, reaches nothing.
TEST(KernelBitmap, StaleRecordsReachNothing) {
    BitmapRecord a{};
    ASSERT_EQ(zkHostCreateBitmap(&a, 8, 1, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_OK);
    BitmapRecord stale = a;
    zkHostFreeBitmap(&a);
    BitmapRecord b{};
    // The new bitmap has the same size and may get the memory just given back. The old copy must
    // not come alive again through it.
    ASSERT_EQ(zkHostCreateBitmap(&b, 8, 1, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_OK);
    EXPECT_FALSE(zkHostBitmapValid(&stale));
    EXPECT_EQ(zkHostBitmapRow(&stale, 0), nullptr);
    zkHostFreeBitmap(&b);
}

TEST(KernelBitmap, ContextsOfBitmapsAndTheScreen) {
    BitmapRecord r{};
    ASSERT_EQ(zkCreateBitmap(&r, BITMAP_RECORD_SIZE, 1, 16, 2, 1, 1, kWhiteBlack, 4, 0, 0), CLP_OK);
    KernelAudit audit;
    ZkDC dc = zkBitmapDC(&r);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(zkHostDCKind(dc), 1);
    // The context leads back to the very record it was made from, not to a copy, so the record
    // must stay where it is while the context is in use.
    EXPECT_EQ(zkHostDCBitmap(dc), &r);
    EXPECT_EQ(audit.now().liveDCs, audit.start().liveDCs + 1);
    EXPECT_EQ(zkReleaseBitmapDC(dc), 1);
    EXPECT_EQ(zkHostDCKind(dc), 0);
    EXPECT_TRUE(audit.balanced());
    EXPECT_EQ(zkReleaseBitmapDC(dc), 0);  // twice
    EXPECT_EQ(audit.now().badReleases, audit.start().badReleases + 1);

    BitmapRecord none{};
    EXPECT_EQ(zkBitmapDC(&none), nullptr);

    ZkDC screen = zkScreenDC(0, __LINE__, u"src/fileformats/c/clp/common/clp");
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(zkScreenDC(0, __LINE__, u"src/fileformats/c/clp/common/clptools"), screen);
    EXPECT_EQ(zkHostDCKind(screen), 2);
    EXPECT_EQ(zkHostDCBitmap(screen), nullptr);
    // Both calls return the same shared context, yet each one is counted.
    EXPECT_EQ(audit.now().screenDCs, audit.start().screenDCs + 2);
    EXPECT_EQ(zkReleaseBitmapDC(screen), 0);  // not the filter's to release
    EXPECT_EQ(zkHostDCKind(screen), 2);
    zkFreeBitmap(&r);
}

TEST(KernelBitmap, StoreRowSinkKeepsRowsThatFit) {
    BitmapRecord r{};
    ASSERT_EQ(zkHostCreateBitmap(&r, 4, 2, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_OK);
    const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
    EXPECT_EQ(zkStoreRowSink(0, &r, a, 0x27, 0, 1, 0), CLP_OK);
    EXPECT_EQ(zkStoreRowSink(0, &r, b, 0x2B, 1, 1, 0), CLP_OK);
    // A row that does not fit is dropped but reported as CLP_OK, as any other status would look
    // like a refusal to the caller. Indices are stored rows, so row 0 is not flipped to the top.
    EXPECT_EQ(zkStoreRowSink(0, &r, a, 0x23, 2, 1, 0), CLP_OK);   // past the height
    EXPECT_EQ(zkStoreRowSink(0, &r, a, 0x23, -1, 1, 0), CLP_OK);  // before the first
    BitmapRecord none{};
    EXPECT_EQ(zkStoreRowSink(0, &none, a, 0x2F, 0, 1, 0), CLP_OK);
    EXPECT_EQ(row(r, 0), Bytes(a, a + 4));
    EXPECT_EQ(row(r, 1), Bytes(b, b + 4));
    zkHostFreeBitmap(&r);
}

// 5-5-5 pixels widen by repeating each channel's high bits (31 is 255, 16 is
// 132), in the order asked for, and nothing past `width` triples is written.
TEST(KernelPixels, Widen555InEitherOrder) {
    // Six little-endian pixels: white, red, green, blue, a grey of 16 in each channel, and black.
    // For the grey, binary 10000 is followed by its own top three bits, giving 10000100, which is
    // 132.
    const Bytes in = {0xFF, 0x7F, 0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0x10, 0x42, 0x00, 0x00};
    const Bytes rgb = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 132, 132, 132, 0, 0, 0};
    Bytes bgr = rgb;
    for (size_t i = 0; i < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
    for (const auto& [order, want] : {std::pair{int32_t{0}, rgb}, std::pair{int32_t{COLOUR_ORDER_BGR}, bgr}}) {
        // Three spare bytes behind the 18 expected ones reveal a write past the last pixel.
        Bytes out(want.size() + 3, 0xEE);
        zkHostWiden555(in.data(), out.data(), 6, order);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 18), want) << order;
        EXPECT_EQ(Bytes(out.begin() + 18, out.end()), Bytes(3, 0xEE));
    }
}

}  // namespace
