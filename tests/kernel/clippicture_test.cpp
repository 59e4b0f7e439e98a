// The host layer's picture reader: CF_BITMAP as Windows 3.x stores it (the
// 16-bit BITMAP record, with or without its far pointer, then the rows) in
// each depth, its colours from CF_PALETTE or the defaults, CF_DIBV5 as it is;
// each drawn by the filter through the embedding API and compared pixel for
// pixel with what the layout says. Damaged entries are refused alone.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "clptest.h"
#if defined(CLP_HAVE_IMAGE_FIXTURES)
#include <zlib.h>

#include <cstdio>

#include "imagefixture.h"
#include "jpegfixture.h"
#endif
#include "zkembed.h"

using namespace clptest;

namespace {

// CLP_BIN_DIR comes from the build and names the directory holding the filter module; only the
// file's extension differs between Windows and the other platforms.
std::string modulePath() {
#if defined(_WIN32)
    return std::string(CLP_BIN_DIR) + "/clp.dll";
#else
    return std::string(CLP_BIN_DIR) + "/clp.so";
#endif
}

using Rgb = std::array<uint8_t, 3>;

// The 16-bit BITMAP record: bmType, bmWidth, bmHeight, bmWidthBytes,
// bmPlanes, bmBitsPixel, and the far pointer bmBits when `pointer`.
Bytes deviceBitmap(int16_t w, int16_t h, int16_t widthBytes, uint8_t planes, uint8_t bits, const Bytes& rows,
                   bool pointer = true) {
    // The header is 14 bytes with the pointer and 10 without, followed by `rows` as given. Nothing
    // checks that `widthBytes`, the size or the planes agree with `rows`, so the damaged cases can
    // write records that contradict their own data.
    Bytes b;
    appendU16(b, 0);
    appendU16(b, static_cast<uint16_t>(w));
    appendU16(b, static_cast<uint16_t>(h));
    appendU16(b, static_cast<uint16_t>(widthBytes));
    b.push_back(planes);
    b.push_back(bits);
    // The value has no meaning in a file. A reader that took these four bytes for the start of the
    // rows would shift every pixel, which the comparisons would show.
    if (pointer) appendU32(b, 0x12340000);
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

// Each colour takes four bytes: red, green, blue and a zero flags byte. An empty list gives a bare
// 4-byte header with a count of 0, and `version` can be set wrong on purpose.
Bytes logPalette(const std::vector<Rgb>& colours, uint16_t version = 0x300) {
    Bytes b;
    appendU16(b, version);
    appendU16(b, static_cast<uint16_t>(colours.size()));
    for (const Rgb& c : colours) b.insert(b.end(), {c[0], c[1], c[2], 0});
    return b;
}

// Filled from the drawn image, or left at its defaults apart from `error` when nothing was drawn.
// `alpha` runs parallel to `rgb` at 32 bits and stays empty at other depths, so comparing it also
// checks that no alpha appeared where none is due.
struct Loaded {
    bool ok = false;
    std::string error;
    int32_t width = 0, height = 0, bits = 0;
    std::vector<Rgb> rgb;  // top row first
    std::vector<uint8_t> alpha;  // 32 bits only
};

// Draws through the filter: a negative `index` asks for the whole file, any other for that entry
// alone. The pixels are copied into Loaded as plain colours whatever the depth, so a test compares
// them without knowing the stride or palette, and the result outlives both the image and the
// module.
Loaded load(const std::string& path, int32_t index) {
    Loaded l;
    char error[512] = {};
    ZkEmbedModule* m = zkEmbedOpenModule(modulePath().c_str(), error, sizeof error);
    EXPECT_NE(m, nullptr) << error;
    int32_t status = 0;
    ZkEmbedImage* image = index < 0 ? zkEmbedLoad(m, path.c_str(), &status, error, sizeof error)
                                    : zkEmbedLoadEntry(m, path.c_str(), static_cast<uint32_t>(index), &status, error,
                                                       sizeof error);
    l.error = error;
    if (image) {
        ZkEmbedImageInfo info{};
        zkEmbedImageDescribe(image, &info);
        const uint8_t* px = zkEmbedImagePixels(image);
        l.ok = true;
        l.width = info.width;
        l.height = info.height;
        l.bits = info.bitsPerPixel;
        for (int32_t y = 0; y < info.height; ++y)
            for (int32_t x = 0; x < info.width; ++x) {
                // Rows are `stride` bytes apart, which may be more than the pixels take, so the
                // row start is never worked out from the width.
                const uint8_t* row = px + static_cast<size_t>(y) * info.stride;
                if (info.bitsPerPixel >= 24) {
                    // Pixels of 3 or 4 bytes are stored blue, green, red, so the order is turned
                    // round here; a fourth byte is the alpha.
                    const uint8_t* p = row + x * (info.bitsPerPixel / 8);
                    l.rgb.push_back({p[2], p[1], p[0]});
                    if (info.bitsPerPixel == 32) l.alpha.push_back(p[3]);
                    continue;
                }
                const int b = info.bitsPerPixel, perByte = 8 / b;
                // Indices are packed from the high bit down. With b = 2 and a first byte of 0x18,
                // x = 1 shifts by 8 - 2 * 2 = 4 and gives 1, and x = 2 shifts by 2 and gives 2. At
                // 8 bits the shift is 0 and the mask 255. This holds for depths of 1, 2, 4 and 8.
                const int v = (row[x / perByte] >> (8 - b * (x % perByte + 1))) & ((1 << b) - 1);
                // Palette entries are four bytes each, blue first; the fourth is not looked at.
                const uint8_t* q = info.palette + 4 * v;
                l.rgb.push_back({q[2], q[1], q[0]});
            }
        // `px` and `info.palette` point into data reached through the image, so it is freed only
        // once every pixel is copied, and before its module is closed.
        zkEmbedFreeImage(image);
    }
    zkEmbedCloseModule(m);
    return l;
}

constexpr Rgb kBlack{0, 0, 0}, kWhite{255, 255, 255};

TEST(ClipPicture, DeviceBitmapsOfEveryLayoutDrawAsTheirRecordSays) {
    // The channels differ within each colour, so red and blue swapped, or a wrong index, changes
    // the result.
    const std::vector<Rgb> four = {{200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {1, 2, 3}};
    // Rows are stored top first and padded to 16 bits. In the mono case 0xF0 0x3F is 1111000000
    // and six bits of padding: four white pixels, then six black; the padding is set to 1 so that
    // reading it as pixels would show. In the four-plane case the first pixel has its bit in 0x90
    // (blue) and 0xF0 (intensity) only, so it is bright blue. In packed 4 bits 0x09 0xCF is 0, 9,
    // 12, 15, where 9 is red and 12 blue: the weights of red and blue are the other way round from
    // the planes.
    const struct {
        const char* what;
        std::vector<Entry> entries;  // the bitmap is entry 0
        int32_t width, height;
        std::vector<Rgb> want;
    } cases[] = {
        {"mono, 0 black and 1 white, rows of 16 bits",
         {entry(2, deviceBitmap(10, 2, 2, 1, 1, {0xF0, 0x3F, 0x0F, 0xC0}))}, 10, 2,
         {kWhite, kWhite, kWhite, kWhite, kBlack, kBlack, kBlack, kBlack, kBlack, kBlack,
          kBlack, kBlack, kBlack, kBlack, kWhite, kWhite, kWhite, kWhite, kWhite, kWhite}},
        {"the record without its pointer (10 bytes)",
         {entry(2, deviceBitmap(3, 1, 2, 1, 1, {0xA0, 0x00}, false))}, 3, 1, {kWhite, kBlack, kWhite}},
        {"four planes: blue, green, red, intensity, each row plane by plane",
         {entry(2, deviceBitmap(4, 1, 2, 4, 1, {0x90, 0, 0x50, 0, 0x30, 0, 0xF0, 0}))}, 4, 1,
         {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, kWhite}},
        {"packed 4 bits, no palette: the default 16 colours",
         {entry(2, deviceBitmap(4, 1, 2, 1, 4, {0x09, 0xCF}))}, 4, 1,
         {kBlack, {255, 0, 0}, {0, 0, 255}, kWhite}},
        {"packed 8 bits in the colours of CF_PALETTE",
         {entry(2, deviceBitmap(3, 2, 4, 1, 8, {0, 1, 2, 0, 3, 2, 1, 0})), entry(9, logPalette(four))}, 3, 2,
         {four[0], four[1], four[2], four[3], four[2], four[1]}},
        {"an index past the palette is black",
         {entry(9, logPalette(four)), entry(2, deviceBitmap(2, 1, 2, 1, 8, {5, 1}))}, 2, 1, {kBlack, four[1]}},
        {"24 bits, blue green red", {entry(2, deviceBitmap(2, 1, 6, 1, 24, {1, 2, 3, 4, 5, 6}))}, 2, 1,
         {{3, 2, 1}, {6, 5, 4}}},
        {"32 bits", {entry(2, deviceBitmap(1, 2, 4, 1, 32, {9, 8, 7, 0, 1, 2, 3, 0}))}, 1, 2, {{7, 8, 9}, {3, 2, 1}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.write("b.clp", buildClipboardFile(c.entries));
        // Format 2 is CF_BITMAP. Where the palette is written first the bitmap is entry 1, which
        // also shows that a palette is found on either side of its bitmap.
        const int32_t index = c.entries[0].format == 2 ? 0 : 1;
        for (int32_t how : {-1, index}) {  // the whole file (the filter draws none of it) and the entry alone
            const Loaded l = load(file.string(), how);
            // A failed ASSERT leaves the whole test, so the later cases are not run; the EXPECTs
            // below let the case go on.
            ASSERT_TRUE(l.ok) << l.error;
            EXPECT_EQ(l.width, c.width);
            EXPECT_EQ(l.height, c.height);
            EXPECT_EQ(l.rgb, c.want);
        }
        int32_t kind = 0;
        // A palette is not a picture of its own: with CF_PALETTE as entry 0 the drawn entry is
        // still the bitmap at 1.
        EXPECT_EQ(zkEmbedDrawnEntry(file.string().c_str(), &kind), index);
        EXPECT_EQ(kind, ZK_EMBED_DRAWN_PICTURE);
    }
}

// The palette is looked for once a file, not once a bitmap (each of
// thousands of bitmaps would try every CF_PALETTE again), and again once the
// file has changed.
TEST(ClipPicture, EveryBitmapTakesTheFirstPaletteThatReadsUntilTheFileChanges) {
    const std::vector<Rgb> four = {{200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {1, 2, 3}};
    const std::vector<Rgb> other = {{7, 7, 7}, {8, 8, 8}, {9, 9, 9}, {6, 6, 6}};
    // Entry 0 is a palette of no colours, which must be passed over for entry 1. The two bitmaps
    // hold the same indices in opposite order, so the colours tell which one was drawn.
    const auto build = [](const std::vector<Rgb>& colours) {
        return buildClipboardFile({entry(9, logPalette({})), entry(9, logPalette(colours)),
                                   entry(2, deviceBitmap(2, 1, 2, 1, 8, {0, 1})),
                                   entry(2, deviceBitmap(2, 1, 2, 1, 8, {1, 0}))});
    };
    TempDir dir;
    const auto file = dir.write("p.clp", build(four));
    // Going back to entry 2 after entry 3 checks that what was found for the file still serves a
    // bitmap already drawn.
    for (int32_t i : {2, 3, 2}) {
        SCOPED_TRACE(i);
        const Loaded l = load(file.string(), i);
        ASSERT_TRUE(l.ok) << l.error;
        EXPECT_EQ(l.rgb, i == 2 ? (std::vector<Rgb>{four[0], four[1]}) : (std::vector<Rgb>{four[1], four[0]}));
    }
    // The old time is read before the rewrite and the new one set after it, since writing stamps
    // the file itself. Both versions have the same length, so the time is what tells them apart
    // from outside, and two seconds is enough even where file times are coarse.
    const auto when = std::filesystem::last_write_time(file);
    dir.write("p.clp", build(other));
    std::filesystem::last_write_time(file, when + std::chrono::seconds(2));
    // Entry 3 was drawn before from the first palette; colours kept from then would come out as
    // four[1], four[0].
    const Loaded l = load(file.string(), 3);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.rgb, (std::vector<Rgb>{other[1], other[0]}));
}

TEST(ClipPicture, DibV5IsDrawnAsTheDibItHolds) {
    Dib d;
    d.width = 2;
    d.height = 1;
    d.bitsPerPixel = 24;
    d.headerSize = 124;
    // Two pixels of 3 bytes make 6, and DIB rows are padded to a multiple of 4, hence the two
    // zeros at the end.
    d.pixels = {10, 20, 30, 40, 50, 60, 0, 0};
    TempDir dir;
    // The CF_LOCALE entry (16) comes first and has nothing to draw, so loading the whole file must
    // pass it by and reach CF_DIBV5 (17).
    const auto file = dir.write("v5.clp", buildClipboardFile({entry(16, u32s({0x0409})), entry(17, dibPayload(d))}));
    const Loaded l = load(file.string(), -1);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.rgb, (std::vector<Rgb>{{30, 20, 10}, {60, 50, 40}}));
}

// Each damaged entry is refused with its reason; in a file with another
// picture or a text, the whole file is drawn from that one instead.
TEST(ClipPicture, ADamagedEntryIsRefusedAloneWithItsReason) {
    // `words` is the part of the message that names the reason. For rows past the entry, 100 rows
    // of 2 bytes and the 14-byte header need 214 bytes, while 20 bytes of rows and the header make
    // 34. For rows that are too short, 40 pixels of 1 bit take 5 bytes, rounded up to an even 6.
    // The 32000 x 32000 bitmap has no rows at all, so it is the size of the entry that refuses it,
    // before its pixels are counted against a limit.
    const struct {
        const char* what;
        Bytes payload;
        const char* words;
    } cases[] = {
        {"shorter than the record", Bytes{0, 0, 4, 0}, "shorter than its 10-byte BITMAP record"},
        {"rows past the entry", deviceBitmap(16, 100, 2, 1, 1, Bytes(20, 0)), "needs 214 bytes; the entry holds 34"},
        {"odd rows", deviceBitmap(8, 1, 1, 1, 1, {0}), "a multiple of 2"},
        {"rows shorter than the pixels", deviceBitmap(40, 1, 2, 1, 1, Bytes(2, 0)), "at least 6"},
        {"three planes", deviceBitmap(8, 1, 2, 3, 1, Bytes(6, 0)), "3 planes of 1 bits"},
        {"negative width", deviceBitmap(-8, 1, 2, 1, 1, Bytes(2, 0)), "a bitmap of -8 x 1"},
        {"past the pixel limit", deviceBitmap(32000, 32000, 4000, 1, 1, {}), "needs"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Format 13 is CF_UNICODETEXT, here "ok" in 16-bit units; it gives the file something else
        // to draw.
        const auto file = dir.write("d.clp", buildClipboardFile({entry(2, c.payload), entry(13, {'o', 0, 'k', 0})}));
        char error[512] = {};
        EXPECT_EQ(zkEmbedReadPicture(file.string().c_str(), 0, 1u << 24, error, sizeof error), nullptr);
        EXPECT_NE(std::string(error).find(c.words), std::string::npos) << error;
        EXPECT_NE(std::string(error).find("entry 0 (CF_BITMAP): "), std::string::npos) << error;
        // The same entry through the filter must fail for the same reason as the direct read
        // above.
        const Loaded alone = load(file.string(), 0);
        EXPECT_FALSE(alone.ok);
        EXPECT_NE(alone.error.find(c.words), std::string::npos) << alone.error;
        // The file's text is drawn instead.
        int32_t kind = 0;
        EXPECT_EQ(zkEmbedDrawnEntry(file.string().c_str(), &kind), 1);
        EXPECT_EQ(kind, ZK_EMBED_DRAWN_TEXT);
    }
    // Inside what the entry holds, the pixel limit refuses.
    const auto big = dir.write("big.clp", buildClipboardFile({entry(2, deviceBitmap(4000, 300, 500, 1, 1, Bytes(150000, 0)))}));
    char error[512] = {};
    // 300 rows of 500 bytes are all present, so the size check passes. The 1200000 pixels lie
    // between the two limits tried: 1000000 refuses the bitmap and 2000000 lets it through.
    EXPECT_EQ(zkEmbedReadPicture(big.string().c_str(), 0, 1000000, error, sizeof error), nullptr);
    EXPECT_NE(std::string(error).find("image too large (4000 x 300, more than 1000000 pixels)"), std::string::npos) << error;
    ZkEmbedPicture* within = zkEmbedReadPicture(big.string().c_str(), 0, 2000000, error, sizeof error);
    EXPECT_NE(within, nullptr) << error;
    // A picture that was returned belongs to the caller.
    zkEmbedFreePicture(within);
}

TEST(ClipPicture, PalettesAreReadOrRefused) {
    TempDir dir;
    // The second palette has a wrong version. The third claims 9 colours, which would need 4 + 36
    // bytes, but is 8 bytes long in all.
    const auto file = dir.write("p.clp", buildClipboardFile({entry(9, logPalette({{1, 2, 3}, {4, 5, 6}})),
                                                             entry(9, logPalette({{1, 2, 3}}, 0x200)),
                                                             entry(9, Bytes{0, 3, 9, 0, 1, 2, 3, 0})}));
    // Room for 256 colours of 4 bytes; the call is not told the size of this buffer.
    uint8_t quads[1024] = {};
    char error[256] = {};
    ASSERT_EQ(zkEmbedReadPalette(file.string().c_str(), 0, quads, error, sizeof error), 2) << error;
    // The colours come out as blue, green, red, 0, the reverse of the order in LOGPALETTE. The
    // return value is their count, or -1 on refusal.
    EXPECT_EQ(Bytes(quads, quads + 8), (Bytes{3, 2, 1, 0, 6, 5, 4, 0}));
    EXPECT_EQ(zkEmbedReadPalette(file.string().c_str(), 1, quads, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("not a LOGPALETTE (version 0x0200"), std::string::npos) << error;
    EXPECT_EQ(zkEmbedReadPalette(file.string().c_str(), 2, quads, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("a palette of 9 colours in 8 bytes"), std::string::npos) << error;
}


#if defined(CLP_HAVE_IMAGE_FIXTURES)

// Whether this build's kernel decodes registered entries of this name: it
// must where the build found the library.
bool decodes(const char* name) {
    const std::string n = name;
    bool built = false;
#if defined(CLP_KERNEL_DECODES_PNG)
    built = built || n == "PNG" || n == "image/png";
#endif
#if defined(CLP_KERNEL_DECODES_JPEG)
    built = built || n == "JFIF";
#endif
#if defined(CLP_KERNEL_DECODES_GIF)
    built = built || n == "GIF" || n == "image/gif";
#endif
    // 0xC000 is the start of the range of registered formats, where the name and not the number
    // says what an entry is. The check works both ways: a kernel that claims a format the build
    // has no library for fails too.
    EXPECT_EQ(zkEmbedIsPicture(0xC000, name) != 0, built) << name;
    return built;
}

// Triples with no padding between rows, which serves for the pixel rows of a 24-bit PNG and
// equally for the colour tables of PNG and GIF.
Bytes rgbRows(const std::vector<Rgb>& px) {
    Bytes b;
    for (const Rgb& c : px) b.insert(b.end(), c.begin(), c.end());
    return b;
}

// Registered image entries, each a file made by hand from its layout, drawn
// pixel for pixel as written; the entry alone and the whole file (which has
// a device bitmap too: the registered image comes first) agree.
TEST(ClipPicture, RegisteredImagesAreDrawnAsTheirFilesSay) {
    const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, grey{0x80, 0x80, 0x80};
    // Six different colours, so that a pixel put in the wrong place by the interlacing shows.
    const std::vector<Rgb> six = {red, green, blue, kWhite, kBlack, {1, 2, 3}};
    PngSpec palette;
    palette.width = 3, palette.height = 2, palette.colourType = 3, palette.bitDepth = 2;
    palette.palette = rgbRows({red, green, blue, kWhite});
    palette.rows = {0x18, 0xF0};  // 0 1 2 / 3 3 0, two bits an index
    PngSpec rgba;
    rgba.width = 2, rgba.height = 1, rgba.colourType = 6;
    rgba.rows = {10, 20, 30, 0, 40, 50, 60, 128};
    PngSpec grey16;
    grey16.width = 2, grey16.height = 1, grey16.colourType = 0, grey16.bitDepth = 16;
    // 0x807F / 257 is 127.996, so rounding gives 0x80 where cutting off the fraction would give
    // 0x7F.
    grey16.rows = {0x80, 0x7F, 0xFF, 0xFF};  // 0x807F scales to 0x80
    PngSpec trnsGrey = grey16;
    // The transparent level is given at the file's own 16 bits. Only the second pixel matches it:
    // its alpha becomes 0 while its colour stays white.
    trnsGrey.trns = {0xFF, 0xFF};  // white is transparent: blue, green, red and alpha
    PngSpec interlaced;
    interlaced.width = 3, interlaced.height = 2, interlaced.interlaced = true;
    interlaced.rows = rgbRows(six);
    GifSpec gif;
    gif.screenWidth = gif.width = 3, gif.screenHeight = gif.height = 2;
    gif.colours = rgbRows({red, green, blue, kWhite});
    gif.pixels = {0, 1, 2, 3, 3, 0};
    GifSpec framed = gif;  // a 1 x 2 picture at (1, 0) of a 3 x 2 screen, index 1 clear
    // The upper pixel has the clear index 1 and the lower is blue, so of the six screen pixels
    // only the one at (1, 1) is opaque. The rest, the clear one included, are expected as black
    // with alpha 0 and not as green.
    framed.width = 1, framed.left = 1, framed.pixels = {1, 2}, framed.transparent = 1;
    GifSpec tall;  // interlaced rows 0, 4, 2, 1, 3 as the passes order them
    tall.screenWidth = tall.width = 1, tall.screenHeight = tall.height = 5, tall.interlaced = true;
    tall.colours = rgbRows({red, green, blue, kWhite});
    // Listed from the top row down, as the expected colours show: red, green, blue, white, red.
    tall.pixels = {0, 1, 2, 3, 0};
    JpegSpec flat;
    // One even grey has no detail for JPEG to lose, so even this lossy format can be compared
    // exactly.
    flat.width = 16, flat.height = 8;
    // `bits` is the depth of the drawn image, not of the file: 2-bit indices and 16-bit grey both
    // come out at 8 bits, and anything with transparency at 32.
    const struct {
        const char* what;
        const char* name;
        Bytes file;
        int32_t width, height, bits;
        std::vector<Rgb> want;  // empty: every pixel `fill`
        Rgb fill;
        std::vector<uint8_t> alpha;
    } cases[] = {
        {"PNG, 2-bit palette", "PNG", makePng(palette), 3, 2, 8, {red, green, blue, kWhite, kWhite, red}, {}, {}},
        {"image/png, RGBA: alpha kept", "image/png", makePng(rgba), 2, 1, 32, {{10, 20, 30}, {40, 50, 60}}, {}, {0, 128}},
        {"PNG, 16-bit grey, scaled to the nearest 8-bit value", "PNG", makePng(grey16), 2, 1, 8, {grey, kWhite}, {}, {}},
        {"PNG, grey with a transparent level", "PNG", makePng(trnsGrey), 2, 1, 32, {grey, kWhite}, {}, {255, 0}},
        {"PNG, Adam7 interlaced", "PNG", makePng(interlaced), 3, 2, 24, six, {}, {}},
        {"GIF, indexed", "GIF", makeGif(gif), 3, 2, 8, {red, green, blue, kWhite, kWhite, red}, {}, {}},
        {"image/gif, a picture on part of its screen, a clear colour", "image/gif", makeGif(framed), 3, 2, 32,
         {kBlack, kBlack, kBlack, kBlack, blue, kBlack}, {}, {0, 0, 0, 0, 255, 0}},
        {"GIF, interlaced", "GIF", makeGif(tall), 1, 5, 8, {red, green, blue, kWhite, red}, {}, {}},
        {"JFIF, flat grey", "JFIF", makeJpeg(flat), 16, 8, 8, {}, {128, 128, 128}, {}},
        {"a PNG under the name GIF: its bytes decide", "GIF", makePng(rgba), 2, 1, 32, {{10, 20, 30}, {40, 50, 60}}, {}, {0, 128}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!decodes(c.name)) {
            std::printf("skipped: this kernel decodes no \"%s\" entries\n", c.name);
            continue;
        }
        // Three white pixels in one row. No case is 3 x 1, so drawing this entry by mistake for
        // the whole file would already fail on the size.
        const Bytes device = deviceBitmap(3, 1, 2, 1, 1, {0xE0, 0});
        const auto file = dir.write("r.clp", buildClipboardFile({entry(2, device), entry(0xC100, c.file, c.name)}));
        for (int32_t how : {-1, 1}) {
            const Loaded l = load(file.string(), how);
            ASSERT_TRUE(l.ok) << l.error;
            EXPECT_EQ(l.width, c.width);
            EXPECT_EQ(l.height, c.height);
            EXPECT_EQ(l.bits, c.bits);
            EXPECT_EQ(l.rgb, c.want.empty() ? std::vector<Rgb>(size_t(c.width) * c.height, c.fill) : c.want);
            EXPECT_EQ(l.alpha, c.alpha);
        }
        int32_t kind = 0;
        EXPECT_EQ(zkEmbedDrawnEntry(file.string().c_str(), &kind), 1);
        EXPECT_EQ(kind, ZK_EMBED_DRAWN_PICTURE);
        // The entry is expected to count as a picture and nothing else.
        EXPECT_EQ(zkEmbedEntryUses(0xC100, c.name), ZK_EMBED_USE_PICTURE);
    }
}

// A damaged registered image, or one whose bytes cannot code the picture it
// claims or whose decoding would cost more than its size justifies, is
// refused with its reason before its rows are allocated; the file's text is
// drawn instead.
TEST(ClipPicture, DamagedOrCostlyRegisteredImagesAreRefusedAlone) {
    PngSpec small;
    small.width = 64, small.height = 64, small.rows = Bytes(64 * 64 * 3, 7);
    PngSpec claimed = small;  // its IHDR then says 30000 x 30000
    Bytes hugePng = makePng(claimed);
    // The width is at offset 16 and the height at 20, after the 8-byte signature and the length
    // and type of IHDR, high byte first: 0x7530 is 30000.
    hugePng[16] = 0, hugePng[17] = 0, hugePng[18] = 0x75, hugePng[19] = 0x30;
    hugePng[20] = 0, hugePng[21] = 0, hugePng[22] = 0x75, hugePng[23] = 0x30;
    // The checksum covers the type and the 13 data bytes, 17 from offset 12, and is stored at 29.
    // Left as it was, the file could be refused for a bad checksum and the false size never be
    // tested.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, hugePng.data() + 12, 17));
    hugePng[29] = uint8_t(crc >> 24), hugePng[30] = uint8_t(crc >> 16), hugePng[31] = uint8_t(crc >> 8), hugePng[32] = uint8_t(crc);
    PngSpec cut = small;
    cut.cutTo = 80;
    GifSpec gif;
    gif.screenWidth = gif.width = 64, gif.screenHeight = gif.height = 64;
    gif.colours = {0, 0, 0, 255, 255, 255};
    gif.pixels = Bytes(64 * 64, 1);
    GifSpec cutGif = gif;
    cutGif.cutTo = 200;
    GifSpec wideGif = gif;  // a screen of 60000 x 60000 around it
    // 60000 still fits the 16-bit fields of a GIF, but makes 3600 million pixels around a picture
    // of 4096.
    wideGif.screenWidth = wideGif.screenHeight = 60000;
    Bytes arith;
    // Stops the test if the fixture has no JPEG of this name, since its case would otherwise run
    // on other bytes than it describes.
    ASSERT_TRUE(namedHostileJpeg("arith-scans", arith));
    const struct {
        const char* what;
        const char* name;
        Bytes file;
        // The cases with 0 expect reasons other than the pixel limit. 4000 is just under the 64 *
        // 64 = 4096 pixels of the sound images.
        uint64_t maxPixels;
        const char* words;
    } cases[] = {
        {"PNG cut short", "PNG", makePng(cut), 0, "damaged PNG: "},
        {"PNG claiming more than its bytes code", "PNG", hugePng, 0, "more than they can code"},
        {"PNG past the pixel limit", "PNG", makePng(small), 4000, "image too large (a PNG of 64 x 64, more than 4000 pixels)"},
        {"GIF cut short", "GIF", makeGif(cutGif), 0, "damaged GIF: "},
        {"GIF whose screen its bytes cannot fill", "GIF", makeGif(wideGif), 0, "a screen of 60000 x 60000"},
        {"GIF past the pixel limit", "GIF", makeGif(gif), 4000, "image too large"},
        {"JPEG of thousands of scans", "JFIF", arith, 0, "JPEG refused: more than 500 scans"},
        {"no image at all", "PNG", Bytes{'h', 'e', 'l', 'l', 'o'}, 0, "not a PNG, JPEG or GIF file"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!decodes(c.name)) continue;
        const auto file = dir.write("d.clp", buildClipboardFile({entry(0xC200, c.file, c.name), entry(13, {'o', 0, 'k', 0})}));
        char error[512] = {};
        EXPECT_EQ(zkEmbedReadPicture(file.string().c_str(), 0, c.maxPixels, error, sizeof error), nullptr);
        EXPECT_NE(std::string(error).find(c.words), std::string::npos) << error;
        // A registered entry is named in the message by its registered name, where a device bitmap
        // is named CF_BITMAP.
        EXPECT_NE(std::string(error).find(std::string("entry 0 (") + c.name + "): "), std::string::npos) << error;
        int32_t kind = 0;
        // The limit belongs to the read above and is not passed here. An image refused only by
        // that limit is sound, so the file is still drawn from entry 0; a damaged or costly one
        // gives way to the text at 1.
        EXPECT_EQ(zkEmbedDrawnEntry(file.string().c_str(), &kind), c.maxPixels ? 0 : 1);
    }
}

#endif  // CLP_HAVE_IMAGE_FIXTURES

}  // namespace
