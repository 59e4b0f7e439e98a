// End-to-end: what info tells beyond the probe (the DIB's own compression, a
// top-down picture, entries cut short, NT clipboard files) and the
// resolution carried from a clipboard file into PNG and BMP.
#include "harness.h"

namespace clptooltest {
namespace {

using clptest::Entry;

Bytes dibOf(int32_t height, uint32_t compression, int32_t pelsPerMeter, uint32_t headerSize = 40) {
    clptest::Dib dib;
    dib.headerSize = headerSize;
    dib.width = 6;
    dib.height = height;
    dib.bitsPerPixel = compression == 3 ? 16 : 8;
    dib.compression = compression;
    dib.xPelsPerMeter = pelsPerMeter;
    dib.yPelsPerMeter = pelsPerMeter;
    if (compression == 3) dib.masks = std::array<uint32_t, 4>{0xF800, 0x07E0, 0x001F, 0};
    if (dib.bitsPerPixel == 8) dib.palette = clptest::greyPalette(256);
    const int rows = height < 0 ? -height : height;
    dib.pixels = Bytes(clptest::strideOf(6, dib.bitsPerPixel) * static_cast<size_t>(rows), 0x11);
    return clptest::dibPayload(dib);
}

TEST(ClptoolInfoDetails, SaysWhatTheProbeLeavesOut) {
    Bytes nt = clptest::buildClipboardFile({Entry{CF_DIB, "", dibOf(2, 0, 0), {}, {}}});
    nt[0] = 0x52;  // 0xC352
    const struct {
        const char* what;
        Bytes file;
        int code;
        std::vector<std::string> words;
        std::vector<std::string> absent;
    } cases[] = {
        {"bit fields", clptest::buildClipboardFile({Entry{CF_DIB, "", dibOf(4, 3, 0), {}, {}}}), 0,
         {"6 x 4, 16 bits per pixel, compression bit fields, 48 bytes of pixels"}, {"None"}},
        {"top-down", clptest::buildClipboardFile({Entry{CF_DIB, "", dibOf(-5, 0, 0), {}, {}}}), 0,
         {"6 x 5, 8 bits per pixel (top-down), compression None, 40 bytes of pixels"}, {"-5", "8246"}},
        {"resolution", clptest::buildClipboardFile({Entry{CF_DIB, "", dibOf(2, 0, 3780), {}, {}}}), 0,
         {"resolution 96 x 96 dpi (3780 x 3780 pixels per metre)"}, {}},
        // The colour table follows a 16-byte header: it is no resolution.
        {"short OS/2 header", clptest::buildClipboardFile({Entry{CF_DIB, "", dibOf(2, 0, 3780, 16), {}, {}}}), 0,
         {"6 x 2, 8 bits per pixel, compression None"}, {"resolution"}},
        {"payload past the end",
         clptest::buildClipboardFile({Entry{CF_DIB, "", dibOf(2, 0, 0), 9000u, {}},
                                      Entry{CF_TEXT, "", {'h', 'i'}, 0xFFFFFFF0u, {}}}),
         0,
         {"entry 0 (CF_DIB): truncated file: the payload ends at byte 9182, past the end of the file",
          "entry 1 (CF_TEXT): damaged entry: a length of -16", "damaged"},
         {"-16 "}},
        {"NT clipboard file", nt, 1, {"a Windows NT clipboard file: not supported"}, {"not a clipboard file"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = dir.write("in.clp", c.file);
        ToolRun r = clptool({"info", in.string()});
        EXPECT_EQ(r.code, c.code) << describe(r);
        for (const std::string& w : c.words) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << describe(r);
        // The report names the file, whose temporary path may hold any digits.
        std::string report = r.out;
        for (size_t at; (at = report.find(in.string())) != std::string::npos;) report.erase(at, in.string().size());
        for (const std::string& w : c.absent) EXPECT_EQ(report.find(w), std::string::npos) << w << "\n" << describe(r);
    }
    // JSON keeps the probe's words and adds the header's.
    const fs::path in = dir.write("in.clp", clptest::buildClipboardFile({Entry{CF_DIB, "", dibOf(-4, 3, 2000), {}, {}}}));
    ToolRun r = clptool({"info", "--json", in.string()});
    EXPECT_EQ(r.code, 0) << describe(r);
    for (const char* w : {"\"compression\":\"None\"", "\"dibCompression\":\"bit fields\"", "\"topDown\":true",
                          "\"xPelsPerMeter\":2000"})
        EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << describe(r);
}

// A file that is no clipboard file is named for what its first bytes say it
// is, with what to do: an image clptool reads goes to encode, another kind
// is named as one clptool does not read; a file of nothing known keeps the
// plain refusal.
TEST(ClptoolClipboardInputs, OtherFilesAreNamedForWhatTheyAre) {
    TempDir dir;
    const std::string png = dir.write("logo.png", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0}).string();
    const std::string jpeg = dir.write("x.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16}).string();
    const std::string gif = dir.write("x.gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0}).string();
    const std::string junk = dir.write("x.bin", Bytes{'x', 'y', 'z', 'w'}).string();
    const std::string out = (dir / ("out" + kImageExt)).string();
    const std::string jpegWords = "not a clipboard file: a JPEG image: 'clptool encode' makes a clipboard file of it";
    const SaysCase cases[] = {
        {{"info", png}, 1, "out", "first word 0x5089, not 0xC350: a PNG image: 'clptool encode' makes"},
        // Read where the system's codecs read GIF (Windows), named either way.
        {{"info", gif}, 1, "out", "first word 0x4947, not 0xC350: a GIF image"},
        {{"decode", jpeg, out}, 1, "err", jpegWords.c_str()},
        {{"decode", png, out}, 1, "err", "a PNG image: 'clptool encode' makes a clipboard file of it"},
        {{"decode", junk, out}, 1, "err", "x.bin: not a clipboard file"},
    };
    for (const SaysCase& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        const ToolRun r = clptool(c.args);
        expectSays(r, c);
        if (c.args[1] == junk) EXPECT_EQ(r.err.find(": a"), std::string::npos) << describe(r);
    }
}

TEST(ClptoolClipboardInputs, AreNamedByEveryCommand) {
    TempDir dir;
    const Bytes plain = clptest::buildClipboardFile({Entry{CF_DIB, "", dibOf(2, 0, 0), {}, {}}});
    Bytes nt = plain;
    nt[0] = 0x51;  // 0xC351
    const std::string ntFile = dir.write("nt.clp", nt).string(), clp = dir.write("plain.clp", plain).string();
    const std::string png = (dir / ("out" + kImageExt)).string(), out = (dir / "out.clp").string();
    const char* const ntWords = "a Windows NT clipboard file: not supported";
    const std::string decodeHint = "a clipboard file already: 'clptool decode " + clp + " OUT.png'";
    const SaysCase cases[] = {
        {{"info", ntFile}, 1, "out", ntWords},
        {{"info", "--json", ntFile}, 1, "out", "a Windows NT clipboard file: not supported (CLP_BAD_FORMAT)"},
        {{"decode", ntFile, png}, 1, "err", ntWords},
        {{"decode", "--all", ntFile, png}, 1, "err", ntWords},
        {{"encode", ntFile, out}, 1, "err", "a Windows NT clipboard file, which clptool does not read"},
        // No converter reads clipboard files: the hint is decode, not convert.
        {{"encode", clp, out}, 1, "err", decodeHint.c_str()},
    };
    for (const SaysCase& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        const ToolRun r = clptool(c.args);
        expectSays(r, c);
        EXPECT_EQ(r.err.find("convert "), std::string::npos) << describe(r);
    }
}

TEST(ClptoolDecodeResolution, GoesIntoPngAndBmp) {
    TempDir dir;
    const fs::path in =
        dir.write("in.clp", clptest::buildClipboardFile({Entry{CF_DIB, "", dibOf(2, 0, 3780), {}, {}}}));
    ToolRun r = clptool({"decode", in.string(), (dir / "out.bmp").string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    const Bytes bmp = readBytes(dir / "out.bmp");
    EXPECT_EQ(u32At(bmp, 38), 3780u);
    EXPECT_EQ(u32At(bmp, 42), 3780u);
    // A text entry has no resolution of its own: the BMP claims none.
    const fs::path text = dir.write("text.clp", clptest::buildClipboardFile({Entry{CF_TEXT, "", {'h', 'i'}, {}, {}}}));
    r = clptool({"decode", text.string(), (dir / "text.bmp").string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(u32At(readBytes(dir / "text.bmp"), 38), 0u);
#if defined(CLP_HAVE_PNG)
    r = clptool({"decode", in.string(), (dir / "out.png").string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    std::FILE* f = std::fopen((dir / "out.png").string().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_uint_32 x = 0, y = 0;
    int unit = -1;
    if (!setjmp(png_jmpbuf(png))) {
        png_init_io(png, f);
        png_read_info(png, info);
        png_get_pHYs(png, info, &x, &y, &unit);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    EXPECT_EQ(x, 3780u);
    EXPECT_EQ(y, 3780u);
    EXPECT_EQ(unit, PNG_RESOLUTION_METER);
#endif
}

// A core header has no compression field and no resolution, and a 16-byte
// OS/2 header leaves both out: the colour table and rows behind either are
// neither. Here they are zero where a 40-byte header keeps its compression,
// so a check that read that offset would take them for uncompressed rows
// behind a 40-byte header and refuse the whole file as truncated. Each decodes and
// shrinks as the filter reads it, with no resolution; cut inside its rows,
// or before them, it is refused as truncated.
TEST(ClptoolShortDibHeaders, AreReadAsTheFilterReadsThem) {
    // 8 x 2 at 1 bit, bottom row first: rows of 4 bytes.
    const Bytes rows = {0x00, 0x00, 0x00, 0x00, 0xA5, 0x00, 0x00, 0x00};
    Bytes core = {12, 0, 0, 0, 8, 0, 2, 0, 1, 0, 1, 0};
    const Bytes whiteBlack = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};  // two 3-byte entries
    core.insert(core.end(), whiteBlack.begin(), whiteBlack.end());
    Bytes os2 = {16, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 1, 0, 1, 0};
    const Bytes blackWhite = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00};
    os2.insert(os2.end(), blackWhite.begin(), blackWhite.end());
    const struct {
        const char* what;
        Bytes header;  // with its colour table
        bool whiteIsZero;
    } headers[] = {{"core header", core, true}, {"16-byte OS/2 header", os2, false}};
    TempDir dir;
    for (const auto& h : headers) {
        SCOPED_TRACE(h.what);
        Bytes payload = h.header;
        payload.insert(payload.end(), rows.begin(), rows.end());
        const Bytes whole = clptest::buildClipboardFile({Entry{CF_DIB, "", payload, {}, {}}});
        const fs::path in = dir.write("in.clp", whole);
        ToolRun r = clptool({"decode", in.string(), (dir / "out.bmp").string()});
        ASSERT_EQ(r.code, 0) << describe(r);
        const Bytes bmp = readBytes(dir / "out.bmp");
        EXPECT_EQ(u32At(bmp, 38), 0u);
        EXPECT_EQ(u32At(bmp, 42), 0u);
        const Rgb got = readBmpFile(dir / "out.bmp");
        ASSERT_EQ(got.width, 8);
        ASSERT_EQ(got.height, 2);
        // The top row is 0xA5: pixels 0, 2, 5 and 7 set.
        for (int x = 0; x < 8; ++x) {
            const bool set = (0xA5 >> (7 - x)) & 1;
            const uint8_t want = set == h.whiteIsZero ? 0x00 : 0xFF;
            EXPECT_EQ(got.at(x, 0)[0], want) << "x " << x;
            EXPECT_EQ(got.at(x, 1)[0], h.whiteIsZero ? 0xFF : 0x00) << "x " << x;
        }
#if defined(CLP_HAVE_PNG)
        r = clptool({"thumbnail", "-s", "4", in.string(), (dir / "thumb.png").string()});
        EXPECT_EQ(r.code, 0) << describe(r);
#endif
        for (const size_t cut : {size_t{3}, rows.size()}) {
            SCOPED_TRACE("cut by " + std::to_string(cut));
            const fs::path short_ = dir.write("cut.clp", Bytes(whole.begin(), whole.end() - static_cast<long>(cut)));
            std::vector<std::vector<std::string>> runs = {{"decode", short_.string(), (dir / "cut.bmp").string()}};
#if defined(CLP_HAVE_PNG)
            runs.push_back({"thumbnail", short_.string(), (dir / "cut.png").string()});
#endif
            for (const auto& args : runs) {
                r = clptool(args);
                EXPECT_EQ(r.code, 1) << describe(r);
                EXPECT_NE(r.err.find("cut.clp: truncated file"), std::string::npos) << describe(r);
            }
        }
    }
}

}  // namespace
}  // namespace clptooltest
