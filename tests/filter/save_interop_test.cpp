// The RLE8 files we write, unwrapped into BMP files, decoded by general image
// decoders that nobody here wrote: the pixels must be the ones we saved.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <iostream>

#include "clpbytes.h"
#include "clptest.h"
#include "oracles.h"
#include "filter_internal.h"

namespace {

using clptest::Bytes;

// The argument is a whole shell command, not just a path. Its output is discarded and the exit
// status alone decides, so a missing program and a failing import both give false.
bool haveProgram(const std::string& check) { return std::system((check + " >/dev/null 2>&1").c_str()) == 0; }

// A file that cannot be opened gives an empty result, which the callers' size checks then reject.
Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Picture {
    int32_t width, height;
    std::vector<Bytes> lines;  // palette indices, top line first
    Bytes quads;               // 256 RGBQUADs
};

// Screenshot-like runs, noise, equal pairs and long literal stretches.
Picture makePicture(int32_t width, int32_t height, uint32_t seed) {
    // The standard fixes the output of mt19937, and the code takes plain remainders of it instead
    // of using a distribution, so a seed gives the same picture on every platform.
    std::mt19937 rng(seed);
    Picture p{width, height, {}, {}};
    // RGBQUAD order is blue, green, red, reserved: entry 3 is 3, 252, 35 (3 * 97 = 291, less 256),
    // 0. Blue equals the index, so no two entries share a colour and a wrong index shows up as a
    // wrong colour.
    for (int i = 0; i < 256; ++i)
        p.quads.insert(p.quads.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                       static_cast<uint8_t>((i * 97) & 0xFF), 0});
    for (int32_t y = 0; y < height; ++y) {
        Bytes line;
        while (static_cast<int32_t>(line.size()) < width) {
            uint32_t kind = rng() % 4;
            // Kind 0 is a run of 1 to 400 pixels, kind 1 noise of 1 to 300, and kinds 2 and 3 an
            // equal pair. An RLE8 count is one byte, so the lengths above 255 force the encoder to
            // split.
            size_t length = kind == 0 ? 1 + rng() % 400 : kind == 1 ? 1 + rng() % 300 : 2;
            uint8_t v = static_cast<uint8_t>(rng());
            // The second condition cuts the last stretch off at the width, so each line ends with
            // exactly that many pixels.
            for (size_t i = 0; i < length && static_cast<int32_t>(line.size()) < width; ++i)
                line.push_back(kind == 1 ? static_cast<uint8_t>(rng()) : v);
        }
        p.lines.push_back(line);
    }
    return p;
}

// Saves the picture as an RLE8 clipboard file through the filter and returns
// the CF_DIB payload as a BMP file.
Bytes saveAsBmp(const Picture& pic, int32_t rowOrder) {
    BitmapRecord source{};
    EXPECT_EQ(zkHostCreateBitmap(&source, pic.width, pic.height, 8, pic.quads.data(), 256, rowOrder), CLP_OK);
    for (int32_t line = 0; line < pic.height; ++line) {
        int32_t stored = rowOrder == ROW_ORDER_BOTTOM_UP ? pic.height - 1 - line : line;
        std::copy(pic.lines[line].begin(), pic.lines[line].end(), zkHostBitmapRow(&source, stored));
    }
    clptest::TempFile file;
    SaveRequest r = clptest::saveRequest(file, &source, 8, CLP_RLE_FORMAT_ID);
    EXPECT_EQ(fltSave(&r), CLP_OK);
    zkHostFreeBitmap(&source);

    Bytes clp = file.read();
    EXPECT_GE(clp.size(), 93u + 1064u);
    // 93 bytes of clipboard header and entry, then 40 of bitmap header and 1024 of colour table. A
    // shorter file returns here, before the length field and the slice below are read out of
    // range.
    if (clp.size() < 93 + 1064) return {};
    EXPECT_EQ(readU32le(&clp[6]), clp.size() - 93);
    // A BITMAPFILEHEADER in place of the clipboard file's header and entry.
    return clptest::bmpFileOf(Bytes(clp.begin() + 93, clp.end()), 1064);
}

class SaveInterop : public testing::Test {
protected:
    // Writes the BMP of the picture and returns its path.
    std::string writeBmp(const Picture& pic, int32_t rowOrder) {
        // The row order is part of the name, so the two passes of a test do not overwrite each
        // other's BMP.
        return dir_.write("picture" + std::to_string(rowOrder) + ".bmp", saveAsBmp(pic, rowOrder)).string();
    }
    clptest::TempDir dir_;
};

const int32_t kRowOrders[] = {ROW_ORDER_BOTTOM_UP, ROW_ORDER_TOP_DOWN};

TEST_F(SaveInterop, PillowDecodesTheSameIndices) {
    const std::string python = "/usr/bin/python3";
    if (!haveProgram(python + " -c 'import PIL.Image'")) GTEST_SKIP() << "Pillow is not installed";
    Picture pic = makePicture(613, 41, 99);
    for (int32_t rowOrder : kRowOrders) {
        SCOPED_TRACE(rowOrder);
        std::string bmp = writeBmp(pic, rowOrder);
        std::string raw = (dir_ / "pillow.raw").string();
        // The size is written out in the script and must follow the makePicture call above.
        // Requiring mode 'P' makes tobytes() give one palette index per pixel, top line first,
        // which compares directly with pic.lines.
        std::string script =
            "import sys, PIL.Image as I\n"
            "im = I.open(sys.argv[1]); im.load()\n"
            "assert im.mode == 'P' and im.size == (613, 41), (im.mode, im.size)\n"
            "open(sys.argv[2], 'wb').write(im.tobytes())\n";
        std::string scriptPath = (dir_ / "decode.py").string();
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before the interpreter opens it.
        std::ofstream(scriptPath) << script;
        ASSERT_EQ(std::system((python + " " + scriptPath + " " + bmp + " " + raw).c_str()), 0);
        Bytes got = readAll(raw);
        ASSERT_EQ(got.size(), size_t{613} * 41);
        for (int32_t line = 0; line < 41; ++line)
            ASSERT_EQ(Bytes(got.begin() + line * 613, got.begin() + (line + 1) * 613), pic.lines[line])
                << "line " << line;
    }
}

// Every decoder there is (our reference, ImageMagick, GraphicsMagick, Pillow)
// judged together: one that is missing or refuses the file is named, and the
// colours must be what the picture holds (tests/support/oracles.h).
TEST_F(SaveInterop, DecodersShowTheSameColours) {
#if defined(_WIN32)
    GTEST_SKIP() << "the other decoders are run on the POSIX build";
#else
    Picture pic = makePicture(377, 29, 7);
    Bytes want;
    for (int32_t line = 0; line < pic.height; ++line)
        for (int32_t x = 0; x < pic.width; ++x) {
            const uint8_t* q = &pic.quads[4 * pic.lines[line][x]];
            want.insert(want.end(), {q[2], q[1], q[0]});
        }
    for (int32_t rowOrder : kRowOrders) {
        SCOPED_TRACE(rowOrder);
        const Bytes file = saveAsBmp(pic, rowOrder);
        const std::string bmp = dir_.write("decoders" + std::to_string(rowOrder) + ".bmp", file).string();
        const auto readings = clptest::readWithEveryDecoder(file, bmp, 3, dir_.path());
        const clptest::Judgement j = clptest::judgePixels(want, readings, 3, pic.width);
        EXPECT_TRUE(j.agreed) << j.report;
        std::cout << j.report;
    }
#endif
}

}  // namespace
