// End-to-end: clptool thumbnail, as a desktop's thumbnail factory runs it.
// The PNG is read back and compared with the picture the file holds.
#include "harness.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace clptooltest {
namespace {

// A picture of `block` x `block` squares of one colour each, laid out so that
// top and bottom, left and right differ: shrunk by exactly `block`, every
// output pixel is its square's colour.
Picture blockPicture(int blocksWide, int blocksHigh, int block, const std::vector<std::array<uint8_t, 3>>& palette,
                     Rgb& shrunk) {
    Picture p{blocksWide * block, blocksHigh * block, {}, {}};
    p.rgb.width = p.width;
    p.rgb.height = p.height;
    shrunk = Rgb{blocksWide, blocksHigh, {}};
    const int n = static_cast<int>(palette.size());
    auto colourOf = [&](int bx, int by) { return (bx + 3 * by + by * by) % n; };
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const int i = colourOf(x / block, y / block);
            p.index.push_back(static_cast<uint8_t>(i));
            p.rgb.px.insert(p.rgb.px.end(), palette[size_t(i)].begin(), palette[size_t(i)].end());
        }
    for (int by = 0; by < blocksHigh; ++by)
        for (int bx = 0; bx < blocksWide; ++bx) {
            const auto& c = palette[size_t(colourOf(bx, by))];
            shrunk.px.insert(shrunk.px.end(), c.begin(), c.end());
        }
    return p;
}

struct ShrinkCase {
    int bits;
    int colours;
};

class ToolThumbnailDepth : public ::testing::TestWithParam<ShrinkCase> {};

// Each depth shrinks to the squares' colours, the right way up, as RGB.
TEST_P(ToolThumbnailDepth, AveragesEachBlockToItsColour) {
    CLPTOOL_NEED_PNG();
    const ShrinkCase c = GetParam();
    auto palette = testPalette(c.colours);
    Rgb want;
    Picture p = blockPicture(5, 3, 4, palette, want);
    TempDir dir;
    auto in = dir.write("pic.clp", clipboardOf(p, c.bits, palette));
    ToolRun r = clptool({"thumbnail", "-s", "5", in.string(), (dir / "thumb.png").string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    PngImage image;
    CLPTOOL_READ_PNG(dir / "thumb.png", image);
    EXPECT_EQ(image.colourType, 2);  // PNG_COLOR_TYPE_RGB
    EXPECT_EQ(firstDifference(image.rgb, want), "");
}

INSTANTIATE_TEST_SUITE_P(Depths, ToolThumbnailDepth,
                         ::testing::Values(ShrinkCase{1, 2}, ShrinkCase{4, 11}, ShrinkCase{8, 200}, ShrinkCase{24, 13}),
                         [](const ::testing::TestParamInfo<ShrinkCase>& info) {
                             return "bits" + std::to_string(info.param.bits);
                         });

// 16- and 32-bit pictures, plain and with bit fields, as the load hands their
// rows over: kept at their size, the thumbnail shows what decode shows, alpha
// included where the picture uses it (an RGBA PNG), not where it is all zero
// or in the unused fourth byte of plain 32-bit rows.
TEST(ToolThumbnail, DeepPicturesAsDecodeShowsThem) {
    CLPTOOL_NEED_PNG();
    const struct Case {
        const char* name;
        uint16_t bits;
        std::optional<std::array<uint32_t, 4>> masks;
        std::vector<uint32_t> pixels;  // 3 x 2, bottom row first
    } cases[] = {
        {"16 bits 5-5-5", 16, std::nullopt, {0x7C00, 0x03E0, 0x001F, 0x7FFF, 0x0000, 0x4210}},
        {"16 bits 5-6-5", 16, std::array<uint32_t, 4>{0xF800, 0x07E0, 0x001F, 0},
         {0xF800, 0x07E0, 0x001F, 0xFFFF, 0x0000, 0x8410}},
        {"32 bits", 32, std::nullopt, {0xFF123456, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF, 0xFF000000}},
        {"32 bits with alpha", 32, std::nullopt,
         {0x80123456, 0x00FF0000, 0xFF00FF00, 0x7F0000FF, 0x40FFFFFF, 0xFF000000}},
        {"32 bits R-G-B masks", 32, std::array<uint32_t, 4>{0x000000FF, 0x0000FF00, 0x00FF0000, 0},
         {0x00123456, 0x00FF0000, 0x0000FF00, 0x000000FF, 0x00808080, 0x00000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clptest::Dib dib;
        dib.width = 3;
        dib.height = 2;
        dib.bitsPerPixel = c.bits;
        dib.masks = c.masks;
        if (c.masks) dib.compression = 3;  // BI_BITFIELDS
        for (size_t i = 0; i < c.pixels.size(); ++i) {
            for (int b = 0; b < c.bits / 8; ++b) dib.pixels.push_back(static_cast<uint8_t>(c.pixels[i] >> (8 * b)));
            if (c.bits == 16 && i % 3 == 2) dib.pixels.insert(dib.pixels.end(), {0, 0});  // rows of 8 bytes
        }
        TempDir dir;
        auto in = dir.write("deep.clp", clptest::buildClipboardFile(
                                            {clptest::Entry{CF_DIB, "", clptest::dibPayload(dib), {}, {}}}));
        ToolRun decoded = clptool({"decode", in.string(), (dir / "full.png").string()});
        ASSERT_EQ(decoded.code, 0) << describe(decoded);
        ToolRun r = clptool({"thumbnail", "-s", "16", in.string(), (dir / "thumb.png").string()});
        ASSERT_EQ(r.code, 0) << describe(r);
        PngImage full, thumb;
        CLPTOOL_READ_PNG(dir / "full.png", full);
        CLPTOOL_READ_PNG(dir / "thumb.png", thumb);
        EXPECT_EQ(firstDifference(thumb.rgb, full.rgb), "");
        EXPECT_EQ(thumb.colourType, full.colourType);
    }
    // Shrunk, alpha is averaged like any channel: two pixels, 0 and 255, of
    // bit fields with an alpha mask (plain 32-bit rows have no alpha).
    clptest::Dib dib;
    dib.width = 2;
    dib.height = 1;
    dib.bitsPerPixel = 32;
    dib.headerSize = 56;
    dib.compression = 3;
    dib.masks = std::array<uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    dib.pixels = {0x10, 0x20, 0x30, 0x00, 0x10, 0x20, 0x30, 0xFF};
    TempDir dir;
    auto in = dir.write("half.clp",
                        clptest::buildClipboardFile({clptest::Entry{CF_DIB, "", clptest::dibPayload(dib), {}, {}}}));
    ToolRun r = clptool({"thumbnail", "-s", "1", in.string(), (dir / "half.png").string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    const Bytes png = readBytes(dir / "half.png");
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[25], 6);  // IHDR colour type: RGB with alpha
}

// Pixels of a block are averaged, not sampled: a black and white
// checkerboard becomes mid grey.
TEST(ToolThumbnail, AveragesRatherThanPicks) {
    CLPTOOL_NEED_PNG();
    const std::vector<std::array<uint8_t, 3>> palette = {{0, 0, 0}, {255, 255, 255}};
    Picture p{4, 4, {}, {}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) p.index.push_back(static_cast<uint8_t>((x + y) & 1));
    TempDir dir;
    auto in = dir.write("check.clp", clipboardOf(p, 1, palette));
    ToolRun r = clptool({"thumbnail", "--size=2", in.string(), (dir / "t.png").string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    PngImage image;
    CLPTOOL_READ_PNG(dir / "t.png", image);
    ASSERT_EQ(image.rgb.width, 2);
    ASSERT_EQ(image.rgb.height, 2);
    for (uint8_t v : image.rgb.px) EXPECT_EQ(v, 128);
}

// Every output pixel is the rounded mean of its block, source column x going
// to x * outWidth / width and row y to y * outHeight / height: blocks of
// uneven sizes (37 x 23 to 10 x 6) of pixels that all differ, at each depth
// the shrinking takes its own way through.
// The second case's blocks are 350 rows of bright pixels: their column sums
// pass 16 bits, which the row sums must never hold at once.
TEST(ToolThumbnail, EachPixelIsItsBlocksRoundedMean) {
    CLPTOOL_NEED_PNG();
    struct BlockCase {
        int w, h;
        const char* size;
        int ow, oh;
        bool bright;
    };
    for (const BlockCase& k : {BlockCase{37, 23, "10", 10, 6, false}, BlockCase{3, 700, "2", 1, 2, true}})
    for (int bits : {4, 8, 24}) {
        const int w = k.w, h = k.h, ow = k.ow, oh = k.oh;
        SCOPED_TRACE(testing::Message() << w << " x " << h << ", " << bits << " bits");
        const int colours = bits == 24 ? 0 : 1 << bits;
        auto palette = testPalette(std::max(colours, 1));
        Picture p{w, h, {}, {w, h, {}}};
        uint32_t seed = 7;
        for (int i = 0; i < w * h; ++i) {
            seed = seed * 1103515245u + 12345u;
            if (colours) {
                const auto index = static_cast<uint8_t>((seed >> 16) % static_cast<uint32_t>(colours));
                p.index.push_back(index);
                p.rgb.px.insert(p.rgb.px.end(), palette[index].begin(), palette[index].end());
            } else {
                for (int c = 0; c < 3; ++c) {
                    const auto v = static_cast<uint8_t>(seed >> (8 + 8 * c));
                    p.rgb.px.push_back(k.bright ? static_cast<uint8_t>(250 + v % 6) : v);
                }
            }
        }
        Rgb want{ow, oh, std::vector<uint8_t>(static_cast<size_t>(ow) * oh * 3)};
        std::vector<uint64_t> sums(static_cast<size_t>(ow) * oh * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint64_t* s = &sums[(size_t(y * oh / h) * ow + size_t(x * ow / w)) * 4];
                for (int c = 0; c < 3; ++c) s[c] += p.rgb.at(x, y)[c];
                s[3] += 1;
            }
        for (size_t i = 0; i < static_cast<size_t>(ow) * oh; ++i)
            for (int c = 0; c < 3; ++c)
                want.px[i * 3 + size_t(c)] = static_cast<uint8_t>((sums[i * 4 + size_t(c)] + sums[i * 4 + 3] / 2) / sums[i * 4 + 3]);
        TempDir dir;
        auto in = dir.write("pic.clp", clipboardOf(p, bits, palette));
        ToolRun r = clptool({"thumbnail", "-s", k.size, in.string(), (dir / "thumb.png").string()});
        ASSERT_EQ(r.code, 0) << describe(r);
        PngImage image;
        CLPTOOL_READ_PNG(dir / "thumb.png", image);
        EXPECT_EQ(firstDifference(image.rgb, want), "");
    }
}

struct FitCase {
    int width, height;
    const char* size;  // nullptr: the default
    int wantWidth, wantHeight;
};

// The longer side fits the size, the other keeps the proportion (at least one
// pixel); pictures already smaller are not enlarged.
TEST(ToolThumbnail, FitsTheLongerSide) {
    CLPTOOL_NEED_PNG();
    const FitCase cases[] = {
        {300, 100, "64", 64, 21}, {100, 300, "64", 21, 64}, {10, 5, "256", 10, 5},
        {600, 3, nullptr, 256, 1}, {1, 1, "1", 1, 1},
    };
    auto palette = testPalette(4);
    TempDir dir;
    for (const FitCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " -s " + (c.size ? c.size : "(default)"));
        auto in = dir.write("fit.clp", clipboardOf(makePicture(c.width, c.height, palette), 8, palette));
        std::vector<std::string> args = {"thumbnail", in.string(), (dir / "fit.png").string()};
        if (c.size) args.insert(args.begin() + 1, {"-s", c.size});
        ToolRun r = clptool(args);
        ASSERT_EQ(r.code, 0) << describe(r);
        PngImage image;
        CLPTOOL_READ_PNG(dir / "fit.png", image);
        EXPECT_EQ(image.rgb.width, c.wantWidth);
        EXPECT_EQ(image.rgb.height, c.wantHeight);
    }
}

// A text entry's thumbnail is its drawn picture shrunk: the same proportions
// as decode's image, and ink on paper.
TEST(ToolThumbnail, TextEntryAsItsPicture) {
    CLPTOOL_NEED_PNG();
    TempDir dir;
    const std::string sample = (sourceDir() / "samples/text.clp").string();
    ToolRun full = clptool({"decode", sample, (dir / "full.png").string()});
    ASSERT_EQ(full.code, 0) << describe(full);
    ToolRun r = clptool({"thumbnail", "-s", "64", sample, (dir / "text.png").string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    PngImage big, small;
    CLPTOOL_READ_PNG(dir / "full.png", big);
    CLPTOOL_READ_PNG(dir / "text.png", small);
    const int longer = std::max(big.rgb.width, big.rgb.height);
    EXPECT_EQ(small.rgb.width, big.rgb.width * 64 / longer);
    EXPECT_EQ(small.rgb.height, big.rgb.height * 64 / longer);
    int darkest = 255, lightest = 0;
    for (uint8_t v : small.rgb.px) darkest = std::min<int>(darkest, v), lightest = std::max<int>(lightest, v);
    EXPECT_LT(darkest, 160);
    EXPECT_EQ(lightest, 255);
}

// A file that cannot give a picture exits non-zero and leaves the output as
// it was: absent stays absent, an existing file keeps its bytes, and no
// scratch file is left beside it.
TEST(ToolThumbnail, RefusedInputWritesNothing) {
    CLPTOOL_NEED_PNG();
    TempDir dir;
    Bytes whole = readBytes(sourceDir() / "samples/photo-24.clp");
    const Bytes truncated(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    struct Refused {
        const char* name;
        Bytes bytes;
        const char* words;
    };
    const Refused cases[] = {
        {"truncated.clp", truncated, "truncated"},
        {"notclp.clp", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, "not a clipboard file"},
        {"empty.clp", Bytes{}, ""},
    };
    const Bytes before = {'k', 'e', 'e', 'p'};
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = dir.write(c.name, c.bytes);
        const fs::path fresh = dir / "fresh.png", kept = dir / "kept.png";
        writeBytes(kept, before);
        ToolRun a = clptool({"thumbnail", in.string(), fresh.string()});
        ToolRun b = clptool({"thumbnail", in.string(), kept.string()});
        EXPECT_EQ(a.code, 1) << describe(a);
        EXPECT_NE(a.err.find(c.words), std::string::npos) << describe(a);
        EXPECT_NE(a.err.find(c.name), std::string::npos) << describe(a);
        EXPECT_EQ(b.code, 1) << describe(b);
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_EQ(readBytes(kept), before);
    }
    ToolRun missing = clptool({"thumbnail", (dir / "absent.clp").string(), (dir / "x.png").string()});
    EXPECT_EQ(missing.code, 1) << describe(missing);
    // No temporary file is left beside the outputs.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"empty.clp", "kept.png", "notclp.clp", "truncated.clp"}));
}

#if !defined(_WIN32)
// Tumbler makes the output file itself (empty), keeps it open, runs the
// thumbnailer and reads the picture through its own descriptor: the PNG must
// land in that very file. A refused input leaves it empty; a file that holds
// something already is replaced as any output is.
TEST(ToolThumbnail, WritesIntoTheFactorysEmptyFile) {
    CLPTOOL_NEED_PNG();
    TempDir dir;
    const std::string sample = (sourceDir() / "samples/photo-24.clp").string();
    const fs::path made = dir / "factory.png";
    writeBytes(made, Bytes{});
    struct stat before {};
    ASSERT_EQ(::stat(made.c_str(), &before), 0);
    const int kept = ::open(made.c_str(), O_RDONLY);
    ASSERT_GE(kept, 0);
    ToolRun r = clptool({"thumbnail", "-s", "128", "--", sample, made.string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    Bytes through;
    char buffer[4096];
    for (ssize_t n; (n = ::read(kept, buffer, sizeof buffer)) > 0;) through.insert(through.end(), buffer, buffer + n);
    ::close(kept);
    EXPECT_EQ(through, readBytes(made));
    PngImage image;
    CLPTOOL_READ_PNG(made, image);
    EXPECT_EQ(image.rgb.width, 128);
    EXPECT_EQ(image.rgb.height, 96);
    struct stat after {};
    ASSERT_EQ(::stat(made.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);

    const fs::path empty = dir / "empty.png";
    writeBytes(empty, Bytes{});
    const fs::path bad = dir.write("bad.clp", Bytes{'G', 'I', 'F', '8'});
    EXPECT_EQ(clptool({"thumbnail", bad.string(), empty.string()}).code, 1);
    EXPECT_EQ(fs::file_size(empty), 0u);

    const fs::path full = dir / "full.png";
    writeBytes(full, Bytes{'o', 'l', 'd'});
    struct stat old {};
    ASSERT_EQ(::stat(full.c_str(), &old), 0);
    ASSERT_EQ(clptool({"thumbnail", sample, full.string()}).code, 0);
    struct stat replaced {};
    ASSERT_EQ(::stat(full.c_str(), &replaced), 0);
    EXPECT_NE(replaced.st_ino, old.st_ino);
}
#endif

// The output is never the input, by its own name or through a link: a
// thumbnailer pointed at the wrong name must not destroy the picture.
TEST(ToolThumbnail, NeverReplacesItsInput) {
    CLPTOOL_NEED_PNG();
    TempDir dir;
    const Bytes sample = readBytes(sourceDir() / "samples/photo-24.clp");
    const fs::path in = dir.write("photo.clp", sample);
    fs::create_symlink(in, dir / "link.png");
    for (const fs::path& out : {in, dir / "link.png"}) {
        SCOPED_TRACE(out.string());
        ToolRun r = clptool({"thumbnail", in.string(), out.string()});
        EXPECT_EQ(r.code, 1) << describe(r);
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << describe(r);
        EXPECT_EQ(readBytes(in), sample);
    }
}

// A picture above the pixel limit is refused before its rows are read, as
// decode refuses it: a thumbnailer meets files nobody chose to open.
TEST(ToolThumbnail, PixelLimit) {
    CLPTOOL_NEED_PNG();
    TempDir dir;
    const std::string sample = (sourceDir() / "samples/photo-24.clp").string();  // 160 x 120
    ToolRun over = clptool({"thumbnail", "--max-pixels", "19199", sample, (dir / "t.png").string()});
    EXPECT_EQ(over.code, 1) << describe(over);
    EXPECT_NE(over.err.find("image too large"), std::string::npos) << describe(over);
    EXPECT_FALSE(fs::exists(dir / "t.png"));
    ToolRun at = clptool({"thumbnail", "--max-pixels", "19200", sample, (dir / "t.png").string()});
    EXPECT_EQ(at.code, 0) << describe(at);
}

TEST(ToolThumbnail, UsageErrors) {
    const std::string sample = (sourceDir() / "samples/mono-1.clp").string();
    const SaysCase cases[] = {
        {{"thumbnail", "-s", "0", sample, "t.png"}, 2, "err", "-s takes a size from 1 to 1024"},
        {{"thumbnail", "-s", "1025", sample, "t.png"}, 2, "err", "not '1025'"},
        {{"thumbnail", "-s", "big", sample, "t.png"}, 2, "err", "not 'big'"},
        {{"thumbnail", sample}, 2, "err", "needs an input and an output"},
        {{"thumbnail", sample, "a.png", "b.png"}, 2, "err", "one input and one output"},
        {{"thumbnail", "--max-pixels", "many", sample, "t.png"}, 2, "err", "--max-pixels takes a whole number"},
        {{"thumbnail", "--help"}, 0, "out", "Usage: clptool thumbnail"},
    };
    for (const SaysCase& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        expectSays(clptool(c.args), c);
    }
}

}  // namespace
}  // namespace clptooltest
