// End-to-end: the images clptool encode takes as people have them: every
// PNG kind, every BMP header, the netpbm formats, JPEG; transparency
// flattened onto a background; 1 bit as black and white; RLE8 that grows;
// the resolution carried along; and what it says of files it cannot read.
#include "harness.h"

#include <cmath>
#include <functional>

#if defined(CLP_HAVE_JPEG)
#include <cstdio>
#include <jpeglib.h>
#endif
#if defined(CLP_HAVE_LCMS2)
#include <lcms2.h>
#endif

namespace clptooltest {
namespace {

using clptest::bmpFileOf;

// Zero bytes inside the string are kept, so a literal that holds them needs the std::string
// constructor with an explicit length.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What the clipboard file holds: its DIB header's fields and, through a
// decode to BMP, its pixels.
struct Saved {
    // Stays 0, with no pixels and no palette, when the encode fails, so a caller that goes on
    // comparing sees a mismatch instead of stale values.
    int bits = 0;
    int32_t xPelsPerMeter = 0, yPelsPerMeter = 0;
    Rgb rgb;
    // Filled for 1, 4 and 8 bits with the whole colour table of 2^bits entries, used or not; empty
    // for deeper pictures.
    std::vector<uint32_t> palette;  // 0xRRGGBB
    std::string notes;              // the encode's stderr
};

// Encodes `input` with `options`; fails the test unless it succeeds.
Saved encodeAndRead(const TempDir& dir, const fs::path& input, const std::vector<std::string>& options = {}) {
    Saved s;
    // The names are fixed, so each call with the same directory overwrites the last result. The
    // RLE test relies on this name to measure the file just written.
    const fs::path clp = dir / "out.clp", bmp = dir / "back.bmp";
    // -q: no status line, so that only notes are left on stderr.
    std::vector<std::string> args = {"encode", "-q", input.string(), clp.string()};
    args.insert(args.end(), options.begin(), options.end());
    ToolRun r = clptool(args);
    EXPECT_EQ(r.code, 0) << describe(r);
    s.notes = r.err;
    // EXPECT_EQ does not stop the test, so without this return the offsets below would be read
    // from a file that may not exist or may be too short.
    if (r.code != 0) return s;
    const Bytes file = readBytes(clp);
    // The DIB header starts 93 bytes into the clipboard file. Within it the bit count is at 14 and
    // the two resolutions at 24 and 28, as in a BITMAPINFOHEADER.
    s.bits = u16At(file, 93 + 14);
    s.xPelsPerMeter = static_cast<int32_t>(u32At(file, 93 + 24));
    s.yPelsPerMeter = static_cast<int32_t>(u32At(file, 93 + 28));
    // The colour table follows the 40-byte header with four bytes an entry in the order blue,
    // green, red, reserved. At 4 bits the 16 entries begin at 133 and the last one at 193.
    if (s.bits <= 8)
        for (size_t i = 0; i < (size_t{1} << s.bits); ++i) {
            const size_t at = 93 + 40 + 4 * i;
            s.palette.push_back(uint32_t{file[at + 2]} << 16 | uint32_t{file[at + 1]} << 8 | file[at]);
        }
    // The pixels are checked by a round trip through the tool's own decoder. What this second run
    // prints does not reach notes, which was taken from the encode alone.
    ToolRun back = clptool({"decode", clp.string(), bmp.string()});
    EXPECT_EQ(back.code, 0) << describe(back);
    s.rgb = readBmpFile(bmp);
    return s;
}

// Calls colour exactly once per pixel, left to right and top row first. The noise picture of the
// RLE test depends on that, because its lambda changes a seed at each call.
Rgb rgbOf(int width, int height, const std::function<std::array<uint8_t, 3>(int, int)>& colour) {
    Rgb out;
    out.width = width;
    out.height = height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto c = colour(x, y);
            out.px.insert(out.px.end(), c.begin(), c.end());
        }
    return out;
}

// The search goes on one character after each match, so overlapping matches are counted too. words
// must not be empty, since an empty string matches at every position.
size_t count(const std::string& text, const std::string& words) {
    size_t n = 0;
    for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
    return n;
}

// Source-over blending for one channel, rounded to nearest. For c = 30, a = 64 and bg = 255 it is
// (30 * 64 + 255 * 191) / 255 = 198.5, so 199. The 255.0 keeps the division in floating point; in
// integers the result would be cut to 198.
uint8_t overBg(int c, int a, int bg) { return static_cast<uint8_t>(std::lround((c * a + bg * (255.0 - a)) / 255.0)); }

// ---------------------------------------------------------------------------
// PNG

#if defined(CLP_HAVE_PNG)
struct PngShape {
    int colourType = PNG_COLOR_TYPE_RGB;
    int bitDepth = 8;
    // Needed for PNG_COLOR_TYPE_PALETTE and left empty for the other colour types.
    std::vector<png_color> palette;
    PngExtras extras;
};

// Sets what the table of PNG kinds varies. Palette transparency and resolution are put into extras
// by the tests that need them, after this returns.
PngShape pngShape(int colourType, int bitDepth, bool interlaced = false, std::vector<png_color> palette = {}) {
    PngShape s;
    s.colourType = colourType;
    s.bitDepth = bitDepth;
    s.extras.interlaced = interlaced;
    s.palette = std::move(palette);
    return s;
}

// A grey level of `depth` bits at (x, y), and what it is at 8 bits.
unsigned greyLevel(int x, int y, int depth) { return static_cast<unsigned>((x * 3 + y * 5) % (1 << std::min(depth, 8))); }
// Spreads a level over 0 to 255: at 2 bits level 2 becomes 2 * 255 / 3 = 170. The division is
// exact for 1, 2, 4 and 8 bits, as 1, 3, 15 and 255 all divide 255. A depth of 16 counts as 8,
// because greyLevel yields 8-bit levels there and the caller widens them.
uint8_t greyAt8(unsigned level, int depth) { return static_cast<uint8_t>(level * 255 / ((1u << std::min(depth, 8)) - 1)); }

// `samples(x, y)` gives the pixel's samples at the PNG's own depth.
void writePng(const fs::path& path, int width, int height, const PngShape& layout,
              const std::function<std::vector<unsigned>(int, int)>& samples) {
    std::vector<Bytes> rows;
    for (int y = 0; y < height; ++y) {
        Bytes row;
        // Counts the bits within one row. It starts again at 0 for each row because PNG rows begin
        // on a byte boundary.
        uint64_t bit = 0;
        for (int x = 0; x < width; ++x)
            for (unsigned v : samples(x, y)) {
                if (layout.bitDepth == 16) {
                    // PNG stores 16-bit samples with the high byte first.
                    row.push_back(uint8_t(v >> 8));
                    row.push_back(uint8_t(v));
                } else {
                    // A new zero byte is opened at each byte boundary, so the unused low bits at
                    // the end of a row stay 0. Eleven pixels of 1 bit take two bytes, with five
                    // bits left over.
                    if (bit % 8 == 0) row.push_back(0);
                    // The first sample goes into the high bits: at 2 bits the shifts are 6, 4, 2
                    // and 0, at 8 bits the shift is 0. This holds for depths that divide 8. A
                    // sample must fit its depth, or it would spill into the pixels before it.
                    row.back() = static_cast<uint8_t>(row.back() | (v << (8 - layout.bitDepth - bit % 8)));
                    bit += static_cast<unsigned>(layout.bitDepth);
                }
            }
        rows.push_back(row);
    }
    writePngFile(path, width, height, layout.colourType, layout.bitDepth, layout.palette, rows, layout.extras);
}
#endif


// 16-bit samples become the nearest 8-bit value, as ImageMagick's -depth 8
// makes them: rounded, not their high byte.
TEST(ClptoolInputs, SixteenBitPngSamplesAreRounded) {
    CLPTOOL_NEED_PNG();
#if defined(CLP_HAVE_PNG)
    const int w = 12, h = 2;
    // The largest sample is 11 * 5000 + 2500 + 200 = 57700, so nothing passes 65535. The low bytes
    // vary, which is what makes rounding differ from taking the high byte.
    auto sample = [](int x, int y) { return static_cast<unsigned>(x * 5000 + y * 2500 + 200); };
    // This is sample / 257 rounded to nearest, in integers. Sample 200 gives (400 + 257) / 514 =
    // 1, while its high byte is 0, so a reader that merely dropped the low byte would fail at the
    // first pixel.
    auto nearest = [&](int x, int y) { return static_cast<uint8_t>((sample(x, y) * 2 + 257) / 514); };
    TempDir dir;
    for (const bool grey : {true, false}) {
        SCOPED_TRACE(grey ? "grey 16" : "RGB 16");
        const fs::path in = dir / "in.png";
        writePng(in, w, h, pngShape(grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, 16), [&](int x, int y) {
            const unsigned v = sample(x, y);
            // The three channels get different values, so that a swapped or repeated channel shows
            // up as a difference.
            return grey ? std::vector<unsigned>{v} : std::vector<unsigned>{v, 65535 - v, v / 2};
        });
        const Rgb want = rgbOf(w, h, [&](int x, int y) -> std::array<uint8_t, 3> {
            const uint8_t g = nearest(x, y);
            if (grey) return {g, g, g};
            const unsigned v = sample(x, y);
            return {g, static_cast<uint8_t>(((65535 - v) * 2 + 257) / 514), static_cast<uint8_t>((v / 2 * 2 + 257) / 514)};
        });
        const Saved s = encodeAndRead(dir, in);
        EXPECT_EQ(firstDifference(s.rgb, want), "");
    }
#endif
}

TEST(ClptoolInputs, EveryPngKindIsRead) {
    CLPTOOL_NEED_PNG();
#if defined(CLP_HAVE_PNG)
    // The width is not a multiple of 8, so packed rows end inside a byte, and the interlaced cases
    // get passes of uneven size.
    const int w = 11, h = 7;
    // No channel wraps at this size: the largest red is 236, the smallest green 69 and the largest
    // blue 180. A larger picture would wrap, though still in the same way in the file and in the
    // expectation.
    auto rgb = [](int x, int y) -> std::array<uint8_t, 3> {
        return {uint8_t(x * 23 + y), uint8_t(255 - y * 31), uint8_t(x * y * 3)};
    };
    std::vector<png_color> palette;
    // Red and blue wrap round at 256, but green, 255 - i, differs for each index, so no two
    // entries are alike and a wrong index is noticed.
    for (int i = 0; i < 256; ++i) palette.push_back(png_color{uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3 + 1)});
    struct Case {
        const char* what;
        PngShape layout;
        // The depth expected in the clipboard file. The 2-bit kinds are stored at 4 bits and
        // 16-bit grey at 8, while the kinds with an alpha channel come out at 24 bits even when
        // they are grey.
        int savedBits;
    };
    const Case cases[] = {
        {"grey 1", pngShape(PNG_COLOR_TYPE_GRAY, 1), 1},
        {"grey 2", pngShape(PNG_COLOR_TYPE_GRAY, 2), 4},
        {"grey 4", pngShape(PNG_COLOR_TYPE_GRAY, 4), 4},
        {"grey 8", pngShape(PNG_COLOR_TYPE_GRAY, 8), 8},
        {"grey 16", pngShape(PNG_COLOR_TYPE_GRAY, 16), 8},
        {"grey 8 interlaced", pngShape(PNG_COLOR_TYPE_GRAY, 8, true), 8},
        {"palette 1", pngShape(PNG_COLOR_TYPE_PALETTE, 1, false, {palette.begin(), palette.begin() + 2}), 1},
        {"palette 2", pngShape(PNG_COLOR_TYPE_PALETTE, 2, false, {palette.begin(), palette.begin() + 4}), 4},
        {"palette 4", pngShape(PNG_COLOR_TYPE_PALETTE, 4, false, {palette.begin(), palette.begin() + 16}), 4},
        {"palette 8 interlaced", pngShape(PNG_COLOR_TYPE_PALETTE, 8, true, palette), 8},
        {"RGB 8", pngShape(PNG_COLOR_TYPE_RGB, 8), 24},
        {"RGB 16", pngShape(PNG_COLOR_TYPE_RGB, 16), 24},
        {"RGB 16 interlaced", pngShape(PNG_COLOR_TYPE_RGB, 16, true), 24},
        {"RGBA 8 opaque", pngShape(PNG_COLOR_TYPE_RGB_ALPHA, 8), 24},
        {"grey and alpha 16, opaque", pngShape(PNG_COLOR_TYPE_GRAY_ALPHA, 16), 24},
        // Rows that are packed or flattened come pass by pass, each pixel put in its place.
        {"grey 2 interlaced", pngShape(PNG_COLOR_TYPE_GRAY, 2, true), 4},
        {"palette 1 interlaced", pngShape(PNG_COLOR_TYPE_PALETTE, 1, true, {palette.begin(), palette.begin() + 2}), 1},
        {"palette 4 interlaced", pngShape(PNG_COLOR_TYPE_PALETTE, 4, true, {palette.begin(), palette.begin() + 16}), 4},
        {"RGBA 8 opaque interlaced", pngShape(PNG_COLOR_TYPE_RGB_ALPHA, 8, true), 24},
        {"grey and alpha 16 interlaced", pngShape(PNG_COLOR_TYPE_GRAY_ALPHA, 16, true), 24},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int depth = c.layout.bitDepth;
        // PNG colour types are made of flag bits. The palette type has the colour flag set too, so
        // grey is false for it, and the code below asks for indexed first.
        const bool grey = !(c.layout.colourType & PNG_COLOR_MASK_COLOR);
        const bool indexed = c.layout.colourType == PNG_COLOR_TYPE_PALETTE;
        const bool alpha = c.layout.colourType & PNG_COLOR_MASK_ALPHA;
        auto samples = [&](int x, int y) -> std::vector<unsigned> {
            // Multiplying by 257 repeats the byte, so 0xAB becomes 0xABAB. Such a value gives the
            // same 8-bit result by rounding and by high byte, which leaves the choice between the
            // two to the test of rounding.
            const unsigned wide = depth == 16 ? 257u : 1u;  // 16-bit samples whose high byte is the 8-bit one
            std::vector<unsigned> s;
            if (indexed) {
                s = {greyLevel(x, y, depth)};
            } else if (grey) {
                s = {greyLevel(x, y, depth) * wide};
            } else {
                for (uint8_t v : rgb(x, y)) s.push_back(v * wide);
            }
            // Alpha is at its maximum for the depth, which makes the picture opaque: the colours
            // must come through unchanged and no note about flattening may be printed.
            if (alpha) s.push_back(depth == 16 ? 65535u : 255u);
            return s;
        };
        const Rgb want = rgbOf(w, h, [&](int x, int y) -> std::array<uint8_t, 3> {
            if (indexed) {
                // Index and expected colour use the same greyLevel call as the samples written. At
                // depth 1 the index stays within 0 and 1, which is why two palette entries are
                // enough for that case.
                const png_color& p = palette[greyLevel(x, y, depth)];
                return {p.red, p.green, p.blue};
            }
            if (grey) {
                const uint8_t g = greyAt8(greyLevel(x, y, depth), depth);
                return {g, g, g};
            }
            return rgb(x, y);
        });
        const fs::path in = dir / "in.png";
        writePng(in, w, h, c.layout, samples);
        const Saved s = encodeAndRead(dir, in);
        EXPECT_EQ(s.bits, c.savedBits);
        EXPECT_EQ(firstDifference(s.rgb, want), "");
        EXPECT_EQ(s.notes, "") << "an opaque picture has nothing to flatten";
    }
#endif
}

// ---------------------------------------------------------------------------
// Transparency

// Four pixels a row: alpha 0, 64, 128 and 255, in colours that differ.
constexpr uint8_t kAlphas[4] = {0, 64, 128, 255};
// For the 4 x 2 pictures made from it the channels stay within 0 to 255: red is 200 or 160, green
// runs from 30 to 180 and blue from 90 to 150. Red tells the rows apart, green and blue the
// columns.
std::array<uint8_t, 3> colourAt(int x, int y) { return {uint8_t(200 - 40 * y), uint8_t(30 + 50 * x), uint8_t(90 + 20 * x)}; }

using AlphaWriter = std::function<void(const fs::path&)>;

// The raster begins directly after the newline behind ENDHDR, with one byte a sample because
// MAXVAL is 255. The comment line among the header fields checks that the reader skips it there.
Bytes pamRgbAlpha() {
    std::string s = "P7\nWIDTH 4\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\n# from a test\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            const auto c = colourAt(x, y);
            s += {char(c[0]), char(c[1]), char(c[2]), char(kAlphas[x])};
        }
    return bytesOf(s);
}

// A 32-bit BMP with a version 5 header whose alpha mask is set.
Bytes bmpV5Alpha() {
    clptest::Dib dib;
    dib.width = 4;
    dib.height = 2;
    dib.bitsPerPixel = 32;
    // Compression 3 is BI_BITFIELDS: the channels are found by the masks, given here as red,
    // green, blue and alpha.
    dib.compression = 3;
    dib.headerSize = 124;
    dib.masks = std::array<uint32_t, 4>{0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
    // The rows of a BMP with a positive height are stored from the bottom up, so the last row is
    // appended first.
    for (int y = 1; y >= 0; --y)
        for (int x = 0; x < 4; ++x) {
            const auto c = colourAt(x, y);
            // Pixels are little-endian 32-bit values, so the mask 0x000000FF for blue means the
            // first byte and 0xFF000000 for alpha the fourth.
            dib.pixels.insert(dib.pixels.end(), {c[2], c[1], c[0], kAlphas[x]});
        }
    // The pixels follow the 124-byte header at once: the masks lie inside a version 5 header, and
    // there is no colour table.
    return bmpFileOf(clptest::dibPayload(dib), 124);
}

TEST(ClptoolInputs, TransparencyIsFlattenedOntoTheBackground) {
    struct Source {
        const char* what;
        // Several sources share a file name. That is harmless, because each one is written just
        // before it is encoded.
        std::string name;
        AlphaWriter write;
    };
    std::vector<Source> sources = {
        {"PAM RGB_ALPHA", "in.pam", [](const fs::path& p) { writeBytes(p, pamRgbAlpha()); }},
        {"BMP version 5 with alpha", "in.bmp", [](const fs::path& p) { writeBytes(p, bmpV5Alpha()); }},
    };
#if defined(CLP_HAVE_PNG)
    for (int depth : {8, 16})
        sources.push_back({depth == 8 ? "PNG RGBA 8" : "PNG RGBA 16", "in.png", [depth](const fs::path& p) {
                               writePng(p, 4, 2, pngShape(PNG_COLOR_TYPE_RGB_ALPHA, depth), [depth](int x, int y) {
                                   // Widens colour and alpha alike by repeating the byte, so the
                                   // 16-bit picture has the same colours and the same transparency
                                   // as the 8-bit one and can share its expected result.
                                   const unsigned wide = depth == 16 ? 257 : 1;
                                   const auto c = colourAt(x, y);
                                   return std::vector<unsigned>{c[0] * wide, c[1] * wide, c[2] * wide, kAlphas[x] * wide};
                               });
                           }});
    // The palette holds each pixel's colour and alpha (index y * 4 + x).
    sources.push_back({"PNG palette with tRNS", "in.png", [](const fs::path& p) {
                           PngShape layout = pngShape(PNG_COLOR_TYPE_PALETTE, 8);
                           for (int i = 0; i < 8; ++i) {
                               const auto c = colourAt(i % 4, i / 4);
                               layout.palette.push_back(png_color{c[0], c[1], c[2]});
                               // Entry i of the alpha list belongs to palette entry i, so both
                               // lists are filled in the same loop and keep equal length.
                               layout.extras.paletteAlpha.push_back(kAlphas[i % 4]);
                           }
                           writePng(p, 4, 2, layout, [](int x, int y) { return std::vector<unsigned>{unsigned(y * 4 + x)}; });
                       }});
#endif
    // The first case gives no option and so fixes white as the default background. The other two
    // cover a named colour, a hexadecimal one, and both ways of attaching a value to the option.
    struct Background {
        std::vector<std::string> options;
        std::array<int, 3> rgb;
        const char* shown;
    };
    const Background backgrounds[] = {
        {{}, {255, 255, 255}, "#FFFFFF"},
        {{"--background", "black"}, {0, 0, 0}, "#000000"},
        {{"--background=#336699"}, {0x33, 0x66, 0x99}, "#336699"},
    };
    TempDir dir;
    for (const Source& src : sources)
        for (const Background& bg : backgrounds) {
            SCOPED_TRACE(std::string(src.what) + " over " + bg.shown);
            const fs::path in = dir / src.name;
            src.write(in);
            const Saved s = encodeAndRead(dir, in, bg.options);
            const Rgb want = rgbOf(4, 2, [&](int x, int y) -> std::array<uint8_t, 3> {
                const auto c = colourAt(x, y);
                // Expected values come from the 8-bit colour and alpha for every source, the
                // 16-bit PNG included. The columns with alpha 0 and 255 must be exactly the
                // background and exactly the colour.
                return {overBg(c[0], kAlphas[x], bg.rgb[0]), overBg(c[1], kAlphas[x], bg.rgb[1]),
                        overBg(c[2], kAlphas[x], bg.rgb[2])};
            });
            EXPECT_EQ(firstDifference(s.rgb, want), "");
            // The note must name the colour used and appear once for the file, not once for each
            // transparent pixel or row.
            EXPECT_EQ(count(s.notes, std::string("transparency flattened onto ") + bg.shown), 1u) << s.notes;
        }
}

// ---------------------------------------------------------------------------
// netpbm

TEST(ClptoolInputs, NetpbmFormatsAreReadNatively) {
    // A 3 x 2 picture in each format.
    const Rgb colours = rgbOf(3, 2, [](int x, int y) -> std::array<uint8_t, 3> {
        return {uint8_t(x * 100 + y), uint8_t(200 - x * 50), uint8_t(y * 255)};
    });
    const Rgb bits = rgbOf(3, 2, [](int x, int y) -> std::array<uint8_t, 3> {
        // A checkerboard that starts white at the top left, which is the bit pattern 0 1 0 over 1
        // 0 1 in the PBM cases.
        const uint8_t v = (x + y) % 2 ? 0 : 255;  // PBM 1 is black
        return {v, v, v};
    });
    const Rgb greys = rgbOf(3, 2, [](int x, int y) -> std::array<uint8_t, 3> {
        // With maxval 15 a level is scaled by 255 / 15 = 17. The levels 0, 2, 4 and 1, 3, 5 become
        // 0, 34, 68 and 17, 51, 85, the numbers written out in the raw PGM and PAM cases.
        const uint8_t v = static_cast<uint8_t>((x * 2 + y) * 17);  // levels of maxval 15, scaled
        return {v, v, v};
    });
    // Appends the samples to its own copy of the header. Two-byte samples go high byte first, as
    // netpbm has them for a maxval above 255.
    auto raw = [](std::string header, const std::vector<unsigned>& samples, int bytesEach) {
        for (unsigned v : samples) {
            if (bytesEach == 2) header += char(v >> 8);
            header += char(v & 0xFF);
        }
        return bytesOf(header);
    };
    std::vector<unsigned> rgbSamples, rgbWide;
    for (uint8_t v : colours.px) {
        rgbSamples.push_back(v);
        // 257 = 65535 / 255, so the wide samples scale back to exactly the 8-bit colours, and the
        // 8-bit and 16-bit files share one expected picture.
        rgbWide.push_back(v * 257u);
    }
    struct Case {
        const char* what;
        Bytes file;
        int savedBits;
        // Null stands for the grey picture; the loop below puts it in.
        const Rgb* want;
    };
    // In the raw PBM each row takes a byte of its own with the leftmost pixel in the high bit:
    // 0x40 is 0 1 0 and 0xA0 is 1 0 1. PAM has the opposite sense, 1 for white, so its samples for
    // the same picture are inverted.
    const Case cases[] = {
        {"P1 plain PBM, digits run together", bytesOf("P1\n# comment\n3 2\n010\n101\n"), 1, &bits},
        // A comment may follow the magic at once, as netpbm and ImageMagick read it.
        {"P1 with a comment right after the magic", bytesOf("P1#c\n3 2\n010\n101\n"), 1, &bits},
        {"P4 raw PBM", bytesOf(std::string("P4 3 2\n\x40\xA0", 9)), 1, &bits},
        {"P2 plain PGM of maxval 15", bytesOf("P2 3 2 15\n0 2 4\n1 3 5\n"), 8, nullptr},
        {"P5 raw PGM", raw("P5\n3 2\n255\n", {0, 34, 68, 17, 51, 85}, 1), 8, &greys},
        {"P5 raw PGM of 16 bits", raw("P5\n3 2\n65535\n", {0, 34 * 257, 68 * 257, 17 * 257, 51 * 257, 85 * 257}, 2), 8, &greys},
        {"P3 plain PPM", [&] {
             std::string s = "P3\n3 2\n255\n";
             for (unsigned v : rgbSamples) s += std::to_string(v) + " ";
             return bytesOf(s);
         }(), 24, &colours},
        {"P6 raw PPM", raw("P6\n3 2\n255\n", rgbSamples, 1), 24, &colours},
        {"P6 raw PPM of 16 bits", raw("P6 3 2 65535\n", rgbWide, 2), 24, &colours},
        {"P7 PAM RGB", raw("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", rgbSamples, 1), 24, &colours},
        {"P7 PAM GRAYSCALE", raw("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n",
                                 {0, 34, 68, 17, 51, 85}, 1), 8, &greys},
        {"P7 PAM BLACKANDWHITE (1 is white)",
         raw("P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n", {1, 0, 1, 0, 1, 0}, 1), 1, &bits},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The formats are all written under one name, so the reader has only the content to tell
        // them apart by.
        const fs::path in = dir.write("in.pnm", c.file);
        const Saved s = encodeAndRead(dir, in);
        EXPECT_EQ(s.bits, c.savedBits);
        // Plain PGM of maxval 15: the levels 0, 2, 4 / 1, 3, 5 scaled to 255.
        const Rgb& want = c.want ? *c.want : greys;
        EXPECT_EQ(firstDifference(s.rgb, want), "");
    }
}

TEST(ClptoolInputs, DamagedNetpbmFilesAreRefusedBeforeTheyCostMemory) {
    // The first picture needs 4 * 4 * 3 = 48 bytes and has 20. The second claims 4 * 10^18
    // samples, a product that would overflow 32 bits, and has 10 bytes; it must be refused in the
    // same words as the first.
    const struct {
        const char* what;
        std::string file;
        const char* words;
    } cases[] = {
        {"rows missing", "P6\n4 4\n255\n" + std::string(20, 'x'), "truncated pixel data"},
        {"a huge claim in a small file", "P5\n2000000000 2000000000\n255\n" + std::string(10, 'x'), "truncated pixel data"},
        {"a sample past maxval", "P2 2 1 15\n3 99\n", "not a number up to maxval"},
        {"maxval 0", "P5 1 1 0\n\x01", "a maxval of 0"},
        {"no pixels", "P6 0 4 255\n", "no pixels"},
        {"PAM depth 5", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345", "only depths 1 to 4"},
        {"PAM without ENDHDR", "P7\nWIDTH 1\nHEIGHT 1\n", "without ENDHDR"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = dir.write("in.ppm", bytesOf(c.file));
        ToolRun r = clptool({"encode", in.string(), (dir / "out.clp").string()});
        EXPECT_EQ(r.code, 1) << describe(r);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << describe(r);
        // A refused input must leave no output behind. The directory is new and no case here
        // succeeds, so a file found at this point was written by a failed run.
        EXPECT_FALSE(fs::exists(dir / "out.clp"));
    }
}

// ---------------------------------------------------------------------------
// BMP headers

TEST(ClptoolInputs, EveryBmpHeaderKindIsRead) {
    // At 4 bits a row of five pixels fills two and a half bytes, so the reader has to cope with a
    // half-used byte as well as with row padding.
    const int w = 5, h = 3;
    const auto palette = testPalette(16);
    const Picture pic = makePicture(w, h, palette);
    struct Case {
        const char* what;
        uint32_t headerSize;
        int bits;
        uint32_t compression;
        // Set just for the cases with compression 3, which is BI_BITFIELDS. Red, green and blue
        // get 5, 6 and 5 bits; the alpha mask 0 means there is none.
        std::optional<std::array<uint32_t, 4>> masks;
    };
    const Case cases[] = {
        {"core (12)", 12, 4, 0, {}},
        {"OS/2 2.x short (16)", 16, 4, 0, {}},
        {"OS/2 2.x (64)", 64, 4, 0, {}},
        {"information (40)", 40, 4, 0, {}},
        {"version 2 (52) 5-6-5", 52, 16, 3, std::array<uint32_t, 4>{0xF800, 0x07E0, 0x001F, 0}},
        {"version 3 (56) 5-6-5", 56, 16, 3, std::array<uint32_t, 4>{0xF800, 0x07E0, 0x001F, 0}},
        {"version 4 (108)", 108, 4, 0, {}},
        {"version 5 (124)", 124, 4, 0, {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clptest::Dib dib;
        dib.width = w;
        dib.height = h;
        dib.bitsPerPixel = static_cast<uint16_t>(c.bits);
        dib.compression = c.compression;
        dib.headerSize = c.headerSize;
        dib.masks = c.masks;
        // The two resolutions differ, so that a reader or writer that swaps them is caught.
        dib.xPelsPerMeter = 3000;
        dib.yPelsPerMeter = 4000;
        Rgb want = pic.rgb;
        if (c.bits == 4) {
            dib.pixels = packRows(pic, 4);
            for (const auto& col : palette) {
                // Colour table entries are stored blue first, so the channels of each palette
                // colour are reversed here.
                dib.palette.insert(dib.palette.end(), {col[2], col[1], col[0]});
                if (c.headerSize != 12) dib.palette.push_back(0);  // the core header's table is RGB triples
            }
        } else {
            // 5-6-5: colours whose low bits the widening repeats.
            for (size_t i = 0; i < want.px.size(); ++i) {
                // The channels lie in px as triples, so index 1 of each triple is green, which has
                // six bits in 5-6-5.
                const int bitsOf = (i % 3 == 1) ? 6 : 5;
                const unsigned v = want.px[i] >> (8 - bitsOf);
                // Refills the low bits from the top ones so that full intensity stays 255. Red 200
                // keeps v = 25 and becomes 200 | 25 >> 2 = 206; green 200 keeps v = 50 and becomes
                // 200 | 50 >> 4 = 203.
                want.px[i] = static_cast<uint8_t>((v << (8 - bitsOf)) | (v >> (2 * bitsOf - 8)));
            }
            for (int y = h - 1; y >= 0; --y) {
                // BMP rows are padded to a multiple of four bytes: five pixels take 10 bytes and
                // the row is 12 long. Filling with zeros first gives the padding a defined value.
                Bytes row(clptest::strideOf(w, 16), 0);
                for (int x = 0; x < w; ++x) {
                    const uint8_t* p = want.at(x, y);
                    // The pixel is packed from the widened colour. Widening left the top bits
                    // alone, so the original field comes back: 206 >> 3 is 25 again.
                    const unsigned v = ((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3);
                    row[2 * x] = uint8_t(v);
                    row[2 * x + 1] = uint8_t(v >> 8);
                }
                dib.pixels.insert(dib.pixels.end(), row.begin(), row.end());
            }
        }
        const Bytes payload = clptest::dibPayload(dib);
        // The pixel offset is whatever comes before the pixels: header, masks if any, and colour
        // table. For the core header that is 12 + 16 * 3 = 60, for the 40-byte one 40 + 16 * 4 =
        // 104.
        const Bytes file = bmpFileOf(payload, static_cast<uint32_t>(payload.size() - dib.pixels.size()));
        const Saved s = encodeAndRead(dir, dir.write("in.bmp", file));
        // A 5-6-5 picture is saved at 24 bits, while a 4-bit one keeps its depth whatever its
        // header.
        EXPECT_EQ(s.bits, c.bits == 16 ? 24 : 4);
        EXPECT_EQ(firstDifference(s.rgb, want), "");
        // The 12-byte and 16-byte headers end before the resolution fields, so there is nothing to
        // carry over from them.
        if (c.headerSize >= 40) {
            EXPECT_EQ(s.xPelsPerMeter, 3000);
            EXPECT_EQ(s.yPelsPerMeter, 4000);
        }
    }
}

// ---------------------------------------------------------------------------
// JPEG

#if defined(CLP_HAVE_JPEG)
// A JPEG of flat 8 x 8 blocks (so that the lossy coding keeps them close).
// `exif`: an APP1 segment's data ("Exif\0\0" and a TIFF structure); `icc`: a
// colour profile, written as libjpeg writes one.
Bytes writeJpeg(int width, int height, bool grey, unsigned dpi, const std::function<std::array<uint8_t, 3>(int, int)>& colour,
               bool progressive = false, const Bytes& exif = {}, const Bytes& icc = {}) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it. It is a local of this function, so c must not outlive the call.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer and sets out and size; both are final only after
    // jpeg_finish_compress. The buffer then belongs to this function, which frees it after
    // copying.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = grey ? 1 : 3;
    c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // Needs in_color_space to be set already, and resets quality, sampling and density. The
    // settings that follow would be lost if they came before it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    // One by one sampling keeps chroma at full resolution. With the usual halved chroma, a colour
    // sample could mix neighbouring 8 x 8 blocks and the comparisons by block would drift.
    for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    // Unit 1 means dots per inch.
    c.density_unit = 1;
    c.X_density = static_cast<UINT16>(dpi);
    c.Y_density = static_cast<UINT16>(dpi);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    // Markers may be written only between jpeg_start_compress and the first scanline, so the Exif
    // data and the profile have to go here.
    if (!exif.empty()) jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    if (!icc.empty()) jpeg_write_icc_profile(&c, icc.data(), static_cast<unsigned>(icc.size()));
    // Long enough for three channels; a grey picture uses the first third of it.
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto px = colour(x, y);
            if (grey) {
                // A grey JPEG is made from the first channel alone, which is why the test that
                // reads one back compares just that channel.
                row[static_cast<size_t>(x)] = px[0];
            } else {
                std::copy(px.begin(), px.end(), row.begin() + 3 * x);
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}
#endif

#if defined(CLP_HAVE_JPEG)
// An Exif segment whose first IFD holds Orientation `o` (big-endian "MM", as
// cameras of one make write it, behind another tag).
Bytes exifWithOrientation(unsigned o) {
    // Six bytes of Exif signature, then the eight-byte TIFF header: byte order, the number 42 and
    // the offset of the first IFD. Offsets count from the "MM", so 8 points just behind this
    // header, where the entries are appended.
    Bytes e = bytesOf(std::string("Exif\0\0MM\0\x2A\0\0\0\x08", 14));
    // Each entry has 12 bytes: tag, type, count and a four-byte value field. "Zor" with its zero
    // fits into that field, so no offset is needed. A SHORT sits in the first two bytes of the
    // field, leaving o in the second one, so o must be below 256. The last four zeros say that no
    // further IFD follows.
    const uint8_t entries[] = {0, 2,                                        // two entries
                               0x01, 0x0F, 0, 2, 0, 0, 0, 4, 'Z', 'o', 'r', 0,  // Make, ASCII
                               0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, uint8_t(o), 0, 0,  // Orientation, SHORT
                               0, 0, 0, 0};
    e.insert(e.end(), std::begin(entries), std::end(entries));
    return e;
}
#endif

// The Exif orientation is applied, as Pillow's exif_transpose and
// ImageMagick's -auto-orient do; --no-auto-orient keeps the rows as stored.
TEST(ClptoolInputs, JpegExifOrientationIsApplied) {
#if !defined(CLP_HAVE_JPEG)
    GTEST_SKIP() << "built without libjpeg";
#else
    // Three blocks by two: the sides differ, so a missing or needless quarter turn already shows
    // in the size.
    const int w = 24, h = 16;  // blocks of 8 x 8, each its own colour
    auto block = [](int x, int y) -> std::array<uint8_t, 3> {
        const int b = x / 8 + 3 * (y / 8);
        return {uint8_t(30 + 40 * b), uint8_t(230 - 35 * b), uint8_t(b % 2 ? 220 : 20)};
    };
    TempDir dir;
    for (unsigned o = 1; o <= 8; ++o) {
        for (const bool keep : {false, true}) {
            SCOPED_TRACE("orientation " + std::to_string(o) + (keep ? ", --no-auto-orient" : ""));
            const fs::path in = dir.write("in.jpg", writeJpeg(w, h, false, 72, block, false, exifWithOrientation(o)));
            const Saved s = encodeAndRead(dir, in, keep ? std::vector<std::string>{"--no-auto-orient"} : std::vector<std::string>{});
            // With --no-auto-orient the tag must have no effect, so the result is expected to look
            // as it would for orientation 1.
            const unsigned shown = keep ? 1 : o;
            // Orientations 5 to 8 exchange rows and columns, so width and height are swapped.
            // These are ASSERTs because the loops below index pixels by that size.
            const bool turned = shown >= 5;
            ASSERT_EQ(s.rgb.width, turned ? h : w);
            ASSERT_EQ(s.rgb.height, turned ? w : h);
            // The middle of each block of the picture made, and the stored pixel it shows.
            for (int Y = 4; Y < s.rgb.height; Y += 8)
                for (int X = 4; X < s.rgb.width; X += 8) {
                    int x = X, y = Y;
                    // Maps a pixel of the result back to the stored one; 1 has no case and leaves
                    // it unchanged. For orientation 6, a quarter turn clockwise, the result's (4,
                    // 4) comes from x = 4, y = 16 - 1 - 4 = 11, so the lower left block must
                    // appear at the upper left.
                    switch (shown) {
                    case 2: x = w - 1 - X; break;
                    case 3: x = w - 1 - X; y = h - 1 - Y; break;
                    case 4: y = h - 1 - Y; break;
                    case 5: x = Y; y = X; break;
                    case 6: x = Y; y = h - 1 - X; break;
                    case 7: x = w - 1 - Y; y = h - 1 - X; break;
                    case 8: x = w - 1 - Y; y = X; break;
                    }
                    for (int k = 0; k < 3; ++k)
                        EXPECT_NEAR(int(s.rgb.at(X, Y)[k]), int(block(x, y)[k]), 12) << X << "," << Y;
                }
        }
    }
#endif
}

#if defined(CLP_HAVE_LCMS2)
// An RGB profile of linear light (sRGB's primaries and white, gamma 1).
Bytes linearLightProfile() {
    cmsCIExyY white;
    // A colour temperature of 6504 K gives, closely enough for this test, the D65 white that sRGB
    // uses.
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    // One curve serves all three channels. The profile keeps its own copy, so the curve is still
    // freed here, and just once.
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsUInt32Number n = 0;
    // Without a buffer the call just reports the size needed; the second call writes the profile
    // into a buffer of that size.
    cmsSaveProfileToMem(p, nullptr, &n);
    Bytes icc(n);
    cmsSaveProfileToMem(p, icc.data(), &n);
    cmsCloseProfile(p);
    cmsFreeToneCurve(linear);
    return icc;
}
#endif

// A colour profile is turned into sRGB through lcms2: mid grey in a profile
// of linear light is sRGB's 188, in a JPEG, a PNG's rows or its palette. A
// grey picture with a profile for colour keeps its values and says the
// profile was dropped.
TEST(ClptoolInputs, ColourProfilesBecomeSrgb) {
#if !defined(CLP_HAVE_LCMS2) || !defined(CLP_HAVE_PNG)
    GTEST_SKIP() << "built without lcms2 or libpng";
#else
    const Bytes icc = linearLightProfile();
    TempDir dir;
    struct Case {
        const char* what;
        fs::path file;
        int want;
        // Text that must appear on stderr. When it is empty, stderr has to be empty too.
        const char* note;
    };
    std::vector<Case> cases;
    PngExtras extras;
    extras.iccProfile = icc;
    // The files need different names because they are all written before the loop encodes the
    // first of them.
    const fs::path rgbPng = dir / "rgb.png", palettePng = dir / "palette.png";
    // Four rows of 12 bytes, that is four RGB pixels of 128 each. The palette picture reaches the
    // same grey through index 0; its other entry, black, is not used by any pixel.
    writePngFile(rgbPng, 4, 4, PNG_COLOR_TYPE_RGB, 8, {}, std::vector<Bytes>(4, Bytes(12, 128)), extras);
    writePngFile(palettePng, 4, 4, PNG_COLOR_TYPE_PALETTE, 8, {png_color{128, 128, 128}, png_color{0, 0, 0}},
                 std::vector<Bytes>(4, Bytes(4, 0)), extras);
    // 128 / 255 is 0.502 of full light; the sRGB curve gives 1.055 * 0.502^(1 / 2.4) - 0.055 =
    // 0.737, which is 188 of 255. An ignored profile would leave 128, far outside the tolerance of
    // 3.
    cases.push_back({"RGB PNG", rgbPng, 188, ""});
    cases.push_back({"palette PNG", palettePng, 188, ""});
#if defined(CLP_HAVE_JPEG)
    auto mid = [](int, int) { return std::array<uint8_t, 3>{128, 128, 128}; };
    cases.push_back({"JPEG", dir.write("linear.jpg", writeJpeg(16, 16, false, 72, mid, false, {}, icc)), 188, ""});
    cases.push_back({"grey JPEG", dir.write("grey.jpg", writeJpeg(16, 16, true, 72, mid, false, {}, icc)), 128,
                     "note: its colour profile was dropped: it is not for the picture's colours"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Saved s = encodeAndRead(dir, c.file);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(int(s.rgb.at(2, 2)[k]), c.want, 3);
        if (*c.note) {
            EXPECT_NE(s.notes.find(c.note), std::string::npos) << s.notes;
        } else {
            EXPECT_EQ(s.notes, "");
        }
    }
#endif
}

TEST(ClptoolInputs, JpegIsReadThroughLibjpeg) {
#if !defined(CLP_HAVE_JPEG)
    GTEST_SKIP() << "built without libjpeg";
#else
    auto block = [](int x, int y) -> std::array<uint8_t, 3> {
        const int b = x / 8 + 2 * (y / 8);
        return {uint8_t(40 + 60 * b), uint8_t(220 - 50 * b), uint8_t(b % 2 ? 200 : 30)};
    };
    TempDir dir;
    for (bool grey : {false, true}) {
        SCOPED_TRACE(grey ? "grey" : "colour");
        const Bytes jpeg = writeJpeg(16, 16, grey, 300, block);
        const Saved s = encodeAndRead(dir, dir.write("in.jpg", jpeg));
        EXPECT_EQ(s.bits, grey ? 8 : 24);
        // 300 / 0.0254 is 11811.02, rounded to whole pixels per metre.
        EXPECT_EQ(s.xPelsPerMeter, 11811);  // 300 per inch
        EXPECT_EQ(s.yPelsPerMeter, 11811);
        ASSERT_EQ(s.rgb.width, 16);
        ASSERT_EQ(s.rgb.height, 16);
        // The largest error over the whole picture is checked once, so a bad decode gives one
        // failure instead of hundreds.
        int worst = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                for (int k = 0; k < (grey ? 1 : 3); ++k)
                    worst = std::max(worst, std::abs(int(s.rgb.at(x, y)[k]) - int(block(x, y)[k])));
        EXPECT_LE(worst, 12);

        Bytes cut = jpeg;
        // Half the file still has its start, so it is recognised as a JPEG but ends early. It must
        // be refused, not saved as a partly filled picture.
        cut.resize(cut.size() / 2);
        ToolRun r = clptool({"encode", dir.write("cut.jpg", cut).string(), (dir / "cut.clp").string()});
        EXPECT_EQ(r.code, 1) << describe(r);
        EXPECT_NE(r.err.find("damaged JPEG"), std::string::npos) << describe(r);
        EXPECT_FALSE(fs::exists(dir / "cut.clp"));
    }
#endif
}

// A JPEG header that claims a huge picture is refused before the picture is
// allocated: beyond the pixel limit, or beyond what its data could make.
TEST(ClptoolInputs, JpegClaimsAreRefusedBeforeTheyCostMemory) {
#if !defined(CLP_HAVE_JPEG)
    GTEST_SKIP() << "built without libjpeg";
#elif defined(_WIN32)
    GTEST_SKIP() << "address-space caps are POSIX";
#else
    auto flat = [](int, int) { return std::array<uint8_t, 3>{90, 90, 90}; };
    const Bytes small = writeJpeg(16, 16, true, 72, flat);
    const Bytes progressive = writeJpeg(16, 16, true, 72, flat, true);
    // The frame header (SOF0, SOF2 when progressive) holds the height and
    // width behind its length and precision.
    auto claiming = [&](uint16_t width, uint16_t height, bool isProgressive = false) {
        Bytes b = isProgressive ? progressive : small;
        // Starts behind the two-byte start marker and stops while b[i + 8] is still inside the
        // data. From the marker at i come two bytes of marker, two of length and one of precision,
        // which puts the height at i + 5 and the width at i + 7. Only the first frame header is
        // changed; the compressed data stays that of a 16 x 16 picture.
        for (size_t i = 2; i + 8 < b.size(); ++i)
            if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
                b[i + 5] = uint8_t(height >> 8);
                b[i + 6] = uint8_t(height);
                b[i + 7] = uint8_t(width >> 8);
                b[i + 8] = uint8_t(width);
                break;
            }
        return b;
    };
    const struct {
        const char* what;
        // The frame header has 16 bits for each side. 60000 squared is 3.6 * 10^9, too much for a
        // signed 32-bit product. 12000 squared is 144000000, below the limit, so that claim has to
        // be caught by the file's size. 9000 squared is 81000000 and passes the limit only when
        // tripled, to 243000000.
        uint16_t width, height;
        bool progressive;
        const char* words;
    } cases[] = {
        {"past the pixel limit", 60000, 60000, false, "60000 x 60000 is 3600000000 pixels, above the limit of 178956970"},
        {"within it, but past what the data could make", 12000, 12000, false,
         "damaged JPEG: 12000 x 12000 pixels claimed by a file of "},
        // Its coefficients are held beside the picture: three times the bytes.
        {"progressive, within the limit but not three times over", 9000, 9000, true,
         "a progressive JPEG of 9000 x 9000 counts as 243000000 pixels"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Far below either picture.
        ToolRun r = clptool({"encode", dir.write("claim.jpg", claiming(c.width, c.height, c.progressive)).string(),
                             (dir / "claim.clp").string()},
                            capped(uint64_t{128} << 20));
        EXPECT_EQ(r.code, 1) << describe(r);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << describe(r);
        EXPECT_FALSE(fs::exists(dir / "claim.clp"));
    }
#endif
}

// ---------------------------------------------------------------------------
// What clptool says of files it does not read

#if defined(_WIN32)
// Windows reads GIF and TIFF through its own codecs: a damaged one is named.
TEST(ClptoolInputs, DamagedGifAndTiffAreNamed) {
    const struct {
        const char* name;
        std::string head;
        const char* words;
    } cases[] = {
        {"a.gif", "GIF89a\x01\x00\x01\x00", "damaged GIF: "},
        {"a.tif", std::string("II*\0\x08\0\0\0", 8), "damaged TIFF: "},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir.write(c.name, bytesOf(c.head));
        ToolRun r = clptool({"encode", in.string(), (dir / "out.clp").string()});
        EXPECT_EQ(r.code, 1) << describe(r);
        // The message must begin its complaint with the path, so that the user can tell which file
        // is meant.
        EXPECT_NE(r.err.find(in.string() + ": " + c.words), std::string::npos) << describe(r);
        EXPECT_FALSE(fs::exists(dir / "out.clp"));
    }
}
#endif

TEST(ClptoolInputs, OtherFormatsAreNamedWithHowToConvertThem) {
    // Each head holds little more than a signature. The GIF and TIFF rows are left out on Windows,
    // where the test above covers those formats.
    const struct {
        const char* name;
        std::string head;
        const char* words;
    } cases[] = {
#if !defined(_WIN32)
        {"a.gif", "GIF89a\x01\x00\x01\x00", "a GIF image, which clptool does not read"},
        {"a.tif", std::string("II*\0\x08\0\0\0", 8), "a TIFF image"},
#endif
        {"a.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "a WebP image"},
        {"a.txt", "just some words", "not an image clptool reads"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir.write(c.name, bytesOf(c.head));
        ToolRun r = clptool({"encode", in.string(), (dir / "out.clp").string()});
        EXPECT_EQ(r.code, 1) << describe(r);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << describe(r);
        // The advice repeats the path given and shows a pipe into encode reading standard input.
        // It is expected even for plain text that was not recognised as an image.
        EXPECT_NE(r.err.find("convert " + in.string() + " png:- | clptool encode - OUT.clp"), std::string::npos)
            << describe(r);
    }
}

// ---------------------------------------------------------------------------
// One bit, RLE8 that grows, resolution

// A 24-bit BMP of `rgb` (works in every build).
Bytes bmp24(const Rgb& rgb, int32_t pelsPerMeter = 0) {
    clptest::Dib dib;
    dib.width = rgb.width;
    dib.height = rgb.height;
    dib.bitsPerPixel = 24;
    // Both directions get the same value; the default 0 means that the file states no resolution.
    dib.xPelsPerMeter = dib.yPelsPerMeter = pelsPerMeter;
    // The palette indices are left empty, as packing at 24 bits works from the colours.
    Picture p{rgb.width, rgb.height, {}, rgb};
    dib.pixels = packRows(p, 24);
    return bmpFileOf(clptest::dibPayload(dib), 40);
}

TEST(ClptoolEncodeOneBit, IsBlackAndWhiteByBrightness) {
    // Left: dark purple text colour; right: a light yellow; below: mid grey.
    const Rgb picture = rgbOf(32, 40, [](int x, int y) -> std::array<uint8_t, 3> {
        // The grey area covers rows 8 to 39 at the full width, 1024 pixels, enough for a stable
        // share of white when dithered.
        if (y >= 8) return {100, 100, 100};
        return x < 16 ? std::array<uint8_t, 3>{90, 20, 110} : std::array<uint8_t, 3>{250, 240, 170};
    });
    TempDir dir;
    const fs::path in = dir.write("in.bmp", bmp24(picture));
    for (bool dither : {false, true}) {
        SCOPED_TRACE(dither ? "dithered" : "threshold");
        std::vector<std::string> options = {"--bpp", "1"};
        if (!dither) options.push_back("--no-dither");
        const Saved s = encodeAndRead(dir, in, options);
        ASSERT_EQ(s.bits, 1);
        // The order of the two entries is not prescribed, so a sorted copy is compared.
        std::vector<uint32_t> palette = s.palette;
        std::sort(palette.begin(), palette.end());
        EXPECT_EQ(palette, (std::vector<uint32_t>{0x000000, 0xFFFFFF}));
        // The palette was just shown to be black and white, so one channel is enough to tell which
        // of them a pixel is.
        EXPECT_EQ(*s.rgb.at(3, 3), 0) << "dark colours are black";
        EXPECT_EQ(*s.rgb.at(20, 3), 255) << "light colours are white";
        int white = 0;
        for (int y = 8; y < 40; ++y)
            for (int x = 0; x < 32; ++x) white += *s.rgb.at(x, y) == 255;
        // Grey 100 of 255: about 39 in 100 white pixels dithered, none by threshold.
        if (dither) {
            // 1024 * 100 / 255 is 401 white pixels. The margin of 40 leaves room for error carried
            // in from the coloured strip above and lost at the edges.
            EXPECT_NEAR(white, 1024 * 100 / 255, 40);
        } else {
            EXPECT_EQ(white, 0);
        }
    }
    // A picture of two colours keeps them.
    const Rgb twoColours = rgbOf(9, 5, [](int x, int y) -> std::array<uint8_t, 3> {
        return (x + y) % 3 ? std::array<uint8_t, 3>{200, 10, 10} : std::array<uint8_t, 3>{10, 10, 200};
    });
    // Neither colour is black or white, so mapping by brightness would change them. They must come
    // back exactly, even with dithering left on.
    const Saved s = encodeAndRead(dir, dir.write("two.bmp", bmp24(twoColours)), {"--bpp", "1"});
    EXPECT_EQ(s.bits, 1);
    EXPECT_EQ(firstDifference(s.rgb, twoColours), "");
}

// --no-dither at 4 and 8 bits: each pixel its nearest palette entry, so a
// block of one colour stays one colour; error diffusion breaks such blocks up.
TEST(ClptoolEncodeNoDither, KeepsFlatBlocksFlatAtFourAndEightBits) {
    // 20 x 20 blocks of 4 x 4 pixels, 400 colours: more than 8 bits hold.
    const Rgb picture = rgbOf(80, 80, [](int x, int y) -> std::array<uint8_t, 3> {
        // bx and by run from 0 to 19, so red and green reach at most 247 and together identify the
        // block. Hence all 400 colours are different.
        const int bx = x / 4, by = y / 4;
        return {static_cast<uint8_t>(bx * 13), static_cast<uint8_t>(by * 13), static_cast<uint8_t>((bx * 7 + by * 5) % 256)};
    });
    TempDir dir;
    const fs::path in = dir.write("in.bmp", bmp24(picture));
    for (const char* bpp : {"4", "8"})
        for (bool dither : {false, true}) {
            SCOPED_TRACE(std::string(bpp) + (dither ? " bits, dithered" : " bits, no dither"));
            std::vector<std::string> options = {"--bpp", bpp};
            if (!dither) options.push_back("--no-dither");
            const Saved s = encodeAndRead(dir, in, options);
            ASSERT_EQ(s.bits, std::stoi(bpp));
            int brokenBlocks = 0;
            for (int by = 0; by < 20; ++by)
                for (int bx = 0; bx < 20; ++bx) {
                    bool flat = true;
                    // Each pixel is compared with the top left one of its block, in the result
                    // itself. The test asks for evenness and leaves open which palette colour was
                    // chosen.
                    for (int y = 4 * by; y < 4 * by + 4; ++y)
                        for (int x = 4 * bx; x < 4 * bx + 4; ++x)
                            for (int c = 0; c < 3; ++c) flat = flat && s.rgb.at(x, y)[c] == s.rgb.at(4 * bx, 4 * by)[c];
                    brokenBlocks += !flat;
                }
            if (dither) {
                // More than a quarter of the 400 blocks must be broken up. This shows that
                // dithering is really on by default, without tying the test to an exact pattern.
                EXPECT_GT(brokenBlocks, 100);
            } else {
                EXPECT_EQ(brokenBlocks, 0);
            }
        }
}

TEST(ClptoolEncodeRle, SaysWhenRle8IsLargerThanUncompressed) {
    uint32_t seed = 12345;
    const Rgb noise = rgbOf(64, 32, [&](int, int) -> std::array<uint8_t, 3> {
        // A linear congruential generator with a fixed seed gives the same noise in each run;
        // unsigned overflow wraps by definition. The top byte is taken because the low bits of
        // such a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        const uint8_t g = static_cast<uint8_t>(seed >> 24);
        // Grey noise has at most 256 colours, so it fits an 8-bit palette, yet it has few runs for
        // RLE8 to shorten.
        return {g, g, g};
    });
    const Rgb flat = rgbOf(64, 32, [](int, int) -> std::array<uint8_t, 3> { return {10, 20, 30}; });
    TempDir dir;
    // 93 bytes before the DIB, 40 of header, 256 palette entries of four bytes and one byte a
    // pixel: 3205. A width of 64 is a multiple of four, so the rows have no padding to add.
    const uint64_t plain = 93 + 40 + 1024 + 64 * 32;
    const Saved noisy = encodeAndRead(dir, dir.write("noise.bmp", bmp24(noise)), {"--rle"});
    // Has to be taken before the next encode, which writes to the same out.clp.
    const uint64_t size = fs::file_size(dir / "out.clp");
    EXPECT_GT(size, plain);
    EXPECT_NE(noisy.notes.find("RLE8 made the file larger: " + std::to_string(size) + " bytes, against " +
                               std::to_string(plain) + " uncompressed"),
              std::string::npos)
        << noisy.notes;
    const Saved calm = encodeAndRead(dir, dir.write("flat.bmp", bmp24(flat)), {"--rle"});
    // A picture of one colour shrinks under RLE8, so nothing may be said about its size.
    EXPECT_EQ(calm.notes, "");
    ToolRun help = clptool({"encode", "--help"});
    EXPECT_NE(help.out.find("8 bits even for a picture of 16 colours"), std::string::npos) << help.out;
}

TEST(ClptoolEncodeResolution, ComesFromTheSource) {
    TempDir dir;
    const Rgb small = rgbOf(3, 2, [](int x, int y) -> std::array<uint8_t, 3> { return {uint8_t(x * 80), uint8_t(y * 90), 7}; });
    EXPECT_EQ(encodeAndRead(dir, dir.write("in.bmp", bmp24(small, 5906))).xPelsPerMeter, 5906);
    // PPM has no field for resolution, so 0, meaning unspecified, is expected and not some
    // invented default.
    EXPECT_EQ(encodeAndRead(dir, dir.write("in.ppm", bytesOf("P3 1 1 255 1 2 3"))).xPelsPerMeter, 0);
#if defined(CLP_HAVE_PNG)
    PngShape layout = pngShape(PNG_COLOR_TYPE_RGB, 8);
    // 3780 pixels per metre is about 96 per inch. PNG stores the value per metre, as the DIB does,
    // so it must arrive unchanged.
    layout.extras.pixelsPerMeter = 3780;
    writePng(dir / "in.png", 3, 2, layout, [](int x, int y) { return std::vector<unsigned>{unsigned(x), unsigned(y), 0}; });
    const Saved s = encodeAndRead(dir, dir / "in.png");
    EXPECT_EQ(s.xPelsPerMeter, 3780);
    EXPECT_EQ(s.yPelsPerMeter, 3780);
#endif
}

}  // namespace
}  // namespace clptooltest
