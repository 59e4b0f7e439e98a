// loadMemory against decoders that were written elsewhere: every well-formed
// BMP file built here from bytes goes to our independent reference decoder,
// ImageMagick, GraphicsMagick and Pillow, and is judged by all of them
// together (tests/support/oracles.h): a decoder that is missing or refuses a
// file is named with its version, one that misreads it is outvoted by two
// that agree with us, and no case passes unread. Pillow is not asked about
// RLE4 or deltas, which it is known to misread. The decoders run through a
// POSIX shell; the Windows build has gdi32 as its oracle instead.
#include <gtest/gtest.h>

#if defined(_WIN32)
TEST(Interop, NeedsPosixShell) { GTEST_SKIP() << "the other decoders are run on the POSIX build"; }
#else

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "bmpdecode_fixture.h"
#include "oracles.h"

namespace {

namespace fs = std::filesystem;
using bmptest::BmpShape;
using bmptest::Bytes;
using bmptest::Decoded;
using clptest::TempDir;

// ---------------------------------------------------------------------------
// Our side: the record as RGB, top row first

Bytes ourRgb(Decoded& d) {
    BitmapRecord& r = d.record();
    const Bytes palette = d.palette();
    Bytes out;
    out.reserve(static_cast<size_t>(r.width) * r.height * 3);
    for (int32_t py = 0; py < r.height; ++py) {
        const int32_t y = r.rowOrder == ROW_ORDER_BOTTOM_UP ? r.height - 1 - py : py;
        const Bytes row = d.rowBytes(y);
        const Bytes idx = r.bitsPerPixel <= 8 ? d.indices(y) : Bytes{};
        for (int32_t x = 0; x < r.width; ++x) {
            uint8_t red = 0, green = 0, blue = 0;
            switch (r.bitsPerPixel) {
            case 16: {
                const uint32_t v = row[2 * x] | (row[2 * x + 1] << 8);
                auto widen = [](uint32_t c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); };
                red = widen((v >> 10) & 31);
                green = widen((v >> 5) & 31);
                blue = widen(v & 31);
                break;
            }
            case 24:
            case 32: {
                const size_t at = static_cast<size_t>(x) * (r.bitsPerPixel / 8);
                blue = row[at];
                green = row[at + 1];
                red = row[at + 2];
                break;
            }
            default: {
                const size_t at = static_cast<size_t>(idx[x]) * 4;
                if (at + 3 <= palette.size()) {
                    blue = palette[at];
                    green = palette[at + 1];
                    red = palette[at + 2];
                }
            }
            }
            out.push_back(red);
            out.push_back(green);
            out.push_back(blue);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Well-formed files

struct Rng {
    uint64_t state;
    uint32_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
};

Bytes randomPalette(int count, Rng& rng, int entrySize = 4) {
    Bytes p;
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c) p.push_back(static_cast<uint8_t>(rng.next()));
        if (entrySize == 4) p.push_back(0);
    }
    return p;
}

Bytes randomBytes(size_t n, Rng& rng) {
    Bytes b(n);
    for (uint8_t& v : b) v = static_cast<uint8_t>(rng.next());
    return b;
}

// A stream that stays inside the picture: runs and absolute runs never pass
// the row end, deltas never leave the picture; rows may end early and some
// are skipped by deltas. Ends with end-of-bitmap.
// Pillow's limits: it reads a delta's two bytes twice, takes an end of line
// at the start of a row for no line at all, and refuses a stream that stops
// short of the last pixel.
struct StreamShape {
    bool pillowSafe = false;
};

Bytes wellFormedRle(int bpp, int32_t width, int32_t height, Rng& rng, StreamShape shape) {
    Bytes s;
    int32_t x = 0, y = 0;
    while (y < height) {
        const int32_t room = width - x;
        uint32_t choice = rng.below(12);
        if (shape.pillowSafe && choice == 1) choice = 2;
        if (shape.pillowSafe && choice == 0 && (x == 0 || y == height - 1) && room > 0) choice = 2;
        if (room == 0 || choice == 0) {
            if (y == height - 1) break;
            s.insert(s.end(), {0, 0});
            x = 0;
            ++y;
        } else if (choice == 1) {
            const auto dx = static_cast<int32_t>(rng.below(static_cast<uint32_t>(std::min(room, 255)) + 1));
            const auto dy = static_cast<int32_t>(rng.below(static_cast<uint32_t>(std::min(height - 1 - y, 3)) + 1));
            if (dx == 0 && dy == 0) continue;
            s.insert(s.end(), {0, 2, static_cast<uint8_t>(dx), static_cast<uint8_t>(dy)});
            x += dx;
            y += dy;
        } else if (choice <= 7 || room < 3) {
            const auto n = static_cast<int32_t>(1 + rng.below(static_cast<uint32_t>(std::min(room, 255))));
            s.push_back(static_cast<uint8_t>(n));
            s.push_back(static_cast<uint8_t>(rng.next()));
            x += n;
        } else {
            const auto n = static_cast<int32_t>(3 + rng.below(static_cast<uint32_t>(std::min(room, 255) - 2)));
            const size_t bytes = bpp == 8 ? static_cast<size_t>(n) : static_cast<size_t>(n + 1) / 2;
            s.push_back(0);
            s.push_back(static_cast<uint8_t>(n));
            Bytes data = randomBytes(bytes, rng);
            s.insert(s.end(), data.begin(), data.end());
            if (bytes & 1) s.push_back(0);
            x += n;
        }
    }
    s.insert(s.end(), {0, 1});
    return s;
}

struct InteropCase {
    std::string name;
    Bytes file;
    bool pillow = true;      // Pillow is a valid reference for this file
    int tolerance = 0;       // per channel, in 8-bit units
};

BmpShape rleShape(int bpp, int32_t w, int32_t h, uint64_t seed, StreamShape shape = {}) {
    Rng rng{seed};
    BmpShape s;
    s.width = w;
    s.height = h;
    s.bitsPerPixel = static_cast<uint16_t>(bpp);
    s.compression = bpp == 8 ? 1 : 2;
    s.palette = randomPalette(1 << bpp, rng);
    s.pixels = wellFormedRle(bpp, w, h, rng, shape);
    return s;
}

BmpShape rawShape(uint32_t headerSize, uint16_t bpp, int32_t w, int32_t h, uint64_t seed) {
    Rng rng{seed};
    BmpShape s;
    s.headerSize = headerSize;
    s.width = w;
    s.height = h;
    s.bitsPerPixel = bpp;
    if (bpp <= 8) s.palette = randomPalette(1 << bpp, rng, headerSize == 12 ? 3 : 4);
    s.pixels = randomBytes(static_cast<size_t>(bmptest::strideOf(w, bpp)) * (h < 0 ? -h : h), rng);
    return s;
}

// Decoders widen 5-bit channels to 8 bits with their own rounding; a wrong
// mask or shift is off by 8 or more.
constexpr int kFiveBitSlack = 4;

std::vector<InteropCase> interopCases() {
    std::vector<InteropCase> cases;
    const StreamShape plain{true};
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        const std::string n = std::to_string(seed);
        cases.push_back({"Rle8Seed" + n, bmptest::bmpFile(rleShape(8, 37, 23, seed)), false});
        cases.push_back({"Rle4Seed" + n, bmptest::bmpFile(rleShape(4, 37, 23, seed)), false});
        cases.push_back({"Rle8NoDeltaSeed" + n, bmptest::bmpFile(rleShape(8, 37, 23, seed, plain))});
    }
    cases.push_back({"Rle8Wide", bmptest::bmpFile(rleShape(8, 600, 40, 7)), false});
    cases.push_back({"Rle4Wide", bmptest::bmpFile(rleShape(4, 600, 40, 7)), false});
    cases.push_back({"Rle8WideNoDelta", bmptest::bmpFile(rleShape(8, 600, 40, 8, plain))});
    {
        // Rows the stream never reaches, a row skipped by a delta, and an end
        // of bitmap short of the last pixel.
        BmpShape s = rleShape(8, 9, 5, 3);
        s.pixels = {3, 1, 0, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 2, 2, 1, 1, 9, 0, 1};
        cases.push_back({"Rle8Sparse", bmptest::bmpFile(s), false});
    }
    for (uint16_t bpp : {1, 4, 8, 16, 24, 32})
        cases.push_back({"Rgb" + std::to_string(bpp), bmptest::bmpFile(rawShape(40, bpp, 13, 7, bpp)), true,
                         bpp == 16 ? kFiveBitSlack : 0});
    cases.push_back({"Core8", bmptest::bmpFile(rawShape(12, 8, 13, 7, 21))});
    cases.push_back({"Core24", bmptest::bmpFile(rawShape(12, 24, 13, 7, 22))});
    cases.push_back({"V5Rgb8", bmptest::bmpFile(rawShape(124, 8, 13, 7, 23))});
    cases.push_back({"V4Rgb24TopDown", bmptest::bmpFile(rawShape(108, 24, 13, -7, 24))});
    cases.push_back({"Rgb24TopDown", bmptest::bmpFile(rawShape(40, 24, 13, -7, 25))});
    cases.push_back({"Rgb8TopDown", bmptest::bmpFile(rawShape(40, 8, 13, -7, 26))});
    {
        BmpShape s = rawShape(40, 16, 13, 7, 27);
        s.compression = 3;
        s.masks = {0xF800, 0x07E0, 0x001F, 0};
        // The record keeps green in 5 of its 6 bits: half a 5-bit step more.
        cases.push_back({"Bitfields565", bmptest::bmpFile(s), true, kFiveBitSlack + 2});
    }
    {
        BmpShape s = rawShape(40, 16, 13, 7, 28);
        s.compression = 3;
        s.masks = {0x7C00, 0x03E0, 0x001F, 0};
        cases.push_back({"Bitfields555", bmptest::bmpFile(s), true, kFiveBitSlack});
    }
    {
        BmpShape s = rawShape(40, 32, 13, 7, 29);
        s.compression = 3;
        s.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
        cases.push_back({"Bitfields8888", bmptest::bmpFile(s)});
    }
    {
        BmpShape s = rawShape(108, 32, 13, 7, 30);
        s.compression = 3;
        s.masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0};
        cases.push_back({"V4BitfieldsBgr", bmptest::bmpFile(s), false});
    }
    return cases;
}

void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

class Interop : public ::testing::TestWithParam<InteropCase> {};

TEST_P(Interop, PixelsAgree) {
    const InteropCase& c = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path bmp = dir.write("in.bmp", c.file);

    Decoded d(c.file);
    ASSERT_EQ(d.status(), CLP_OK);
    const Bytes ours = ourRgb(d);

    const auto readings = clptest::readWithEveryDecoder(c.file, bmp, 3, dir.path(), c.pillow);
    const clptest::Judgement j = clptest::judgePixels(ours, readings, 3, d.record().width, c.tolerance);
    EXPECT_TRUE(j.agreed) << j.report;
    // Named in the log even when the case passes, so that a decoder that
    // stopped reading a case after an update is seen.
    std::cout << j.report;
}

INSTANTIATE_TEST_SUITE_P(Decoders, Interop, ::testing::ValuesIn(interopCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace

#endif
