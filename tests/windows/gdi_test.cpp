// Device contexts of our kernel on Windows are real GDI: #45 is a memory DC
// with a DIB section that shares the bitmap's pixels, #320 a screen-compatible
// DC. What GDI draws must be in the rows #79 copies out, what #61 fills must be
// on the drawing surface, and drawing stays inside the picture.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "clptest.h"

namespace {

using clptest::Bytes;
using clptest::KernelAudit;

constexpr uint8_t kWhiteBlack[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};  // 0 white, 1 ink

struct Bitmap {
    BitmapRecord record{};
    Bitmap(int32_t w, int32_t h, int32_t bpp, const uint8_t* quads, int32_t count,
           int32_t rowOrder = ROW_ORDER_BOTTOM_UP) {
        EXPECT_EQ(zkHostCreateBitmap(&record, w, h, bpp, quads, count, rowOrder), CLP_OK);
    }
    ~Bitmap() {
        if (zkHostBitmapValid(&record)) zkHostFreeBitmap(&record);
    }
    // Picture row y (0 at the top) as #79 copies it out.
    Bytes topRow(int32_t y) {
        int32_t stored = zkHostBitmapTopDownRow(&record, y) == zkHostBitmapRow(&record, y)
                             ? y
                             : record.height - 1 - y;
        Bytes out(static_cast<size_t>(record.bytesPerLine), 0xEE);
        zkBeginRowAccess(&record, 0);
        EXPECT_EQ(zkCopyRow(&record, out.data(), static_cast<uint32_t>(stored),
                            static_cast<uint32_t>(out.size())),
                  record.bytesPerLine);
        zkEndRowAccess(&record, 1, 1);
        return out;
    }
    bool bit(int32_t x, int32_t y) {  // 1-bit bitmaps
        return (topRow(y)[static_cast<size_t>(x / 8)] >> (7 - x % 8)) & 1;
    }
};

HDC hdc(ZkDC dc) { return static_cast<HDC>(dc); }

TEST(WindowsGdi, BitmapContextIsAMemoryDCOverADibSectionOfTheBitmap) {
    struct Case {
        int32_t bpp, rowOrder;
    } cases[] = {{1, ROW_ORDER_BOTTOM_UP}, {4, ROW_ORDER_BOTTOM_UP}, {8, ROW_ORDER_TOP_DOWN},
                 {16, ROW_ORDER_BOTTOM_UP}, {24, ROW_ORDER_BOTTOM_UP}, {24, ROW_ORDER_TOP_DOWN},
                 {32, ROW_ORDER_BOTTOM_UP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << " bpp, row order " << c.rowOrder);
        KernelAudit audit;
        {
            Bitmap b(13, 5, c.bpp, nullptr, 0, c.rowOrder);
            ZkDC dc = zkBitmapDC(&b.record);
            ASSERT_NE(dc, nullptr);
            EXPECT_EQ(GetObjectType(hdc(dc)), static_cast<DWORD>(OBJ_MEMDC));
            HGDIOBJ selected = GetCurrentObject(hdc(dc), OBJ_BITMAP);
            DIBSECTION ds{};
            ASSERT_EQ(GetObjectW(selected, sizeof ds, &ds), static_cast<int>(sizeof ds));
            EXPECT_NE(ds.dsBm.bmBits, nullptr);
            EXPECT_EQ(ds.dsBmih.biBitCount, c.bpp);
            EXPECT_EQ(std::abs(ds.dsBmih.biHeight), 5);
            EXPECT_GE(ds.dsBm.bmWidth, 13);
            // Drawing is clipped to the picture, not to the wider surface.
            RECT clip{};
            EXPECT_EQ(GetClipBox(hdc(dc), &clip), SIMPLEREGION);
            EXPECT_EQ(clip.left, 0);
            EXPECT_EQ(clip.top, 0);
            EXPECT_EQ(clip.right, 13);
            EXPECT_EQ(clip.bottom, 5);
            EXPECT_EQ(zkReleaseBitmapDC(dc), 1);
            EXPECT_EQ(GetObjectType(hdc(dc)), 0u);  // gone
        }
        audit.expectBalanced();
    }
}

// A pixel set by GDI lands in the right stored row and bytes, at every depth
// and in both row orders.
TEST(WindowsGdi, WhatGdiDrawsIsInTheRowsCopiedOut) {
    struct Case {
        int32_t bpp, rowOrder;
        Bytes at3x1;  // bytes of picture row 1 from byte (3 * bpp / 8)
    } cases[] = {
        {8, ROW_ORDER_BOTTOM_UP, {1}},
        {8, ROW_ORDER_TOP_DOWN, {1}},
        {24, ROW_ORDER_BOTTOM_UP, {0x30, 0x20, 0x10}},  // blue, green, red
        {24, ROW_ORDER_TOP_DOWN, {0x30, 0x20, 0x10}},
        {32, ROW_ORDER_BOTTOM_UP, {0x30, 0x20, 0x10}},
    };
    // Entry 1 of the 8-bit palette is the colour drawn, so GDI picks index 1.
    uint8_t quads[8] = {0xFF, 0xFF, 0xFF, 0, 0x30, 0x20, 0x10, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << " bpp, row order " << c.rowOrder);
        Bitmap b(7, 3, c.bpp, quads, 2, c.rowOrder);
        ASSERT_EQ(zkFillBitmap(&b.record, 0x00FFFFFF), CLP_OK);
        ZkDC dc = zkBitmapDC(&b.record);
        ASSERT_NE(dc, nullptr);
        SetPixelV(hdc(dc), 3, 1, RGB(0x10, 0x20, 0x30));
        Bytes row = b.topRow(1);
        size_t at = static_cast<size_t>(3 * c.bpp / 8);
        EXPECT_EQ(Bytes(row.begin() + at, row.begin() + at + c.at3x1.size()), c.at3x1);
        // The rows above and below stay as filled.
        for (int32_t y : {0, 2}) {
            Bytes other = b.topRow(y);
            EXPECT_EQ(other[at], c.bpp == 8 ? 0 : 0xFF) << "picture row " << y;
        }
        EXPECT_EQ(zkReleaseBitmapDC(dc), 1);
    }
}

// #61 after the context exists shows on the surface GDI reads, and GDI's
// drawing reaches past nothing: the bits behind the picture's width stay clear.
TEST(WindowsGdi, FillAfterTheContextAndClippingAtTheWidth) {
    Bitmap b(10, 4, 1, kWhiteBlack, 2);
    ZkDC dc = zkBitmapDC(&b.record);
    ASSERT_NE(dc, nullptr);
    ASSERT_EQ(zkFillBitmap(&b.record, 0x00FFFFFF), CLP_OK);
    EXPECT_EQ(GetPixel(hdc(dc), 2, 2), RGB(0xFF, 0xFF, 0xFF));
    ASSERT_EQ(zkFillBitmap(&b.record, 0), CLP_OK);
    EXPECT_EQ(GetPixel(hdc(dc), 2, 2), RGB(0, 0, 0));
    ASSERT_EQ(zkFillBitmap(&b.record, 0x00FFFFFF), CLP_OK);

    // A black box far wider than the picture, on picture rows 1 and 2.
    RECT box{0, 1, 4000, 3};
    ASSERT_TRUE(FillRect(hdc(dc), &box, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))));
    for (int32_t y = 0; y < 4; ++y) {
        Bytes row = b.topRow(y);
        bool inked = y == 1 || y == 2;
        // 10 pixels: the first byte whole, the top two bits of the second.
        EXPECT_EQ(row[0], inked ? 0xFF : 0x00) << "picture row " << y;
        EXPECT_EQ(row[1], inked ? 0xC0 : 0x00) << "picture row " << y;
        EXPECT_EQ(row[2], 0) << "picture row " << y;
        EXPECT_EQ(row[3], 0) << "picture row " << y;
    }
    EXPECT_EQ(zkReleaseBitmapDC(dc), 1);
}

// The text renderer frees its bitmap before it releases the bitmap's context;
// the context must stay usable and release cleanly.
TEST(WindowsGdi, BitmapFreedBeforeItsContext) {
    KernelAudit audit;
    BitmapRecord r{};
    ASSERT_EQ(zkCreateBitmap(&r, BITMAP_RECORD_SIZE, 1, 40, 20, 1, 1, kWhiteBlack, 4, 0, 0),
              CLP_OK);
    ZkDC dc = zkBitmapDC(&r);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(zkFreeBitmap(&r), CLP_OK);
    EXPECT_TRUE(TextOutA(hdc(dc), 0, 0, "Hi", 2));
    EXPECT_EQ(zkReleaseBitmapDC(dc), 1);
    audit.expectBalanced();
}

// Empty bitmaps still get a context (a text of height 0 loads with no rows),
// on which drawing does nothing.
TEST(WindowsGdi, EmptyBitmapsGetAContext) {
    for (auto [w, h] : {std::pair{0, 0}, std::pair{5, 0}, std::pair{0, 5}}) {
        KernelAudit audit;
        {
            Bitmap b(w, h, 1, kWhiteBlack, 2);
            ZkDC dc = zkBitmapDC(&b.record);
            ASSERT_NE(dc, nullptr) << w << " x " << h;
            EXPECT_TRUE(TextOutA(hdc(dc), 0, 0, "Hello", 5));
            EXPECT_EQ(zkReleaseBitmapDC(dc), 1);
        }
        audit.expectBalanced();
    }
}

// The probe measures with #320 and the renderer draws with #45: both must
// report the same default font.
TEST(WindowsGdi, ScreenContextMeasuresLikeABitmapContext) {
    ZkDC screen = zkScreenDC(0, __LINE__, u"src/fileformats/c/clp/common/clp");
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(zkScreenDC(0, __LINE__, u"src/fileformats/c/clp/common/clptools"), screen);
    DWORD type = GetObjectType(hdc(screen));
    EXPECT_TRUE(type == OBJ_DC || type == OBJ_MEMDC) << type;
    TEXTMETRICA onScreen{};
    ASSERT_TRUE(GetTextMetricsA(hdc(screen), &onScreen));
    EXPECT_GT(onScreen.tmHeight, 0);
    EXPECT_GT(onScreen.tmAveCharWidth, 0);

    Bitmap b(32, 32, 1, kWhiteBlack, 2);
    ZkDC dc = zkBitmapDC(&b.record);
    ASSERT_NE(dc, nullptr);
    TEXTMETRICA onBitmap{};
    ASSERT_TRUE(GetTextMetricsA(hdc(dc), &onBitmap));
    EXPECT_EQ(onBitmap.tmHeight, onScreen.tmHeight);
    EXPECT_EQ(onBitmap.tmAveCharWidth, onScreen.tmAveCharWidth);
    EXPECT_EQ(zkReleaseBitmapDC(dc), 1);
}

// TextOutA with the context's defaults: black ink on white, in the text line's
// rows only, starting near x 0 and inside the width the metrics promise.
TEST(WindowsGdi, DefaultTextInkStaysInItsLine) {
    TEXTMETRICA tm{};
    ASSERT_TRUE(GetTextMetricsA(hdc(zkScreenDC(0, __LINE__, u"t")), &tm));
    const int32_t w = tm.tmAveCharWidth * 12, h = tm.tmHeight * 3;
    Bitmap b(w, h, 1, kWhiteBlack, 2);
    ASSERT_EQ(zkFillBitmap(&b.record, 0x00FFFFFF), CLP_OK);
    ZkDC dc = zkBitmapDC(&b.record);
    ASSERT_NE(dc, nullptr);
    ASSERT_TRUE(TextOutA(hdc(dc), 0, tm.tmHeight, "Hello", 5));
    int64_t ink[3] = {0, 0, 0};
    int32_t minX = w, maxX = -1;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (b.bit(x, y)) {
                ++ink[y / tm.tmHeight];
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
            }
    EXPECT_EQ(ink[0], 0);
    EXPECT_GT(ink[1], 0);
    EXPECT_EQ(ink[2], 0);
    EXPECT_LT(minX, tm.tmAveCharWidth);
    EXPECT_LT(maxX, tm.tmMaxCharWidth * 5);
    EXPECT_EQ(zkReleaseBitmapDC(dc), 1);
}

TEST(WindowsGdi, ContextFaultGivesNull) {
    Bitmap b(8, 8, 1, kWhiteBlack, 2);
    KernelAudit audit;
    {
        clptest::FaultScope faults;
        faults.add(ZK_OP_BITMAP_DC, 1);
        EXPECT_EQ(zkBitmapDC(&b.record), nullptr);
    }
    BitmapRecord none{};
    EXPECT_EQ(zkBitmapDC(&none), nullptr);
    EXPECT_EQ(zkBitmapDC(nullptr), nullptr);
    audit.expectBalanced();
}

// Many contexts in turn, as a long batch of text entries makes: nothing piles up.
TEST(WindowsGdi, ContextsDoNotLeakGdiObjects) {
    Bitmap b(64, 16, 1, kWhiteBlack, 2);
    auto gdiObjects = [] { return GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS); };
    for (int i = 0; i < 4; ++i) {  // warm up font and driver caches
        ZkDC dc = zkBitmapDC(&b.record);
        TextOutA(hdc(dc), 0, 0, "x", 1);
        zkReleaseBitmapDC(dc);
    }
    DWORD before = gdiObjects();
    for (int i = 0; i < 200; ++i) {
        ZkDC dc = zkBitmapDC(&b.record);
        ASSERT_NE(dc, nullptr);
        TextOutA(hdc(dc), 0, 0, "x", 1);
        ASSERT_EQ(zkReleaseBitmapDC(dc), 1);
    }
    EXPECT_LE(gdiObjects(), before + 2);
}

}  // namespace
#endif
