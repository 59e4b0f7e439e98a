// Windows' own gdi32 as a second, independent RLE decoder. Well-formed BI_RLE8
// and BI_RLE4 streams (written here, drawn at random, and the RLE8 files our
// save writes) are decoded by SetDIBits into an 8-bit DIB section that has the
// same palette (all colours distinct, so the indices come through unchanged)
// and compared with what our kernel's loadMemory makes of them.
//
// Only pixels the stream writes are compared: each stream is decoded twice,
// over two different fills, and a pixel counts as written where both agree.
// (What a decoder does with the pixels a stream skips, or with damaged
// streams, is its own choice and no reference.) Every pixel is also held
// against the tests' own reference decoder, so that a gdi32 that refuses a
// stream after a Wine update is named, with Wine's version, and the stream
// is still compared with an independent decoder.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bmpdecode_fixture.h"
#include "bmpreference.h"
#include "clptest.h"
#include "zkservices.h"

namespace {

using bmptest::Bytes;

// Palette indices per stored row, row 0 the bottom row.
using Picture = std::vector<Bytes>;

// gdi32's decoding of `stream` over a fill of `fill`, or nothing when gdi32
// refuses the stream.
std::optional<Picture> gdiDecode(int bpp, int32_t w, int32_t h, const Bytes& stream,
                                 const Bytes& palette, uint8_t fill) {
    struct Info {
        BITMAPINFOHEADER header;
        RGBQUAD colours[256];
    };
    Info target{};
    target.header.biSize = sizeof(BITMAPINFOHEADER);
    target.header.biWidth = w;
    target.header.biHeight = h;  // bottom-up, like the stream
    target.header.biPlanes = 1;
    target.header.biBitCount = 8;
    target.header.biCompression = BI_RGB;
    target.header.biClrUsed = 256;
    Bytes all = bmptest::rampPalette(256);  // distinct behind the stream's entries too
    std::memcpy(all.data(), palette.data(), std::min(palette.size(), all.size()));
    std::memcpy(target.colours, all.data(), 1024);

    Info source = target;
    source.header.biBitCount = static_cast<WORD>(bpp);
    source.header.biCompression = bpp == 8 ? BI_RLE8 : BI_RLE4;
    source.header.biSizeImage = static_cast<DWORD>(stream.size());
    source.header.biClrUsed = 1u << bpp;

    HDC dc = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&target), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
    std::optional<Picture> out;
    if (dib && bits) {
        const size_t stride = bmptest::strideOf(w, 8);
        std::memset(bits, fill, stride * static_cast<size_t>(h));
        int lines = SetDIBits(dc, dib, 0, static_cast<UINT>(h), stream.data(),
                              reinterpret_cast<BITMAPINFO*>(&source), DIB_RGB_COLORS);
        GdiFlush();
        if (lines > 0) {
            Picture p;
            for (int32_t y = 0; y < h; ++y) {
                const uint8_t* row = static_cast<const uint8_t*>(bits) + stride * y;
                p.emplace_back(row, row + w);
            }
            out = p;
        }
    }
    if (dib) DeleteObject(dib);
    DeleteDC(dc);
    return out;
}

struct Comparison {
    bool gdiRead = false;
    int64_t written = 0;
    int64_t mismatches = 0;
    std::string first;  // where the first mismatch is
    int64_t referenceMismatches = 0;
    std::string firstFromReference;
};

// "Wine 8.0", or "Windows" where ntdll is not Wine's.
std::string gdiName() {
    using Version = const char*(__cdecl*)();
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto version = ntdll ? reinterpret_cast<Version>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                         : nullptr;
    return version ? std::string("gdi32 of Wine ") + version() : std::string("gdi32 of Windows");
}

// Our decoding against gdi32's over the pixels the stream writes.
Comparison compare(int bpp, int32_t w, int32_t h, const Bytes& stream, const Bytes& palette) {
    Comparison c;
    auto a = gdiDecode(bpp, w, h, stream, palette, 0xEE);
    auto b = gdiDecode(bpp, w, h, stream, palette, 0x11);
    c.gdiRead = a && b;
    const auto reference = clptest::referenceRleIndices(bpp == 4, w, h, stream.data(), stream.size());

    bmptest::BmpShape layout;
    layout.width = w;
    layout.height = h;
    layout.bitsPerPixel = static_cast<uint16_t>(bpp);
    layout.compression = bpp == 8 ? 1 : 2;
    layout.palette = palette;
    layout.pixels = stream;
    bmptest::Decoded ours(bmptest::bmpFile(layout));
    EXPECT_EQ(ours.status(), CLP_OK);
    if (ours.status() != CLP_OK) return c;
    for (int32_t y = 0; y < h; ++y) {
        Bytes mine = ours.indices(y);
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t r = reference[static_cast<size_t>(y)][static_cast<size_t>(x)];
            if (mine[x] != r && c.referenceMismatches++ == 0)
                c.firstFromReference = "stored row " + std::to_string(y) + " x " + std::to_string(x) + ": ours " +
                                       std::to_string(mine[x]) + ", the reference " + std::to_string(r);
            if (!c.gdiRead) continue;
            uint8_t g = (*a)[y][x];
            if (g != (*b)[y][x]) continue;  // not written by the stream
            ++c.written;
            if (mine[x] != g) {
                if (c.mismatches++ == 0)
                    c.first = "stored row " + std::to_string(y) + " x " + std::to_string(x) +
                              ": ours " + std::to_string(mine[x]) + ", gdi32 " +
                              std::to_string(g);
            }
        }
    }
    return c;
}

struct StreamCase {
    std::string name;
    int bpp;
    int32_t width, height;
    Bytes stream;
};

// Well-formed streams: encoded and absolute runs (odd ones with their pad
// byte), ends of line, deltas that stay inside the picture, end of bitmap.
const std::vector<StreamCase>& streamCases() {
    static const std::vector<StreamCase> cases = {
        {"Rle8RunsAndEnds", 8, 6, 3, {3, 1, 3, 2, 0, 0, 6, 3, 0, 0, 2, 4, 0, 1}},
        {"Rle8OddAbsoluteRunWithPad", 8, 6, 2, {0, 3, 5, 6, 7, 0, 3, 9, 0, 0, 6, 8, 0, 1}},
        {"Rle8EvenAbsoluteRun", 8, 6, 1, {0, 4, 5, 6, 7, 8, 2, 9, 0, 1}},
        {"Rle8DeltaRightAndUp", 8, 6, 3, {2, 1, 0, 2, 2, 1, 2, 7, 0, 1}},
        {"Rle8DeltaWithinRow", 8, 6, 2, {0, 2, 3, 0, 1, 5, 0, 0, 1, 6, 0, 1}},
        {"Rle8FullLengthRuns", 8, 300, 1, {255, 7, 45, 8, 0, 1}},
        {"Rle8WidthNotAMultipleOfFour", 8, 5, 2, {5, 200, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 1}},
        {"Rle4RunAlternatesNibbles", 4, 7, 1, {5, 0x12, 2, 0x33, 0, 1}},
        {"Rle4RunAtOddPixel", 4, 7, 1, {1, 0x30, 4, 0x56, 2, 0x99, 0, 1}},
        {"Rle4AbsoluteRunOf3", 4, 7, 1, {0, 3, 0x12, 0x30, 4, 0x77, 0, 1}},
        {"Rle4AbsoluteRunOf5WithPad", 4, 7, 1, {0, 5, 0x12, 0x34, 0x50, 0, 2, 0x66, 0, 1}},
        {"Rle4AbsoluteRunAtOddPixel", 4, 7, 1, {1, 0x90, 0, 3, 0xAB, 0xC0, 3, 0xDD, 0, 1}},
        {"Rle4DeltaRightAndUp", 4, 7, 2, {1, 0x10, 0, 2, 3, 1, 2, 0x23, 0, 1}},
        {"Rle4EndOfLine", 4, 7, 2, {2, 0x12, 0, 0, 7, 0x34, 0, 1}},
    };
    return cases;
}

class RleOracle : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RleOracle, OursAgreesWithGdi32) {
    const StreamCase& s = GetParam();
    Comparison c = compare(s.bpp, s.width, s.height, s.stream, bmptest::rampPalette(1 << s.bpp));
    EXPECT_EQ(c.referenceMismatches, 0) << c.firstFromReference;
    if (!c.gdiRead) {
        std::printf("%s could not read this well-formed stream; compared with the reference decoder only\n",
                    gdiName().c_str());
        return;
    }
    EXPECT_GT(c.written, 0);
    EXPECT_EQ(c.mismatches, 0) << c.first;
}

INSTANTIATE_TEST_SUITE_P(Streams, RleOracle, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) { return info.param.name; });

// A random well-formed stream for a w x h picture: runs and absolute runs that
// fit their row, ends of line, deltas that land inside the picture, one end of
// bitmap.
Bytes randomStream(std::mt19937& rng, int bpp, int32_t w, int32_t h) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int maxIndex = (1 << bpp) - 1;
    Bytes s;
    int32_t x = 0, y = 0;
    while (y < h) {
        if (x >= w) {
            if (y == h - 1) break;
            s.insert(s.end(), {0, 0});
            ++y;
            x = 0;
            continue;
        }
        const int room = std::min(255, w - x);
        const int op = pick(0, 19);
        if (op < 9 || room < 3) {  // encoded run
            int n = pick(1, std::min(room, pick(0, 3) == 0 ? 255 : 8));
            uint8_t v = bpp == 8 ? static_cast<uint8_t>(pick(0, 255))
                                 : static_cast<uint8_t>(pick(0, maxIndex) << 4 | pick(0, maxIndex));
            s.push_back(static_cast<uint8_t>(n));
            s.push_back(v);
            x += n;
        } else if (op < 16) {  // absolute run
            int n = pick(3, std::min(room, pick(0, 3) == 0 ? 255 : 12));
            s.push_back(0);
            s.push_back(static_cast<uint8_t>(n));
            int bytes = bpp == 8 ? n : (n + 1) / 2;
            for (int i = 0; i < bytes; ++i) {
                if (bpp == 8) {
                    s.push_back(static_cast<uint8_t>(pick(0, 255)));
                } else {
                    int hi = pick(0, maxIndex), lo = 2 * i + 1 < n ? pick(0, maxIndex) : 0;
                    s.push_back(static_cast<uint8_t>(hi << 4 | lo));
                }
            }
            if (bytes % 2) s.push_back(static_cast<uint8_t>(pick(0, 255)));  // pad
            x += n;
        } else if (op < 18) {  // delta, staying inside the picture
            int dy = pick(0, std::min(2, h - 1 - y));
            if (dy == 0 && x >= w - 1) continue;  // no room to move right
            int dx = pick(dy ? 0 : 1, std::min(255, w - 1 - x));
            s.insert(s.end(), {0, 2, static_cast<uint8_t>(dx), static_cast<uint8_t>(dy)});
            x += dx;
            y += dy;
        } else if (y < h - 1) {  // end of line before the row is full
            s.insert(s.end(), {0, 0});
            ++y;
            x = 0;
        }
    }
    s.insert(s.end(), {0, 1});
    return s;
}

TEST(RleOracleRandom, RandomWellFormedStreamsAgree) {
    std::mt19937 rng(20261222);
    for (int bpp : {8, 4}) {
        for (int i = 0; i < 150; ++i) {
            int32_t w = std::uniform_int_distribution<int32_t>(1, i % 10 == 0 ? 700 : 40)(rng);
            int32_t h = std::uniform_int_distribution<int32_t>(1, 12)(rng);
            Bytes stream = randomStream(rng, bpp, w, h);
            Comparison c = compare(bpp, w, h, stream, bmptest::rampPalette(1 << bpp));
            ASSERT_EQ(c.referenceMismatches, 0) << bpp << " bpp, case " << i << ": " << c.firstFromReference;
            if (!c.gdiRead) {
                std::printf("%s could not read random stream %d at %d bpp; compared with the reference only\n",
                            gdiName().c_str(), i, bpp);
                continue;
            }
            ASSERT_GT(c.written, 0) << bpp << " bpp, case " << i;
            ASSERT_EQ(c.mismatches, 0)
                << bpp << " bpp, case " << i << ", " << w << " x " << h << ": " << c.first;
        }
    }
}

// The RLE8 files our save writes decode under gdi32 to every pixel of the
// source, in the source's colours.
struct SavedPicture {
    std::string name;
    int32_t width, height;
    std::vector<Bytes> rows;  // stored rows, bottom first
};

std::vector<SavedPicture> savedPictures() {
    std::vector<SavedPicture> out;
    auto make = [&](std::string name, int32_t w, int32_t h, auto pixel) {
        SavedPicture p{std::move(name), w, h, {}};
        for (int32_t y = 0; y < h; ++y) {
            Bytes row(static_cast<size_t>(w));
            for (int32_t x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(pixel(x, y));
            p.rows.push_back(row);
        }
        out.push_back(std::move(p));
    };
    make("OnePixel", 1, 1, [](int, int) { return 7; });
    make("Flat", 37, 3, [](int, int) { return 200; });
    make("AllDifferent", 37, 3, [](int x, int y) { return x * 7 + y; });
    make("Pairs", 37, 4, [](int x, int y) { return x / 2 + y; });
    make("Triples", 31, 4, [](int x, int y) { return (x / 3) * 5 + y; });
    make("LongRuns", 700, 3, [](int x, int y) { return x < 300 ? 1 : x < 301 ? 2 : 3 + y; });
    make("RunsBetweenLiterals", 64, 5,
         [](int x, int y) { return (x / 5) % 2 ? 9 : x * 3 + y; });
    std::mt19937 rng(93);
    for (int k = 0; k < 6; ++k) {
        int32_t w = std::uniform_int_distribution<int32_t>(1, 300)(rng);
        int32_t h = std::uniform_int_distribution<int32_t>(1, 8)(rng);
        SavedPicture p{"Random" + std::to_string(k), w, h, {}};
        for (int32_t y = 0; y < h; ++y) {
            Bytes row;
            while (static_cast<int32_t>(row.size()) < w) {
                int n = std::uniform_int_distribution<int>(1, k % 2 ? 3 : 40)(rng);
                uint8_t v = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng));
                for (int i = 0; i < n && static_cast<int32_t>(row.size()) < w; ++i)
                    row.push_back(k % 3 == 2 ? static_cast<uint8_t>(v + i) : v);
            }
            p.rows.push_back(row);
        }
        out.push_back(std::move(p));
    }
    return out;
}

uint32_t u32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(RleOracleSaved, OurRle8FilesDecodeToTheirSource) {
    const Bytes palette = bmptest::rampPalette(256);
    for (const SavedPicture& p : savedPictures()) {
        SCOPED_TRACE(p.name);
        BitmapRecord source{};
        ASSERT_EQ(zkHostCreateBitmap(&source, p.width, p.height, 8, palette.data(), 256,
                                     ROW_ORDER_BOTTOM_UP),
                  CLP_OK);
        for (int32_t y = 0; y < p.height; ++y)
            std::memcpy(zkHostBitmapRow(&source, y), p.rows[y].data(), p.rows[y].size());
        clptest::TempFile file;
        SaveRequest r = clptest::saveRequest(file, &source, 8, CLP_RLE_FORMAT_ID);
        ASSERT_EQ(fltSave(&r), CLP_OK);
        zkHostFreeBitmap(&source);

        // The one CF_DIB entry: header, 256 colours, then the stream.
        Bytes clp = file.read();
        ASSERT_GE(clp.size(), 93u + 1064u);
        const size_t offset = u32(clp, 10), length = u32(clp, 6);
        ASSERT_EQ(offset + length, clp.size());
        const Bytes payload(clp.begin() + offset, clp.end());
        ASSERT_EQ(u32(payload, 16), 1u);  // BI_RLE8
        const Bytes filePalette(payload.begin() + 40, payload.begin() + 1064);
        const Bytes stream(payload.begin() + 1064, payload.end());

        // The source's colours, as the reference and as gdi32 read the stream.
        auto wrongPixels = [&](const Picture& decoded) {
            int64_t wrong = 0;
            std::string first;
            for (int32_t y = 0; y < p.height; ++y)
                for (int32_t x = 0; x < p.width; ++x) {
                    const uint8_t* got = &filePalette[4 * decoded[y][x]];
                    const uint8_t* want = &palette[4 * p.rows[y][x]];
                    if (std::memcmp(got, want, 3) != 0 && wrong++ == 0)
                        first = "row " + std::to_string(y) + " x " + std::to_string(x);
                }
            return std::make_pair(wrong, first);
        };
        const Picture reference =
            clptest::referenceRleIndices(false, p.width, p.height, stream.data(), stream.size());
        const auto [referenceWrong, referenceFirst] = wrongPixels(reference);
        EXPECT_EQ(referenceWrong, 0) << "the reference decoder's first wrong pixel at " << referenceFirst;
        // And our own decoder reads the same stream the same way.
        Comparison c = compare(8, p.width, p.height, stream, filePalette);
        EXPECT_EQ(c.referenceMismatches, 0) << c.firstFromReference;

        auto a = gdiDecode(8, p.width, p.height, stream, filePalette, 0xEE);
        auto b = gdiDecode(8, p.width, p.height, stream, filePalette, 0x11);
        if (!a || !b) {
            std::printf("%s could not read the stream we wrote for %s; compared with the reference only\n",
                        gdiName().c_str(), p.name.c_str());
            continue;
        }
        int64_t unwritten = 0;
        for (int32_t y = 0; y < p.height; ++y)
            for (int32_t x = 0; x < p.width; ++x) unwritten += (*a)[y][x] != (*b)[y][x];
        EXPECT_EQ(unwritten, 0) << "pixels the stream never writes";
        const auto [wrong, first] = wrongPixels(*a);
        EXPECT_EQ(wrong, 0) << "first wrong pixel at " << first;
        EXPECT_EQ(c.written, int64_t{p.width} * p.height);
        EXPECT_EQ(c.mismatches, 0) << c.first;
    }
}

}  // namespace
#endif
