// Small files that claim huge work, through the real clptool under a cap on
// its address space: each ends in a clean refusal (exit 1, the reason named)
// or a success that stays within the cap. The caps are guards against a run
// that is not bounded, not measurements (bench/hostile-cost measures).
#include <cstdlib>

#include "harness.h"
#if defined(CLP_HAVE_PNG)
#include <zlib.h>
#endif
#if defined(CLP_HAVE_JPEG)
#include "jpegfixture.h"
#endif

namespace {

using namespace clptooltest;
using clptest::appendU32be;
using clptest::Dib;
using clptest::Entry;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A PNG chunk: length, type, data and the CRC of type and data (zlib's, which
// comes with libpng). The Windows cross build has neither and skips every
// test that writes these PNGs: there the CRC is 0.
void chunk(Bytes& png, const char* kind, const Bytes& data) {
    appendU32be(png, static_cast<uint32_t>(data.size()));
    Bytes body(kind, kind + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
#if defined(CLP_HAVE_PNG)
    appendU32be(png, static_cast<uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
#else
    appendU32be(png, 0);
#endif
}

// A grey PNG that claims `width` x `height` and holds no rows at all.
Bytes hollowPng(uint32_t width, uint32_t height) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    appendU32be(ihdr, width);
    appendU32be(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});  // zlib of nothing
    chunk(png, "IEND", {});
    return png;
}

// A zlib stream of `n` zero bytes, small however large `n` is: one block of
// fixed codes, a literal 0 and then matches of 258 bytes at distance 1.
Bytes zlibOfZeros(uint64_t n) {
    Bytes z = {0x78, 0x01};
    uint32_t bits = 0;
    int used = 0;
    auto put = [&](uint32_t value, int count) {  // least significant bit first
        for (int i = 0; i < count; ++i) {
            bits |= ((value >> i) & 1u) << used;
            if (++used == 8) {
                z.push_back(static_cast<uint8_t>(bits));
                bits = 0;
                used = 0;
            }
        }
    };
    auto code = [&](uint32_t value, int count) {  // Huffman codes go most significant bit first
        for (int i = count - 1; i >= 0; --i) put((value >> i) & 1u, 1);
    };
    put(1, 1);  // the last block
    put(1, 2);  // fixed codes
    uint64_t left = n;
    if (left > 0) {
        code(0x30, 8);  // literal 0
        --left;
    }
    for (; left >= 258; left -= 258) {
        code(0xC5, 8);  // length 258
        code(0, 5);     // distance 1
    }
    for (; left > 0; --left) code(0x30, 8);
    code(0, 7);  // end of block
    if (used) z.push_back(static_cast<uint8_t>(bits));
    appendU32be(z, static_cast<uint32_t>((n % 65521) << 16 | 1));  // Adler-32 of n zeros
    return z;
}

// An RGBA PNG of `width` x `height`, every pixel transparent black: its
// rows, filter bytes and all, are zeros, interlaced or not.
Bytes transparentPng(uint32_t width, uint32_t height, bool interlaced = false) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    appendU32be(ihdr, width);
    appendU32be(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, static_cast<uint8_t>(interlaced ? 1 : 0)});
    chunk(png, "IHDR", ihdr);
    uint64_t raw = uint64_t{height} * (1 + 4 * uint64_t{width});
    if (interlaced) {
        static const uint32_t kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                               {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        raw = 0;
        for (const auto& p : kPasses) {
            if (p[0] >= width || p[1] >= height) continue;
            raw += uint64_t{(height - p[1] + p[3] - 1) / p[3]} * (1 + 4 * uint64_t{(width - p[0] + p[2] - 1) / p[2]});
        }
    }
    chunk(png, "IDAT", zlibOfZeros(raw));
    chunk(png, "IEND", {});
    return png;
}

// An RLE payload whose stream is the end-of-bitmap escape alone.
Bytes rleBomb(int32_t width, int32_t height, uint16_t bits) {
    Dib d;
    d.width = width;
    d.height = height;
    d.bitsPerPixel = bits;
    d.compression = bits == 8 ? 1 : 2;
    d.palette = clptest::greyPalette(1 << bits);
    d.pixels = {0, 1};
    return clptest::dibPayload(d);
}

Bytes clp(const std::vector<Entry>& entries) { return clptest::buildClipboardFile(entries); }

Bytes textOf(size_t width, size_t lineFeeds) {
    Bytes t(width, 'W');
    t.insert(t.end(), lineFeeds, '\n');
    return t;
}

Bytes bmpOf(const Bytes& dib, uint32_t colours) { return clptest::bmpFileOf(dib, 40 + 4 * colours); }

struct HostileCase {
    const char* name;
    Bytes input;
    const char* inputName;
    std::vector<std::string> command;  // before the input; the output follows it
    const char* outputName;            // empty for none
    int code;
    const char* words;  // in what the tool says
};

TEST(ToolHostile, SmallFilesClaimingHugeWorkAreRefusedOrBounded) {
#if defined(_WIN32)
    GTEST_SKIP() << "address-space caps are POSIX";
#endif
    std::vector<HostileCase> cases = {
        {"RLE8 46340 x 46340, end of bitmap only", clp({Entry{CF_DIB, "", rleBomb(46340, 46340, 8), {}, {}}}),
         "rle8.clp", {"decode"}, "out.png", 1, "46340 x 46340 is 2147395600 pixels, above the limit of 178956970"},
        {"the same to BMP", clp({Entry{CF_DIB, "", rleBomb(46340, 46340, 8), {}, {}}}), "rle8.clp", {"decode"},
         "out.bmp", 1, "--max-pixels"},
        {"RLE4 46340 x 46340", clp({Entry{CF_DIB, "", rleBomb(46340, 46340, 4), {}, {}}}), "rle4.clp", {"decode"},
         "out.png", 1, "image too large"},
        {"RLE8 BMP 46340 x 46340 to encode", bmpOf(rleBomb(46340, 46340, 8), 256), "bomb.bmp", {"encode"},
         "out.clp", 1, "46340 x 46340 is 2147395600 pixels"},
        {"12,000 characters and 12,000 line feeds", clp({Entry{CF_TEXT, "", textOf(12000, 12000), {}, {}}}),
         "text.clp", {"decode"}, "out.png", 1, "84000 x 192016"},
        {"RLE8 1 x 100,000,000", clp({Entry{CF_DIB, "", rleBomb(1, 100000000, 8), {}, {}}}), "tall.clp",
         {"decode"}, "out.png", 1, "counted as 6400000000 (a row narrower than 64 pixels counts as 64)"},
        {"one character and a million line feeds", clp({Entry{CF_TEXT, "", textOf(1, 1000000), {}, {}}}),
         "feeds.clp", {"decode"}, "out.png", 1, "7 x 16000016"},
        {"PNG of 1 x 2147483647", hollowPng(1, 2147483647), "tall.png", {"encode"}, "out.clp", 1,
         "1 x 2147483647 is 2147483647 pixels"},
        {"PNG of 2147483647 x 1", hollowPng(2147483647, 1), "wide.png", {"encode"}, "out.clp", 1,
         "2147483647 x 1 is 2147483647 pixels"},
        // The save writes a row a call: rows of encode count as 256 pixels at least.
        {"PNG of 1 x 100,000,000: narrow rows count as 256 pixels", hollowPng(1, 100000000), "narrow.png",
         {"encode"}, "out.clp", 1, "counted as 25600000000 (a row narrower than 256 pixels counts as 256)"},
        {"PNG of 63 x 2,796,202", hollowPng(63, 2796202), "tall.png", {"encode"}, "out.clp", 1,
         "63 x 2796202 is 176160726 pixels, counted as 715827712"},
        // Within the pixel limit, but more rows than deflate can make of the file.
        {"PNG claiming 13000 x 13000 in 65 bytes", hollowPng(13000, 13000), "hollow.png", {"encode"}, "out.clp", 1,
         "damaged PNG: 13000 x 13000 pixels claimed by a file of 65 bytes"},
        {"a text claiming 2 GiB in a 97-byte file", clp({Entry{CF_TEXT, "", {'A', 'B', 'C', 'D'}, 0x7FFFFFF0u, {}}}),
         "short.clp", {"info"}, "", 1, "truncated file: entry 0's text claims 2147483632 bytes at offset 93, but the file has 97"},
        {"the same decoded", clp({Entry{CF_TEXT, "", {'A', 'B', 'C', 'D'}, 0x7FFFFFF0u, {}}}), "short.clp",
         {"decode"}, "out.png", 1, "truncated file"},
        {"an RLE entry claiming 2 GiB", clp({Entry{CF_DIB, "", rleBomb(8, 8, 8), 0x7FFFFFF0u, {}}}), "rlelen.clp",
         {"decode"}, "out.bmp", 1, "truncated file: entry 0's bitmap claims 2147483632 bytes"},
        {"a row of 150 MB that the file cannot hold",
         clp({Entry{CF_DIB, "", clptest::dibPayload(Dib{50000000, 1, 24, 0, 0, 0, 0, 0, 40, {}, {1, 2, 3}, {}}), {}, {}}}),
         "row.clp", {"decode"}, "out.bmp", 1, "truncated file: entry 0's bitmap claims rows of 150000000 bytes"},
        {"32-bit rows of 160 MB that the file cannot hold",
         clp({Entry{CF_DIB, "", clptest::dibPayload(Dib{40000000, 1, 32, 0, 0, 0, 0, 0, 40, {}, {1, 2, 3, 4}, {}}), {}, {}}}),
         "row32.clp", {"decode"}, "out.png", 1, "truncated file: entry 0's bitmap claims rows of 160000000 bytes"},
        {"a negative text length", clp({Entry{CF_TEXT, "", {'A'}, 0xFFFFFFF0u, {}}}), "negative.clp", {"info"}, "", 1,
         "claims a length of -16 bytes"},
    };
#if defined(CLP_HAVE_JPEG)
    // A few bytes a scan make the decoder go over the picture once more;
    // arithmetic coding takes data that ends early without a word.
    auto jpeg = [](clptest::JpegSpec s) { return clptest::makeJpeg(s); };
    auto named = [](const char* name) {
        Bytes b;
        EXPECT_TRUE(clptest::namedHostileJpeg(name, b)) << name;
        return b;
    };
    const std::vector<HostileCase> jpegs = {
        {"JPEG: one AC scan of 4096 x 4096 300 times", jpeg({4096, 4096, 1, false, true, false, false, 300}),
         "scans.jpg", {"encode"}, "out.clp", 1, "JPEG refused: its 257 scans so far decode 67371008 blocks"},
        {"JPEG: 600 arithmetic scans of 64 x 64", jpeg({64, 64, 1, true, true, false, false, 600}), "arith.jpg",
         {"encode"}, "out.clp", 1, "JPEG refused: more than 500 scans"},
        {"JPEG: AC scans before any DC scan", jpeg({64, 64, 1, false, true, false, false, 0, false, true}),
         "bogus.jpg", {"encode"}, "out.clp", 1, "damaged JPEG: Inconsistent progression sequence"},
        {"JPEG: 100 scans behind stray bytes", jpeg({64, 64, 1, false, true, false, false, 100, true}),
         "stray.jpg", {"encode"}, "out.clp", 1, "damaged JPEG: more than 64 corrupt-data warnings"},
        // Sequential, yet every coefficient is held: the components come in
        // scans of their own. Two bytes a sample beside the picture.
        {"JPEG: 10000 x 17800 in three arithmetic scans, padded to 100 KB", named("three-scans"), "three.jpg",
         {"encode"}, "out.clp", 1, "a JPEG of 10000 x 17800 in several scans counts as 534000000 pixels"},
        {"JPEG: CMYK 13000 x 13000 in four scans, padded", named("cmyk-padded"), "cmyk.jpg", {"encode"}, "out.clp",
         1, "counts as 619684000 pixels"},
        // Comments in front of the first scan buy no size.
        {"JPEG: the same without a limit", named("three-scans"), "three.jpg", {"encode", "--max-pixels", "0"},
         "out.clp", 1, "pixels claimed by a file of 100000 bytes, 47 of them from the first scan on"},
    };
    cases.insert(cases.end(), jpegs.begin(), jpegs.end());
#endif
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto in = dir.write(c.inputName, c.input);
        std::vector<std::string> args = c.command;
        args.push_back(in.string());
        if (*c.outputName) args.push_back((dir / c.outputName).string());
        ToolRun r = clptool(args, capped(128 * kMiB));
        EXPECT_EQ(r.code, c.code) << describe(r);
        EXPECT_NE((r.err + r.out).find(c.words), std::string::npos) << describe(r);  // info reports on stdout
        if (*c.outputName) {
            EXPECT_FALSE(fs::exists(dir / c.outputName));
        }
    }
}

// Small files that are within the pixel limit cost about the picture they
// make and no more: the cap is the picture's pixel bytes and a fifth, with a
// little room for the program itself.
TEST(ToolHostile, BoundedSuccessesCostAboutTheirPicture) {
#if defined(_WIN32)
    GTEST_SKIP() << "address-space caps are POSIX";
#endif
    if (kImageExt != ".png") GTEST_SKIP() << "built without PNG support";
    const struct {
        const char* name;
        Bytes input;
        const char* inputName;
        const char* command;
        const char* outputName;
        uint64_t pixelBytes;  // of the picture made
    } cases[] = {
        // Rows with an alpha channel are flattened as they come, not after
        // a whole second copy of the picture in libpng's layout.
        {"RGBA PNG of 4000 x 4000 in 62 KB", transparentPng(4000, 4000), "rgba.png", "encode", "out.clp",
         uint64_t{4000} * 3 * 4000},
        // Interlaced: each pass's pixels are put in their place as they come,
        // without libpng's copy of the whole picture to combine the passes.
        {"interlaced RGBA PNG of 4000 x 4000", transparentPng(4000, 4000, true), "rgba-i.png", "encode", "out.clp",
         uint64_t{4000} * 3 * 4000},
        // BMP rows go out as they come: the filter's decoded picture is all there is.
        {"RLE8 of 6000 x 6000 to BMP", clp({Entry{CF_DIB, "", rleBomb(6000, 6000, 8), {}, {}}}), "rle8.clp",
         "decode", "out.bmp", uint64_t{6000} * 6000},
        // PNG rows run top first, so the output holds the picture: once, beside
        // the few rows the kernel's RLE decoder keeps.
        {"RLE8 of 6000 x 6000 to PNG", clp({Entry{CF_DIB, "", rleBomb(6000, 6000, 8), {}, {}}}), "rle8.clp",
         "decode", "out.png", uint64_t{6000} * 6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto in = dir.write(c.inputName, c.input);
        ToolRun r = clptool({c.command, in.string(), (dir / c.outputName).string()},
                            capped(c.pixelBytes / 5 * 6 + 24 * kMiB));
        EXPECT_EQ(r.code, 0) << describe(r);
        EXPECT_TRUE(fs::exists(dir / c.outputName));
    }
}

// The limit comes from --max-pixels, else CLPTOOL_MAX_PIXELS; 0 lifts it.
TEST(ToolHostile, PixelLimitFromTheOptionOrTheEnvironment) {
    TempDir dir;
    auto in = dir.write("64.clp", clp({Entry{CF_DIB, "", rleBomb(64, 64, 8), {}, {}}}));
    const std::string out = (dir / "out.bmp").string();
    struct Case {
        std::vector<std::string> options;
        const char* env;  // CLPTOOL_MAX_PIXELS, or null
        int code;
        const char* words;
    } cases[] = {
        {{"--max-pixels", "4095"}, nullptr, 1, "64 x 64 is 4096 pixels, above the limit of 4095 pixels"},
        {{"--max-pixels", "4096"}, nullptr, 0, ""},
        {{}, "4095", 1, "above the limit of 4095"},
        {{"--max-pixels=0"}, "4095", 0, ""},  // the option wins
        {{}, "0", 0, ""},
        {{"--max-pixels", "lots"}, nullptr, 2, "--max-pixels takes a whole number"},
        {{}, "-1", 2, "CLPTOOL_MAX_PIXELS takes a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shownArgs(c.options) + (c.env ? std::string("env ") + c.env : ""));
        std::vector<std::string> args = {"decode"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {in.string(), out});
        RunLimits limits;
        if (c.env) limits.env.emplace_back("CLPTOOL_MAX_PIXELS", c.env);
#if defined(_WIN32)
        if (c.env) continue;  // the child's environment is set on POSIX only
#endif
        ToolRun r = clptool(args, limits);
        EXPECT_EQ(r.code, c.code) << describe(r);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << describe(r);
        EXPECT_EQ(fs::exists(out), c.code == 0);
        fs::remove(out);
    }
    // Encode reads the limit from the image's header.
    auto bmp = dir.write("64.bmp", bmpOf(rleBomb(64, 64, 8), 256));
    ToolRun r = clptool({"encode", "--max-pixels", "4000", bmp.string(), (dir / "out.clp").string()});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_NE(r.err.find("64 x 64 is 4096 pixels"), std::string::npos) << describe(r);
    EXPECT_FALSE(fs::exists(dir / "out.clp"));
}

// The load ends with the first entry's last row: a huge RLE entry behind it,
// or one whose payload runs past the end of the file, is never read.
TEST(ToolHostile, LaterEntriesAreNeverRead) {
#if defined(_WIN32)
    GTEST_SKIP() << "address-space caps are POSIX";
#endif
    auto palette = testPalette(256);
    Picture p = makePicture(8, 4, palette);
    const Bytes first = dibPayloadOf(p, 8, palette);
    const std::vector<std::vector<Entry>> files = {
        {Entry{CF_DIB, "", first, {}, {}}, Entry{CF_DIB, "", rleBomb(46000, 46000, 8), {}, {}}},
        {Entry{CF_DIB, "", first, {}, {}}, Entry{CF_TEXT, "", {'A'}, 0x7FFFFFF0u, {}}},
        {Entry{CF_DIB, "", first, {}, {}}, Entry{CF_DIB, "", rleBomb(8, 8, 8), 0x7FFFFFF0u, {}}},
    };
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        TempDir dir;
        auto in = dir.write("later.clp", clp(files[i]));
        for (const char* ext : {".png", ".bmp"}) {
            if (std::string(ext) == ".png" && kImageExt != ".png") continue;
            const fs::path out = dir / (std::string("out") + ext);
            ToolRun r = clptool({"decode", "-q", in.string(), out.string()}, capped(192 * kMiB));
            ASSERT_EQ(r.code, 0) << describe(r);
            EXPECT_EQ(r.err, "");  // no word of the later entry
            EXPECT_EQ(firstDifference(readImageFile(out), p.rgb), "");
        }
    }
}

// --all decodes no more pixels in all than the limit allows one picture:
// entries that share one payload cannot ask for the same picture over and over.
TEST(ToolHostile, AllEntriesShareOnePixelLimit) {
    const Bytes payload = rleBomb(64, 64, 8);
    const uint32_t at = 4 + 89 * 3;
    const Entry shared{CF_DIB, "", {}, static_cast<uint32_t>(payload.size()), at};
    TempDir dir;
    auto in = dir.write("shared.clp", clp({Entry{CF_DIB, "", payload, {}, {}}, shared, shared}));
    const fs::path out = dir / "e.bmp";
    ToolRun r = clptool({"decode", "--all", "--max-pixels", "10000", in.string(), out.string()});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(fs::exists(dir / "e-0.bmp"));
    EXPECT_TRUE(fs::exists(dir / "e-1.bmp"));
    EXPECT_FALSE(fs::exists(dir / "e-2.bmp"));
    EXPECT_NE(r.err.find("entry 2 (CF_DIB): image too large for what is left: 64 x 64 counts as 4096 pixels, "
                         "and the entries before it took 8192 of the 10000 pixels"),
              std::string::npos)
        << describe(r);
    // Without a limit every entry is decoded.
    ToolRun all = clptool({"decode", "--all", "--max-pixels", "0", in.string(), out.string()});
    EXPECT_EQ(all.code, 0) << describe(all);
    EXPECT_TRUE(fs::exists(dir / "e-2.bmp"));
}

// --all hands each entry to the filter through a view of the file: no
// scratch copy, so a temporary directory that cannot be used changes nothing.
TEST(ToolHostile, AllEntriesWithoutScratchCopies) {
#if defined(_WIN32)
    GTEST_SKIP() << "the child's environment is set on POSIX only";
#endif
    TempDir dir;
    // 2000 texts whose payloads point into the directory, as moved entries do.
    const Entry text{CF_TEXT, "", {}, 12u, 4u};
    auto in = dir.write("many.clp", clp(std::vector<Entry>(2000, text)));
    const fs::path outDir = dir / "out";
    fs::create_directory(outDir);
    ToolRun r = clptool({"decode", "--all", in.string(), (outDir / "e.bmp").string()},
                        capped(256 * kMiB, {{"TMPDIR", (dir / "missing").string()}}));
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(fs::exists(outDir / "e-0.bmp"));
    EXPECT_TRUE(fs::exists(outDir / "e-1999.bmp"));
    // Each entry reads the bytes at offset 4 as its text: the 12 bytes of
    // the count and the first slot as stored in the file.
    EXPECT_EQ(readImageFile(outDir / "e-0.bmp"), readImageFile(outDir / "e-1999.bmp"));
}

}  // namespace
