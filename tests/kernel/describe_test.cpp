// Described bitmaps of our kernel: the geometry and palette of a target
// without its pixel store, for hosts that take the rows as they arrive.
#include <gtest/gtest.h>

#include <cstring>

#include "clptest.h"
#include "load_fixture.h"
#include "zkservices.h"
#include "zkinstrument.h"

namespace {

using clptest::Bytes;
using clptest::KernelAudit;

// Each case is described into a junk-filled record, checked field by field, shown to have no rows,
// given a new palette and then freed, with the audit opened first so that whatever describing
// takes must be given back. Expected line sizes are rounded up to four bytes: 33 pixels at 1 bit
// need 5 bytes and get 8, 3 pixels at 24 bits need 9 and get 12. The empty 0 by 0 bitmap is
// accepted too, and still has its 256 colours.
TEST(KernelDescribe, FieldsAndPaletteWithoutRows) {
    struct Case {
        int32_t width, height, bpp, rowOrder, bytesPerLine, paletteCount;
    };
    const Case cases[] = {
        {33, 3, 1, ROW_ORDER_BOTTOM_UP, 8, 2},
        {5, 2, 4, ROW_ORDER_TOP_DOWN, 4, 16},
        {7, 1, 8, ROW_ORDER_BOTTOM_UP, 8, 256},
        {3, 4, 24, ROW_ORDER_BOTTOM_UP, 12, 0},
        {0, 0, 8, ROW_ORDER_BOTTOM_UP, 0, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bpp);
        KernelAudit audit;
        BitmapRecord r{};
        // Overwrites the zeroes with junk, so a field that describing left unset would not pass by
        // being 0 already.
        std::memset(&r, 0x77, sizeof r);
        ASSERT_EQ(zkHostDescribeBitmap(&r, c.width, c.height, c.bpp, c.rowOrder), CLP_OK);
        EXPECT_TRUE(zkHostBitmapValid(&r));
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.bitsPerPixel, c.bpp);
        EXPECT_EQ(r.bytesPerLine, c.bytesPerLine);
        EXPECT_EQ(r.rowOrder, c.rowOrder);
        EXPECT_EQ(r.colourOrder, COLOUR_ORDER_BGR);
        EXPECT_EQ(zkHostBitmapPalette(&r, nullptr), c.paletteCount);

        // No rows to reach, fill or copy, and no pixel bytes held.
        EXPECT_EQ(zkHostBitmapRow(&r, 0), nullptr);
        EXPECT_EQ(zkHostBitmapTopDownRow(&r, 0), nullptr);
        uint8_t buffer[64];
        std::memset(buffer, 0xEE, sizeof buffer);
        // A copy of 0 bytes must also leave the buffer alone, which the 0xEE marker shows.
        EXPECT_EQ(zkCopyRow(&r, buffer, 0, sizeof buffer), 0);
        EXPECT_EQ(buffer[0], 0xEE);
        EXPECT_EQ(zkFillBitmap(&r, 0xFFFFFF), CLP_FAILURE);

        // #216 and the palette read-back work as on a full bitmap.
        const uint8_t quads[8] = {1, 2, 3, 0, 4, 5, 6, 0};
        // This runs for the 24-bit case as well, so there the count goes from 0 to 2; at 8 bits it
        // drops from 256 to 2.
        EXPECT_EQ(zkSetPalette(&r, quads, 2), CLP_OK);
        uint8_t back[1024] = {};
        EXPECT_EQ(zkHostBitmapPalette(&r, back), 2);
        EXPECT_EQ(Bytes(back, back + 8), Bytes(quads, quads + 8));

        EXPECT_EQ(zkFreeBitmap(&r), CLP_OK);
        EXPECT_FALSE(zkHostBitmapValid(&r));
        audit.expectBalanced();
    }
}

// With pixels this bitmap would take 12288 * 4096 bytes, about 50 million, so a pixel store could
// not go unnoticed in the figures.
TEST(KernelDescribe, HoldsNoPixelBytes) {
    ZkMemoryFigures before{}, during{};
    zkHostMemoryFigures(&before);
    BitmapRecord r{};
    ASSERT_EQ(zkHostDescribeBitmap(&r, 4096, 4096, 24, ROW_ORDER_BOTTOM_UP), CLP_OK);
    zkHostMemoryFigures(&during);
    EXPECT_EQ(during.bitmapBytes, before.bitmapBytes);
    zkHostFreeBitmap(&r);
}

TEST(KernelDescribe, RefusesWhatCreateRefuses) {
    KernelAudit audit;
    BitmapRecord r{};
    EXPECT_EQ(zkHostDescribeBitmap(&r, 4, 4, 2, ROW_ORDER_BOTTOM_UP), CLP_BAD_BPP);
    EXPECT_EQ(zkHostDescribeBitmap(&r, -1, 4, 8, ROW_ORDER_BOTTOM_UP), CLP_FAILURE);
    EXPECT_EQ(zkHostDescribeBitmap(nullptr, 4, 4, 8, ROW_ORDER_BOTTOM_UP), CLP_FAILURE);
    const uint64_t limit = zkHostBitmapLimit();
    // The limit counts the bytes the rows would take, although none are held: 100 * 11 = 1100 is
    // refused, while 100 * 10 = 1000 meets the limit exactly and passes. The limit is process-wide
    // for later tests, so the old value is put back below.
    zkHostSetBitmapLimit(1000);
    EXPECT_EQ(zkHostDescribeBitmap(&r, 100, 11, 8, ROW_ORDER_BOTTOM_UP), CLP_NO_MEMORY);
    EXPECT_EQ(zkHostDescribeBitmap(&r, 100, 10, 8, ROW_ORDER_BOTTOM_UP), CLP_OK);
    zkHostSetBitmapLimit(limit);
    EXPECT_EQ(zkHostFreeBitmap(&r), CLP_OK);
    audit.expectBalanced();
}

// What a host's sink sees of a load into a described target: the palette at
// the first row and every row, as with a full target.
struct Seen {
    Bytes palette;
    std::vector<Bytes> rows;
};

// Row sink for loadInto: userData carries the address of a Seen, which must stay alive until the
// load returns. The palette is read only at row 0, so a load that set it later would fail the
// comparison.
int32_t recordRows(ZkOpaque userData, BitmapRecord* bitmap, const uint8_t* row, uint32_t,
                   int32_t rowIndex, int32_t, ZkOpaque) {
    auto* seen = reinterpret_cast<Seen*>(static_cast<uintptr_t>(userData));
    if (rowIndex == 0) {
        // Room for 256 four-byte entries, then cut to the count actually returned.
        Bytes quads(1024);
        quads.resize(static_cast<size_t>(zkHostBitmapPalette(bitmap, quads.data())) * 4);
        seen->palette = quads;
    }
    // Copies the bytes, so nothing kept here depends on the row pointer after the call.
    seen->rows.emplace_back(row, row + bitmap->bytesPerLine);
    return CLP_OK;
}

// Runs one load into a target that is either described or fully created, both 8-bit and bottom-up,
// so the pixel store is the only intended difference. Checks are EXPECT because ASSERT cannot be
// used in a function that returns a value.
Seen loadInto(const clptest::TempFile& file, bool described, int32_t width, int32_t height) {
    BitmapRecord target{};
    int32_t made = described ? zkHostDescribeBitmap(&target, width, height, 8, ROW_ORDER_BOTTOM_UP)
                             : zkHostCreateBitmap(&target, width, height, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP);
    EXPECT_EQ(made, CLP_OK);
    Seen seen;
    LoadRequest request{};
    request.fileName = file.name();
    request.bitmap = &target;
    request.rowSink = &recordRows;
    request.userData = static_cast<ZkOpaque>(reinterpret_cast<uintptr_t>(&seen));
    request.loadMemory = &zkLoadMemory;
    EXPECT_EQ(fltLoad(&request), CLP_OK);
    zkHostFreeBitmap(&target);
    return seen;
}

TEST(KernelDescribe, LoadsDeliverTheSameRowsAsIntoAFullTarget) {
    Bytes quads = clptest::greyPalette(256);
    quads[4 * 7] = 0x70;  // not a plain ramp, so the palette shows
    clptest::Dib plain;
    plain.width = 6;
    plain.height = 3;
    plain.palette = quads;
    plain.pixels = loadtest::pixelRows(3, 8, 0x10);
    // Copied after the palette is set, so both pictures share width and colours; only height,
    // compression and pixels are replaced.
    clptest::Dib rle = plain;
    rle.height = 2;
    rle.compression = 1;
    // Row 0: four 7s, then 1 2; row 1: six 9s; end of bitmap.
    rle.pixels = {4, 7, 1, 1, 1, 2, 0, 0, 6, 9, 0, 1};
    for (const clptest::Dib* dib : {&plain, &rle}) {
        SCOPED_TRACE(dib->compression);
        KernelAudit audit;
        clptest::TempFile file(loadtest::fileWith(clptest::dibPayload(*dib)));
        const Seen full = loadInto(file, false, dib->width, dib->height);
        const Seen described = loadInto(file, true, dib->width, dib->height);
        // Pins the row count first, since two empty lists would also compare equal.
        ASSERT_EQ(full.rows.size(), static_cast<size_t>(dib->height));
        EXPECT_EQ(described.rows, full.rows);
        EXPECT_EQ(described.palette, full.palette);
        // Comparing with the source colours as well catches a palette that is wrong in the same
        // way for both targets.
        EXPECT_EQ(described.palette, quads);
        audit.expectBalanced();
    }
}

}  // namespace
