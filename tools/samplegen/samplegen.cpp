// Independent on purpose: writes the bundled sample clipboard files byte by
// byte from our own description of each picture, with its own little-endian
// writers, stride and RLE8 encoder, apart from the filter's save and the tests' builders:
//
//   samplegen OUTDIR [--expected DIR]
//
// OUTDIR receives text.clp, picture-rle8.clp, photo-24.clp, mono-1.clp,
// several.clp, device-bitmap.clp, unicode-text.clp, html-fragment.clp and
// metafile.clp.
// With --expected, DIR receives the picture each image entry holds, top row
// first, as binary PPM (NAME.ppm; several-INDEX.ppm for the entries of
// several.clp), for tests to compare decoded output with.
#include <algorithm>
#include <array>
#include <tuple>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator<(const Rgb& o) const { return std::tie(r, g, b) < std::tie(o.r, o.g, o.b); }
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// A picture, top row first.
struct Canvas {
    int w, h;
    std::vector<Rgb> px;
    Canvas(int width, int height, Rgb fill) : w(width), h(height), px(static_cast<size_t>(width * height), fill) {}
    Rgb& at(int x, int y) { return px[static_cast<size_t>(y * w + x)]; }
    const Rgb& at(int x, int y) const { return px[static_cast<size_t>(y * w + x)]; }
    void set(int x, int y, Rgb c) {
        if (x >= 0 && y >= 0 && x < w && y < h) at(x, y) = c;
    }
    void rect(int x0, int y0, int x1, int y1, Rgb c) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) set(x, y, c);
    }
    void disc(int cx, int cy, int r, Rgb c) {
        for (int y = cy - r; y <= cy + r; ++y)
            for (int x = cx - r; x <= cx + r; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) set(x, y, c);
    }
    // A triangle with its apex at (cx, top) and its base at y = bottom.
    void peak(int cx, int top, int bottom, int halfBase, Rgb c) {
        for (int y = top; y <= bottom; ++y) {
            int half = bottom == top ? halfBase : halfBase * (y - top) / (bottom - top);
            for (int x = cx - half; x <= cx + half; ++x) set(x, y, c);
        }
    }
    // An arrow pointing up: head and shaft.
    void upArrow(int cx, int top, int height, int width, Rgb c) {
        int head = height / 3;
        peak(cx, top, top + head, width / 2, c);
        rect(cx - width / 6, top + head, cx + width / 6 + 1, top + height, c);
    }
    void text(int x, int y, const std::string& s, int scale, Rgb c);
};

// Our own 5 x 7 letters, enough to mark the top and the bottom of a picture.
const std::map<char, std::array<uint8_t, 7>> kGlyphs = {
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
};

void Canvas::text(int x, int y, const std::string& s, int scale, Rgb c) {
    for (char ch : s) {
        auto it = kGlyphs.find(ch);
        if (it != kGlyphs.end()) {
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col)
                    if (it->second[static_cast<size_t>(row)] & (0x10 >> col))
                        rect(x + col * scale, y + row * scale, x + (col + 1) * scale, y + (row + 1) * scale, c);
        }
        x += 6 * scale;
    }
}

// ---------------------------------------------------------------------------
// DIB payloads.

uint32_t strideOf(int width, int bits) { return static_cast<uint32_t>(((width * bits + 31) / 32) * 4); }

Bytes infoHeader(int w, int h, int bits, uint32_t compression, uint32_t sizeImage) {
    Bytes b;
    put32(b, 40);
    put32(b, static_cast<uint32_t>(w));
    put32(b, static_cast<uint32_t>(h));
    put16(b, 1);
    put16(b, static_cast<uint32_t>(bits));
    put32(b, compression);
    put32(b, sizeImage);
    put32(b, 2835);  // 72 dpi
    put32(b, 2835);
    put32(b, 0);
    put32(b, 0);
    return b;
}

Bytes dib24(const Canvas& c) {
    const uint32_t stride = strideOf(c.w, 24);
    Bytes b = infoHeader(c.w, c.h, 24, 0, stride * static_cast<uint32_t>(c.h));
    for (int y = c.h - 1; y >= 0; --y) {  // bottom row first
        Bytes row(stride, 0);
        for (int x = 0; x < c.w; ++x) {
            const Rgb& p = c.at(x, y);
            row[3 * x] = p.b;
            row[3 * x + 1] = p.g;
            row[3 * x + 2] = p.r;
        }
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

// The picture's colours as a palette of exactly 2^bits entries, and its indices.
struct Indexed {
    std::vector<Rgb> palette;
    std::vector<uint8_t> index;  // top row first
};

Indexed indexed(const Canvas& c, int bits) {
    Indexed out;
    std::map<Rgb, uint8_t> seen;
    for (const Rgb& p : c.px) {
        if (seen.count(p)) continue;
        if (seen.size() >= (size_t{1} << bits)) {
            std::fprintf(stderr, "samplegen: too many colours for %d bits\n", bits);
            std::exit(1);
        }
        const auto i = static_cast<uint8_t>(seen.size());
        seen[p] = i;
        out.palette.push_back(p);
    }
    out.palette.resize(size_t{1} << bits, Rgb{0, 0, 0});
    for (const Rgb& p : c.px) out.index.push_back(seen[p]);
    return out;
}

Bytes colourTable(const std::vector<Rgb>& palette) {
    Bytes b;
    for (const Rgb& p : palette) {
        b.push_back(p.b);
        b.push_back(p.g);
        b.push_back(p.r);
        b.push_back(0);
    }
    return b;
}

// A Windows 3.x device bitmap of 8 bits a pixel as the clipboard viewer
// saves CF_BITMAP: the 16-bit BITMAP record (its far pointer written as 0),
// then the rows, top first, each a multiple of 16 bits; and its colours as
// the CF_PALETTE LOGPALETTE beside it.
Bytes deviceBitmap8(const Canvas& c, Bytes& logPalette) {
    Indexed ix = indexed(c, 8);
    const uint32_t widthBytes = (static_cast<uint32_t>(c.w) + 1) / 2 * 2;
    Bytes b;
    put16(b, 0);
    put16(b, static_cast<uint32_t>(c.w));
    put16(b, static_cast<uint32_t>(c.h));
    put16(b, widthBytes);
    b.push_back(1);
    b.push_back(8);
    put32(b, 0);
    for (int y = 0; y < c.h; ++y) {
        Bytes row(widthBytes, 0);
        for (int x = 0; x < c.w; ++x) row[static_cast<size_t>(x)] = ix.index[static_cast<size_t>(y * c.w + x)];
        b.insert(b.end(), row.begin(), row.end());
    }
    logPalette.clear();
    put16(logPalette, 0x300);
    put16(logPalette, static_cast<uint32_t>(ix.palette.size()));
    for (const Rgb& p : ix.palette) logPalette.insert(logPalette.end(), {p.r, p.g, p.b, 0});
    return b;
}

Bytes dibIndexed(const Canvas& c, int bits) {
    Indexed ix = indexed(c, bits);
    const uint32_t stride = strideOf(c.w, bits);
    Bytes b = infoHeader(c.w, c.h, bits, 0, stride * static_cast<uint32_t>(c.h));
    Bytes table = colourTable(ix.palette);
    b.insert(b.end(), table.begin(), table.end());
    for (int y = c.h - 1; y >= 0; --y) {
        Bytes row(stride, 0);
        for (int x = 0; x < c.w; ++x) {
            const unsigned v = ix.index[static_cast<size_t>(y * c.w + x)];
            const int bit = x * bits;
            row[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(v << (8 - bits - bit % 8));
        }
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

// One row as RLE8: runs of equal pixels as (count, value); stretches of
// differing pixels in absolute mode (0, count, pixels, padded to a word).
void rle8Row(const uint8_t* px, int n, Bytes& out) {
    int i = 0;
    while (i < n) {
        int run = 1;
        while (i + run < n && run < 255 && px[i + run] == px[i]) ++run;
        if (run >= 2) {
            out.push_back(static_cast<uint8_t>(run));
            out.push_back(px[i]);
            i += run;
            continue;
        }
        // Gather pixels up to the next pair of equal ones.
        int lit = 1;
        while (i + lit < n && lit < 255 && !(i + lit + 1 < n && px[i + lit] == px[i + lit + 1])) ++lit;
        if (lit < 3) {
            for (int k = 0; k < lit; ++k) {
                out.push_back(1);
                out.push_back(px[i + k]);
            }
        } else {
            out.push_back(0);
            out.push_back(static_cast<uint8_t>(lit));
            out.insert(out.end(), px + i, px + i + lit);
            if (lit & 1) out.push_back(0);
        }
        i += lit;
    }
}

Bytes dibRle8(const Canvas& c) {
    Indexed ix = indexed(c, 8);
    Bytes stream;
    for (int y = c.h - 1; y >= 0; --y) {
        rle8Row(ix.index.data() + static_cast<size_t>(y * c.w), c.w, stream);
        stream.push_back(0);
        stream.push_back(y == 0 ? 1 : 0);  // end of line; end of bitmap after the top row
    }
    Bytes b = infoHeader(c.w, c.h, 8, 1, static_cast<uint32_t>(stream.size()));
    Bytes table = colourTable(ix.palette);
    b.insert(b.end(), table.begin(), table.end());
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

// ---------------------------------------------------------------------------
// Clipboard files.

struct Entry {
    uint16_t format;
    std::string name;
    Bytes payload;
};

Bytes clipboardFile(const std::vector<Entry>& entries) {
    Bytes b;
    put16(b, 0xC350);
    put16(b, static_cast<uint32_t>(entries.size()));
    uint32_t offset = 4 + 89 * static_cast<uint32_t>(entries.size());
    for (const Entry& e : entries) {
        put16(b, e.format);
        put32(b, static_cast<uint32_t>(e.payload.size()));
        put32(b, offset);
        Bytes name(79, 0);
        std::copy(e.name.begin(), e.name.begin() + static_cast<long>(std::min<size_t>(e.name.size(), 78)), name.begin());
        b.insert(b.end(), name.begin(), name.end());
        offset += static_cast<uint32_t>(e.payload.size());
    }
    for (const Entry& e : entries) b.insert(b.end(), e.payload.begin(), e.payload.end());
    return b;
}

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A METAFILEPICT16 (mapping mode, extents in HIMETRIC, a handle) and the
// Windows metafile behind it: its 18-byte header, the records, the end
// record. Each record is its function and 16-bit parameters.
Bytes metafilePict(uint16_t mm, uint16_t xExt, uint16_t yExt,
                   const std::vector<std::pair<uint16_t, std::vector<uint16_t>>>& records, uint16_t objects) {
    Bytes body;
    uint32_t largest = 3;
    for (const auto& [function, params] : records) {
        const uint32_t words = 3 + static_cast<uint32_t>(params.size());
        largest = std::max(largest, words);
        put32(body, words);
        put16(body, function);
        for (uint16_t v : params) put16(body, v);
    }
    put32(body, 3);
    put16(body, 0);
    Bytes b;
    put16(b, mm);
    put16(b, xExt);
    put16(b, yExt);
    put16(b, 0x0A3E);  // hMF: the writing program's handle, meaningless in a file
    put16(b, 1);       // a metafile in memory
    put16(b, 9);       // header words
    put16(b, 0x300);
    put32(b, 9 + static_cast<uint32_t>(body.size() / 2));
    put16(b, objects);
    put32(b, largest);
    put16(b, 0);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// ---------------------------------------------------------------------------
// The pictures. Each shows plainly which way is up: sky and the word TOP
// above, ground and BOTTOM below, an arrow pointing up.

const Rgb kWhite{255, 255, 255}, kBlack{0, 0, 0};

Canvas landscape(int w, int h) {
    Canvas c(w, h, Rgb{40, 90, 200});
    for (int band = 0; band < 8; ++band)  // sky in bands, lighter towards the horizon
        c.rect(0, band * h / 16, w, (band + 1) * h / 16,
               Rgb{static_cast<uint8_t>(40 + band * 18), static_cast<uint8_t>(90 + band * 16), 220});
    c.disc(w - 30, 24, 14, Rgb{255, 220, 40});                    // sun, top right
    c.rect(0, h / 2, w, h, Rgb{60, 150, 60});                     // meadow
    c.peak(w / 4, h / 2 - 30, h / 2, 40, Rgb{110, 110, 120});     // hill
    c.rect(w / 2 - 20, h / 2 + 10, w / 2 + 20, h / 2 + 45, Rgb{200, 170, 120});  // house
    c.peak(w / 2, h / 2 - 10, h / 2 + 10, 26, Rgb{190, 40, 40});  // roof
    c.rect(w / 2 - 5, h / 2 + 28, w / 2 + 5, h / 2 + 45, Rgb{100, 60, 30});      // door
    c.rect(0, h - 14, w, h, Rgb{120, 80, 40});                    // soil
    c.text(6, 6, "TOP", 2, kWhite);
    c.text(6, h - 12, "BOTTOM", 1, kWhite);
    c.upArrow(w - 20, h / 2 + 8, 36, 18, kWhite);
    return c;
}

Canvas photo(int w, int h) {
    Canvas c(w, h, kBlack);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Smooth: blue sky fading to orange at the bottom, with a sideways tint.
            const double t = static_cast<double>(y) / (h - 1), s = static_cast<double>(x) / (w - 1);
            c.at(x, y) = Rgb{static_cast<uint8_t>(30 + 200 * t), static_cast<uint8_t>(80 + 60 * s + 40 * t),
                             static_cast<uint8_t>(230 - 180 * t)};
        }
    c.disc(w / 5, h / 5, 12, Rgb{255, 250, 200});
    c.upArrow(w / 2, 16, h - 40, 36, Rgb{200, 20, 30});
    c.text(w - 40, 6, "TOP", 2, kWhite);
    c.text(w - 40, h - 10, "BOTTOM", 1, kBlack);
    return c;
}

Canvas mono(int w, int h) {
    Canvas c(w, h, kWhite);
    c.rect(0, 0, w, 2, kBlack);
    c.rect(0, h - 2, w, h, kBlack);
    c.rect(0, 0, 2, h, kBlack);
    c.rect(w - 2, 0, w, h, kBlack);
    c.upArrow(w / 2, 12, h - 30, 40, kBlack);
    for (int y = h - 20; y < h - 4; ++y)  // a checker in the bottom-left corner
        for (int x = 4; x < 36; ++x)
            if (((x / 4) + (y / 4)) & 1) c.set(x, y, kBlack);
    c.text(6, 6, "TOP", 1, kBlack);
    c.text(w - 40, h - 12, "BOTTOM", 1, kBlack);
    return c;
}

Canvas small16(int w, int h) {
    Canvas c(w, h, Rgb{0, 0, 128});
    c.rect(0, h / 2, w, h, Rgb{0, 128, 0});
    c.disc(w - 12, 10, 6, Rgb{255, 255, 0});
    c.upArrow(w / 3, 6, h - 12, 16, Rgb{255, 0, 0});
    c.text(2, h - 9, "BOT", 1, kWhite);
    return c;
}

bool writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) {
        std::fprintf(stderr, "samplegen: cannot write %s\n", path.string().c_str());
        return false;
    }
    return true;
}

Bytes ppm(const Canvas& c) {
    std::string head = "P6\n" + std::to_string(c.w) + " " + std::to_string(c.h) + "\n255\n";
    Bytes b(head.begin(), head.end());
    for (const Rgb& p : c.px) {
        b.push_back(p.r);
        b.push_back(p.g);
        b.push_back(p.b);
    }
    return b;
}

constexpr const char* kUsage =
    "usage: samplegen OUTDIR [--expected DIR]\n"
    "Writes the sample clipboard files into OUTDIR; with --expected, the picture\n"
    "of each image entry as binary PPM into DIR. '--' ends the options.\n";

// A usage error: the reason and the usage on stderr, exit code 2.
int usageError(const std::string& reason) {
    std::fprintf(stderr, "samplegen: %s\n%s", reason.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Options are taken apart before anything is written, so that a mistyped
    // option never becomes the name of an output folder.
    std::filesystem::path out;
    std::filesystem::path expected;
    bool haveOut = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!optionsEnded && arg == "--expected") {
            if (i + 1 >= argc) return usageError("--expected needs a folder");
            expected = argv[++i];
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option '" + arg + "'");
        } else if (haveOut) {
            return usageError("one output folder only, not also '" + arg + "'");
        } else {
            out = arg;
            haveOut = true;
        }
    }
    if (!haveOut || out.empty()) return usageError("needs an output folder");
    std::filesystem::create_directories(out);
    if (!expected.empty()) std::filesystem::create_directories(expected);

    const std::string note =
        "Hello from the clipboard!\r\n"
        "\r\n"
        "This text was copied in a word processor and saved\r\n"
        "by the clipboard viewer. The filter draws it line\r\n"
        "by line into a 1-bit image.\r\n"
        "  - carriage returns are ignored,\r\n"
        "  - a line feed starts a new line.\r\n";
    Bytes textZ = textBytes(note);
    textZ.push_back(0);

    const Canvas land = landscape(200, 150);
    const Canvas pic = photo(160, 120);
    const Canvas bw = mono(128, 96);
    const Canvas tiny = small16(64, 48);
    const Canvas tiny24 = photo(48, 36);

    bool ok = true;
    ok &= writeFile(out / "text.clp", clipboardFile({{1, "", textZ}, {7, "", textZ}}));
    ok &= writeFile(out / "picture-rle8.clp", clipboardFile({{8, "DIB Bitmap", dibRle8(land)}}));
    ok &= writeFile(out / "photo-24.clp", clipboardFile({{8, "DIB Bitmap", dib24(pic)}}));
    ok &= writeFile(out / "mono-1.clp", clipboardFile({{8, "DIB Bitmap", dibIndexed(bw, 1)}}));
    // Several entries, as a clipboard viewer saves them: a device-dependent
    // bitmap and a private format that the filter passes over, a 4-bit DIB,
    // a text and a 24-bit DIB.
    // The device bitmap: the 16-bit BITMAP record of a 16 x 9 monochrome
    // bitmap (rows of 2 bytes, its far pointer 0), then a checker's rows.
    Bytes ddb;
    put16(ddb, 0);
    put16(ddb, 16);
    put16(ddb, 9);
    put16(ddb, 2);
    ddb.push_back(1);
    ddb.push_back(1);
    put32(ddb, 0);
    for (int y = 0; y < 9; ++y) ddb.insert(ddb.end(), 2, static_cast<uint8_t>(y % 2 ? 0x55 : 0xAA));
    Bytes rtf = textBytes("{\\rtf1 sample}");
    ok &= writeFile(out / "several.clp",
                    clipboardFile({{2, "", ddb},
                                   {8, "DIB Bitmap", dibIndexed(tiny, 4)},
                                   {0xC09A, "Rich Text Format", rtf},
                                   {1, "", textBytes("Second entry: a few words\r\nof text.\r\n")},
                                   {8, "DIB Bitmap", dib24(tiny24)}}));
    // A device bitmap and its palette, as a Windows 3.1 clipboard viewer saves them.
    Bytes logPalette;
    const Bytes ddb8 = deviceBitmap8(tiny, logPalette);
    ok &= writeFile(out / "device-bitmap.clp", clipboardFile({{2, "", ddb8}, {9, "", logPalette}}));
    // Unicode text with its locale (en-GB: ANSI 1252, OEM 850) and the same
    // text as CF_OEMTEXT, as a Windows program of today puts them on the
    // clipboard; no CF_TEXT, so the Unicode text is what is drawn.
    const std::u16string wide = u"Cr\u00E8me br\u00FBl\u00E9e, \u00A33\r\n\u00C8ve, na\u00EFve\r\n";
    Bytes unicode;
    for (char16_t ch : wide) put16(unicode, ch);
    put16(unicode, 0);
    // Code page 850 for the letters above.
    const std::map<char16_t, uint8_t> cp850 = {{u'\u00E8', 0x8A}, {u'\u00FB', 0x96}, {u'\u00E9', 0x82},
                                                 {u'\u00A3', 0x9C}, {u'\u00C8', 0xD4}, {u'\u00EF', 0x8B}};
    Bytes oem;
    for (char16_t ch : wide) oem.push_back(ch < 0x80 ? static_cast<uint8_t>(ch) : cp850.at(ch));
    oem.push_back(0);
    Bytes locale;
    put32(locale, 0x0809);
    ok &= writeFile(out / "unicode-text.clp",
                    clipboardFile({{13, "", unicode}, {7, "", oem}, {16, "", locale}}));
    // A browser's copy: Unicode text and HTML Format, whose header's offsets
    // name the document and the fragment inside it.
    const std::string body = "<html><body>\r\n<!--StartFragment--><p>Caf\xC3\xA9 <b>cr\xC3\xA8me</b></p><!--EndFragment-->\r\n</body></html>";
    const std::string layout = "Version:0.9\r\nStartHTML:%010u\r\nEndHTML:%010u\r\nStartFragment:%010u\r\nEndFragment:%010u\r\nSourceURL:https://example.org/menu\r\n";
    const unsigned headSize = static_cast<unsigned>(std::snprintf(nullptr, 0, layout.c_str(), 0u, 0u, 0u, 0u));
    const unsigned fragStart = headSize + static_cast<unsigned>(body.find("<p>"));
    const unsigned fragEnd = headSize + static_cast<unsigned>(body.find("<!--EndFragment-->"));
    std::vector<char> head(headSize + 1);
    std::snprintf(head.data(), head.size(), layout.c_str(), headSize, headSize + static_cast<unsigned>(body.size()),
                  fragStart, fragEnd);
    Bytes html = textBytes(std::string(head.data()) + body);
    html.push_back(0);
    Bytes menu;
    for (char16_t ch : std::u16string(u"Caf\u00E9 cr\u00E8me")) put16(menu, ch);
    put16(menu, 0);
    ok &= writeFile(out / "html-fragment.clp", clipboardFile({{13, "", menu}, {0xC0A2, "HTML Format", html}}));
    // A drawing program's copy: a metafile of 160 x 120 units, 1 2/3 x 1 1/4
    // inches (160 x 120 pixels at 96 an inch), a red square and a blue bar
    // without outlines on the white page, and its description as text.
    const std::vector<std::pair<uint16_t, std::vector<uint16_t>>> drawing = {
        {0x0103, {8}},            // SetMapMode MM_ANISOTROPIC
        {0x020B, {0, 0}},         // SetWindowOrg: y, x
        {0x020C, {120, 160}},     // SetWindowExt: y, x
        {0x02FA, {5, 0, 0, 0, 0}},  // CreatePenIndirect PS_NULL: object 0
        {0x012D, {0}},
        {0x02FC, {0, 0x00FF, 0x0000, 0}},  // CreateBrushIndirect solid red (COLORREF 0x000000FF): object 1
        {0x012D, {1}},
        {0x041B, {80, 80, 20, 20}},        // Rectangle: bottom, right, top, left
        {0x02FC, {0, 0x0000, 0x00FF, 0}},  // solid blue: object 2
        {0x012D, {2}},
        {0x041B, {100, 150, 60, 90}},
    };
    Bytes caption;
    for (char16_t ch : std::u16string(u"A red square and a blue bar")) put16(caption, ch);
    put16(caption, 0);
    ok &= writeFile(out / "metafile.clp", clipboardFile({{3, "", metafilePict(8, 4233, 3175, drawing, 3)},
                                                         {13, "", caption}}));
    if (!expected.empty()) {
        ok &= writeFile(expected / "device-bitmap.ppm", ppm(tiny));
        ok &= writeFile(expected / "picture-rle8.ppm", ppm(land));
        ok &= writeFile(expected / "photo-24.ppm", ppm(pic));
        ok &= writeFile(expected / "mono-1.ppm", ppm(bw));
        ok &= writeFile(expected / "several-1.ppm", ppm(tiny));
        ok &= writeFile(expected / "several-4.ppm", ppm(tiny24));
    }
    return ok ? 0 : 1;
}
