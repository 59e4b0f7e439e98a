// End-to-end: clptool encode from PNG and BMP sources, then info and decode
// of what it wrote: the depth and compression asked for, and the pixels back.
#include "harness.h"

#include <array>
#include <functional>

namespace clptooltest {
namespace {

using Palette = std::vector<std::array<uint8_t, 3>>;

// A BMP of `p` (bits 1/4/8 with `palette`, 16 as 5-5-5, 24, 32), bottom-up
// or, with a negative height, top-down.
Bytes bmpOf(const Picture& p, int bits, const Palette& palette, bool topDown = false) {
    clptest::Dib dib = dibOf(p, bits, palette, topDown);
    // The image size field is taken from the rows dibOf produced, so it matches them at each depth
    // without a second stride calculation here.
    dib.sizeImage = static_cast<uint32_t>(dib.pixels.size());
    dib.xPelsPerMeter = dib.yPelsPerMeter = 2835;
    // The second argument is where the pixels start within the DIB: behind the 40-byte information
    // header and the colour table, whose size is in bytes. A table of 256 four-byte entries gives
    // 40 + 1024 = 1064, an empty one gives 40.
    return clptest::bmpFileOf(clptest::dibPayload(dib), 40 + static_cast<uint32_t>(dib.palette.size()));
}

// Colours that survive a 5-5-5 round trip unchanged (each a multiple of 8
// with its top bits repeated below).
Palette fiveBitPalette(int n) {
    Palette out;
    for (int i = 0; i < n; ++i) {
        // The five bits move to the top of the byte and their own top three fill the gap below, so
        // 0 gives 0, 3 gives 24, 10 gives 82 and 31 gives 255. Shifting right by 3 returns the
        // original v5, so a reader that widens the same way lands on the same byte.
        auto widen = [](unsigned v5) { return static_cast<uint8_t>((v5 << 3) | (v5 >> 2)); };
        // The mask keeps each channel within 0 to 31 even where the middle term goes negative: for
        // i = 7, 31 - 35 is -4, and -4 & 31 is 28. Entry 0 is 3, 31, 0 before widening. The factor
        // 7 is odd, so the first 32 entries all differ in red.
        out.push_back({widen((i * 7 + 3) & 31), widen((31 - i * 5) & 31), widen((i * 13) & 31)});
    }
    return out;
}

#if defined(CLP_HAVE_PNG)
// Builds one byte string per row and hands them to writePngFile. Palette images store p.index and
// the other types take their samples from p.rgb, so for a palette image the palette must be the
// one the picture was made from, or the indices name other colours.
void writePng(const fs::path& path, const Picture& p, int colourType, int bitDepth, const Palette& palette) {
    std::vector<png_color> plte;
    std::vector<Bytes> rows;
    for (int y = 0; y < p.height; ++y) {
        Bytes row;
        for (int x = 0; x < p.width; ++x) {
            const uint8_t* c = p.rgb.at(x, y);
            // A picture without indices gets 0 here; the value matters to the palette type alone.
            const uint8_t i = p.index.empty() ? 0 : p.index[static_cast<size_t>(y * p.width + x)];
            switch (colourType) {
            case PNG_COLOR_TYPE_PALETTE: row.push_back(i); break;
            case PNG_COLOR_TYPE_GRAY: row.push_back(c[0]); break;
            case PNG_COLOR_TYPE_RGB: row.insert(row.end(), {c[0], c[1], c[2]}); break;
            // Opaque: transparency is flattened onto a background (tested apart).
            case PNG_COLOR_TYPE_RGB_ALPHA: row.insert(row.end(), {c[0], c[1], c[2], 255}); break;
            }
        }
        // At this point a row holds one byte per sample. The callers ask for less than 8 bits with
        // the palette and grey types, which have one sample per pixel, so row.size() equals the
        // width.
        if (bitDepth < 8) {  // pack the indices or grey levels
            // Rounds up to whole bytes: 13 pixels at 1 bit take (13 + 7) / 8 = 2 bytes. The zero
            // fill matters because the loop below ORs bits in.
            Bytes packed((row.size() * bitDepth + 7) / 8, 0);
            for (size_t x = 0; x < row.size(); ++x) {
                // A grey level is scaled down by keeping its top bits, so at 1 bit 255 becomes 1
                // and 0 stays 0. An index is already small enough and must not be shifted.
                unsigned v = colourType == PNG_COLOR_TYPE_GRAY ? row[x] >> (8 - bitDepth) : row[x];
                const size_t bit = x * bitDepth;
                // PNG puts the leftmost pixel in the highest bits. At 2 bits, pixel 5 starts at
                // bit 10: byte 1, shifted left by 8 - 2 - 2 = 4.
                packed[bit / 8] = static_cast<uint8_t>(packed[bit / 8] | (v << (8 - bitDepth - bit % 8)));
            }
            row = packed;
        }
        rows.push_back(row);
    }
    // For grey and RGB images plte stays empty, since a palette chunk is not allowed in a grey PNG
    // and is not needed in an RGB one.
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        for (const auto& c : palette) plte.push_back(png_color{c[0], c[1], c[2]});
    writePngFile(path, p.width, p.height, colourType, bitDepth, plte, rows);
}
#endif

// One kind of input file. The test makes a picture with the wanted number of colours, then lets
// `write` store that same picture in the format under test.
struct Source {
    const char* name;
    std::function<void(const fs::path&, const Picture&, const Palette&)> write;
    const char* extension;
    int colours;                 // picture colours
    // The PNG grey sources set this to nullptr, which leaves the function empty; it must be tested
    // before it is called.
    std::function<Palette(int)> palette = testPalette;
    bool grey = false;
};

// One encode run and its expected result. `source` is looked up by name in sources(), and `bits`
// is compared both with the message of encode and with the JSON of info.
struct RoundTrip {
    const char* source;
    std::vector<std::string> options;
    int bits;           // what the file must hold
    const char* compression;
};

// Spreads the levels evenly from black to white, which needs at least two of them because the step
// divides by levels - 1. With 2 levels the greys are 0 and 255, which survive packing to 1 bit;
// with 256 level i is simply i.
Picture greyPicture(int width, int height, int levels) {
    Palette greys;
    for (int i = 0; i < levels; ++i) {
        auto g = static_cast<uint8_t>(i * 255 / (levels - 1));
        greys.push_back({g, g, g});
    }
    return makePicture(width, height, greys);
}

const Source* findSource(const std::string& name);

const std::vector<Source>& sources() {
    // Built once and kept until the program ends, so the pointers findSource returns stay valid.
    // The PNG rows exist only in a build with libpng.
    static const std::vector<Source> list = {
#if defined(CLP_HAVE_PNG)
        {"png-palette8", [](auto& f, auto& p, auto& pal) { writePng(f, p, PNG_COLOR_TYPE_PALETTE, 8, pal); }, ".png", 200},
        {"png-palette4", [](auto& f, auto& p, auto& pal) { writePng(f, p, PNG_COLOR_TYPE_PALETTE, 4, pal); }, ".png", 16},
        {"png-palette2", [](auto& f, auto& p, auto& pal) { writePng(f, p, PNG_COLOR_TYPE_PALETTE, 2, pal); }, ".png", 4},
        {"png-palette1", [](auto& f, auto& p, auto& pal) { writePng(f, p, PNG_COLOR_TYPE_PALETTE, 1, pal); }, ".png", 2},
        {"png-rgb-2", [](auto& f, auto& p, auto& pal) { writePng(f, p, PNG_COLOR_TYPE_RGB, 8, pal); }, ".png", 2},
        {"png-rgb", [](auto& f, auto& p, auto& pal) { writePng(f, p, PNG_COLOR_TYPE_RGB, 8, pal); }, ".png", 250},
        {"png-rgba", [](auto& f, auto& p, auto& pal) { writePng(f, p, PNG_COLOR_TYPE_RGB_ALPHA, 8, pal); }, ".png", 30},
        {"png-grey8", [](auto& f, auto& p, auto& pal) { writePng(f, p, PNG_COLOR_TYPE_GRAY, 8, pal); }, ".png", 256, nullptr, true},
        {"png-grey1", [](auto& f, auto& p, auto& pal) { writePng(f, p, PNG_COLOR_TYPE_GRAY, 1, pal); }, ".png", 2, nullptr, true},
#endif
        {"bmp8", [](auto& f, auto& p, auto& pal) { writeBytes(f, bmpOf(p, 8, pal)); }, ".bmp", 100},
        {"bmp4-topdown", [](auto& f, auto& p, auto& pal) { writeBytes(f, bmpOf(p, 4, pal, true)); }, ".bmp", 16},
        {"bmp1", [](auto& f, auto& p, auto& pal) { writeBytes(f, bmpOf(p, 1, pal)); }, ".bmp", 2},
        {"bmp24", [](auto& f, auto& p, auto& pal) { writeBytes(f, bmpOf(p, 24, pal)); }, ".bmp", 40},
        {"bmp24-topdown", [](auto& f, auto& p, auto& pal) { writeBytes(f, bmpOf(p, 24, pal, true)); }, ".bmp", 40},
        {"bmp32", [](auto& f, auto& p, auto& pal) { writeBytes(f, bmpOf(p, 32, pal)); }, ".bmp", 40},
        {"bmp16", [](auto& f, auto& p, auto& pal) { writeBytes(f, bmpOf(p, 16, pal)); }, ".bmp", 12, fiveBitPalette},
    };
    return list;
}

// Returns null for a name with no row, as for the PNG sources in a build without libpng; the test
// then skips the case.
const Source* findSource(const std::string& name) {
    for (const Source& s : sources())
        if (name == s.name) return &s;
    return nullptr;
}

class ToolEncode : public ::testing::TestWithParam<RoundTrip> {};

// Encode, check what info says of the file, decode, compare every pixel.
TEST_P(ToolEncode, RoundTripKeepsEveryPixel) {
    const RoundTrip& c = GetParam();
    const Source* s = findSource(c.source);
    if (!s) GTEST_SKIP() << c.source << " needs libpng";
    // The odd width makes rows end inside a byte or need padding: 13 pixels at 1 bit fill 2 bytes
    // of a 4-byte BMP row, and at 24 bits 39 of 40. With 91 pixels a picture has at most 91
    // colours, so even the 250-colour source fits in 8 bits without loss.
    Picture p = s->grey ? greyPicture(13, 7, s->colours) : makePicture(13, 7, s->palette(s->colours));
    TempDir dir;
    const fs::path in = dir / (std::string("source") + s->extension);
    // Grey sources get an empty palette, which writePng does not look at for that type.
    s->write(in, p, s->palette ? s->palette(s->colours) : Palette{});

    std::vector<std::string> args = {"encode", in.string(), (dir / "out.clp").string()};
    // The options come after the file names here, while DeepPicturesAtLowDepths puts them first,
    // so both orders are covered.
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun enc = clptool(args);
    ASSERT_EQ(enc.code, 0) << describe(enc);
    EXPECT_NE(enc.err.find("13 x 7, " + std::to_string(c.bits) + (c.bits == 1 ? " bit" : " bits")), std::string::npos) << enc.err;

    ToolRun info = clptool({"info", "--json", (dir / "out.clp").string()});
    ASSERT_EQ(info.code, 0) << describe(info);
    // The comma ends the number, so an expected 1 does not match a depth such as 16.
    EXPECT_NE(info.out.find("\"bitsPerPixel\":" + std::to_string(c.bits) + ","), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(std::string("\"compression\":\"") + c.compression + "\""), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"formatCount\":1,"), std::string::npos) << info.out;

    ToolRun dec = clptool({"decode", (dir / "out.clp").string(), (dir / ("back" + kImageExt)).string()});
    ASSERT_EQ(dec.code, 0) << describe(dec);
    // An empty string means no pixel differs; otherwise the failure message shows what
    // firstDifference found.
    EXPECT_EQ(firstDifference(readImageFile(dir / ("back" + kImageExt)), p.rgb), "");
}

std::vector<RoundTrip> roundTrips() {
    // Each row must be lossless, since the test compares every pixel. Depths the output does not
    // use move up to one it does: a 2-bit palette becomes 4 bits, and 16-bit and 32-bit BMPs
    // become 24. With --rle and no depth, 8 bits are chosen.
    std::vector<RoundTrip> out = {
        // The source's own depth by default.
        {"png-palette8", {}, 8, "None"},
        {"png-palette4", {}, 4, "None"},
        {"png-palette2", {}, 4, "None"},
        {"png-palette1", {}, 1, "None"},
        {"png-rgb", {}, 24, "None"},
        {"png-rgba", {}, 24, "None"},
        {"png-grey8", {}, 8, "None"},
        {"png-grey1", {}, 1, "None"},
        {"bmp8", {}, 8, "None"},
        {"bmp4-topdown", {}, 4, "None"},
        {"bmp1", {}, 1, "None"},
        {"bmp24", {}, 24, "None"},
        {"bmp24-topdown", {}, 24, "None"},
        {"bmp32", {}, 24, "None"},
        {"bmp16", {}, 24, "None"},
        // Every depth the filter writes, from one two-colour picture.
        {"png-rgb-2", {"--bpp", "1"}, 1, "None"},
        {"png-rgb-2", {"--bpp", "4"}, 4, "None"},
        {"png-rgb-2", {"--bpp", "8"}, 8, "None"},
        {"png-rgb-2", {"--rle"}, 8, "RLE8"},
        {"png-rgb-2", {"--bpp=8", "--rle"}, 8, "RLE8"},
        {"png-rgb-2", {"--bpp", "24"}, 24, "None"},
        {"bmp1", {"--bpp", "24"}, 24, "None"},
        {"bmp8", {"--rle"}, 8, "RLE8"},
        {"bmp4-topdown", {"--bpp", "8", "--rle"}, 8, "RLE8"},
        {"png-palette8", {"--rle"}, 8, "RLE8"},
        {"png-palette4", {"--bpp", "8"}, 8, "None"},
        {"png-rgb", {"--bpp", "8"}, 8, "None"},
        {"png-grey8", {"--bpp", "24"}, 24, "None"},
    };
    return out;
}

INSTANTIATE_TEST_SUITE_P(Sources, ToolEncode, ::testing::ValuesIn(roundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                             // The index keeps names unique where two rows share source, depth and
                             // compression, as the two RLE8 rows of png-rgb-2 do. The first row
                             // becomes png_palette8_8None_0.
                             std::string name = std::string(info.param.source) + "_" + std::to_string(info.param.bits) +
                                                info.param.compression + "_" + std::to_string(info.index);
                             // GoogleTest accepts letters, digits and underscores in a parameter
                             // name, so the hyphens of the source names have to go.
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// Fewer colours than the picture has: the save reduces them; the size stays.
TEST(ToolEncodeReduce, DeepPicturesAtLowDepths) {
    // A palette of 40 exceeds the 2 and 16 colours of the lower depths but fits the 256 of 8 bits.
    Picture p = makePicture(20, 10, testPalette(40));
    TempDir dir;
    writeBytes(dir / "deep.bmp", bmpOf(p, 24, {}));
    for (const char* bits : {"1", "4", "8"}) {
        SCOPED_TRACE(bits);
        ToolRun enc = clptool({"encode", "--bpp", bits, (dir / "deep.bmp").string(), (dir / "low.clp").string()});
        ASSERT_EQ(enc.code, 0) << describe(enc);
        ToolRun info = clptool({"info", "--json", (dir / "low.clp").string()});
        EXPECT_NE(info.out.find(std::string("\"bitsPerPixel\":") + bits + ","), std::string::npos) << info.out;
        ToolRun dec = clptool({"decode", (dir / "low.clp").string(), (dir / ("low" + kImageExt)).string()});
        ASSERT_EQ(dec.code, 0) << describe(dec);
        // Colours may change when they are reduced, so the test compares the size and not the
        // pixels.
        Rgb back = readImageFile(dir / ("low" + kImageExt));
        EXPECT_EQ(back.width, 20);
        EXPECT_EQ(back.height, 10);
    }
}

// Options the filter cannot honour are usage errors; inputs that are no
// images are refused with the reason; no output is left behind.
TEST(ToolEncodeErrors, UsageAndRefusals) {
    TempDir dir;
    Picture p = makePicture(4, 4, testPalette(2));
    // A readable image, so that a refusal in the usage cases comes from the options and not from
    // the input.
    auto good = dir / "good.bmp";
    writeBytes(good, bmpOf(p, 1, testPalette(2)));
    const std::string out = (dir / "out.clp").string();
    // Usage errors exit with 2, refused inputs and failed writes further down with 1.
    const SaysCase usages[] = {
        {{"encode", "--rle", "--bpp", "4", good.string(), out}, 2, "err", "needs --bpp 8"},
        {{"encode", "--bpp", "16", good.string(), out}, 2, "err", "--bpp takes 1, 4, 8 or 24"},
        {{"encode", "--bpp", "seven", good.string(), out}, 2, "err", "--bpp takes 1, 4, 8 or 24"},
        {{"encode", good.string()}, 2, "err", "needs an input and an output"},
        {{"encode", "--bpp"}, 2, "err", "needs a value"},
        {{"encode", "--frob", good.string(), out}, 2, "err", "unknown option --frob"},
    };
    for (const SaysCase& u : usages) {
        SCOPED_TRACE(shownArgs(u.args));
        expectSays(clptool(u.args), u);
        EXPECT_FALSE(fs::exists(out));
    }
    // The PNG signature and the start of an IHDR chunk that announces 13 bytes of data but has 2.
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0};
    Bytes bmp = bmpOf(p, 8, testPalette(2));
    // The 4 x 4 picture at 8 bits has 16 bytes of pixels at the end of the file. Cutting 5 leaves
    // headers and colour table whole and the rows short.
    bmp.resize(bmp.size() - 5);
    // RLE BMPs of no width: the save would write a file of "0 x 7" that decode refuses.
    auto zeroWide = [](uint16_t bits) {
        clptest::Dib d;
        d.width = 0;
        d.height = 7;
        d.bitsPerPixel = bits;
        // Compression 1 is RLE8 and 2 is RLE4, each paired with its own depth.
        d.compression = bits == 8 ? 1 : 2;
        d.palette = clptest::greyPalette(1 << bits);
        // The escape 0, 1 ends an RLE bitmap, so the stream is well formed and the width is what
        // gets refused.
        d.pixels = {0, 1};
        return clptest::bmpFileOf(clptest::dibPayload(d), 40 + 4 * (1u << bits));
    };
    struct Refused {
        const char* name;
        Bytes bytes;
        const char* words;
    } refused[] = {
        {"notes.txt", {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't'}, "not an image clptool reads"},
#if defined(CLP_HAVE_PNG)
        {"cut.png", png, "damaged PNG"},
#endif
        {"cut.bmp", bmp, "damaged BMP"},
        {"rle8-0x7.bmp", zeroWide(8), "damaged BMP: bad size"},
        {"rle4-0x7.bmp", zeroWide(4), "damaged BMP: bad size"},
    };
    for (const Refused& c : refused) {
        auto in = dir.write(c.name, c.bytes);
        ToolRun r = clptool({"encode", in.string(), out});
        EXPECT_EQ(r.code, 1) << describe(r);
        // The message must name the input by the path given on the command line, followed by the
        // reason.
        EXPECT_NE(r.err.find(in.string() + ": " + c.words), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    ToolRun missing = clptool({"encode", (dir / "absent.png").string(), out});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("absent.png: no such file"), std::string::npos) << missing.err;
    // Encode does not create missing parent folders; the error names the output path, not the
    // input.
    const fs::path nowhere = dir / "no/such/dir/x.clp";
    ToolRun unwritable = clptool({"encode", good.string(), nowhere.string()});
    EXPECT_EQ(unwritable.code, 1) << describe(unwritable);
    EXPECT_NE(unwritable.err.find("clptool: " + nowhere.string() + ": cannot write: " + kNoSuchFolder),
              std::string::npos) << unwritable.err;
}

}  // namespace
}  // namespace clptooltest
