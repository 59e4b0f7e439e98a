// The embedding API: the module loaded by file, loads handed out as top-down
// pixels, single-entry views, the directory, saves from caller pixels; and
// everything taken from the kernel given back on every path.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "clptest.h"
#include "zkembed.h"
#include "zkinstrument.h"

using namespace clptest;

namespace {

// Real files are built in temporary paths, passed through the embedding API, and the returned
// pixels, status, words and directory fields are compared with values worked out by hand. Module
// and Loaded tie the open module and the loaded image to a scope, and a Loaded borrows its
// Module's handle, so the Module is declared first. Where a test audits the kernel, the audit
// starts once the module is open and ends after the loaded images are freed, so that what the
// module itself holds does not enter the balance.
std::string binPath(const char* name) { return std::string(CLP_BIN_DIR) + "/" + name; }

std::string modulePath() {
#if defined(_WIN32)
    return binPath("clp.dll");
#else
    return binPath("clp.so");
#endif
}

// A constructor returns nothing, so gtest's ASSERT macros cannot be used in it. A failed open is
// recorded as a failure with the module's words, and the test then runs on with a null handle.
struct Module {
    ZkEmbedModule* handle = nullptr;
    Module() {
        char error[512] = {};
        handle = zkEmbedOpenModule(modulePath().c_str(), error, sizeof error);
        EXPECT_NE(handle, nullptr) << error;
    }
    ~Module() { zkEmbedCloseModule(handle); }
};

// Describe and free are called whether or not the load worked, so the refusal tests pass them a
// null image. The info starts zeroed, and tests that read pixels assert first that the image is
// not null.
struct Loaded {
    ZkEmbedImage* image = nullptr;
    int32_t status = 0;
    char error[512] = {};
    ZkEmbedImageInfo info{};
    Loaded(const Module& m, const std::string& path) {
        image = zkEmbedLoad(m.handle, path.c_str(), &status, error, sizeof error);
        zkEmbedImageDescribe(image, &info);
    }
    ~Loaded() { zkEmbedFreeImage(image); }
    // Row y counts from the top, because loads are handed out top-down. The copy is a full stride
    // long, padding included, so expected rows must carry their padding too.
    Bytes row(int32_t y) const {
        const uint8_t* p = zkEmbedImagePixels(image) + static_cast<size_t>(y) * info.stride;
        return Bytes(p, p + info.stride);
    }
};

// The row is taken by value and filled with zeros up to the stride. A row longer than the target
// would be cut by the same resize, so the target must be at least the packed length.
Bytes pad(Bytes row, size_t to) {
    row.resize(to, 0);
    return row;
}

// Pixels go in as the file stores them: bottom row first, with the padding to 4 bytes already
// added by the caller. The colour count follows from the palette, 4 bytes a colour, so 12 bytes
// give 3 and no palette gives 0. One resolution value serves both axes.
Bytes dib(int32_t width, int32_t height, uint16_t bits, const Bytes& pixels, const Bytes& palette = {},
          int32_t ppm = 0) {
    Dib d;
    d.width = width;
    d.height = height;
    d.bitsPerPixel = bits;
    d.pixels = pixels;
    d.palette = palette;
    d.clrUsed = static_cast<uint32_t>(palette.size() / 4);
    d.xPelsPerMeter = ppm;
    d.yPelsPerMeter = ppm;
    return dibPayload(d);
}

}  // namespace

// The three cases fail at different stages: no file at the path, a file the loader cannot take,
// and a real library without the expected export. The message must hold both the path and the
// reason.
TEST(EmbedModule, RefusesWhatIsNoModuleAndSaysWhy) {
    TempFile text(Bytes{'n', 'o', 't', ' ', 'E', 'L', 'F'}, ".so");
    struct Case {
        std::string path;
        const char* words;
    } cases[] = {
        {binPath("no-such-module.so"), "not found"},
        {text.path(), "cannot load filter module"},
#if !defined(_WIN32)
        {binPath("libzorvkernel.so"), "lacks the export fltInfo"},
#endif
    };
    for (const Case& c : cases) {
        char error[512] = {};
        EXPECT_EQ(zkEmbedOpenModule(c.path.c_str(), error, sizeof error), nullptr) << c.path;
        EXPECT_NE(std::strstr(error, c.path.c_str()), nullptr) << error;
        EXPECT_NE(std::strstr(error, c.words), nullptr) << error;
    }
    char tiny[8];
    EXPECT_EQ(zkEmbedOpenModule(cases[0].path.c_str(), tiny, sizeof tiny), nullptr);
    // The message contains the whole path, so it is longer than the buffer: 7 characters fit in
    // the 8 bytes and the last one holds the terminator.
    EXPECT_EQ(std::strlen(tiny), sizeof tiny - 1);  // cut, still terminated
}

TEST(EmbedLoad, HandsOutTheFirstPictureTopDownWithItsPalette) {
    Module m;
    // 3 x 2 at 8 bits: stored bottom row first; a second entry follows.
    const Bytes palette = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
    TempFile file(buildClipboardFile({entry(CF_TEXT, {'x', 0}),
                                      entry(CF_DIB, dib(3, 2, 8, {0, 1, 2, 0, 2, 1, 0, 0}, palette)),
                                      entry(CF_DIB, dib(1, 1, 24, {9, 9, 9, 0}))}));
    // The text entry comes first in the directory: it is the one loaded.
    KernelAudit audit;
    {
        // The depth tells which entry was loaded: text comes out at 1 bit, while the two pictures
        // are 8 and 24 bits deep. The inner scope frees the image before the balance is checked.
        Loaded text(m, file.path());
        ASSERT_NE(text.image, nullptr) << text.error;
        EXPECT_EQ(text.info.bitsPerPixel, 1);
    }
    // The same pictures without the text, so the 8-bit one is now first. Its 3-byte rows are
    // padded to 4, which gives the stride of 4 and the 8 pixel bytes expected below.
    TempFile bitmapFirst(buildClipboardFile({entry(CF_DIB, dib(3, 2, 8, {0, 1, 2, 0, 2, 1, 0, 0}, palette)),
                                             entry(CF_DIB, dib(1, 1, 24, {9, 9, 9, 0}))}));
    {
        Loaded l(m, bitmapFirst.path());
        ASSERT_NE(l.image, nullptr) << l.error;
        EXPECT_EQ(l.status, CLP_OK);
        EXPECT_EQ((std::array{l.info.width, l.info.height, l.info.bitsPerPixel, l.info.stride}),
                  (std::array{3, 2, 8, 4}));
        EXPECT_EQ(l.info.pixelBytes, 8u);
        EXPECT_EQ(l.row(0), (Bytes{2, 1, 0, 0}));  // the top row is stored last
        EXPECT_EQ(l.row(1), (Bytes{0, 1, 2, 0}));
        // A longer palette is accepted, a shorter one is not: the next line reads 12 bytes, three
        // colours of 4. The assert stops the test before that read could run past the end.
        ASSERT_GE(l.info.paletteCount, 3);
        EXPECT_EQ(Bytes(l.info.palette, l.info.palette + 12), palette);
    }
    audit.expectBalanced();
}

// A top-down bitmap (negative height) is handed out as its picture: the
// same pixels as the bottom-up twin, first row on top, at its |height|.
TEST(EmbedLoad, TopDownBitmapsComeOutTheSameAsTheirBottomUpTwins) {
    Module m;
    const Bytes palette = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
    TempFile up(buildClipboardFile({entry(CF_DIB, dib(3, 2, 8, {0, 1, 2, 0, 2, 1, 0, 0}, palette))}));
    TempFile down(buildClipboardFile({entry(CF_DIB, dib(3, -2, 8, {2, 1, 0, 0, 0, 1, 2, 0}, palette))}));
    TempFile down24(buildClipboardFile({entry(CF_DIB, dib(1, -2, 24, {1, 2, 3, 0, 4, 5, 6, 0}))}));
    KernelAudit audit;
    {
        Loaded a(m, up.path());
        Loaded b(m, down.path());
        ASSERT_NE(b.image, nullptr) << b.error;
        EXPECT_EQ(b.status, CLP_OK);
        EXPECT_EQ((std::array{b.info.width, b.info.height, b.info.stride}), (std::array{3, 2, 4}));
        EXPECT_EQ(b.row(0), (Bytes{2, 1, 0, 0}));
        EXPECT_EQ(b.row(1), (Bytes{0, 1, 2, 0}));
        ASSERT_NE(a.image, nullptr) << a.error;
        EXPECT_EQ(a.row(0), b.row(0));
        EXPECT_EQ(a.row(1), b.row(1));
        Loaded c(m, down24.path());
        ASSERT_NE(c.image, nullptr) << c.error;
        EXPECT_EQ(c.row(0), (Bytes{1, 2, 3, 0}));
        EXPECT_EQ(c.row(1), (Bytes{4, 5, 6, 0}));
    }
    audit.expectBalanced();
}

// The load into the caller's rows gives what zkEmbedLoad hands out, in each
// layout, top row first, with nothing else of the kernel's left held; with
// no rows it stops at the first row and says size, depth and palette.
TEST(EmbedLoadRows, EachLayoutIsTheLoadsPixelsInTheCallersRows) {
    Module m;
    const Bytes palette = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
    struct Case {
        const char* name;
        Bytes payload;
        int32_t layout;
        int32_t bytesPerPixel;  // in the caller's rows
    } cases[] = {
        {"1 bit", dib(11, 2, 1, {0xA5, 0xC0, 0, 0, 0x0F, 0xE0, 0, 0}, {0, 0, 0, 0, 255, 255, 255, 0}),
         ZK_EMBED_ROWS_MONO, 1},
        {"1 bit inverted", dib(11, 2, 1, {0xA5, 0xC0, 0, 0, 0x0F, 0xE0, 0, 0}, {255, 255, 255, 0, 0, 0, 0, 0}),
         ZK_EMBED_ROWS_MONO_INVERTED, 1},
        {"1 bit as indices", dib(3, 1, 1, {0x40, 0, 0, 0}, {9, 9, 9, 0, 8, 8, 8, 0}), ZK_EMBED_ROWS_INDEX, 1},
        {"4 bits", dib(3, 2, 4, {0x12, 0x30, 0, 0, 0x21, 0x00, 0, 0}, palette), ZK_EMBED_ROWS_INDEX, 1},
        {"8 bits", dib(3, 2, 8, {0, 1, 2, 0, 2, 1, 0, 0}, palette), ZK_EMBED_ROWS_INDEX, 1},
        {"16 bits", dib(2, 2, 16, {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0x10, 0x42}), ZK_EMBED_ROWS_RGBX, 4},
        {"24 bits", dib(2, 2, 24, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}), ZK_EMBED_ROWS_RGBX, 4},
        {"32 bits", dib(2, 1, 32, {1, 2, 3, 0, 4, 5, 6, 128}), ZK_EMBED_ROWS_RGBX, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(buildClipboardFile({entry(CF_DIB, c.payload)}));
        Loaded want(m, file.path());
        ASSERT_NE(want.image, nullptr) << want.error;
        const int32_t w = want.info.width, h = want.info.height, bpp = want.info.loadedBitsPerPixel;
        KernelAudit audit;
        ZkEmbedImageInfo peek{};
        char error[256] = {};
        ASSERT_EQ(zkEmbedLoadRows(m.handle, file.path().c_str(), -1, c.layout, nullptr, 0, 0, &peek, error,
                                  sizeof error),
                  CLP_OK)
            << error;
        EXPECT_EQ((std::array{peek.width, peek.height, peek.bitsPerPixel}),
                  (std::array{w, h, want.info.bitsPerPixel}));
        EXPECT_EQ(peek.paletteCount, want.info.paletteCount);
        EXPECT_EQ(Bytes(peek.palette, peek.palette + 4 * peek.paletteCount),
                  Bytes(want.info.palette, want.info.palette + 4 * want.info.paletteCount));

        std::vector<Bytes> rows(static_cast<size_t>(h), Bytes(static_cast<size_t>(w * c.bytesPerPixel), 0xEE));
        std::vector<uint8_t*> pointers;
        for (Bytes& r : rows) pointers.push_back(r.data());
        ZkEmbedImageInfo info{};
        ASSERT_EQ(zkEmbedLoadRows(m.handle, file.path().c_str(), 0, c.layout, pointers.data(), w, h, &info, error,
                                  sizeof error),
                  CLP_OK)
            << error;
        EXPECT_EQ(info.alphaUsed, want.info.alphaUsed);
        for (int32_t y = 0; y < h; ++y) {
            const Bytes packed = want.row(y);
            Bytes expected;
            for (int32_t x = 0; x < w; ++x) {
                if (bpp <= 8) {
                    const int32_t bit = x * bpp;
                    const uint8_t index = static_cast<uint8_t>((packed[bit / 8] >> (8 - bpp - bit % 8)) & ((1 << bpp) - 1));
                    expected.push_back(c.layout == ZK_EMBED_ROWS_MONO            ? uint8_t(index ? 255 : 0)
                                       : c.layout == ZK_EMBED_ROWS_MONO_INVERTED ? uint8_t(index ? 0 : 255)
                                                                                 : index);
                } else {
                    const int32_t size = want.info.bitsPerPixel / 8;
                    const uint8_t* p = packed.data() + x * size;
                    expected.insert(expected.end(), {p[2], p[1], p[0], size == 4 ? p[3] : uint8_t{255}});
                }
            }
            EXPECT_EQ(rows[static_cast<size_t>(y)], expected) << "row " << y;
        }
        audit.expectBalanced();
    }
}

// What the caller's rows cannot take is refused before a row is written;
// a file cut short is refused as zkEmbedLoad refuses it.
TEST(EmbedLoadRows, RefusesRowsOfAnotherSizeAndFilesCutShort) {
    Module m;
    const Bytes payload = dib(3, 2, 8, {0, 1, 2, 0, 2, 1, 0, 0}, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0});
    TempFile file(buildClipboardFile({entry(CF_DIB, payload)}));
    Bytes row0(3, 0xEE), row1(3, 0xEE);
    uint8_t* rows[] = {row0.data(), row1.data()};
    char error[256] = {};
    ZkEmbedImageInfo info{};
    EXPECT_EQ(zkEmbedLoadRows(m.handle, file.path().c_str(), -1, ZK_EMBED_ROWS_INDEX, rows, 3, 1, &info, error,
                              sizeof error),
              CLP_FAILURE);
    EXPECT_NE(std::strstr(error, "the file changed"), nullptr) << error;
    EXPECT_EQ(row0, Bytes(3, 0xEE));
    EXPECT_EQ(zkEmbedLoadRows(m.handle, file.path().c_str(), -1, 7, rows, 3, 2, &info, error, sizeof error),
              CLP_FAILURE);

    Bytes cut = buildClipboardFile({entry(CF_DIB, payload)});
    cut.resize(cut.size() - 3);
    TempFile shortFile(cut);
    Loaded want(m, shortFile.path());
    ASSERT_EQ(want.image, nullptr);
    EXPECT_EQ(zkEmbedLoadRows(m.handle, shortFile.path().c_str(), -1, ZK_EMBED_ROWS_INDEX, rows, 3, 2, &info, error,
                              sizeof error),
              want.status);
    EXPECT_STREQ(error, want.error);
}

// A 5-bit value v becomes (v << 3) | (v >> 2), so that 31 reaches 255 and not 248. The info keeps
// both depths: 16 as loaded and 24 as handed out.
TEST(EmbedLoad, SixteenBitRowsWidenTo24BitsByRepeatingHighBits) {
    Module m;
    // 5-5-5: red, green, blue at full, then mid grey and the smallest blue.
    const Bytes row = {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0x10, 0x42, 0x01, 0x00, 0, 0};
    TempFile file(buildClipboardFile({entry(CF_DIB, dib(5, 1, 16, row))}));
    Loaded l(m, file.path());
    ASSERT_NE(l.image, nullptr) << l.error;
    EXPECT_EQ(l.info.loadedBitsPerPixel, 16);
    EXPECT_EQ(l.info.bitsPerPixel, 24);
    EXPECT_EQ(l.info.stride, 16);
    // Bytes run blue, green, red. The grey word 0x4210 holds 16 in each channel, giving 128 + 4 =
    // 132, and the smallest blue, 1, gives 8 + 0 = 8. Five pixels take 15 bytes, so the stride is
    // 16 with one zero at the end.
    EXPECT_EQ(l.row(0), pad({0, 0, 255, 0, 255, 0, 255, 0, 0, 132, 132, 132, 8, 0, 0}, 16));
}

TEST(EmbedLoad, RefusalsCarryTheStatusAndWords) {
    Module m;
    const Bytes picture = dib(4, 2, 24, Bytes(24, 7));
    Bytes cut = buildClipboardFile({entry(CF_DIB, picture)});
    cut.resize(cut.size() - 5);
    struct Case {
        const char* what;
        Bytes file;
        int32_t status;
        const char* words;
    } cases[] = {
        {"first word wrong", buildClipboardFile({entry(CF_DIB, picture)}, std::nullopt, 0x4D42), CLP_BAD_FORMAT,
         "not a clipboard file"},
        {"no picture entry", buildClipboardFile({entry(16, {9, 8, 0, 0})}), CLP_BAD_FORMAT, "no bitmap or text entry"},
        {"rows cut short", cut, CLP_READ_FAILED, "truncated file"},
        {"no width", buildClipboardFile({entry(CF_DIB, dib(0, 2, 24, {}))}), CLP_FAILURE, "empty image (0 x 2)"},
    };
    KernelAudit audit;
    for (const Case& c : cases) {
        TempFile file(c.file);
        Loaded l(m, file.path());
        EXPECT_EQ(l.image, nullptr) << c.what;
        EXPECT_EQ(l.status, c.status) << c.what;
        EXPECT_STREQ(l.error, c.words) << c.what;
    }
    // A file whose only text the filter does not take is drawn as it draws
    // that text as CF_TEXT, and all the view took is given back.
    {
        TempFile oem(buildClipboardFile({entry(7, {'a', 0})}));
        TempFile ansi(buildClipboardFile({entry(CF_TEXT, {'a', 0})}));
        Loaded drawn(m, oem.path()), filters(m, ansi.path());
        ASSERT_NE(drawn.image, nullptr) << drawn.error;
        EXPECT_EQ(drawn.info.width, filters.info.width);
        EXPECT_EQ(drawn.info.bitsPerPixel, 1);
        for (int32_t y = 0; y < drawn.info.height; ++y) EXPECT_EQ(drawn.row(y), filters.row(y)) << y;
        int32_t kind = -1;
        EXPECT_EQ(zkEmbedDrawnEntry(oem.path().c_str(), &kind), 0);
        EXPECT_EQ(kind, ZK_EMBED_DRAWN_TEXT);
        EXPECT_EQ(zkEmbedDrawnEntry(ansi.path().c_str(), &kind), -1);
    }
    Loaded missing(m, binPath("no-such-file.clp"));
    EXPECT_EQ(missing.status, CLP_OPEN_FAILED);
    EXPECT_STREQ(missing.error, "cannot open file");
    audit.expectBalanced();
}

#if defined(CLP_WIDE_MODULE)
// A module may describe what our filter never would: a 16-bit row that fits
// the kernel's stride but not once widened to 24 bits is refused before the
// load, not wrapped to a negative stride that the row store then takes.
TEST(EmbedLoad, AWidenedStridePastItsFieldIsRefusedBeforeTheLoad) {
    char error[512] = {};
    ZkEmbedModule* wide = zkEmbedOpenModule(CLP_WIDE_MODULE, error, sizeof error);
    ASSERT_NE(wide, nullptr) << error;
    {
        KernelAudit audit;
        TempFile file(Bytes{0x50, 0xC3});
        int32_t status = 0;
        ZkEmbedImage* image = zkEmbedLoad(wide, file.path().c_str(), &status, error, sizeof error);
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(status, CLP_NO_MEMORY);
        EXPECT_STREQ(error, "image too large (800000000 x 1, 16 bits per pixel)");
        zkEmbedFreeImage(image);
        audit.expectBalanced();
    }
    zkEmbedCloseModule(wide);
}
#endif

TEST(EmbedEntry, ProbesAndLoadsTheChosenEntryAlone) {
    Module m;
    // Entries are chosen by their place in the directory, counted from 0: the format 2 entry is 0,
    // the bitmap 1 and the text 2. With the bitmap in the middle, neither a first nor a last entry
    // can pass for it.
    const Bytes source = buildClipboardFile({entry(2, {1, 2, 3, 4}),
                                             entry(CF_DIB, dib(4, 2, 24, Bytes(24, 5)), "DIB Bitmap"),
                                             entry(CF_TEXT, {'h', 'i', 0})});
    TempFile file(source);
    KernelAudit audit;
    ZkEmbedDescription d{};
    EXPECT_EQ(zkEmbedProbeEntry(m.handle, file.path().c_str(), 2, &d), CLP_OK);
    EXPECT_EQ(d.bitsPerPixel, 1);  // the text, not the bitmap before it
    {
        int32_t status = 0;
        char error[256] = {};
        ZkEmbedImage* image = zkEmbedLoadEntry(m.handle, file.path().c_str(), 1, &status, error, sizeof error);
        ASSERT_NE(image, nullptr) << error;
        ZkEmbedImageInfo info{};
        zkEmbedImageDescribe(image, &info);
        EXPECT_EQ((std::array{info.width, info.height, info.bitsPerPixel}), (std::array{4, 2, 24}));
        // All 24 pixel bytes are 5, so this check does not depend on the row order.
        EXPECT_EQ(zkEmbedImagePixels(image)[0], 5);
        zkEmbedFreeImage(image);
    }
    // With three entries, index 3 is the first one out of range. A probe reports that by status
    // alone, a load also by words that name the index.
    EXPECT_EQ(zkEmbedProbeEntry(m.handle, file.path().c_str(), 3, &d), CLP_FAILURE);
    int32_t status = 0;
    char error[256] = {};
    EXPECT_EQ(zkEmbedLoadEntry(m.handle, file.path().c_str(), 3, &status, error, sizeof error), nullptr);
    EXPECT_EQ(status, CLP_FAILURE);
    EXPECT_NE(std::strstr(error, "no entry 3"), nullptr) << error;
    audit.expectBalanced();
}

TEST(EmbedEntry, APayloadThatStartsInsideTheFirstSlotFollowsIt) {
    // The second entry's payload is stored at offset 60, inside the slot the
    // view rewrites: it must be read as if it followed the single entry.
    Module m;
    Bytes source = buildClipboardFile({entry(CF_TEXT, {'a', 0}), entry(CF_TEXT, {'b', 0})});
    // Byte 6 of a slot starts its 32-bit little-endian offset. The payload was at 4 + 2 * 89 + 2 =
    // 184, so the upper bytes are already zero and changing the low byte is enough to make it 60.
    source[4 + 89 + 6] = 60;
    source[60] = 'b';  // in the first entry's name
    source[61] = 0;
    // The expected file is put together by hand: the 4 header bytes with the count set to 1, the
    // second slot, then the source from byte 60 on. Its payload offset becomes 4 + 89 = 93, the
    // first byte behind the single slot.
    Bytes alone(source.begin(), source.begin() + 4);
    alone[2] = 1;
    alone.insert(alone.end(), source.begin() + 4 + 89, source.begin() + 4 + 2 * 89);
    alone[4 + 6] = 93;
    alone.insert(alone.end(), source.begin() + 60, source.end());
    TempFile file(source), expected(alone);
    Loaded want(m, expected.path());
    ASSERT_NE(want.image, nullptr) << want.error;
    int32_t status = 0;
    char error[256] = {};
    ZkEmbedImage* image = zkEmbedLoadEntry(m.handle, file.path().c_str(), 1, &status, error, sizeof error);
    ASSERT_NE(image, nullptr) << error;
    ZkEmbedImageInfo info{};
    zkEmbedImageDescribe(image, &info);
    EXPECT_EQ((std::array{info.width, info.height}), (std::array{want.info.width, want.info.height}));
    // The comparison below reads this many bytes from both images, so the sizes must agree before
    // it runs.
    ASSERT_EQ(info.pixelBytes, want.info.pixelBytes);
    EXPECT_TRUE(std::equal(zkEmbedImagePixels(image), zkEmbedImagePixels(image) + info.pixelBytes,
                           zkEmbedImagePixels(want.image)));
    zkEmbedFreeImage(image);
}

TEST(EmbedDirectory, ListsEntriesWithNamesAndResolution) {
    Bytes source = buildClipboardFile({entry(CF_DIB, dib(1, 1, 24, {1, 2, 3, 0}, {}, 3780), "DIB Bitmap"),
                                       entry(CF_TEXT, {'x', 0})},
                                      3);  // one entry more than the file holds
    TempFile file(source);
    ZkEmbedDirectory dir{};
    ZkEmbedEntry entries[4]{};
    // The result is the number of slots filled, here 2. The header's claim of 3 stays visible in
    // formatCount, while entryCount gives what was found and the complete flag is 0 because the
    // two differ.
    EXPECT_EQ(zkEmbedReadDirectory(file.path().c_str(), &dir, entries, 4), 2u);
    EXPECT_EQ((std::array{dir.readable, dir.headerComplete, dir.magicOk, dir.complete}), (std::array{1, 1, 1, 0}));
    EXPECT_EQ((std::array{dir.formatCount, dir.entryCount}), (std::array{3u, 2u}));
    EXPECT_EQ(dir.fileSize, source.size());
    EXPECT_STREQ(entries[0].name, "DIB Bitmap");
    EXPECT_EQ(entries[0].nameLength, 10u);
    EXPECT_EQ((std::array{entries[0].xPelsPerMeter, entries[0].yPelsPerMeter}), (std::array{3780, 3780}));
    EXPECT_EQ((std::array{entries[1].index, entries[1].format}), (std::array{1u, 1u}));
    // Resolution is read from a bitmap's header; a text entry has none, so it stays 0.
    EXPECT_EQ(entries[1].xPelsPerMeter, 0);
    // Fewer slots than entries: only those are filled; the count stays whole.
    EXPECT_EQ(zkEmbedReadDirectory(file.path().c_str(), &dir, entries, 1), 1u);
    EXPECT_EQ(dir.entryCount, 2u);
}

// How far a file's directory and payloads reach, for a host that copies a
// stream no further: a payload's claim counts even past the file's end, one
// the filter refuses (negative offset or length) does not.
TEST(EmbedDirectory, ReferencedEndIsTheFarthestPayloadOrTheDirectory) {
    const Bytes two = buildClipboardFile({entry(CF_TEXT, {'a', 'b', 0}), entry(CF_TEXT, {'c', 0})});
    Entry claims = entry(CF_TEXT, {'x'});
    claims.length = 1000;
    Entry negative = entry(CF_TEXT, {'x'});
    negative.length = 0xFFFFFFF0u;
    const Bytes clipboard = buildClipboardFile({entry(CF_TEXT, {'a'})});
    const struct {
        const char* what;
        Bytes file;
        int64_t want;
    } cases[] = {
        {"two payloads", two, static_cast<int64_t>(two.size())},
        {"a claim past the end", buildClipboardFile({claims}), 4 + 89 + 1000},
        {"a negative length", buildClipboardFile({negative}), 4 + 89},
        {"no entries", buildClipboardFile({}), 4},
        {"directory cut short", Bytes(clipboard.begin(), clipboard.begin() + 50), 0},
        {"header cut short", Bytes(clipboard.begin(), clipboard.begin() + 3), 0},
        {"empty", {}, 0},
        {"not a clipboard file", bytesOf("BM and the rest"), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file(c.file);
        ZkEmbedFile* f = zkEmbedOpenFile(file.path().c_str());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(zkEmbedFileReferencedEnd(f), c.want);
        zkEmbedCloseFile(f);
    }
    EXPECT_EQ(zkEmbedFileReferencedEnd(nullptr), 0);
}

// A load of the first entry ends at its last row, in the embedding API as in
// clptool (one sink serves both): a later entry's payload is never read, so
// the kernel is asked for no more memory than for the first entry alone.
TEST(EmbedLoad, EndsAtTheFirstEntrysLastRow) {
    Module m;
    const Bytes first = dib(3, 2, 8, {1, 2, 3, 0, 4, 5, 6, 0}, greyPalette(8));
    Dib rle;  // of the first one's size, so that the load would draw it into the same target
    rle.width = 3;
    rle.height = 2;
    rle.compression = 1;
    rle.palette = greyPalette(8);
    rle.clrUsed = 8;
    rle.pixels = {3, 7, 0, 0, 3, 6, 0, 1};
    TempFile alone(buildClipboardFile({entry(CF_DIB, first)}));
    TempFile followed(buildClipboardFile({entry(CF_DIB, first), entry(CF_DIB, dibPayload(rle))}));
    auto allocations = [&](const std::string& path, bool intoRows) {
        zkClearFaults();  // the counts start again
        if (intoRows) {
            std::vector<uint8_t> store(2 * 3);
            uint8_t* rows[2] = {store.data(), store.data() + 3};
            ZkEmbedImageInfo info{};
            char error[256] = {};
            EXPECT_EQ(zkEmbedLoadRows(m.handle, path.c_str(), -1, ZK_EMBED_ROWS_INDEX, rows, 3, 2, &info, error,
                                      sizeof error),
                      CLP_OK)
                << error;
        } else {
            Loaded l(m, path);
            EXPECT_NE(l.image, nullptr) << l.error;
        }
        return zkOpCount(ZK_OP_TRACKED_ALLOC);
    };
    for (bool intoRows : {false, true}) {
        SCOPED_TRACE(intoRows ? "zkEmbedLoadRows" : "zkEmbedLoad");
        EXPECT_EQ(allocations(followed.path(), intoRows), allocations(alone.path(), intoRows));
    }
}

// Every entry's facts from one open of the file: a DIB's header read as the
// filter reads it (a core header's 16-bit fields, an OS/2 header's missing
// fields zero, not the colour table behind it), and any payload that does not
// lie inside the file named with the reason. The open is given back at close.
TEST(EmbedFile, FactsOfEveryEntryFromOneOpen) {
    Dib topDown;
    topDown.width = 4;
    topDown.height = -3;
    topDown.compression = 1;
    topDown.xPelsPerMeter = 2835;
    topDown.yPelsPerMeter = 3780;
    topDown.pixels = Bytes(8, 0);
    const Bytes core = {12, 0, 0, 0, 5, 0, 2, 0, 1, 0, 1, 0, 0, 0, 0, 255, 255, 255, 0x80, 0, 0, 0, 0x80, 0, 0, 0};
    Bytes os2 = {16, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 8, 0};
    for (int k = 0; k < 40; ++k) os2.push_back(static_cast<uint8_t>(0x11 + k));  // table and rows, never fields
    Bytes cut = dib(2, 2, 24, Bytes(16, 0));
    cut.resize(30);
    Bytes source = buildClipboardFile({entry(CF_DIB, dibPayload(topDown)), entry(CF_DIB, core), entry(CF_DIB, os2),
                                       entry(CF_DIB, cut), Entry{CF_TEXT, "", {'x', 0}, 100000, {}},
                                       Entry{CF_TEXT, "", {'y', 0}, {}, 0xFFFFFFFBu}});
    TempFile file(source);
    KernelAudit audit;
    ZkEmbedFile* f = zkEmbedOpenFile(file.path().c_str());
    ASSERT_NE(f, nullptr);
    ZkEmbedDirectory dir{};
    zkEmbedFileDirectory(f, &dir);
    EXPECT_EQ((std::array{dir.readable, dir.magicOk, dir.complete}), (std::array{1, 1, 1}));
    ASSERT_EQ(dir.entryCount, 6u);
    struct Want {
        int32_t headerRead, kind, width, height, bits, hasCompression;
        uint32_t compression, ownBytes;
        int32_t topDown, xPpm, yPpm, inside;
        const char* problem;
    } want[] = {
        {1, ZK_EMBED_HEADER_INFO, 4, -3, 8, 1, 1, 40, 1, 2835, 3780, 1, ""},
        {1, ZK_EMBED_HEADER_CORE, 5, 2, 1, 0, 0, 12, 0, 0, 0, 1, ""},
        {1, ZK_EMBED_HEADER_OS2, 3, 2, 8, 1, 0, 16, 0, 0, 0, 1, ""},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, ""},  // a 40-byte header in a payload of 30
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "truncated file: the payload ends at byte "},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "damaged entry: an offset of -5"},
    };
    for (uint32_t k = 0; k < 6; ++k) {
        SCOPED_TRACE("entry " + std::to_string(k));
        ZkEmbedEntry e{};
        ZkEmbedEntryFacts got{};
        ASSERT_EQ(zkEmbedFileEntry(f, k, &e, &got), 1);
        const Want& w = want[k];
        EXPECT_EQ(got.index, k);
        EXPECT_EQ(got.headerRead, w.headerRead);
        EXPECT_EQ(got.payloadInside, w.inside);
        EXPECT_EQ(std::string(got.problem).rfind(w.problem, 0), 0u) << got.problem;
        EXPECT_EQ(*w.problem == 0, got.problem[0] == 0) << got.problem;
        if (!w.headerRead) continue;
        EXPECT_EQ(got.headerKind, w.kind);
        EXPECT_EQ((std::array{got.width, got.height, got.bitsPerPixel, got.hasCompression}),
                  (std::array{w.width, w.height, w.bits, w.hasCompression}));
        EXPECT_EQ((std::array{got.compression, got.ownBytes}), (std::array{w.compression, w.ownBytes}));
        EXPECT_EQ((std::array{got.topDown, got.xPelsPerMeter, got.yPelsPerMeter}), (std::array{w.topDown, w.xPpm, w.yPpm}));
        EXPECT_EQ((std::array{e.xPelsPerMeter, e.yPelsPerMeter}), (std::array{w.xPpm, w.yPpm}));
    }
    EXPECT_EQ(zkEmbedFileEntry(f, 6, nullptr, nullptr), 0);
    // The probe through that open says what the probe by name says.
    Module m;
    ZkEmbedDescription byName{}, throughOpen{};
    zkEmbedProbe(m.handle, file.path().c_str(), &byName);
    EXPECT_EQ(zkEmbedFileProbe(m.handle, f, &throughOpen), byName.status);
    EXPECT_EQ((std::array{throughOpen.width, throughOpen.height}), (std::array{byName.width, byName.height}));
    zkEmbedCloseFile(f);
    audit.expectBalanced("after zkEmbedCloseFile");

    // A file that does not open reads as not readable, with nothing to probe.
    ZkEmbedFile* missing = zkEmbedOpenFile((file.path() + ".absent").c_str());
    ASSERT_NE(missing, nullptr);
    zkEmbedFileDirectory(missing, &dir);
    EXPECT_EQ(dir.readable, 0);
    EXPECT_EQ(zkEmbedFileProbe(m.handle, missing, &throughOpen), CLP_OPEN_FAILED);
    zkEmbedCloseFile(missing);
}

TEST(EmbedDirectory, OneEntryReadAloneIsTheDirectorysEntry) {
    Bytes source = buildClipboardFile({entry(CF_TEXT, {'x', 0}), entry(CF_DIB, dib(1, 1, 24, {1, 2, 3, 0}, {}, 3780), "DIB Bitmap")},
                                      3);  // one entry more than the file holds
    TempFile file(source);
    ZkEmbedEntry listed[2]{};
    ASSERT_EQ(zkEmbedReadDirectory(file.path().c_str(), nullptr, listed, 2), 2u);
    EXPECT_EQ(listed[1].xPelsPerMeter, 3780);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ZkEmbedEntry alone{};
        ASSERT_EQ(zkEmbedReadEntry(file.path().c_str(), i, &alone), 1);
        EXPECT_EQ(std::memcmp(&alone, &listed[i], sizeof alone), 0);
    }
    ZkEmbedEntry none{};
    for (uint32_t absent : {2u, 3u, 65535u}) EXPECT_EQ(zkEmbedReadEntry(file.path().c_str(), absent, &none), 0) << absent;
    EXPECT_EQ(zkEmbedReadEntry(binPath("no-such.clp").c_str(), 0, &none), 0);
}

TEST(EmbedSave, WritesWhatLoadsBackAndRefusesWhatTheFilterRefuses) {
    Module m;
    // 3 x 2 at 24 bits, rows 12 bytes apart (more than the 9 packed bytes).
    const Bytes pixels = {10, 20, 30, 40, 50, 60, 70, 80, 90, 0xEE, 0xEE, 0xEE,
                          1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE};
    // The source is top-down like the loads, so its first row must come back as row 0. The 0xEE
    // filler lies beyond the 9 packed bytes and must return as zeros, not as the caller's bytes.
    ZkEmbedSource s{};
    s.width = 3;
    s.height = 2;
    s.bitsPerPixel = 24;
    s.stride = 12;
    s.pixels = pixels.data();
    s.xPelsPerMeter = 1000;
    s.yPelsPerMeter = 2000;
    KernelAudit audit;
    TempFile out;
    ASSERT_EQ(zkEmbedSave(m.handle, out.path().c_str(), &s, 24, 0), CLP_OK);
    {
        Loaded l(m, out.path());
        ASSERT_NE(l.image, nullptr) << l.error;
        EXPECT_EQ(l.row(0), pad({10, 20, 30, 40, 50, 60, 70, 80, 90}, 12));
        EXPECT_EQ(l.row(1), pad({1, 2, 3, 4, 5, 6, 7, 8, 9}, 12));
    }
    ZkEmbedDirectory dir{};
    ZkEmbedEntry entry{};
    ASSERT_EQ(zkEmbedReadDirectory(out.path().c_str(), &dir, &entry, 1), 1u);
    EXPECT_EQ((std::array{entry.xPelsPerMeter, entry.yPelsPerMeter}), (std::array{1000, 2000}));

    // This writes over the file saved above, so the byte checked next comes from the new save. The
    // payload starts at 4 + 89 = 93, and the compression field lies 16 bytes into the bitmap
    // header.
    ASSERT_EQ(zkEmbedSave(m.handle, out.path().c_str(), &s, 8, ZK_EMBED_SAVE_RLE8), CLP_OK);
    EXPECT_EQ(out.read()[93 + 16], 1);  // biCompression BI_RLE8
    EXPECT_EQ(zkEmbedSave(m.handle, out.path().c_str(), &s, 16, 0), CLP_BAD_BPP);
    // RLE8 codes 8-bit indexes, so asking for it at 4 bits is refused as a wrong depth.
    EXPECT_EQ(zkEmbedSave(m.handle, out.path().c_str(), &s, 4, ZK_EMBED_SAVE_RLE8), CLP_BAD_BPP);
    // Three pixels at 24 bits need 9 bytes. A bad source gives the general failure, while a depth
    // the filter does not write gives CLP_BAD_BPP.
    s.stride = 8;  // shorter than a row
    EXPECT_EQ(zkEmbedSave(m.handle, out.path().c_str(), &s, 24, 0), CLP_FAILURE);
    audit.expectBalanced();
}

// Without dither a reduction to 8 bits maps each colour to one entry, so
// 2 x 2 blocks of one colour stay whole; with it, many break up.
TEST(EmbedSave, NoDitherMapsEachColourToOneEntryAtEightBits) {
    Module m;
    constexpr int32_t kSide = 64;  // 32 x 32 blocks: 1024 colours
    Bytes pixels(size_t{kSide} * kSide * 3);
    for (int32_t y = 0; y < kSide; ++y)
        for (int32_t x = 0; x < kSide; ++x) {
            uint8_t* p = &pixels[(size_t(y) * kSide + size_t(x)) * 3];
            p[0] = static_cast<uint8_t>((x / 2) * 8);
            p[1] = static_cast<uint8_t>((y / 2) * 8);
            p[2] = static_cast<uint8_t>(((x / 2) * 3 + (y / 2) * 5) * 4);
        }
    ZkEmbedSource s{};
    s.width = s.height = kSide;
    s.bitsPerPixel = 24;
    s.stride = kSide * 3;
    s.pixels = pixels.data();
    for (int32_t flags : {int32_t{ZK_EMBED_SAVE_NO_DITHER}, int32_t{0}}) {
        SCOPED_TRACE(flags ? "no dither" : "dithered");
        KernelAudit audit;
        TempFile out;
        ASSERT_EQ(zkEmbedSave(m.handle, out.path().c_str(), &s, 8, flags), CLP_OK);
        {
            Loaded l(m, out.path());
            ASSERT_NE(l.image, nullptr) << l.error;
            ASSERT_EQ(l.info.bitsPerPixel, 8);
            int broken = 0;
            for (int32_t y = 0; y < kSide; y += 2) {
                const Bytes a = l.row(y), b = l.row(y + 1);
                for (int32_t x = 0; x < kSide; x += 2)
                    broken += !(a[x] == a[x + 1] && a[x] == b[x] && a[x] == b[x + 1]);
            }
            if (flags) {
                EXPECT_EQ(broken, 0);
            } else {
                EXPECT_GT(broken, 100);
            }
            // Without dithering every pixel takes its nearest entry (ties:
            // the first), whichever cell of the search it falls in.
            if (flags) {
                const auto distance = [&](const uint8_t* bgr, int entry) {
                    int d = 0;
                    for (int c = 0; c < 3; ++c) {
                        const int e = l.info.palette[4 * entry + c] - bgr[c];
                        d += e * e;
                    }
                    return d;
                };
                int farther = 0;
                for (int32_t y = 0; y < kSide; ++y) {
                    const Bytes indices = l.row(y);
                    for (int32_t x = 0; x < kSide; ++x) {
                        const uint8_t* bgr = &pixels[(size_t(y) * kSide + size_t(x)) * 3];
                        int best = 0;
                        for (int e = 1; e < l.info.paletteCount; ++e)
                            if (distance(bgr, e) < distance(bgr, best)) best = e;
                        farther += distance(bgr, indices[x]) != distance(bgr, best) || indices[x] > best;
                    }
                }
                EXPECT_EQ(farther, 0);
            }
        }
        audit.expectBalanced();
    }
}

// At 1 bit a deeper picture is black and white by luminance, as clptool
// writes it; one of two colours keeps them.
// A save from the caller's rows (one byte or four a pixel) writes the file
// that the same picture packed into `pixels` makes.
TEST(EmbedSave, RowsInALoadLayoutSaveAsThePackedPixels) {
    Module m;
    const Bytes grey = {0, 0, 0, 0, 255, 255, 255, 0, 7, 7, 7, 0, 9, 9, 9, 0};
    struct Case {
        const char* name;
        int32_t bits, layout, flags;
        std::vector<Bytes> rows;  // 3 pixels each
        Bytes packed;             // the same two rows, 4 bytes apart
    } cases[] = {
        {"1 bit", 1, ZK_EMBED_ROWS_MONO, 0, {{255, 0, 255}, {0, 0, 1}}, {0xA0, 0, 0, 0, 0x20, 0, 0, 0}},
        {"4 bits", 4, ZK_EMBED_ROWS_INDEX, 0, {{1, 2, 3}, {3, 0, 1}}, {0x12, 0x30, 0, 0, 0x30, 0x10, 0, 0}},
        {"8 bits", 8, ZK_EMBED_ROWS_INDEX, 0, {{1, 2, 3}, {3, 0, 1}}, {1, 2, 3, 0, 3, 0, 1, 0}},
        {"24 bits", 24, ZK_EMBED_ROWS_RGBX, 0, {{1, 2, 3, 99, 4, 5, 6, 99, 7, 8, 9, 99}, {9, 8, 7, 0, 6, 5, 4, 0, 3, 2, 1, 0}},
         {3, 2, 1, 6, 5, 4, 9, 8, 7, 0, 0, 0, 7, 8, 9, 4, 5, 6, 1, 2, 3, 0, 0, 0}},
        {"32 bits, alpha", 32, ZK_EMBED_ROWS_RGBX, ZK_EMBED_SAVE_ALPHA,
         {{1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 0}, {9, 8, 7, 10, 6, 5, 4, 255, 3, 2, 1, 77}},
         {3, 2, 1, 255, 6, 5, 4, 128, 9, 8, 7, 0, 7, 8, 9, 10, 4, 5, 6, 255, 1, 2, 3, 77}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZkEmbedSource packed{};
        packed.width = 3;
        packed.height = 2;
        packed.bitsPerPixel = c.bits;
        packed.stride = static_cast<int32_t>(c.packed.size() / 2);
        packed.pixels = c.packed.data();
        packed.palette = grey.data();
        packed.paletteCount = c.bits == 1 ? 2 : 4;
        packed.background = 0x336699;
        ZkEmbedSource fromRows = packed;
        fromRows.pixels = nullptr;
        fromRows.stride = 0;
        std::vector<const uint8_t*> pointers;
        for (const Bytes& r : c.rows) pointers.push_back(r.data());
        fromRows.rows = pointers.data();
        fromRows.layout = c.layout;
        const int32_t saved = c.bits == 32 ? 24 : c.bits;
        KernelAudit audit;
        TempFile a, b;
        ASSERT_EQ(zkEmbedSave(m.handle, a.path().c_str(), &packed, saved, c.flags), CLP_OK);
        ASSERT_EQ(zkEmbedSave(m.handle, b.path().c_str(), &fromRows, saved, c.flags), CLP_OK);
        EXPECT_EQ(a.read(), b.read());
        fromRows.layout = c.layout == ZK_EMBED_ROWS_RGBX ? ZK_EMBED_ROWS_INDEX : ZK_EMBED_ROWS_RGBX;
        EXPECT_EQ(zkEmbedSave(m.handle, b.path().c_str(), &fromRows, saved, c.flags), CLP_FAILURE);
        audit.expectBalanced();
    }
}

// A save at the picture's own depth reads the caller's rows a band at a
// time: the kernel holds no copy of the picture beside them.
TEST(EmbedSave, AtItsOwnDepthHoldsABandNotACopyOfThePicture) {
    Module m;
    constexpr int32_t kWidth = 2048, kHeight = 1024;
    Bytes grey(1024);
    for (size_t i = 0; i < 256; ++i) grey[4 * i] = grey[4 * i + 1] = grey[4 * i + 2] = static_cast<uint8_t>(i);
    for (int32_t bits : {8, 24}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const size_t stride = size_t{kWidth} * static_cast<size_t>(bits) / 8;
        Bytes pixels(stride * kHeight);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / stride);
        ZkEmbedSource s{};
        s.width = kWidth;
        s.height = kHeight;
        s.bitsPerPixel = bits;
        s.stride = static_cast<int32_t>(stride);
        s.pixels = pixels.data();
        s.palette = bits == 8 ? grey.data() : nullptr;
        s.paletteCount = bits == 8 ? 256 : 0;
        KernelAudit audit;
        TempFile out;
        zkHostResetMemoryPeaks();
        ASSERT_EQ(zkEmbedSave(m.handle, out.path().c_str(), &s, bits, 0), CLP_OK);
        ZkMemoryFigures figures{};
        zkHostMemoryFigures(&figures);
        EXPECT_LT(figures.peakBitmapBytes, static_cast<int64_t>(pixels.size() / 4));
        // The file ends with the rows, the bottom one first.
        const Bytes file = out.read();
        ASSERT_GE(file.size(), pixels.size());
        const size_t rowsAt = file.size() - pixels.size();
        int differ = 0;
        for (int32_t y = 0; y < kHeight; ++y)
            differ += std::memcmp(file.data() + rowsAt + size_t(kHeight - 1 - y) * stride,
                                  pixels.data() + size_t(y) * stride, stride) != 0;
        EXPECT_EQ(differ, 0);
        audit.expectBalanced();
    }
}

// The save's writes are gathered into large ones: a file of many of them,
// its length patched after the rows, loads back whole; a device that takes
// nothing fails the save, though it refuses only what is gathered at the close.
TEST(EmbedSave, GatheredWritesLandWholeAndARefusedOneFailsTheSave) {
    Module m;
    constexpr int32_t kSide = 1024;
    Bytes pixels(size_t{kSide} * kSide);
    uint32_t seed = 99;
    for (uint8_t& p : pixels) {
        seed = seed * 1103515245u + 12345u;
        p = static_cast<uint8_t>((seed >> 16) % 200);
    }
    Bytes grey(1024);
    for (size_t i = 0; i < 256; ++i) grey[4 * i] = grey[4 * i + 1] = grey[4 * i + 2] = static_cast<uint8_t>(i);
    ZkEmbedSource s{};
    s.width = s.height = kSide;
    s.bitsPerPixel = 8;
    s.stride = kSide;
    s.pixels = pixels.data();
    s.palette = grey.data();
    s.paletteCount = 256;
    KernelAudit audit;
    {
        TempFile out;
        ASSERT_EQ(zkEmbedSave(m.handle, out.path().c_str(), &s, 8, ZK_EMBED_SAVE_RLE8), CLP_OK);
        Loaded l(m, out.path());
        ASSERT_NE(l.image, nullptr) << l.error;
        int differ = 0;
        for (int32_t y = 0; y < kSide; ++y)
            differ += std::memcmp(l.row(y).data(), pixels.data() + size_t(y) * kSide, kSide) != 0;
        EXPECT_EQ(differ, 0);
    }
#if !defined(_WIN32)
    if (std::filesystem::exists("/dev/full")) {
        s.width = s.height = 4;  // a file that fits what is gathered
        EXPECT_EQ(zkEmbedSave(m.handle, "/dev/full", &s, 8, 0), CLP_WRITE_FAILED);
    }
#endif
    audit.expectBalanced();
}

// At 1 bit a deeper picture is black and white by luminance, as clptool
// writes it; one of two colours keeps them.
TEST(EmbedSave, OneBitIsBlackAndWhiteUnlessThePictureHasTwoColours) {
    Module m;
    struct Case {
        const char* name;
        Bytes row;  // 4 pixels, blue green red
        int32_t flags;
        Bytes palette;  // the loaded two RGBQUADs
        uint8_t bits;   // the loaded row's first byte
    };
    // Bits run from the left pixel down from the top bit. In the ramp 0 and 60 become black, index
    // 1, and 200 and 255 white, index 0: 1100 is 0xC0. In the second case blue is index 0 and red
    // index 1, so blue, red, red, blue is 0110, or 0x60, although dithering is not switched off.
    const Case cases[] = {
        {"grey ramp, threshold", {0, 0, 0, 60, 60, 60, 200, 200, 200, 255, 255, 255}, ZK_EMBED_SAVE_NO_DITHER,
         {255, 255, 255, 0, 0, 0, 0, 0}, 0xC0},
        {"two colours kept", {255, 0, 0, 0, 0, 255, 0, 0, 255, 255, 0, 0}, 0,
         {255, 0, 0, 0, 0, 0, 255, 0}, 0x60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZkEmbedSource s{};
        s.width = 4;
        s.height = 1;
        s.bitsPerPixel = 24;
        s.stride = 12;
        s.pixels = c.row.data();
        KernelAudit audit;
        TempFile out;
        ASSERT_EQ(zkEmbedSave(m.handle, out.path().c_str(), &s, 1, c.flags), CLP_OK);
        {
            Loaded l(m, out.path());
            ASSERT_NE(l.image, nullptr) << l.error;
            EXPECT_EQ(l.info.bitsPerPixel, 1);
            EXPECT_EQ(Bytes(l.info.palette, l.info.palette + 8), c.palette);
            // The whole byte is compared, so the four bits after the last pixel must be zero as
            // well.
            EXPECT_EQ(l.row(0)[0], c.bits);
        }
        audit.expectBalanced();
    }
}
