// End-to-end: clptool decode on clipboard files built here from bytes and on
// the bundled samples, with the PNG read back through libpng (BMP in a build
// without it) and compared pixel for pixel with the picture the file holds.
#include "harness.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(CLP_HAVE_PNG)
#include <zlib.h>
#endif

namespace clptooltest {
namespace {

using clptest::Dib;
using clptest::Entry;

struct DepthCase {
    int bits;
    int colours;  // 0 for 24 bits
    int width;
    int height;
};

class ToolDecodeDepth : public ::testing::TestWithParam<DepthCase> {};

// Each depth as PNG and as BMP: the pixels, the way up, and the PNG kind
// (indexed images stay indexed, every index as it is, at the smallest depth
// that holds the largest used, with a PLTE up to it; 24 bits is RGB). Both
// the bottom-up rows and a top-down DIB, which is written whole. The PNG
// encoded again gives the very file the BMP does: the bitmap's depth and its
// whole palette come back.
TEST_P(ToolDecodeDepth, MatchesThePicturePixelForPixel) {
    const DepthCase c = GetParam();
    auto palette = testPalette(c.colours ? c.colours : 7);
    Picture p = makePicture(c.width, c.height, palette);
    TempDir dir;
    for (const bool topDown : {false, true}) {
        SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
        auto in = dir.write("pic.clp", topDown ? clptest::buildClipboardFile({Entry{CF_DIB, "", topDownPayloadOf(p, c.bits, palette), {}, {}}})
                                               : clipboardOf(p, c.bits, palette));
        ToolRun bmp = clptool({"decode", in.string(), (dir / "pic.bmp").string()});
        ASSERT_EQ(bmp.code, 0) << describe(bmp);
        int bits = 0;
        Rgb back = readBmpFile(dir / "pic.bmp", &bits);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(firstDifference(back, p.rgb), "");

#if defined(CLP_HAVE_PNG)
        ToolRun png = clptool({"decode", in.string(), (dir / "pic.png").string()});
        ASSERT_EQ(png.code, 0) << describe(png);
        EXPECT_NE(png.err.find(std::to_string(c.width) + " x " + std::to_string(c.height)), std::string::npos) << png.err;
        PngImage image;
        CLPTOOL_READ_PNG(dir / "pic.png", image);
        EXPECT_EQ(firstDifference(image.rgb, p.rgb), "");
        if (c.bits <= 8) {
            const int largest = *std::max_element(p.index.begin(), p.index.end());
            const int depth = std::min(c.bits, largest < 2 ? 1 : largest < 4 ? 2 : largest < 16 ? 4 : 8);
            EXPECT_EQ(image.colourType, 3);  // PNG_COLOR_TYPE_PALETTE
            EXPECT_EQ(image.bitDepth, depth);
            EXPECT_GT(image.paletteEntries, largest);
            EXPECT_LE(image.paletteEntries, 1 << depth);
        } else {
            EXPECT_EQ(image.colourType, 2);  // PNG_COLOR_TYPE_RGB
            EXPECT_EQ(image.bitDepth, 8);
        }
        ToolRun viaPng = clptool({"encode", (dir / "pic.png").string(), (dir / "png.clp").string()});
        ASSERT_EQ(viaPng.code, 0) << describe(viaPng);
        ToolRun viaBmp = clptool({"encode", (dir / "pic.bmp").string(), (dir / "bmp.clp").string()});
        ASSERT_EQ(viaBmp.code, 0) << describe(viaBmp);
        EXPECT_EQ(readBytes(dir / "png.clp"), readBytes(dir / "bmp.clp")) << "the PNG made another clipboard file";
#endif
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, ToolDecodeDepth,
                         ::testing::Values(DepthCase{1, 2, 17, 5}, DepthCase{4, 16, 13, 7},
                                           DepthCase{4, 5, 3, 2}, DepthCase{4, 3, 7, 4}, DepthCase{8, 200, 9, 6},
                                           DepthCase{8, 256, 40, 30}, DepthCase{8, 256, 1, 1},
                                           DepthCase{8, 12, 21, 3}, DepthCase{8, 3, 7, 7}, DepthCase{24, 0, 11, 4},
                                           DepthCase{24, 0, 1, 3}),
                         [](const ::testing::TestParamInfo<DepthCase>& info) {
                             const DepthCase& c = info.param;
                             return "bits" + std::to_string(c.bits) + "_" + std::to_string(c.width) + "x" +
                                    std::to_string(c.height);
                         });

#if defined(CLP_HAVE_PNG)
// `file` (a PNG) with the data of its chunk `type` replaced, its CRC made anew.
Bytes withChunkData(const Bytes& file, const char* type, const Bytes& data) {
    Bytes out(file.begin(), file.begin() + 8);
    for (size_t at = 8; at + 12 <= file.size();) {
        const size_t n = size_t{file[at]} << 24 | size_t{file[at + 1]} << 16 | size_t{file[at + 2]} << 8 | file[at + 3];
        Bytes chunk(file.begin() + static_cast<ptrdiff_t>(at + 4), file.begin() + static_cast<ptrdiff_t>(at + 8));
        if (std::memcmp(chunk.data(), type, 4) == 0) {
            chunk.insert(chunk.end(), data.begin(), data.end());
        } else {
            chunk.insert(chunk.end(), file.begin() + static_cast<ptrdiff_t>(at + 8), file.begin() + static_cast<ptrdiff_t>(at + 8 + n));
        }
        const size_t size = chunk.size() - 4;
        out.insert(out.end(), {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
        out.insert(out.end(), chunk.begin(), chunk.end());
        const uLong crc = crc32(0, chunk.data(), static_cast<uInt>(chunk.size()));
        out.insert(out.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
        at += 12 + n;
    }
    return out;
}

// The palette chunk is believed only where it fits the PNG: one that another
// program's PLTE does not match, or that is damaged, is passed by, and the
// PNG read as it stands.
TEST(ToolEncode, APaletteChunkThatDoesNotFitIsPassedBy) {
    const auto palette = testPalette(3);
    const Picture p = makePicture(7, 7, palette);  // indices 0-2 of 256 entries: a 2-bit PNG of 3
    TempDir dir;
    auto in = dir.write("pic.clp", clipboardOf(p, 8, palette));
    ToolRun dec = clptool({"decode", in.string(), (dir / "pic.png").string()});
    ASSERT_EQ(dec.code, 0) << describe(dec);
    const Bytes png = readBytes(dir / "pic.png");
    struct Case {
        const char* name;
        Bytes data;
        int bits;  // of the clipboard file made
    };
    const std::vector<Case> cases = {
        {"as written", {}, 8},
        {"another PLTE's length", {8, 0, 4}, 4},
        {"a depth no DIB has", {2, 0, 3}, 4},
        {"a depth below the PNG's", {1, 0, 3}, 4},
        {"damaged entries", {8, 0, 3, 0x78, 0x9c, 1, 2, 3}, 4},
        {"too short", {8, 0}, 4},
    };
    for (const Case& c : cases) {
        writeBytes(dir / "edited.png", c.data.empty() ? png : withChunkData(png, "clPL", c.data));
        ToolRun enc = clptool({"encode", (dir / "edited.png").string(), (dir / "back.clp").string()});
        ASSERT_EQ(enc.code, 0) << c.name << ": " << describe(enc);
        EXPECT_NE(enc.err.find("7 x 7, " + std::to_string(c.bits) + " bits"), std::string::npos) << c.name << ": " << enc.err;
        ToolRun back = clptool({"decode", (dir / "back.clp").string(), (dir / "back.bmp").string()});
        ASSERT_EQ(back.code, 0) << c.name << ": " << describe(back);
        EXPECT_EQ(firstDifference(readBmpFile(dir / "back.bmp"), p.rgb), "") << c.name;
    }
}
#endif

// 16-bit entries (5-5-5) come out as 24-bit PNGs, each channel widened.
TEST(ToolDecode, SixteenBitsBecomeTwentyFourBitPng) {
    CLPTOOL_NEED_PNG();
    const uint16_t top[3] = {0x7C00, 0x03E0, 0x001F}, bottom[3] = {0x7FFF, 0x0000, 0x4210};
    Dib dib;
    dib.width = 3;
    dib.height = 2;
    dib.bitsPerPixel = 16;
    for (const uint16_t* row : {bottom, top}) {  // bottom row first
        for (int x = 0; x < 3; ++x) dib.pixels.insert(dib.pixels.end(), {uint8_t(row[x]), uint8_t(row[x] >> 8)});
        dib.pixels.insert(dib.pixels.end(), {0, 0});  // row padding to 8 bytes
    }
    TempDir dir;
    auto in = dir.write("sixteen.clp", clptest::buildClipboardFile({Entry{CF_DIB, "", clptest::dibPayload(dib), {}, {}}}));
    ToolRun r = clptool({"decode", in.string(), (dir / "out.png").string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    PngImage image;
    CLPTOOL_READ_PNG(dir / "out.png", image);
    EXPECT_EQ(image.colourType, 2);
    EXPECT_EQ(image.bitDepth, 8);
    Rgb want{3, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 132, 132, 132}};
    EXPECT_EQ(firstDifference(image.rgb, want), "");
}

// 32-bit entries: a PNG with alpha when the picture uses its alpha, else RGB;
// a BMP with bit fields whose alpha mask is set only then. Alpha all zero is
// a DIB without alpha, and the fourth byte of plain 32-bit rows is no alpha
// at all. The BMP output streams its rows; the PNG holds them.
TEST(ToolDecode, ThirtyTwoBitsKeepTheirAlphaWhereItIsUsed) {
    const std::array<uint32_t, 4> bgra = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    const struct Case {
        const char* name;
        uint32_t headerSize;
        std::optional<std::array<uint32_t, 4>> masks;  // bit fields when set
        std::vector<uint32_t> pixels;  // bottom row first, B G R A little-endian
        bool alpha;
    } cases[] = {
        {"alpha used", 56, bgra, {0x80123456, 0x00FF0000, 0xFF00FF00, 0x7F0000FF}, true},
        {"alpha all zero", 56, bgra, {0x00123456, 0x00FF0000, 0x0000FF00, 0x000000FF}, false},
        {"opaque", 56, bgra, {0xFF123456, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF}, false},
        // Plain rows: the fourth byte is not used, whatever it holds.
        {"BI_RGB, a fourth byte that is not alpha", 40, std::nullopt,
         {0x80123456, 0x00FF0000, 0xFF00FF00, 0x7F0000FF}, false},
        {"BI_RGB behind a 124-byte header", 124, std::nullopt,
         {0x80123456, 0x00FF0000, 0xFF00FF00, 0x7F0000FF}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dib dib;
        dib.width = 2;
        dib.height = 2;
        dib.bitsPerPixel = 32;
        dib.headerSize = c.headerSize;
        dib.masks = c.masks;
        if (c.masks) dib.compression = 3;
        for (uint32_t v : c.pixels) clptest::appendU32(dib.pixels, v);
        Bytes delivered;
        for (uint32_t v : c.pixels) clptest::appendU32(delivered, c.masks ? v : v | 0xFF000000u);
        TempDir dir;
        auto in = dir.write("deep.clp", clptest::buildClipboardFile({Entry{CF_DIB, "", clptest::dibPayload(dib), {}, {}}}));

        ToolRun bmp = clptool({"decode", in.string(), (dir / "out.bmp").string()});
        ASSERT_EQ(bmp.code, 0) << describe(bmp);
        EXPECT_NE(bmp.err.find("2 x 2, 32 bits per pixel"), std::string::npos) << bmp.err;
        const Bytes file = readBytes(dir / "out.bmp");
        ASSERT_EQ(file.size(), 14u + 108 + 16);
        EXPECT_EQ(u32At(file, 10), 14u + 108);
        EXPECT_EQ(u32At(file, 14), 108u);
        EXPECT_EQ(u16At(file, 28), 32);
        EXPECT_EQ(u32At(file, 30), 3u);
        EXPECT_EQ(u32At(file, 54), 0x00FF0000u);
        EXPECT_EQ(u32At(file, 58), 0x0000FF00u);
        EXPECT_EQ(u32At(file, 62), 0x000000FFu);
        EXPECT_EQ(u32At(file, 66), c.alpha ? 0xFF000000u : 0u);
        EXPECT_EQ(Bytes(file.begin() + 122, file.end()), delivered);

#if defined(CLP_HAVE_PNG)
        ToolRun png = clptool({"decode", in.string(), (dir / "out.png").string()});
        ASSERT_EQ(png.code, 0) << describe(png);
        PngImage image;
        CLPTOOL_READ_PNG(dir / "out.png", image);
        EXPECT_EQ(image.colourType, c.alpha ? 6 : 2);
        EXPECT_EQ(image.bitDepth, 8);
        Rgb want{2, 2, {}};
        for (int i : {2, 3, 0, 1})  // top row first
            for (int shift : {16, 8, 0}) want.px.push_back(static_cast<uint8_t>(c.pixels[i] >> shift));
        EXPECT_EQ(firstDifference(image.rgb, want), "");
#endif
    }
}

// RLE8 and RLE4 payloads decode through the kernel's decoder; the tool only
// places the rows.
TEST(ToolDecode, RlePicturesComeOutTheRightWayUp) {
    auto palette = testPalette(16);
    struct Case {
        int bits;
        uint32_t compression;
        Bytes stream;          // bottom row first
        std::vector<int> top;  // expected indices, top row first, 4 x 3
    } cases[] = {
        {8, 1, {4, 5, 0, 0, 0, 4, 1, 2, 3, 4, 0, 0, 2, 7, 2, 8, 0, 1}, {7, 7, 8, 8, 1, 2, 3, 4, 5, 5, 5, 5}},
        {4, 2, {4, 0x55, 0, 0, 0, 4, 0x12, 0x34, 0, 0, 4, 0x78, 0, 1}, {7, 8, 7, 8, 1, 2, 3, 4, 5, 5, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("RLE" + std::to_string(c.bits));
        Dib dib;
        dib.width = 4;
        dib.height = 3;
        dib.bitsPerPixel = static_cast<uint16_t>(c.bits);
        dib.compression = c.compression;
        dib.palette = paletteTable(palette, c.bits);
        dib.pixels = c.stream;
        TempDir dir;
        auto in = dir.write("rle.clp", clptest::buildClipboardFile({Entry{CF_DIB, "", clptest::dibPayload(dib), {}, {}}}));
        ToolRun r = clptool({"decode", in.string(), (dir / ("out" + kImageExt)).string()});
        ASSERT_EQ(r.code, 0) << describe(r);
        Rgb want{4, 3, {}};
        for (int i : c.top) want.px.insert(want.px.end(), palette[static_cast<size_t>(i)].begin(), palette[static_cast<size_t>(i)].end());
        EXPECT_EQ(firstDifference(readImageFile(dir / ("out" + kImageExt)), want), "");
    }
}

// A top-down bitmap (negative height, top row stored first), common on
// today's clipboards, decodes to its picture at every depth, PNG and BMP
// alike, and its thumbnail is the bottom-up twin's.
TEST(ToolDecode, TopDownBitmapsComeOutTheRightWayUp) {
    for (int bits : {1, 4, 8, 24}) {
        SCOPED_TRACE(bits);
        auto palette = testPalette(bits == 24 ? 7 : std::min(1 << bits, 200));
        const Picture p = makePicture(9, 5, palette);
        TempDir dir;
        auto in = dir.write("down.clp", clptest::buildClipboardFile(
                                            {Entry{CF_DIB, "", topDownPayloadOf(p, bits, palette), {}, {}}}));
        for (const std::string& ext : {std::string(kImageExt), std::string(".bmp")}) {
            SCOPED_TRACE(ext);
            ToolRun r = clptool({"decode", in.string(), (dir / ("out" + ext)).string()});
            ASSERT_EQ(r.code, 0) << describe(r);
            EXPECT_EQ(firstDifference(readImageFile(dir / ("out" + ext)), p.rgb), "");
        }
#if defined(CLP_HAVE_PNG)
        auto up = dir.write("up.clp", clipboardOf(p, bits, palette));
        ToolRun a = clptool({"thumbnail", "-s", "4", in.string(), (dir / "a.png").string()});
        ToolRun b = clptool({"thumbnail", "-s", "4", up.string(), (dir / "b.png").string()});
        ASSERT_EQ(a.code, 0) << describe(a);
        ASSERT_EQ(b.code, 0) << describe(b);
        EXPECT_EQ(readBytes(dir / "a.png"), readBytes(dir / "b.png"));
#endif
    }
}

bool rowHasInk(const Rgb& image, int y) {
    for (int x = 0; x < image.width; ++x)
        if (image.at(x, y)[0] == 0) return true;
    return false;
}

// A text becomes a 1-bit PNG, white paper and black ink, first line on top:
// the sample's second line is empty, so its rows are white.
TEST(ToolDecode, TextIsAOneBitPngReadFromTheTop) {
    TempDir dir;
    const fs::path out = dir / ("text" + kImageExt);
    ToolRun r = clptool({"decode", (sourceDir() / "samples/text.clp").string(), out.string()});
    ASSERT_EQ(r.code, 0) << describe(r);
#if defined(CLP_HAVE_PNG)
    PngImage png;
    CLPTOOL_READ_PNG(out, png);
    EXPECT_EQ(png.colourType, 3);
    EXPECT_EQ(png.bitDepth, 1);
#endif
    Rgb image = readImageFile(out);
    ASSERT_EQ(image.height % 8, 0);  // eight lines of text
    const int line = image.height / 8;
    for (size_t i = 0; i < image.px.size(); ++i)
        ASSERT_TRUE(image.px[i] == 0 || image.px[i] == 255) << "not black or white at byte " << i;
    bool inkOnFirstLine = false, inkOnSecondLine = false;
    for (int y = 0; y < line; ++y) inkOnFirstLine |= rowHasInk(image, y);
    for (int y = line; y < 2 * line; ++y) inkOnSecondLine |= rowHasInk(image, y);
    EXPECT_TRUE(inkOnFirstLine);
    EXPECT_FALSE(inkOnSecondLine);
    EXPECT_TRUE(image.at(image.width - 1, image.height - 1)[0] == 255);  // paper is white
}

// Accented letters and signs of Windows-1252 are drawn, each its own glyph;
// only a byte the code page leaves undefined is the box. On Windows the
// system's GDI and font draw, which this does not judge.
TEST(ToolDecode, Windows1252LettersAreDrawnEachItsOwn) {
#if defined(_WIN32)
    GTEST_SKIP() << "the system's GDI draws the text";
#else
    const std::string text = "e\xE9\x80\xFC\xA9\xDF\xC4\x81\x8D";  // e é € ü © ß Ä, two undefined
    TempDir dir;
    const fs::path in = dir.write("in.clp", clptest::buildClipboardFile({Entry{CF_TEXT, "", Bytes(text.begin(), text.end()), {}, {}}}));
    const fs::path out = dir / ("out" + kImageExt);
    ToolRun r = clptool({"decode", in.string(), out.string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    const Rgb image = readImageFile(out);
    const int n = static_cast<int>(text.size());
    ASSERT_GT(image.width, 0);
    ASSERT_EQ(image.width % n, 0) << image.width;
    const int cell = image.width / n;
    std::vector<std::vector<uint8_t>> cells(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        for (int y = 0; y < image.height; ++y)
            for (int x = i * cell; x < (i + 1) * cell; ++x) cells[static_cast<size_t>(i)].push_back(image.at(x, y)[0]);
    const auto& box = cells[static_cast<size_t>(n - 1)];
    EXPECT_EQ(cells[static_cast<size_t>(n - 2)], box) << "the two undefined bytes differ";
    for (int i = 0; i < n - 2; ++i) {
        EXPECT_NE(cells[static_cast<size_t>(i)], box) << "character " << i << " is the box";
        for (int j = 0; j < i; ++j) EXPECT_NE(cells[static_cast<size_t>(i)], cells[static_cast<size_t>(j)]) << i << " and " << j;
    }
#endif
}

// The bundled samples are what samplegen writes, and decode to the very
// pictures samplegen drew.
class ToolSamples : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        generated_ = new TempDir;
        ToolRun r = runProgram(programPath("samplegen"), {(*generated_ / "clp").string(), "--expected",
                                                    (*generated_ / "expected").string()});
        ASSERT_EQ(r.code, 0) << describe(r);
    }
    static void TearDownTestSuite() {
        delete generated_;
        generated_ = nullptr;
    }
    static fs::path expected(const std::string& name) { return *generated_ / "expected" / (name + ".ppm"); }
    static TempDir* generated_;
};
TempDir* ToolSamples::generated_ = nullptr;

TEST_F(ToolSamples, AreWhatTheGeneratorWrites) {
    for (const char* name : {"text", "picture-rle8", "photo-24", "mono-1", "several", "device-bitmap", "unicode-text",
                             "html-fragment", "metafile"}) {
        SCOPED_TRACE(name);
        const std::string file = std::string(name) + ".clp";
        EXPECT_TRUE(readBytes(sourceDir() / "samples" / file) == readBytes(*generated_ / "clp" / file))
            << "samples/" << file << " differs from what samplegen writes now";
    }
}

TEST_F(ToolSamples, DecodeToTheDrawnPictures) {
    TempDir dir;
    for (const char* name : {"picture-rle8", "photo-24", "mono-1", "device-bitmap"}) {
        SCOPED_TRACE(name);
        const fs::path out = dir / (std::string(name) + kImageExt);
        ToolRun r = clptool({"decode", (sourceDir() / "samples" / (std::string(name) + ".clp")).string(), out.string()});
        ASSERT_EQ(r.code, 0) << describe(r);
        EXPECT_EQ(firstDifference(readImageFile(out), readPpm(expected(name))), "");
    }
}

// Several entries: by default the first image entry; with --all every
// bitmap and text entry, named by directory index, each at its own size.
TEST_F(ToolSamples, SeveralEntriesFirstOrAll) {
    TempDir dir;
    const std::string in = (sourceDir() / "samples/several.clp").string();
    ToolRun first = clptool({"decode", in, (dir / ("first" + kImageExt)).string()});
    ASSERT_EQ(first.code, 0) << describe(first);
    EXPECT_EQ(firstDifference(readImageFile(dir / ("first" + kImageExt)), readPpm(expected("several-1"))), "");

    ToolRun all = clptool({"decode", "--all", in, (dir / ("several" + kImageExt)).string()});
    ASSERT_EQ(all.code, 0) << describe(all);
    auto numbered = [&](int index) { return dir / ("several-" + std::to_string(index) + kImageExt); };
    for (int index : {0, 2}) EXPECT_FALSE(fs::exists(numbered(index)));
    for (int index : {1, 4}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(firstDifference(readImageFile(numbered(index)), readPpm(expected("several-" + std::to_string(index)))), "");
    }
    Rgb text = readImageFile(numbered(3));
    EXPECT_NE(text.width, 64);  // its own size, not the first entry's
    EXPECT_TRUE(std::all_of(text.px.begin(), text.px.end(), [](uint8_t v) { return v == 0 || v == 255; }));
    // One result line per entry written.
    EXPECT_EQ(std::count(all.err.begin(), all.err.end(), '\n'), 3) << all.err;
}

// --all hands the filter one entry at a time, also one whose payload starts
// inside the first directory slot, which the single-entry view rewrites:
// here a text entry whose bytes are entry 0's format name "Hi".
TEST(ToolDecode, AllKeepsPayloadsThatLieInsideTheDirectory) {
    auto palette = testPalette(2);
    Picture p = makePicture(8, 2, palette);
    Bytes dibPayload = dibPayloadOf(p, 1, palette);
    // Entry 0's name field starts at file offset 4 + 10.
    Bytes file = clptest::buildClipboardFile(
        {Entry{CF_DIB, "Hi", dibPayload, {}, {}}, Entry{CF_TEXT, "Zq", {}, 3u, 14u}});
    TempDir dir;
    auto in = dir.write("inside.clp", file);
    auto plain = dir.write("plain.clp", clptest::buildClipboardFile({Entry{CF_TEXT, "", {'H', 'i', 0}, {}, {}}}));
    ToolRun r = clptool({"decode", "--all", in.string(), (dir / ("inside" + kImageExt)).string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    ToolRun ref = clptool({"decode", plain.string(), (dir / ("plain" + kImageExt)).string()});
    ASSERT_EQ(ref.code, 0) << describe(ref);
    EXPECT_EQ(firstDifference(readImageFile(dir / ("inside-0" + kImageExt)), p.rgb), "");
    EXPECT_EQ(firstDifference(readImageFile(dir / ("inside-1" + kImageExt)), readImageFile(dir / ("plain" + kImageExt))), "");
}

// The first entry's rows are kept with the palette it had when they
// arrived, although the load goes on to a text entry that sets another.
TEST(ToolDecode, FirstEntryKeepsItsPaletteWhenATextFollows) {
    auto palette = testPalette(16);
    Picture p = makePicture(6, 4, palette);
    Bytes dibPayload = dibPayloadOf(p, 4, palette);
    Bytes text = {'I', 'n', 'k', 0};
    TempDir dir;
    auto in = dir.write("mixed.clp", clptest::buildClipboardFile({Entry{CF_DIB, "", dibPayload, {}, {}},
                                                                 Entry{CF_TEXT, "", text, {}, {}}}));
    ToolRun r = clptool({"decode", in.string(), (dir / ("out" + kImageExt)).string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(firstDifference(readImageFile(dir / ("out" + kImageExt)), p.rgb), "");
}

// The load ends with the first entry's last row: a later entry that the
// filter would refuse is never reached and does not spoil the first.
TEST(ToolDecode, LaterEntryIsNotReachedOnceTheFirstIsComplete) {
    auto palette = testPalette(2);
    Picture p = makePicture(5, 3, palette);
    Bytes goodPayload = dibPayloadOf(p, 1, palette);
    Dib bad;
    bad.width = 5;
    bad.height = 3;
    bad.bitsPerPixel = 24;
    bad.compression = 5;
    bad.pixels = Bytes(48, 0);
    TempDir dir;
    auto in = dir.write("later.clp", clptest::buildClipboardFile({Entry{CF_DIB, "", goodPayload, {}, {}},
                                                                 Entry{CF_DIB, "", clptest::dibPayload(bad), {}, {}}}));
    ToolRun r = clptool({"decode", in.string(), (dir / ("out" + kImageExt)).string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(r.err.find("unsupported compression"), std::string::npos) << r.err;
    EXPECT_EQ(firstDifference(readImageFile(dir / ("out" + kImageExt)), p.rgb), "");

    // With --all the second entry is refused on its own.
    ToolRun all = clptool({"decode", "--all", in.string(), (dir / ("all" + kImageExt)).string()});
    EXPECT_EQ(all.code, 1) << describe(all);
    EXPECT_TRUE(fs::exists(dir / ("all-0" + kImageExt)));
    EXPECT_FALSE(fs::exists(dir / ("all-1" + kImageExt)));
    EXPECT_NE(all.err.find("entry 1 (CF_DIB): unsupported compression"), std::string::npos) << all.err;
}

// Every refusal names the file and the reason, exits 1 and leaves no output.
TEST(ToolDecode, RefusalsNameTheFileAndTheReason) {
    auto palette = testPalette(2);
    Picture p = makePicture(8, 4, palette);
    Bytes good = clipboardOf(p, 1, palette);
    Bytes goodPayload = dibPayloadOf(p, 1, palette);
    auto dibWith = [&](int32_t width, int32_t height, uint16_t bits, uint32_t compression) {
        Dib d;
        d.width = width;
        d.height = height;
        d.bitsPerPixel = bits;
        d.compression = compression;
        d.pixels = Bytes(64, 0);
        return clptest::buildClipboardFile({Entry{CF_DIB, "", clptest::dibPayload(d), {}, {}}});
    };
    Bytes truncatedRows(good.begin(), good.end() - 3);
    Bytes truncatedDirectory = clptest::buildClipboardFile({Entry{CF_DIB, "", goodPayload, {}, {}}}, 3);
    truncatedDirectory.resize(4 + 89 + 20);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* words;
    } cases[] = {
        {"words.clp", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "not a clipboard file"},
        {"short.clp", {0x50, 0xC3, 1}, "truncated file"},
        {"other.clp", clptest::buildClipboardFile({Entry{16, "", Bytes(4, 1), {}, {}}}), "no bitmap or text entry"},
        // A device bitmap is drawn where nothing else is: a damaged one is refused with its reason.
        {"ddb.clp", clptest::buildClipboardFile({Entry{2, "Bitmap", Bytes(10, 1), {}, {}}}),
         "entry 0 (CF_BITMAP): rows of 257 bytes for 257 pixels of 1 bits (at least 34, a multiple of 2)"},
        {"cut.clp", truncatedRows, "truncated file"},
        {"dircut.clp", truncatedDirectory, "truncated file"},
        {"rle9.clp", dibWith(4, 4, 24, 9), "unsupported compression"},
        {"deep.clp", dibWith(4, 4, 64, 0), "unsupported bit depth"},
        {"two.clp", dibWith(4, 4, 2, 0), "unsupported bit depth"},
        {"empty.clp", dibWith(0, 4, 24, 0), "empty image"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = dir.write(c.name, c.bytes);
        const fs::path out = dir / (std::string(c.name) + kImageExt);
        ToolRun r = clptool({"decode", in.string(), out.string()});
        EXPECT_EQ(r.code, 1) << describe(r);
        EXPECT_NE(r.err.find(in.string() + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(r.out, "");
    }
    ToolRun missing = clptool({"decode", (dir / "absent.clp").string(), (dir / ("absent" + kImageExt)).string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("absent.clp: no such file"), std::string::npos) << missing.err;
    // An output that cannot be made is a refusal too, names the output with
    // the system's reason, and leaves nothing behind.
    const fs::path nowhere = dir / ("no/such/dir/x" + kImageExt);
    ToolRun unwritable = clptool({"decode", dir.write("ok.clp", good).string(), nowhere.string()});
    EXPECT_EQ(unwritable.code, 1) << describe(unwritable);
    EXPECT_NE(unwritable.err.find("clptool: " + nowhere.string() + ": cannot write: " + kNoSuchFolder),
              std::string::npos) << unwritable.err;
}

// Damaged copies of the samples never crash the tool: each ends with one
// of the exit codes a damaged input may have, and a refusal says why.
TEST(ToolDecode, DamagedFilesNeverCrashTheTool) {
    const std::set<int> allowed = damagedInputExits();
    ASSERT_FALSE(allowed.empty()) << "tests/clptool/damaged_exits.txt not read";
    std::mt19937 random(20240607);
    TempDir dir;
    const char* samples[] = {"picture-rle8", "photo-24", "mono-1", "several", "text"};
    for (int round = 0; round < 40; ++round) {
        const std::string name = samples[round % 5];
        Bytes b = readBytes(sourceDir() / "samples" / (name + ".clp"));
        ASSERT_FALSE(b.empty());
        const int flips = 1 + static_cast<int>(random() % 6);
        for (int k = 0; k < flips; ++k) {
            // Mostly the header, directory and DIB header, where a byte matters most.
            const size_t span = std::min<size_t>(b.size(), random() % 3 ? 200 : b.size());
            b[random() % span] = static_cast<uint8_t>(random());
        }
        if (random() % 4 == 0) b.resize(random() % b.size());
        auto in = dir.write("damaged.clp", b);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"decode", in.string(), (dir / ("d" + kImageExt)).string()},
              std::vector<std::string>{"decode", "--all", in.string(), (dir / "d.bmp").string()},
              std::vector<std::string>{"info", "--json", in.string()}}) {
            ToolRun r = clptool(args);
            SCOPED_TRACE(name + " round " + std::to_string(round) + ": " + args[0] + " " + args[1]);
            ASSERT_FALSE(r.crashed) << describe(r);
            EXPECT_TRUE(allowed.count(r.code)) << describe(r);
            if (r.code != 0 && args[0] == "decode") {
                EXPECT_NE(r.err, "") << describe(r);
            }
        }
    }
}

}  // namespace
}  // namespace clptooltest
