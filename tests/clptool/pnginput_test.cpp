// 8-bit RGB PNG input, which clptool reads past libpng's row reader: every
// row filter, rows of one pixel to several batches of rows, image data in
// chunks of a few bytes; damaged image data and a damaged end refused as
// libpng refuses them, and what libpng lets be (empty chunks, data past the
// last row, chunks after the data) let be. The cases passed with libpng's
// reader before it.
#include "harness.h"

#if defined(CLP_HAVE_PNG)
#include <zlib.h>
#endif

namespace clptooltest {
namespace {

#if defined(CLP_HAVE_PNG)
// Rows of every kind a filter meets: ramps, flat runs, noise, and values
// that wrap around 255.
Rgb pictureOf(int width, int height) {
    Rgb p;
    p.width = width;
    p.height = height;
    uint32_t s = static_cast<uint32_t>(width * 7919 + height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                s = s * 1664525u + 1013904223u;
                const int kind = (y / 3 + c) % 4;
                const int v = kind == 0 ? x * 5 + c * 80 : kind == 1 ? 200 : kind == 2 ? static_cast<int>(s >> 24) : 250 + x % 9;
                p.px.push_back(static_cast<uint8_t>(v));
            }
    return p;
}

std::vector<Bytes> rowsOf(const Rgb& p) {
    std::vector<Bytes> rows;
    for (int y = 0; y < p.height; ++y) rows.emplace_back(p.at(0, y), p.at(0, y) + 3 * p.width);
    return rows;
}

TEST(PngInput, EveryFilterAndChunkingReadsBack) {
    struct Case {
        const char* name;
        int width, height, filters;
        size_t idatBytes;
    };
    const Case cases[] = {
        {"none", 37, 50, PNG_FILTER_NONE, 0},
        {"sub", 37, 50, PNG_FILTER_SUB, 0},
        {"up", 37, 50, PNG_FILTER_UP, 0},
        {"average", 37, 50, PNG_FILTER_AVG, 0},
        {"paeth", 37, 50, PNG_FILTER_PAETH, 0},
        {"each row its own, tiny chunks", 37, 50, PNG_ALL_FILTERS, 7},
        {"one pixel, average", 1, 1, PNG_FILTER_AVG, 0},
        {"one column, paeth", 1, 40, PNG_FILTER_PAETH, 0},
        {"two pixels, paeth", 2, 3, PNG_FILTER_PAETH, 0},
        {"several batches of rows", 3001, 97, PNG_ALL_FILTERS, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const Rgb p = pictureOf(c.width, c.height);
        PngExtras extras;
        extras.filters = c.filters;
        extras.idatBytes = c.idatBytes;
        writePngFile(dir / "in.png", c.width, c.height, PNG_COLOR_TYPE_RGB, 8, {}, rowsOf(p), extras);
        ToolRun enc = clptool({"encode", (dir / "in.png").string(), (dir / "out.clp").string()});
        ASSERT_EQ(enc.code, 0) << c.name << ": " << describe(enc);
        ToolRun dec = clptool({"decode", (dir / "out.clp").string(), (dir / "back.bmp").string()});
        ASSERT_EQ(dec.code, 0) << c.name << ": " << describe(dec);
        EXPECT_EQ(firstDifference(readBmpFile(dir / "back.bmp"), p), "") << c.name;
    }
}

Bytes chunk(const char* type, const Bytes& data) {
    Bytes out = {uint8_t(data.size() >> 24), uint8_t(data.size() >> 16), uint8_t(data.size() >> 8), uint8_t(data.size())};
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));  // a null buffer resets it
    out.insert(out.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    return out;
}

Bytes zlibOf(const Bytes& raw) {
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(n);
    EXPECT_EQ(compress2(z.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
    z.resize(n);
    return z;
}

// A PNG of `width` x `height` RGB whose image data is `idat`, in chunks of
// `piece` bytes (0: one chunk).
Bytes pngOf(int width, int height, const Bytes& idat, size_t piece = 0) {
    Bytes f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const Bytes ihdr = {0, 0, uint8_t(width >> 8), uint8_t(width), 0, 0, uint8_t(height >> 8), uint8_t(height), 8, 2, 0, 0, 0};
    const Bytes head = chunk("IHDR", ihdr);
    f.insert(f.end(), head.begin(), head.end());
    const size_t step = piece ? piece : std::max<size_t>(1, idat.size());
    for (size_t at = 0; at < idat.size(); at += step) {
        const Bytes c = chunk("IDAT", Bytes(idat.begin() + static_cast<ptrdiff_t>(at),
                                            idat.begin() + static_cast<ptrdiff_t>(std::min(idat.size(), at + step))));
        f.insert(f.end(), c.begin(), c.end());
    }
    const Bytes end = chunk("IEND", {});
    f.insert(f.end(), end.begin(), end.end());
    return f;
}

TEST(PngInput, DamagedImageDataIsRefusedAsLibpngRefusesIt) {
    const int w = 29, h = 40;
    const Rgb p = pictureOf(w, h);
    Bytes raw;  // unfiltered rows, each with its filter byte
    for (int y = 0; y < h; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), p.at(0, y), p.at(0, y) + 3 * w);
    }
    const Bytes z = zlibOf(raw);
    Bytes badAdler = z;
    badAdler.back() ^= 1;
    Bytes badFilter = raw;
    badFilter[static_cast<size_t>(3 * w + 1) * 5] = 5;
    Bytes extra = raw;
    extra.resize(raw.size() + 300, 0);
    Bytes withEmpty = pngOf(w, h, Bytes(z.begin(), z.begin() + 20));
    {
        // An empty IDAT chunk between two halves of the data.
        const Bytes tail = pngOf(w, h, Bytes(z.begin() + 20, z.end()));
        withEmpty.resize(withEmpty.size() - 12);  // its IEND
        const Bytes empty = chunk("IDAT", {});
        withEmpty.insert(withEmpty.end(), empty.begin(), empty.end());
        withEmpty.insert(withEmpty.end(), tail.begin() + 33, tail.end());  // past its signature and IHDR
    }
    Bytes badCrc = pngOf(w, h, z);
    badCrc[33 + 8 + z.size()] ^= 0x55;  // the IDAT chunk's CRC
    const Bytes good = pngOf(w, h, z);
    // `extra` chunks between the image data and IEND.
    auto beforeEnd = [&](const Bytes& extraChunks) {
        Bytes f(good.begin(), good.end() - 12);
        f.insert(f.end(), extraChunks.begin(), extraChunks.end());
        f.insert(f.end(), good.end() - 12, good.end());
        return f;
    };
    Bytes badText = chunk("tEXt", {'a', 0, 'b'});
    badText.back() ^= 1;
    Bytes badEnd = good;
    badEnd.back() ^= 1;
    // The zlib header's window bits 16 (its check bits made right again).
    Bytes window64k = z;
    window64k[0] = 0x88;
    window64k[1] = static_cast<uint8_t>((window64k[1] & 0xE0) | (31 - ((0x88 << 8 | (window64k[1] & 0xE0)) % 31)) % 31);
    struct Case {
        const char* name;
        Bytes file;
        bool read;
    };
    const std::vector<Case> cases = {
        {"whole", good, true},
        {"in chunks of one byte", pngOf(w, h, z, 1), true},
        {"an empty chunk between", withEmpty, true},
        {"data past the last row", pngOf(w, h, zlibOf(extra)), true},
        {"a wrong adler32", pngOf(w, h, badAdler), false},
        {"no adler32", pngOf(w, h, Bytes(z.begin(), z.end() - 4)), false},
        {"a row short", pngOf(w, h, zlibOf(Bytes(raw.begin(), raw.end() - 3 * w - 1))), false},
        {"a filter type PNG has not", pngOf(w, h, zlibOf(badFilter)), false},
        {"a wrong chunk CRC", badCrc, false},
        {"a text chunk with a wrong CRC after the data", beforeEnd(badText), true},
        {"a palette after the data", beforeEnd(chunk("PLTE", {0, 0, 0})), true},
        {"no IEND", Bytes(good.begin(), good.end() - 12), false},
        {"a wrong IEND CRC", badEnd, false},
        {"cut in the image data", Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(41 + z.size() / 2)), false},
        {"a chunk after the data whose type is not four letters", beforeEnd(chunk("ab1d", {1})), false},
        {"a second IHDR after the data", beforeEnd(Bytes(good.begin() + 8, good.begin() + 33)), false},
        {"a deflate window past 32 KiB", pngOf(w, h, window64k), false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        writeBytes(dir / "in.png", c.file);
        fs::remove(dir / "out.clp");
        ToolRun enc = clptool({"encode", (dir / "in.png").string(), (dir / "out.clp").string()});
        if (!c.read) {
            EXPECT_NE(enc.code, 0) << c.name << ": " << describe(enc);
            EXPECT_NE(enc.err.find("damaged PNG"), std::string::npos) << c.name << ": " << enc.err;
            EXPECT_FALSE(fs::exists(dir / "out.clp")) << c.name;
            continue;
        }
        ASSERT_EQ(enc.code, 0) << c.name << ": " << describe(enc);
        ToolRun dec = clptool({"decode", (dir / "out.clp").string(), (dir / "back.bmp").string()});
        ASSERT_EQ(dec.code, 0) << c.name << ": " << describe(dec);
        EXPECT_EQ(firstDifference(readBmpFile(dir / "back.bmp"), p), "") << c.name;
    }
}
#endif

}  // namespace
}  // namespace clptooltest
