// clptool decode against decoders written elsewhere on 32-bit DIBs and OS/2
// 2.x headers: each DIB, built here from bytes, is wrapped into a clipboard
// file and decoded by clptool, and written as a .bmp file for our independent
// reference decoder, ImageMagick, GraphicsMagick and Pillow to read; clptool's
// picture, alpha included, is judged by all of them together
// (tests/support/oracles.h). On the Windows build (no POSIX shell) skipped.
#include <gtest/gtest.h>

#if defined(_WIN32)
TEST(ToolDecodeOracles, NeedsPosixShell) { GTEST_SKIP() << "the other decoders run on the POSIX build"; }
#else

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bmpreference.h"
#include "harness.h"
#include "oracles.h"

namespace clptooltest {
namespace {

using clptest::bmpFileOf;
using clptest::Dib;
using clptest::Entry;

// One picture with what is expected of it. pixelsAt counts from the start of the DIB, not of the
// .bmp file, and must agree with the header, masks and palette that dib describes.
struct Case {
    std::string name;
    Dib dib;
    uint32_t pixelsAt;
    int pngColourType;  // 2 RGB, 3 indexed, 6 RGBA
};

// 3 x 2 pictures, bottom row first, with alpha that ranges over 0 to 255.
const std::vector<uint32_t> kAlphaPixels = {0x80123456, 0x00FF0000, 0x7F00FF00,
                                            0xFF0000FF, 0x40808080, 0x01FFFFFF};

// Builds a 3 x 2 picture from six 32-bit values. A row is 12 bytes, already a multiple of four, so
// the values need no padding between rows.
Case dib32(const std::string& name, uint32_t headerSize, uint32_t compression,
           std::optional<std::array<uint32_t, 4>> masks, const std::vector<uint32_t>& values,
           int pngColourType) {
    Case c;
    c.name = name;
    c.dib.width = 3;
    c.dib.height = 2;
    c.dib.bitsPerPixel = 32;
    c.dib.compression = compression;
    c.dib.headerSize = headerSize;
    c.dib.masks = masks;
    c.dib.pixels = clptest::u32s(values);
    // With a 40-byte header and bit fields, three 4-byte masks stand between header and pixels: 40
    // + 12 = 52. The longer headers hold the masks themselves, so there the pixels follow the
    // header directly.
    c.pixelsAt = headerSize == 40 && compression == 3 ? 52 : headerSize;
    c.pngColourType = pngColourType;
    return c;
}

Case os2(const std::string& name, uint32_t headerSize, uint16_t bits) {
    Case c;
    c.name = name;
    c.dib.width = 3;
    c.dib.height = 2;
    c.dib.bitsPerPixel = bits;
    c.dib.headerSize = headerSize;
    // Palettes are full, 16 entries at 4 bits and 256 at 8, so any pixel byte generated below is a
    // valid index. The third channel wraps at 256: entry 37 gets 259 - 256 = 3.
    if (bits <= 8) {
        for (int i = 0; i < (1 << bits); ++i)
            c.dib.palette.insert(c.dib.palette.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                                       static_cast<uint8_t>(i * 7), 0});
    }
    const uint32_t stride = clptest::strideOf(3, bits);
    // The pattern also fills the padding at the end of each row, so a reader that mistakes the
    // stride shows wrong pixels. At 24 bits a row has 9 bytes of pixels in a stride of 12.
    for (uint32_t i = 0; i < 2 * stride; ++i) c.dib.pixels.push_back(static_cast<uint8_t>(i * 37 + 5));
    // Palette entries take four bytes: the 36-byte header at 8 bits puts the pixels at 36 + 1024 =
    // 1060, the 60-byte one at 4 bits at 60 + 64 = 124.
    c.pixelsAt = headerSize + static_cast<uint32_t>(c.dib.palette.size());
    c.pngColourType = bits <= 8 ? 3 : 2;
    return c;
}

std::vector<Case> cases() {
    const std::array<uint32_t, 4> bgr = {0xFF0000, 0xFF00, 0xFF, 0};
    const std::array<uint32_t, 4> bgra = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    return {
        // The documented format leaves the fourth byte of BI_RGB pixels unused.
        dib32("BI_RGB 32, a fourth byte that is not alpha", 40, 0, std::nullopt, kAlphaPixels, 2),
        dib32("BI_RGB 32, fourth byte zero", 40, 0, std::nullopt,
              {0x00123456, 0x00FF0000, 0x0000FF00, 0x000000FF, 0x00808080, 0x00FFFFFF}, 2),
        dib32("BI_RGB 32 behind a 124-byte header", 124, 0, std::nullopt, kAlphaPixels, 2),
        dib32("bit fields 8-8-8", 40, 3, bgr, kAlphaPixels, 2),
        dib32("bit fields 8-8-8-8 with alpha, 124-byte header", 124, 3, bgra, kAlphaPixels, 6),
        dib32("bit fields 8-8-8-8 with alpha, 56-byte header", 56, 3, bgra, kAlphaPixels, 6),
        dib32("bit fields 8-8-8-8 with alpha, 108-byte header, opaque", 108, 3, bgra,
              {0xFF123456, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFF808080, 0xFFFFFFFF}, 2),
        dib32("bit fields R, G, B, A bytes", 108, 3,
              std::array<uint32_t, 4>{0xFF, 0xFF00, 0xFF0000, 0xFF000000}, kAlphaPixels, 6),
        os2("OS/2 2.x, 64-byte header, 24 bits", 64, 24),
        os2("OS/2 2.x, 36-byte header, 8 bits", 36, 8),
        os2("OS/2 2.x, 44-byte header, 8 bits", 44, 8),
        os2("OS/2 2.x, 60-byte header, 4 bits", 60, 4),
    };
}

// clptool's output as RGBA, top row first: the PNG through libpng, the BMP
// through the reference decoder.
std::optional<Bytes> outputRgba(const fs::path& out) {
    if (out.extension() == ".bmp") {
        auto pic = clptest::referenceDecodeBmp(readBytes(out));
        if (!pic) return std::nullopt;
        return pic->rgba;
    }
#if defined(CLP_HAVE_PNG)
    PngImage png;
    std::string error;
    if (!readPngFile(out, png, error, true)) return std::nullopt;
    return png.rgb.px;
#else
    return std::nullopt;
#endif
}

TEST(ToolDecodeOracles, SamePictureAsTheOtherDecodersShow) {
    std::cout << "decoders: " << clptest::outsideDecoderVersions() << "\n";
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Bytes dib = clptest::dibPayload(c.dib);
        const Bytes bmpFile = bmpFileOf(dib, c.pixelsAt);
        const fs::path bmp = dir.write("original.bmp", bmpFile);
        const fs::path clp =
            dir.write("picture.clp", clptest::buildClipboardFile({Entry{CF_DIB, "DIB Bitmap", dib, {}, {}}}));
        const auto readings = clptest::readWithEveryDecoder(bmpFile, bmp, 4, dir.path());
        for (const char* ext : {".png", ".bmp"}) {
            SCOPED_TRACE(ext);
#if !defined(CLP_HAVE_PNG)
            if (std::string(ext) == ".png") continue;
#endif
            const fs::path out = dir / (std::string("decoded") + ext);
            ToolRun r = clptool({"decode", clp.string(), out.string()});
            ASSERT_EQ(r.code, 0) << describe(r);
            const auto got = outputRgba(out);
            ASSERT_TRUE(got.has_value()) << out;
            const clptest::Judgement j = clptest::judgePixels(*got, readings, 4, c.dib.width);
            EXPECT_TRUE(j.agreed) << j.report;
            std::cout << c.name << ext << ":\n" << j.report;
            // Alpha only where the picture uses it.
            if (std::string(ext) == ".png") {
                EXPECT_EQ(readBytes(out).at(25), c.pngColourType);
            }
        }
    }
}

}  // namespace
}  // namespace clptooltest

#endif
