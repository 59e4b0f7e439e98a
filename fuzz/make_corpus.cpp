// Writes the fuzz targets' seed corpora: make_corpus <fuzz directory>. Files
// are built here with the testing library's builders (clipboard files, DIB
// payloads, BMP files) and from bytes (RLE streams, encoder rows, save
// parameters), plus clipboard files written by
// the filter's own save driver. Writing the same seeds again gives the same
// bytes, so the committed corpora can be regenerated and compared.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzzsupport.h"
#if defined(CLP_HAVE_IMAGE_FIXTURES)
#include "imagefixture.h"
#include "jpegfixture.h"
#endif
#if defined(CLP_HAVE_PNG_SEEDS)
#include <png.h>

#include "pngwrite.h"
#endif
#include "zkservices.h"

using namespace clpfuzz;
namespace fs = std::filesystem;

namespace {

// The seeding functions build inputs in memory and pass them to emit, which writes each under
// gRoot/corpus/<target>; main therefore has to set gRoot before it calls them. Pictures start as a
// Dib from plain or rle, get single fields overwritten to make a special case, and are then turned
// into bytes by dib and wrapped by clp or bmp. Sample data is computed from loop indices, with no
// clock or random source. savedFileSeeds runs fltSave and picks its output up from a scratch file,
// while the PNG and JPEG seeds depend on what the build has switched on.
fs::path gRoot;

// The directory is made on demand, and one that already exists is no error, so targets need no
// setup and the program can run again over the same tree.
void emit(const char* target, const std::string& name, const Bytes& bytes) {
    fs::path dir = gRoot / "corpus" / target;
    fs::create_directories(dir);
    writeFile((dir / name).string(), bytes.data(), bytes.size());
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A ramp of 4-byte colours in which the third byte runs against the first two, so swapped channels
// show. Four colours give v = 0, 85, 170 and 255, and the first entry is 0, 0, 255, 0. A count of
// 1 is handled apart because the step divides by count - 1.
Bytes grey(int count) {
    Bytes p;
    for (int i = 0; i < count; ++i) {
        uint8_t v = static_cast<uint8_t>(count > 1 ? i * 255 / (count - 1) : 0);
        p.insert(p.end(), {v, v, static_cast<uint8_t>(255 - v), 0});
    }
    return p;
}

using clptest::Dib;
using clptest::Entry;
using clptest::entry;

// Changes only the length the directory will state; the entry's data stays as it is. The entry is
// taken by value, so the caller's own is untouched.
Entry withLength(Entry e, uint32_t length) {
    e.length = length;
    return e;
}
Entry withOffset(Entry e, uint32_t offset) {
    e.offset = offset;
    return e;
}

// Every seed DIB states 72 dots per inch.
Dib seedDib() {
    Dib d;
    d.xPelsPerMeter = d.yPelsPerMeter = 2835;
    return d;
}

Bytes dib(const Dib& d) { return clptest::dibPayload(d); }

// Rows of a simple pattern, `height` rows of the stored stride.
Bytes pattern(int32_t width, int32_t height, int bpp, uint8_t seed) {
    Bytes px;
    // The inner loop counts bytes of the stride and not pixels, so padding gets non-zero values
    // too. With seed 1 row 0 starts 1, 8, 15 and row 1 starts 14, 21, 28, wrapping at 256.
    uint64_t stride = clptest::strideOf(width, bpp);
    for (int32_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < stride; ++x) px.push_back(static_cast<uint8_t>(seed + x * 7 + y * 13));
    return px;
}

// A consistent picture: palette of 2^bpp colours up to 8 bits, pixels and image size all agree.
// Callers break that on purpose by changing a field afterwards; the pixels and sizeImage then
// still describe the picture as first built.
Dib plain(int32_t w, int32_t h, uint16_t bpp, uint8_t seed = 1) {
    Dib d = seedDib();
    d.width = w;
    d.height = h;
    d.bitsPerPixel = bpp;
    if (bpp <= 8) d.palette = grey(1 << bpp);
    d.pixels = pattern(w, h, bpp, seed);
    d.sizeImage = static_cast<uint32_t>(d.pixels.size());
    return d;
}

// The count and the magic can be overridden, so that a seed may state a directory other than the
// one it has.
Bytes clp(const std::vector<Entry>& entries, std::optional<uint16_t> formatCount = std::nullopt,
          uint16_t magic = CLP_FILE_MAGIC) {
    return clptest::buildClipboardFile(entries, formatCount, magic);
}

// Takes the characters without their terminating NUL; seeds that need a NUL spell their bytes out.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// 8 x 4 RLE8: a run, an absolute run with its pad, a delta, end of line, end of bitmap.
Bytes rle8Stream() {
    // Row 0 adds up to the full width: a run of 4, an absolute run of 3 (9, 8, 7) and a run of 1.
    // The second 7 is not a pixel but the pad that brings the absolute run to an even number of
    // bytes.
    return {4, 1, 0, 3, 9, 8, 7, 7, 1, 2, 0, 0,   // row 0
            8, 5, 0, 0,                            // row 1
            0, 2, 2, 1,                            // delta: right 2, up 1
            2, 6, 0, 0,                            // row 2 from x 2
            0, 4, 1, 2, 3, 4, 2, 9, 0, 1};         // row 3
}
// 8 x 3 RLE4: runs of two nibbles, an absolute run, a delta, the ends.
Bytes rle4Stream() {
    // The last row also comes to 8: the delta skips 3 pixels, the absolute run gives 7, 8 and 9,
    // and a run of 2 ends it. Three nibbles fill two bytes, so the 0 in 0x90 is unused and no pad
    // byte is needed.
    return {4, 0x12, 0, 4, 0x34, 0x56, 0, 0,  // row 0
            8, 0xAB, 0, 0,                     // row 1
            0, 2, 3, 0, 0, 3, 0x78, 0x90, 2, 0xCC, 0, 1};
}

// Size and stream are independent, so a caller can state a picture its stream does not fill.
// Compression 1 goes with 8 bits and 2 with 4 bits.
Dib rle(uint16_t bpp, int32_t w, int32_t h, Bytes stream, uint32_t compression) {
    Dib d = seedDib();
    d.width = w;
    d.height = h;
    d.bitsPerPixel = bpp;
    d.compression = compression;
    d.palette = grey(1 << bpp);
    // Has to be read before the stream is moved from on the next line.
    d.sizeImage = static_cast<uint32_t>(stream.size());
    d.pixels = std::move(stream);
    return d;
}

// Stored in a Dib's palette, so the masks land between the header and the pixels, where
// BI_BITFIELDS has them.
Bytes bitfieldMasks(uint32_t r, uint32_t g, uint32_t b) {
    return clptest::u32s({r, g, b});
}

// Goes from sound pictures at each depth to headers with one odd field, RLE, text, files of
// several entries, and last to directories that disagree with the file.
void loadSeeds() {
    const char* t = "fuzz_load";
    // A width of 13 leaves the last pixel byte partly used at 1 and 4 bits. The one-row pictures
    // also go without a format name.
    for (uint16_t bpp : {1, 4, 8, 16, 24}) {
        emit(t, "dib" + std::to_string(bpp) + ".clp", clp({entry(CF_DIB, dib(plain(13, 5, bpp)), "DIB Bitmap")}));
        Dib one = plain(3, 1, bpp, 9);
        emit(t, "dib" + std::to_string(bpp) + "_onerow.clp", clp({entry(CF_DIB, dib(one))}));
    }
    // The header claims 16 colours while 256 are stored, so the position of the pixels depends on
    // which of the two a reader believes.
    Dib used = plain(9, 3, 8);
    used.clrUsed = 16;
    used.palette = grey(256);
    emit(t, "dib8_clrused16.clp", clp({entry(CF_DIB, dib(used))}));
    Dib negative = plain(5, 2, 8);
    negative.clrUsed = 0xFFFF;  // reads as -1 in 16 bits
    emit(t, "dib8_clrused_negative.clp", clp({entry(CF_DIB, dib(negative))}));
    // 300 colours are claimed where 4 bits can address only 16, and 16 are stored.
    Dib big = plain(4, 2, 4);
    big.clrUsed = 300;
    emit(t, "dib4_clrused_past_table.clp", clp({entry(CF_DIB, dib(big))}));
    Dib topDown = plain(6, 3, 24);
    // Set after plain() has built three rows, since pattern() needs a positive height.
    topDown.height = -3;
    emit(t, "dib24_topdown.clp", clp({entry(CF_DIB, dib(topDown))}));
    Dib fields = plain(7, 3, 16);
    // Compression 3 is BI_BITFIELDS. The three masks take 12 bytes and describe 5, 6 and 5 bits
    // for red, green and blue.
    fields.compression = 3;
    fields.clrUsed = 3;
    fields.palette = bitfieldMasks(0xF800, 0x07E0, 0x001F);
    emit(t, "dib16_bitfields.clp", clp({entry(CF_DIB, dib(fields))}));
    Dib core = plain(4, 2, 8);
    core.headerSize = 12;
    emit(t, "dib8_coreheader.clp", clp({entry(CF_DIB, dib(core))}));
    Dib v5 = plain(4, 2, 24);
    // 124 is the size of a BITMAPV5HEADER.
    v5.headerSize = 124;
    emit(t, "dib24_v5header.clp", clp({entry(CF_DIB, dib(v5))}));
    Dib badCompression = plain(4, 2, 24);
    badCompression.compression = 4;
    emit(t, "dib_compression4.clp", clp({entry(CF_DIB, dib(badCompression))}));
    Dib odd = plain(5, 2, 2);
    emit(t, "dib2.clp", clp({entry(CF_DIB, dib(odd))}));

    emit(t, "rle8.clp", clp({entry(CF_DIB, dib(rle(8, 8, 4, rle8Stream(), 1)))}));
    Dib rle8used = rle(8, 8, 4, rle8Stream(), 1);
    rle8used.clrUsed = 16;
    rle8used.palette = grey(256);
    emit(t, "rle8_clrused16.clp", clp({entry(CF_DIB, dib(rle8used))}));
    emit(t, "rle4.clp", clp({entry(CF_DIB, dib(rle(4, 8, 3, rle4Stream(), 2)))}));
    Bytes cut = dib(rle(8, 8, 4, rle8Stream(), 1));
    // The stated length runs 50 bytes past the payload, and as this is the only entry, past the
    // end of the file too.
    emit(t, "rle8_length_past_end.clp", clp({withLength(entry(CF_DIB, cut), static_cast<uint32_t>(cut.size() + 50))}));

    emit(t, "text.clp", clp({entry(CF_TEXT, text("Hello\r\nA\r\n"), "Text")}));
    // Mixes lone LF, lone CR and blank lines, and ends without a line break or NUL.
    emit(t, "text_lines.clp", clp({entry(CF_TEXT, text("A\n\nB\r\r\rC\nlonger line here"))}));
    // Two bytes follow the NUL, so the text ends before its entry does.
    emit(t, "text_nul.clp", clp({entry(CF_TEXT, Bytes{'X', 'Y', '\n', 0, 'Z', 'Z'})}));
    emit(t, "text_empty.clp", clp({entry(CF_TEXT, Bytes{0})}));
    emit(t, "text_nolength.clp", clp({entry(CF_TEXT, Bytes{})}));
    emit(t, "text_short.clp", clp({withLength(entry(CF_TEXT, text("cut")), 40)}));

    Bytes text1 = text("ab\ncd");
    // Formats 2 and 3 stand among a text and three bitmaps. The two 1-bit pictures share their
    // width but not their height, and the RLE one between them differs in depth as well.
    emit(t, "several.clp",
         clp({entry(2, Bytes{1, 2, 3, 4}, "Bitmap"),
              entry(CF_TEXT, text1, "Text"),
              entry(CF_DIB, dib(plain(14, 2, 1)), "DIB Bitmap"),
              entry(3, Bytes{9, 9}, "Picture"),
              entry(CF_DIB, dib(rle(8, 8, 4, rle8Stream(), 1))),
              entry(CF_DIB, dib(plain(14, 3, 1, 5)))}));
    emit(t, "two_dib8.clp", clp({entry(CF_DIB, dib(plain(6, 2, 8))), entry(CF_DIB, dib(plain(6, 2, 8, 77)))}));
    // The first entry's last row ends a load that wants one entry: the RLE
    // entry behind it, far above the fuzz build's bitmap limit, is never read.
    emit(t, "first_entry_stop.clp",
         clp({entry(CF_DIB, dib(plain(6, 2, 8))), entry(CF_DIB, dib(rle(8, 46000, 46000, Bytes{0, 1}, 1)))}));
    emit(t, "other_formats.clp", clp({entry(2, Bytes{1}), entry(3, Bytes{2}), entry(14, Bytes{3})}));
    emit(t, "empty_directory.clp", clp({}));
    // The directory claims 40 entries where one is present.
    emit(t, "count_past_end.clp", clp({entry(CF_DIB, dib(plain(2, 2, 8)))}, 40));
    emit(t, "offset_past_end.clp", clp({entry(2, Bytes{}), withOffset(entry(CF_DIB, dib(plain(2, 2, 8))), 100000)}));
    // The right magic, 0xC350, with its two bytes swapped.
    emit(t, "bad_magic.clp", clp({entry(CF_DIB, dib(plain(2, 2, 8)))}, std::nullopt, 0x50C3));
    // Ends in the middle of the entry count, right behind the magic.
    emit(t, "short.clp", Bytes{0x50, 0xC3, 1});
}

// `offBits`, when given, is stored as it is.
Bytes bmp(const Dib& d, std::optional<uint32_t> offBits = std::nullopt) {
    // bmpFileOf takes the pixel offset from the start of the DIB, whereas a BMP file counts from
    // its own start, 14 bytes earlier. Eight bits with a full palette give 40 + 1024 = 1064 here,
    // and a wanted file offset of 5000 is passed on as 4986.
    const uint32_t pixelsAt = d.headerSize + static_cast<uint32_t>(d.palette.size());
    return clptest::bmpFileOf(dib(d), offBits ? *offBits - 14 : pixelsAt);
}

// The BMP files are seeds of clptool's image input too.
void loadMemorySeeds() {
    const char* t = "fuzz_loadmemory";
    // Shadows the outer emit, so each seed in this function goes to both corpora; the qualified
    // ::emit keeps the lambda from naming itself.
    auto emit = [](const char* target, const std::string& name, const Bytes& bytes) {
        ::emit(target, name, bytes);
        ::emit("fuzz_inputs", name, bytes);
    };
    for (uint16_t bpp : {1, 4, 8, 16, 24, 32}) emit(t, "bmp" + std::to_string(bpp) + ".bmp", bmp(plain(11, 4, bpp)));
    Dib topDown = plain(5, 3, 8);
    topDown.height = -3;
    emit(t, "bmp8_topdown.bmp", bmp(topDown));
    Dib f565 = plain(6, 2, 16);
    f565.compression = 3;
    f565.palette = bitfieldMasks(0xF800, 0x07E0, 0x001F);
    emit(t, "bmp16_565.bmp", bmp(f565));
    Dib f32 = plain(3, 2, 32);
    f32.compression = 3;
    f32.palette = bitfieldMasks(0x00FF0000, 0x0000FF00, 0x000000FF);
    emit(t, "bmp32_bitfields.bmp", bmp(f32));
    // Here the stored palette really has the 5 colours claimed, but the pixels do not keep to
    // them: the second one is already 8.
    Dib used = plain(7, 2, 8);
    used.clrUsed = 5;
    used.palette = grey(5);
    emit(t, "bmp8_clrused5.bmp", bmp(used));
    // A 12-byte core header goes with 3-byte colours, so the 4-byte palette from plain() is
    // replaced. The pixels then start at 12 + 768 = 780 within the DIB.
    Dib core = plain(4, 2, 8);
    core.headerSize = 12;
    core.palette.clear();
    for (int i = 0; i < 256; ++i) core.palette.insert(core.palette.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
    emit(t, "bmp8_core.bmp", bmp(core));
    Dib v5 = plain(4, 2, 24);
    v5.headerSize = 124;
    emit(t, "bmp24_v5.bmp", bmp(v5));
    emit(t, "rle8.bmp", bmp(rle(8, 8, 4, rle8Stream(), 1)));
    emit(t, "rle4.bmp", bmp(rle(4, 8, 3, rle4Stream(), 2)));
    Bytes noEnd = rle8Stream();
    // Drops the closing 0, 1, so the data runs out before any end-of-bitmap mark.
    noEnd.resize(noEnd.size() - 2);
    emit(t, "rle8_no_end.bmp", bmp(rle(8, 8, 4, noEnd, 1)));
    // The delta of 200 right and 200 up leaves a 4 x 2 picture, and a run follows from there.
    emit(t, "rle8_delta_out.bmp", bmp(rle(8, 4, 2, Bytes{0, 2, 200, 200, 3, 1, 0, 1}, 1)));
    Dib cut = plain(9, 6, 24);
    // Half of the pixel data goes, while sizeImage keeps the full amount that plain() stated.
    cut.pixels.resize(cut.pixels.size() / 2);
    emit(t, "bmp24_cut.bmp", bmp(cut));
    emit(t, "offbits_past_end.bmp", bmp(plain(2, 2, 8), 5000));
    // Just the 14-byte file header, with a pixel offset of 54 that lies behind its end.
    emit(t, "header_only.bmp", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0});
}

// Each seed is a flag byte followed by the raw row. Rows whose names end in _last have an odd
// flag, the others 0.
void rle8Seeds() {
    const char* t = "fuzz_rle8";
    struct Row {
        const char* name;
        uint8_t flag;
        Bytes row;
    };
    std::vector<Row> rows = {
        {"run4", 0, {5, 5, 5, 5}},
        {"literal4", 0, {1, 2, 3, 4}},
        {"literal5_last", 1, {1, 2, 3, 4, 5}},
        {"pair_then_literal", 0, {1, 1, 2, 3}},
        {"two", 0, {1, 2}},
        {"pair_last", 1, {7, 7}},
        {"middle_pair", 0, {0x0A, 0x0B, 0x0B, 0x0C}},
        {"middle_run3", 0, {0x0A, 0x0B, 0x0C, 0x0C, 0x0C, 0x0D}},
        {"pair_end_last", 7, {0x0A, 0x0A, 0x0B}},
        {"literal_then_pair", 0, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0E}},
        {"zeros_then_one", 0, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"one", 0, {9}},
        {"empty", 0, {}},
        {"empty_last", 1, {}},
    };
    auto longRun = [](size_t n, uint8_t v) { return Bytes(n, v); };
    // A run's count is one byte, so 255 is the longest. 300 has to be split into 255 + 45, 256
    // leaves a single pixel over before another value, and 510 is two full runs exactly.
    rows.push_back({"run300", 0, longRun(300, 7)});
    Bytes r256 = longRun(256, 7);
    r256.push_back(8);
    rows.push_back({"run256_then_other", 0, r256});
    rows.push_back({"run510_last", 1, longRun(510, 7)});
    // Literal stretches just above 255, the most an absolute run can count, each closed by a pair.
    // Even places use 0x90 to 0xCB and odd ones 0x40 to 0x71, so no two neighbours are equal and
    // no run forms by accident.
    for (size_t n : {256, 257, 258}) {
        Bytes lit;
        for (size_t i = 0; i < n; ++i) lit.push_back(static_cast<uint8_t>(i % 2 ? 0x40 + i % 50 : 0x90 + i % 60));
        lit.push_back(7);
        lit.push_back(7);
        rows.push_back({n == 256 ? "literal256_pair" : n == 257 ? "literal257_pair" : "literal258_pair", 0, lit});
    }
    Bytes mixed;
    // Repeats every twelve bytes: three of 0x33, then nine that change from byte to byte, so short
    // runs and literals alternate.
    for (int i = 0; i < 600; ++i) mixed.push_back(static_cast<uint8_t>((i / 3) % 4 == 0 ? 0x33 : i * 37));
    rows.push_back({"mixed600", 0, mixed});
    for (const Row& r : rows) emit(t, std::string(r.name) + ".row", cat({Bytes{r.flag}, r.row}));
}

// fuzz_rledecode input: RLE4 flag, width - 1 and height - 1 (16 bits
// each), then the stream.
Bytes rleDecodeInput(bool rle4, int32_t width, int32_t height, const Bytes& stream) {
    // The target takes the two numbers modulo 1024 and 2048 and adds 1, so only widths up to 1024
    // and heights up to 2048 come through unchanged. Width 1000 is stored as 999, bytes E7 03.
    Bytes in = {static_cast<uint8_t>(rle4), static_cast<uint8_t>((width - 1) & 0xFF),
                static_cast<uint8_t>((width - 1) >> 8), static_cast<uint8_t>((height - 1) & 0xFF),
                static_cast<uint8_t>((height - 1) >> 8)};
    return cat({in, stream});
}

// A tall picture whose rows are a few runs each (and an absolute stretch,
// and rows skipped by deltas): short enough to be decoded a band at a time.
Bytes tallStream(bool rle4, int32_t height) {
    Bytes s;
    for (int32_t y = 0; y < height; ++y) {
        // For RLE4 the value is a doubled nibble plus 1, so a run usually alternates two colours:
        // y = 1 gives 0x33 + 1 = 0x34. At y = 5 it is 0xFF + 1, which the cast turns into 0.
        const auto c = static_cast<uint8_t>(rle4 ? (y * 3) % 16 * 0x11 + 1 : y * 7);
        s.insert(s.end(), {static_cast<uint8_t>(1 + y % 31), c, static_cast<uint8_t>(3 + y % 200), c});
        // The same bytes read differently by depth. RLE8 takes five pixels and a pad. RLE4 needs
        // three bytes for five pixels and one as pad, so 0x9A, 0 is left over as a run of 154
        // pixels of colour 0.
        s.insert(s.end(), {0, 5, 0x12, 0x34, 0x56, 0x78, 0x9A, 0});
        // These rows end in a delta and not in an end of line, so the next run starts from the
        // column already reached and not from column 0.
        if (y % 50 == 7) {
            s.insert(s.end(), {0, 2, static_cast<uint8_t>(y % 9), 2});
            y += 2;
        } else {
            s.insert(s.end(), {0, 0});
        }
    }
    s.insert(s.end(), {0, 1});
    return s;
}

void rleDecodeSeeds() {
    const char* t = "fuzz_rledecode";
    Bytes absolute45 = {0, 45};
    // 45 nibbles need 23 bytes, which is what steps of 2 below 46 give; the last low nibble is
    // unused. The 0 pushed after the loop pads the run to 24 bytes.
    for (int i = 0; i < 46; i += 2) absolute45.push_back(static_cast<uint8_t>(((i * 7 + 3) & 15) << 4 | ((i * 7 + 10) & 15)));
    absolute45.push_back(0);
    // The single pixel at the start of the stream puts the runs behind it on odd columns, where
    // nibbles straddle bytes. The sixteen 0xFF bytes follow the end of bitmap and must not be
    // drawn.
    const Bytes mixed4 = cat({{1, 0x90, 3, 0x12, 0, 5, 0x34, 0x56, 0x70, 0, 0, 4, 0xAB, 0xCD, 2, 0xEF, 0, 3, 0x12, 0x30,
                               4, 0x5A, 0, 0},
                              {0, 2, 5, 0, 77, 0x23, 0, 0, 1, 0x10},
                              absolute45,
                              {50, 0x45, 0, 1},
                              Bytes(16, 0xFF)});
    emit(t, "rle4_mixed.in", rleDecodeInput(true, 128, 3, mixed4));
    // The first row overruns its 127 pixels: 1 + 40 + 3 bring it to column 44, and the run of 90
    // would end at 134.
    emit(t, "rle4_odd_width.in",
         rleDecodeInput(true, 127, 2, cat({{1, 0x10, 40, 0x23, 0, 3, 0x45, 0x60, 90, 0x77, 0, 0, 0, 2, 99, 0, 0, 7},
                                           {1, 2, 3, 4, 5, 6, 7, 0, 200, 0x89, 0, 1}, Bytes(16, 0xEE)})));
    Bytes cut4 = mixed4;
    // 24 + 10 bytes come before the absolute run, so 40 keeps its two-byte head and only 4 of its
    // 23 data bytes.
    cut4.resize(40);  // inside the absolute run of the second row
    emit(t, "rle4_cut.in", rleDecodeInput(true, 128, 3, cut4));
    // One delta leaves the row sideways (column 205 of 30) and the other leaves the picture
    // upwards, each with a run behind it; no end of bitmap follows.
    emit(t, "rle4_delta_past_end.in", rleDecodeInput(true, 30, 4, {5, 0x12, 0, 2, 200, 1, 3, 0x34, 0, 2, 1, 9, 4, 0x56}));
    emit(t, "rle8_mixed.in",
         rleDecodeInput(false, 64, 3, cat({{1, 9, 3, 1, 0, 5, 1, 2, 3, 4, 5, 0, 20, 7, 0, 0, 0, 2, 3, 0, 0, 4, 9, 8, 7, 6},
                                           {70, 2, 0, 0, 2, 3, 0, 1}, Bytes(16, 0xEE)})));
    emit(t, "rle4_tall_bands.in", rleDecodeInput(true, 1000, 1500, tallStream(true, 1500)));
    // 1024 x 2048 is the largest picture the target accepts.
    emit(t, "rle8_tall_bands.in", rleDecodeInput(false, 1024, 2048, tallStream(false, 2048)));
    emit(t, "empty.in", rleDecodeInput(true, 5, 1, {}));
}

// fuzz_save input: source depth, width, height, row order, mode, flags,
// resolutions, palette count - 1, palette, pixels.
Bytes saveInput(uint8_t sourceDepthIndex, uint8_t w, uint8_t h, uint8_t order, uint8_t mode, int colours) {
    // Writes the fields in the order in which fuzz_save.cpp reads them. The colour count is stored
    // less one, so it must lie between 1 and 256.
    Bytes in = {sourceDepthIndex, w, h, order, mode};
    clptest::appendU32(in, 0x20);
    clptest::appendU32(in, 2835);
    clptest::appendU32(in, 3780);
    in.push_back(static_cast<uint8_t>(colours - 1));
    Bytes pal = grey(colours);
    in.insert(in.end(), pal.begin(), pal.end());
    // Four bytes per pixel are enough for the deepest source; for shallower ones the surplus is
    // simply not read. Five equal bytes in every fifteen give an RLE save some runs to find.
    for (int i = 0; i < w * h * 4; ++i) in.push_back(static_cast<uint8_t>((i / 5) % 3 == 0 ? 0x11 : i * 29));
    return in;
}

void saveSeeds() {
    const char* t = "fuzz_save";
    const char* depthNames[] = {"1", "4", "8", "24"};
    // src and save are indices into the target's depth tables, not depths: save 3 asks for 24
    // bits. File names carry the source's index but the real save depth. With mode below 8 the
    // format id is 0, a plain save.
    for (uint8_t src = 0; src < 6; ++src)
        for (uint8_t save = 0; save < 4; ++save) {
            std::string name = "src" + std::to_string(src) + "_to" + depthNames[save];
            // Gives each palette depth its full table (2, 16 or 256 colours), and the deeper
            // sources a token four.
            int colours = src == 0 ? 2 : src == 1 ? 16 : src == 2 ? 256 : 4;
            emit(t, name + ".in", saveInput(src, 13, 5, 1, save, colours));
        }
    // Mode 2 | 8 picks 8 bits with its low three bits and the RLE format id with the next two.
    emit(t, "rle8_bottomup.in", saveInput(2, 17, 6, 1, 2 | 8, 256));
    emit(t, "rle8_topdown.in", saveInput(4, 17, 6, 2, 2 | 8, 4));
    emit(t, "rle8_wide.in", saveInput(4, 90, 3, 1, 2 | 8, 4));
    emit(t, "rle8_empty.in", saveInput(2, 8, 0, 1, 2 | 8, 4));
    // RLE at 4 bits and, in the seed after it, a plain save at 16 bits reach the two refusals that
    // fuzz_save.cpp tells apart.
    emit(t, "rle8_at4_refused.in", saveInput(2, 8, 2, 1, 1 | 8, 4));
    emit(t, "depth16_refused.in", saveInput(4, 8, 2, 1, 5, 4));
    emit(t, "width0.in", saveInput(4, 0, 3, 1, 3, 4));
}

// Files written by the filter's own save driver, as load seeds.
// fuzz_entries input: a clipboard file for the host layer's entry readers:
// text in each format with a locale, HTML Format, device bitmaps of each
// layout with a palette, CF_DIBV5.
Bytes deviceBitmap(uint16_t w, uint16_t h, uint16_t widthBytes, uint8_t planes, uint8_t bits, bool pointer) {
    // A 10-byte header, made 14 by a zero pointer field when asked for, then the bits. Each plane
    // has a row of its own, so the data is widthBytes * planes * h: 10 x 3 in one plane at 2 bytes
    // a row is 6 bytes.
    Bytes b;
    clptest::appendU16(b, 0);
    clptest::appendU16(b, w);
    clptest::appendU16(b, h);
    clptest::appendU16(b, widthBytes);
    b.push_back(planes);
    b.push_back(bits);
    if (pointer) clptest::appendU32(b, 0);
    for (uint32_t i = 0; i < uint32_t{widthBytes} * planes * h; ++i) b.push_back(static_cast<uint8_t>(i * 37));
    return b;
}

// Needs the format ids as Windows defines them: 1 text, 7 OEM text, 13 Unicode text, 16 locale, 2
// bitmap, 3 metafile picture, 9 palette, 17 CF_DIBV5.
void entrySeeds() {
    const char* t = "fuzz_entries";
    using clptest::entry;
    // Little-endian UTF-16 with a surrogate pair, D83D DE00, which is U+1F600: one character in
    // two units. CR LF and a NUL unit close it.
    const Bytes utf16 = {'C', 0, 0xE8, 0, 'm', 0, 0x3D, 0xD8, 0x00, 0xDE, '\r', 0, '\n', 0, 0, 0};
    const std::string html = "Version:0.9\r\nStartHTML:0000000097\r\nEndHTML:0000000120\r\n"
                             "StartFragment:0000000103\r\nEndFragment:0000000114\r\n<html><b>Caf\xC3\xA9</b></html>";
    emit(t, "text_locale.clp",
         clptest::buildClipboardFile({entry(CF_TEXT, {0xC8, ' ', 'x', '\r', '\n', 0}), entry(7, {0xD4, ' ', 0x82, 0}),
                                      entry(13, utf16), entry(16, clptest::u32s({0x0809})),
                                      entry(0xC09E, Bytes(html.begin(), html.end()), "HTML Format")}));
    // Under the Japanese locale 0x93 is the first byte of a two-byte character, so the text ends
    // in half a character, and without a NUL.
    emit(t, "text_dbcs.clp",
         clptest::buildClipboardFile({entry(16, clptest::u32s({0x0411})), entry(CF_TEXT, {0x93, 0xFA, 0x96, 0x7B, 0x93})}));
    emit(t, "oem_russian.clp", clptest::buildClipboardFile({entry(16, clptest::u32s({0x0419})), entry(7, {0x8F, 0xE0, 0xA8, 0})}));
    // A LOGPALETTE: version 0x0300, a count of 4, then four bytes for each colour.
    Bytes palette = {0x00, 0x03, 4, 0};
    for (int i = 0; i < 4; ++i) palette.insert(palette.end(), {static_cast<uint8_t>(60 * i), 7, 200, 0});
    // Rows of a device bitmap are padded to 2 bytes, so 3 pixels at 8 bits take 4. The 5 x 2
    // picture has four planes of one bit, and one 8-bit picture leaves the pointer field out.
    emit(t, "bitmaps.clp",
         clptest::buildClipboardFile({entry(2, deviceBitmap(10, 3, 2, 1, 1, true)), entry(9, palette),
                                      entry(2, deviceBitmap(5, 2, 2, 4, 1, true)), entry(2, deviceBitmap(3, 2, 4, 1, 8, false)),
                                      entry(2, deviceBitmap(3, 2, 2, 1, 4, true)), entry(2, deviceBitmap(2, 2, 6, 1, 24, true)),
                                      entry(2, deviceBitmap(2, 2, 4, 1, 16, true)), entry(2, deviceBitmap(1, 2, 4, 1, 32, true))}));
    clptest::Dib v5;
    v5.width = 3;
    v5.height = 2;
    v5.bitsPerPixel = 24;
    v5.headerSize = 124;
    // 3 pixels at 24 bits are 9 bytes, padded to 12; two rows make 24.
    v5.pixels = Bytes(24, 0x5A);
    Bytes metafile = {8, 0, 0xD8, 0x13, 0xEC, 0x09, 0, 0};  // MM_ANISOTROPIC, 5080 x 2540
    // The 22 words are the 9 of this header plus records of 5, 5 and 3 words. The 5 near the end
    // is the longest record's size.
    for (uint16_t w : {1, 9, 0x300, 22, 0, 0, 0, 5, 0}) clptest::appendU16(metafile, w);  // mtSize 22 words
    for (uint16_t w : {5, 0, 0x020B, 0, 0, 5, 0, 0x020C, 100, 200, 3, 0, 0}) clptest::appendU16(metafile, w);
    emit(t, "metafile.clp", clptest::buildClipboardFile({entry(3, metafile)}));
    // A drawing for libwmf: a pen, brushes, shapes, text, a 2 x 2 StretchDIB.
    Bytes drawing = {8, 0, 0xD8, 0x13, 0xEC, 0x09, 0, 0};  // MM_ANISOTROPIC, 5080 x 2540
    // Each list is a record's function number and its parameters; the size in front is added
    // below. WMF stores parameters last argument first, so the rectangle's 90, 190, 10, 10 are
    // bottom, right, top and left.
    const std::vector<std::vector<uint16_t>> records = {
        {0x0103, 8}, {0x020B, 0, 0}, {0x020C, 100, 200}, {0x02FA, 0, 2, 0, 0xFF, 0}, {0x012D, 0},
        {0x02FC, 0, 0x00FF, 0, 0}, {0x012D, 1}, {0x041B, 90, 190, 10, 10}, {0x0418, 80, 150, 20, 30},
        {0x0324, 3, 10, 10, 50, 90, 90, 10}, {0x0521, 2, 0x4948, 20, 20},
        {0x0F43, 0x0020, 0x00CC, 0, 2, 2, 0, 0, 20, 20, 40, 40, 40, 0, 2, 0, 2, 0, 1, 24, 0, 0, 16, 0, 0, 0, 0, 0, 0,
         0, 0, 0, 0x00FF, 0xFF00, 0, 0xFF00, 0x00FF, 0, 0, 0}};
    Bytes body;
    // Starts at 3, the size of the end record that is appended outside the loop.
    uint32_t largest = 3;
    for (const auto& r : records) {
        largest = std::max<uint32_t>(largest, 2 + static_cast<uint32_t>(r.size()));
        // A record's size counts words and includes the two words it takes itself: {0x0103, 8} is
        // stored as 4.
        clptest::appendU32(body, 2 + static_cast<uint32_t>(r.size()));
        for (uint16_t w : r) clptest::appendU16(body, w);
    }
    clptest::appendU32(body, 3);
    clptest::appendU16(body, 0);
    // The header can only be written now, because it states the total size and the longest record,
    // both known once the body is complete.
    for (uint16_t w : {1, 9, 0x300}) clptest::appendU16(drawing, w);
    clptest::appendU32(drawing, 9 + static_cast<uint32_t>(body.size() / 2));
    // Two objects are created, a pen and a brush, and the header must announce that many slots.
    clptest::appendU16(drawing, 2);
    clptest::appendU32(drawing, largest);
    clptest::appendU16(drawing, 0);
    drawing.insert(drawing.end(), body.begin(), body.end());
    emit(t, "metafile_drawn.clp", clptest::buildClipboardFile({entry(3, drawing), entry(13, {'o', 0, 'k', 0})}));
    emit(t, "dibv5.clp", clptest::buildClipboardFile({entry(17, clptest::dibPayload(v5)), entry(13, {'o', 0, 'k', 0})}));
#if defined(CLP_HAVE_IMAGE_FIXTURES)
    // Registered images: PNG of a palette with transparency and interlaced
    // RGB, GIF on part of its screen and interlaced, a progressive JPEG.
    clptest::PngSpec indexed;
    indexed.width = 5, indexed.height = 3, indexed.colourType = 3, indexed.bitDepth = 4;
    indexed.palette = {255, 0, 0, 0, 255, 0, 0, 0, 255};
    indexed.trns = {0, 128};
    // At 4 bits 5 pixels take 3 bytes, the last nibble being filler. trns covers only two of the
    // three colours, and PNG treats the one left out as opaque.
    indexed.rows = {0x01, 0x22, 0x10, 0x12, 0x01, 0x20, 0x21, 0x02, 0x10};
    clptest::PngSpec rgb;
    rgb.width = 9, rgb.height = 9, rgb.interlaced = true;
    for (int i = 0; i < 9 * 9 * 3; ++i) rgb.rows.push_back(static_cast<uint8_t>(i * 29));
    clptest::GifSpec gif;
    gif.screenWidth = 6, gif.screenHeight = 5, gif.left = 1, gif.top = 1, gif.width = 4, gif.height = 3;
    gif.colours = {0, 0, 0, 255, 255, 255, 9, 90, 200, 1, 2, 3};
    // Twelve indices for the 4 x 3 image; the screen around it is 6 x 5, so a border stays
    // uncovered on all sides.
    gif.pixels = {0, 1, 2, 3, 3, 2, 1, 0, 0, 0, 1, 1};
    gif.transparent = 2;
    gif.interlaced = true;
    clptest::JpegSpec jpeg;
    jpeg.width = 24, jpeg.height = 16, jpeg.components = 3, jpeg.progressive = true;
    // Ids of registered formats are handed out at run time by Windows and say nothing themselves,
    // so it is the name that tells what an entry holds.
    emit(t, "images.clp",
         clptest::buildClipboardFile({entry(0xC100, clptest::makePng(indexed), "PNG"),
                                      entry(0xC101, clptest::makePng(rgb), "image/png"),
                                      entry(0xC102, clptest::makeGif(gif), "GIF"),
                                      entry(0xC103, clptest::makeJpeg(jpeg), "JFIF")}));
    // And the other kinds each decoder takes: 16-bit grey with alpha and
    // plain 8-bit RGB PNG, one cut short; baseline grey and CMYK JPEG; a
    // GIF filling its screen.
    clptest::PngSpec deep;
    deep.width = 3, deep.height = 2, deep.colourType = 4, deep.bitDepth = 16;
    // Grey and alpha at 16 bits make 4 bytes a pixel.
    for (int i = 0; i < 3 * 2 * 4; ++i) deep.rows.push_back(static_cast<uint8_t>(i * 41));
    clptest::PngSpec plainRgb;
    plainRgb.width = 4, plainRgb.height = 3;
    for (int i = 0; i < 4 * 3 * 3; ++i) plainRgb.rows.push_back(static_cast<uint8_t>(i * 13));
    clptest::PngSpec cut = plainRgb;
    cut.cutTo = 50;
    clptest::JpegSpec greyJpeg;
    greyJpeg.width = 16, greyJpeg.height = 8;
    clptest::JpegSpec cmyk;
    cmyk.width = 8, cmyk.height = 8, cmyk.components = 4;
    clptest::GifSpec full;
    full.screenWidth = full.width = 3, full.screenHeight = full.height = 2;
    full.colours = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    full.pixels = {0, 1, 2, 3, 2, 1};
    emit(t, "images_more.clp",
         clptest::buildClipboardFile({entry(0xC100, clptest::makePng(deep), "PNG"),
                                      entry(0xC101, clptest::makePng(plainRgb), "PNG"),
                                      entry(0xC102, clptest::makePng(cut), "PNG"),
                                      entry(0xC103, clptest::makeJpeg(greyJpeg), "JFIF"),
                                      entry(0xC104, clptest::makeJpeg(cmyk), "JFIF"),
                                      entry(0xC105, clptest::makeGif(full), "GIF")}));
#endif
}

#if defined(CLP_HAVE_PNG_SEEDS)
// A PNG written by libpng: rows as PNG stores them (no filter bytes), each
// filtered with one of `filters` (PNG_FILTER_* bits), interlaced or not.
struct PngSeed {
    // The defaults are a complete 8-bit RGB picture, so a seed sets only the fields it is about.
    uint32_t width = 13, height = 9;
    int depth = 8, type = PNG_COLOR_TYPE_RGB;
    bool interlaced = false;
    int filters = PNG_ALL_FILTERS;
    size_t idatBytes = 0;  // IDAT chunks of at most this many bytes (0: libpng's)
    // One alpha byte per colour for a palette. Otherwise it is the transparent colour as
    // big-endian 16-bit samples, 2 bytes for grey and 6 for RGB; a single byte is too few, as the
    // second is read regardless.
    Bytes trns;            // tRNS as stored
    bool chunks = false;   // text, pHYs, gAMA before the pixels, text and a private chunk after
};

// libpng requires that an error handler does not return. Ending the process here is why libpngFile
// needs no setjmp and checks no results.
void onSeedError(png_structp, png_const_charp text) {
    std::fprintf(stderr, "make_corpus: libpng: %s\n", text);
    std::exit(1);
}

void appendTo(png_structp png, png_bytep bytes, size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), bytes, bytes + n);
}

// libpng fixes the order: header, palette and other early chunks go into info before
// png_write_info, then come the pixels, then what belongs behind them through a second info
// structure.
Bytes libpngFile(const PngSeed& s) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onSeedError, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendTo, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.depth, s.type,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, s.filters);
    if (s.idatBytes) png_set_compression_buffer_size(png, s.idatBytes);
    std::vector<png_color> palette;
    if (s.type == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < (1 << s.depth); ++i)
            palette.push_back({static_cast<png_byte>(i * 53), static_cast<png_byte>(255 - i * 17), static_cast<png_byte>(i * 5)});
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    }
    if (!s.trns.empty()) {
        png_color_16 colour{};
        // The two bytes are joined high byte first: {0, 90} becomes 90.
        colour.gray = static_cast<png_uint_16>(s.trns[0] << 8 | s.trns[1]);
        if (s.trns.size() >= 6) {
            colour.red = static_cast<png_uint_16>(s.trns[0] << 8 | s.trns[1]);
            colour.green = static_cast<png_uint_16>(s.trns[2] << 8 | s.trns[3]);
            colour.blue = static_cast<png_uint_16>(s.trns[4] << 8 | s.trns[5]);
        }
        if (s.type == PNG_COLOR_TYPE_PALETTE)
            png_set_tRNS(png, info, s.trns.data(), static_cast<int>(s.trns.size()), nullptr);
        else
            png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    png_text before[2] = {}, after[1] = {};
    // Writable arrays, because png_text holds pointers to non-const characters. The lengths given
    // below, 4 and 18, leave out the NUL.
    char key[] = "Comment", words[] = "seed", zkey[] = "Title", zwords[] = "a seed, compressed";
    if (s.chunks) {
        before[0] = {PNG_TEXT_COMPRESSION_NONE, key, words, 4, 0, nullptr, nullptr};
        before[1] = {PNG_TEXT_COMPRESSION_zTXt, zkey, zwords, 18, 0, nullptr, nullptr};
        png_set_text(png, info, before, 2);
        png_set_pHYs(png, info, 2835, 3780, PNG_RESOLUTION_METER);
        // Gamma in units of 1/100000: 45455 stands for 1/2.2.
        png_set_gAMA_fixed(png, info, 45455);
    }
    png_write_info(png, info);
    const int channels = s.type == PNG_COLOR_TYPE_RGB ? 3 : s.type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                         : s.type == PNG_COLOR_TYPE_GRAY_ALPHA                          ? 2
                                                                                        : 1;
    // Rounds the bits of a row up to whole bytes: 13 grey pixels at 1 bit take 2 bytes, 13 RGB
    // pixels at 8 bits take 39.
    const size_t rowBytes = (size_t{s.width} * channels * s.depth + 7) / 8;
    Bytes rows(rowBytes * s.height);
    // Any byte value will do even for palette pictures, since the palette has a colour for every
    // index its depth can express.
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<uint8_t>(i * 29 + (i / rowBytes) * 7 + (i % 5 == 0 ? 90 : 0));
    std::vector<png_bytep> pointers(s.height);
    for (uint32_t y = 0; y < s.height; ++y) pointers[y] = rows.data() + rowBytes * y;
    // Takes the whole picture at once and runs the interlace passes itself, so interlaced and
    // plain seeds share this path.
    png_write_image(png, pointers.data());
    png_infop end = png_create_info_struct(png);
    if (s.chunks) {
        char akey[] = "Software", awords[] = "make_corpus";
        after[0] = {PNG_TEXT_COMPRESSION_NONE, akey, awords, 11, 0, nullptr, nullptr};
        png_set_text(png, end, after, 1);
        png_unknown_chunk own{};
        // Five bytes include the NUL the name field has room for. The lower-case p and r mark the
        // chunk as ancillary and private, so a reader that does not know it may skip it.
        std::memcpy(own.name, "prIv", 5);
        png_byte data[3] = {1, 2, 3};
        own.data = data;
        own.size = 3;
        own.location = PNG_AFTER_IDAT;
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
        png_set_unknown_chunks(png, end, &own, 1);
    }
    png_write_end(png, end);
    // Has to go before png, which the call still needs.
    png_destroy_info_struct(png, &end);
    png_destroy_write_struct(&png, &info);
    return out;
}

// An 8-bit RGB PNG from our own band writer: bands of `bandBytes` joined in
// one stream, each its own IDAT chunk.
Bytes bandWriterFile(uint32_t width, uint32_t height, clptool::pngwrite::FilterChoice filter, int level,
                     size_t bandBytes) {
    namespace pw = clptool::pngwrite;
    pw::Header header;
    header.width = width;
    header.height = height;
    pw::Options options;
    options.level = level;
    options.filter = filter;
    options.bandBytes = bandBytes;
    Bytes out;
    const pw::Result r = pw::write(
        header,
        [&](uint32_t y, uint8_t* row) {
            // x counts bytes, so x / 3 is the pixel and x % 3 the channel. Pixel 2, channel 1 in
            // row 5 is 4 + 5 + 40 = 49.
            for (uint32_t x = 0; x < width * 3; ++x) row[x] = static_cast<uint8_t>(x / 3 * 2 + y + (x % 3) * 40);
        },
        options, [&](const uint8_t* bytes, size_t n) {
            out.insert(out.end(), bytes, bytes + n);
            return true;
        });
    if (!r) {
        std::fprintf(stderr, "make_corpus: the band writer: %s\n", r.error.c_str());
        std::exit(1);
    }
    return out;
}
#endif

#if defined(CLP_HAVE_IMAGE_FIXTURES)
// A JPEG with an Exif orientation in front of everything but SOI.
Bytes withOrientation(const Bytes& jpeg, uint16_t orientation) {
    Bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,  // TIFF header, IFD at 8
                  1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,                  // one entry: Orientation, SHORT, 1
                  static_cast<uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
    // An APP1 length counts its own two bytes but not the marker: 32 bytes of Exif data give 34,
    // stored high byte first, unlike the little-endian data inside.
    const size_t length = exif.size() + 2;
    Bytes out = {jpeg[0], jpeg[1], 0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    out.insert(out.end(), exif.begin(), exif.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}
#endif

// clptool's image input: PNG of every colour type and depth (8-bit RGB with
// each filter, interlaced, in many IDAT chunks, from our band writer), JPEG
// of each kind, the netpbm formats; the BMP files come with loadMemorySeeds.
void inputSeeds() {
    const char* t = "fuzz_inputs";
#if defined(CLP_HAVE_PNG_SEEDS)
    // Lists for each colour type the bit depths PNG allows with it.
    struct Kind {
        int type;
        const char* name;
        std::initializer_list<int> depths;
    } kinds[] = {{PNG_COLOR_TYPE_GRAY, "grey", {1, 2, 4, 8, 16}},
                 {PNG_COLOR_TYPE_RGB, "rgb", {8, 16}},
                 {PNG_COLOR_TYPE_PALETTE, "palette", {1, 2, 4, 8}},
                 {PNG_COLOR_TYPE_GRAY_ALPHA, "greyalpha", {8, 16}},
                 {PNG_COLOR_TYPE_RGB_ALPHA, "rgba", {8, 16}}};
    for (const Kind& k : kinds)
        for (int depth : k.depths)
            for (bool interlaced : {false, true}) {
                PngSeed s;
                s.type = k.type;
                s.depth = depth;
                s.interlaced = interlaced;
                emit(t, std::string("png_") + k.name + std::to_string(depth) + (interlaced ? "_interlaced" : "") + ".png",
                     libpngFile(s));
            }
    const struct {
        const char* name;
        int type, depth;
        Bytes trns;
    } transparent[] = {{"png_grey8_trns.png", PNG_COLOR_TYPE_GRAY, 8, {0, 90}},
                       {"png_grey2_trns.png", PNG_COLOR_TYPE_GRAY, 2, {0, 1}},
                       {"png_rgb8_trns.png", PNG_COLOR_TYPE_RGB, 8, {0, 90, 0, 119, 0, 148}},
                       {"png_rgb16_trns.png", PNG_COLOR_TYPE_RGB, 16, {1, 2, 3, 4, 5, 6}},
                       {"png_palette4_trns.png", PNG_COLOR_TYPE_PALETTE, 4, {0, 128, 255, 7}}};
    for (const auto& c : transparent)
        for (bool interlaced : {false, true}) {
            PngSeed s;
            s.type = c.type;
            s.depth = c.depth;
            // The transparent value can really occur: the first sample libpngFile generates is 90,
            // which is the key of the 8-bit grey seed.
            s.trns = c.trns;
            s.interlaced = interlaced;
            std::string name = c.name;
            // Goes in ahead of the four characters of ".png", giving names such as
            // png_grey8_trns_interlaced.png.
            if (interlaced) name.insert(name.size() - 4, "_interlaced");
            emit(t, name, libpngFile(s));
        }
    // 8-bit RGB, which clptool reads past libpng: each filter alone, all of
    // them, narrow and wide rows, many small IDAT chunks, text and private
    // chunks around the pixels.
    const struct {
        const char* name;
        int filters;
    } filters[] = {{"none", PNG_FILTER_NONE}, {"sub", PNG_FILTER_SUB},     {"up", PNG_FILTER_UP},
                   {"average", PNG_FILTER_AVG}, {"paeth", PNG_FILTER_PAETH}, {"all", PNG_ALL_FILTERS}};
    for (const auto& f : filters) {
        PngSeed s;
        s.filters = f.filters;
        emit(t, std::string("png_rgb8_") + f.name + ".png", libpngFile(s));
        // The same filter again on rows of one pixel, where no byte has a left neighbour and the
        // filters that use one have to take 0.
        s.width = 1;
        s.height = 4;
        emit(t, std::string("png_rgb8_") + f.name + "_1wide.png", libpngFile(s));
    }
    {
        PngSeed s;
        s.width = 40, s.height = 6, s.idatBytes = 37;
        emit(t, "png_rgb8_small_idats.png", libpngFile(s));
        PngSeed c;
        c.chunks = true;
        emit(t, "png_rgb8_chunks.png", libpngFile(c));
        c.type = PNG_COLOR_TYPE_PALETTE;
        emit(t, "png_palette8_chunks.png", libpngFile(c));
        PngSeed one;
        // Only the first of the seven interlace passes holds a pixel; the others are empty.
        one.width = one.height = 1;
        one.interlaced = true;
        emit(t, "png_rgb8_1x1_interlaced.png", libpngFile(one));
    }
    namespace pw = clptool::pngwrite;
    // Rows past a batch of the reader's (256 KiB): the inflating thread.
    emit(t, "png_rgb8_bands.png", bandWriterFile(400, 300, pw::FilterChoice::PerRow, 6, 16 << 10));
    // Level 0 stores without compressing. A row is 21 bytes plus its filter byte, so a band of 64
    // bytes is less than three rows.
    emit(t, "png_rgb8_bands_stored.png", bandWriterFile(7, 40, pw::FilterChoice::Paeth, 0, 64));
#endif
#if defined(CLP_HAVE_IMAGE_FIXTURES)
    const struct {
        const char* name;
        int components;
        bool progressive, arithmetic, scanPerComponent;
    } jpegs[] = {{"jpeg_grey.jpg", 1, false, false, false},       {"jpeg_colour.jpg", 3, false, false, false},
                 {"jpeg_cmyk.jpg", 4, false, false, false},       {"jpeg_progressive.jpg", 3, true, false, false},
                 {"jpeg_arithmetic.jpg", 3, false, true, false},  {"jpeg_scans.jpg", 3, false, false, true},
                 {"jpeg_grey_progressive.jpg", 1, true, false, false}};
    for (const auto& j : jpegs) {
        clptest::JpegSpec spec;
        spec.width = 24, spec.height = 16, spec.components = j.components;
        spec.progressive = j.progressive, spec.arithmetic = j.arithmetic, spec.scanPerComponent = j.scanPerComponent;
        emit(t, j.name, clptest::makeJpeg(spec));
        // Only the plain colour JPEG gets turned copies. Orientation 6 is a quarter turn, so 24 x
        // 16 is shown as 16 x 24; orientation 4 is a vertical flip and keeps the size.
        if (j.components == 3 && !j.progressive && !j.arithmetic && !j.scanPerComponent) {
            emit(t, "jpeg_colour_turned.jpg", withOrientation(clptest::makeJpeg(spec), 6));
            emit(t, "jpeg_colour_flipped.jpg", withOrientation(clptest::makeJpeg(spec), 4));
        }
    }
#endif
    using namespace std::string_view_literals;
    // Covers text and raw samples, one and two bytes a sample, and headers split by spaces as well
    // as by lines. Raw bitmaps pad each row to whole bytes, so the 10 x 2 one has 4 bytes of data.
    const struct {
        const char* name;
        std::string_view text;
    } netpbm[] = {
        {"pnm_p1.pbm", "P1\n# plain bits\n5 3\n10101\n0 1 0 1 0\n11100\n"sv},
        {"pnm_p2.pgm", "P2\n4 2\n255\n0 64 128 255\n255 128 64 0\n"sv},
        {"pnm_p2_16.pgm", "P2 3 1 65535 0 32768 65535\n"sv},
        {"pnm_p3.ppm", "P3\n2 2\n15\n0 0 0 15 0 0\n0 15 0 0 0 15\n"sv},
        {"pnm_p4.pbm", "P4\n10 2\n\xA5\xC0\x5A\x40"sv},
        {"pnm_p5.pgm", "P5 4 2 255\n\x01\x40\x80\xFF\xFF\x80\x40\x01"sv},
        {"pnm_p5_16.pgm", "P5\n2 1\n1000\n\x01\x02\x03\xE8"sv},
        {"pnm_p6.ppm", "P6\n2 2\n255\n\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\x80\x80\x80"sv},
        {"pnm_p6_16.ppm", "P6 1 1 65535\n\x12\x34\x56\x78\x9A\xBC"sv},
        {"pnm_p7_rgba.pam", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                            "\xFF\x00\x00\x80\x00\xFF\x00\xFF"sv},
        {"pnm_p7_greyalpha.pam", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"
                                 "\x00\x01\xFF\xFF\x80\x00\x00\x00\xFF\xFF\x80\x00\x12\x34\x56\x78"sv},
        {"pnm_p7_bits.pam", "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x01\x00\x01"sv},
    };
    // Sized by their literals: raw samples hold NUL bytes.
    for (const auto& n : netpbm) emit(t, n.name, Bytes(n.text.begin(), n.text.end()));
}

// Saves a small synthetic picture through fltSave once per case, always over the same scratch
// file, which therefore has to be read back before the next case starts.
void savedFileSeeds() {
    const std::string& out = scratchPath("seed.clp");
    struct Case {
        const char* name;
        int32_t sourceBpp, bpp, formatId, rowOrder;
    } cases[] = {
        {"saved1.clp", 24, 1, 0, ROW_ORDER_BOTTOM_UP},
        {"saved4.clp", 24, 4, 0, ROW_ORDER_BOTTOM_UP},
        {"saved8.clp", 8, 8, 0, ROW_ORDER_TOP_DOWN},
        {"saved24.clp", 24, 24, 0, ROW_ORDER_BOTTOM_UP},
        {"saved_rle8.clp", 8, 8, CLP_RLE_FORMAT_ID, ROW_ORDER_BOTTOM_UP},
    };
    for (const Case& c : cases) {
        BitmapRecord source{};
        Bytes pal = grey(256);
        if (zkHostCreateBitmap(&source, 21, 7, c.sourceBpp, pal.data(), c.sourceBpp <= 8 ? 1 << c.sourceBpp : 0,
                               c.rowOrder) != CLP_OK)
            continue;
        for (int32_t y = 0; y < 7; ++y) {
            uint8_t* row = zkHostBitmapRow(&source, y);
            // Nine equal bytes open each row, followed by bytes that all differ from their
            // neighbours, so the RLE case gets both a run and a literal stretch.
            for (int32_t x = 0; x < source.bytesPerLine; ++x)
                row[x] = static_cast<uint8_t>(x < 9 ? 0x40 + y : x * 11 + y);
        }
        SaveRequest request{};
        clptest::aimSaveRequest(request, out.c_str(), &source, c.bpp, c.formatId,
                                {zkPrepareSource, zkReleaseSource, zkGetSourceRow});
        int32_t status = fltSave(&request);
        // Freed before the status is looked at, so that a failed save releases it as well.
        zkHostFreeBitmap(&source);
        // A failed case is reported and skipped; the other seeds are still written and the exit
        // code does not change.
        if (status != CLP_OK) {
            std::fprintf(stderr, "make_corpus: the save of %s gave %d; left out\n", c.name, status);
            continue;
        }
        emit("fuzz_load", c.name, readFile(out));
        Bytes body = readFile(out);
        // The file header and the single directory entry take 93 bytes and the DIB follows, so
        // cutting them off and adding a BMP header yields a second seed.
        if (body.size() > 93) {
            const Bytes saved(body.begin() + 93, body.end());
            emit("fuzz_loadmemory", std::string(c.name) + ".bmp",
                 clptest::bmpFileOf(saved, 40 + (c.bpp <= 8 ? 4u << c.bpp : 0)));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus <fuzz directory>\n");
        return 2;
    }
    // Must come before the seed functions, as emit builds its paths from it.
    gRoot = argv[1];
    loadSeeds();
    loadMemorySeeds();
    rle8Seeds();
    rleDecodeSeeds();
    saveSeeds();
    savedFileSeeds();
    entrySeeds();
    inputSeeds();
    std::printf("make_corpus: seeds written under %s/corpus\n", gRoot.c_str());
    return 0;
}
