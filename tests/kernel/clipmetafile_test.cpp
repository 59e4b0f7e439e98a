// CF_METAFILEPICT as a placeable metafile: the 22-byte header's bounding box
// from the window the records set (or the extents), its units per inch from
// the HIMETRIC extents or the fixed mapping mode, its checksum; and what a
// damaged entry is refused with.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "clptest.h"
#include "zkembed.h"

using namespace clptest;

namespace {

// A metafile: the 18-byte header, then records of (function, parameters), then the end record.
Bytes metafile(const std::vector<std::pair<uint16_t, std::vector<uint16_t>>>& records) {
    Bytes body;
    uint32_t maxRecord = 3;
    uint16_t objects = 0;  // the records that make an object: brushes, pens, fonts, palettes, regions
    for (const auto& [function, params] : records) {
        for (uint16_t make : {0x02FC, 0x02FA, 0x02FB, 0x00F7, 0x01F9, 0x0142, 0x06FF})
            if (function == make) ++objects;
        const uint32_t words = 3 + static_cast<uint32_t>(params.size());
        maxRecord = std::max(maxRecord, words);
        appendU32(body, words);
        appendU16(body, function);
        for (uint16_t p : params) appendU16(body, p);
    }
    appendU32(body, 3);
    appendU16(body, 0);
    Bytes m;
    appendU16(m, 1);
    appendU16(m, 9);
    appendU16(m, 0x300);
    appendU32(m, static_cast<uint32_t>(9 + body.size() / 2));
    appendU16(m, objects);
    appendU32(m, maxRecord);
    appendU16(m, 0);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

Bytes metafilePict(int16_t mm, int16_t xExt, int16_t yExt, const Bytes& mf) {
    Bytes b;
    appendU16(b, static_cast<uint16_t>(mm));
    appendU16(b, static_cast<uint16_t>(xExt));
    appendU16(b, static_cast<uint16_t>(yExt));
    appendU16(b, 0x2A4);  // hMF, a handle of the program that wrote it
    b.insert(b.end(), mf.begin(), mf.end());
    return b;
}

struct Placeable {
    bool ok = false;
    std::string error;
    Bytes file;
};
Placeable read(const std::filesystem::path& path) {
    Placeable p;
    char error[256] = {};
    uint64_t size = 0;
    if (zkEmbedReadMetafile(path.string().c_str(), 0, nullptr, 0, &size, error, sizeof error) == 0) {
        p.file.resize(size);
        p.ok = zkEmbedReadMetafile(path.string().c_str(), 0, p.file.data(), size, &size, error, sizeof error) == 0;
    }
    p.error = error;
    return p;
}

int16_t s16(const Bytes& b, size_t at) { return static_cast<int16_t>(b[at] | b[at + 1] << 8); }

TEST(ClipMetafile, PlaceableHeadersTakeTheirFrameAndScaleFromTheEntry) {
    const Bytes drawn = metafile({{0x020B, {0, 0}}, {0x020C, {100, 200}}, {0x041B, {90, 190, 10, 10}}});
    const Bytes offset = metafile({{0x020B, {static_cast<uint16_t>(-50), 20}}, {0x020C, {300, 600}}});
    const Bytes bare = metafile({{0x041B, {90, 190, 10, 10}}});
    const struct {
        const char* what;
        Bytes payload;
        int16_t left, top, right, bottom;
        uint16_t inch;
    } cases[] = {
        {"anisotropic, 1 x 0.5 inch of HIMETRIC for a 200 x 100 window", metafilePict(8, 2540, 1270, drawn), 0, 0, 200, 100, 200},
        {"isotropic, a window away from the origin", metafilePict(7, 5080, 2540, offset), 20, -50, 620, 250, 300},
        {"no window: the HIMETRIC extents are the frame", metafilePict(8, 2540, 1270, bare), 0, 0, 2540, 1270, 2540},
        {"no size given: 4 x 3 inches of a 96 to the inch", metafilePict(8, 0, 0, bare), 0, 0, 384, 288, 96},
        {"negative extents are only a shape", metafilePict(8, -4, -3, drawn), 0, 0, 200, 100, 96},
        {"a fixed mode: twips", metafilePict(6, 1440, 720, drawn), 0, 0, 200, 100, 1440},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.write("m.clp", buildClipboardFile({entry(3, c.payload)}));
        const Placeable p = read(file);
        ASSERT_TRUE(p.ok) << p.error;
        ASSERT_EQ(p.file.size(), 22 + c.payload.size() - 8);
        EXPECT_EQ(Bytes(p.file.begin(), p.file.begin() + 6), (Bytes{0xD7, 0xCD, 0xC6, 0x9A, 0, 0}));
        EXPECT_EQ(s16(p.file, 6), c.left);
        EXPECT_EQ(s16(p.file, 8), c.top);
        EXPECT_EQ(s16(p.file, 10), c.right);
        EXPECT_EQ(s16(p.file, 12), c.bottom);
        EXPECT_EQ(static_cast<uint16_t>(s16(p.file, 14)), c.inch);
        uint16_t sum = 0;
        for (size_t i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(p.file[i] | p.file[i + 1] << 8);
        EXPECT_EQ(static_cast<uint16_t>(s16(p.file, 20)), sum);
        EXPECT_EQ(Bytes(p.file.begin() + 22, p.file.end()), Bytes(c.payload.begin() + 8, c.payload.end()));
    }
}

TEST(ClipMetafile, ADamagedEntryIsRefusedWithItsReason) {
    Bytes tooLong = metafile({});
    tooLong[6] = 200;  // mtSize past the entry
    Bytes record = metafile({{0x020C, {100, 200}}});
    record[18] = 0xFF;  // a record's size past the metafile: the walk stops, the header still made
    const struct {
        const char* what;
        Bytes payload;
        const char* words;
    } cases[] = {
        {"too short", Bytes(10, 0), "too short for a METAFILEPICT and a metafile header"},
        {"not a metafile", metafilePict(8, 1, 1, Bytes(18, 7)), "not a metafile"},
        {"a size past the entry", metafilePict(8, 1, 1, tooLong), "a metafile of 200 words"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Placeable p = read(dir.write("m.clp", buildClipboardFile({entry(3, c.payload)})));
        EXPECT_FALSE(p.ok);
        EXPECT_NE(p.error.find(c.words), std::string::npos) << p.error;
    }
    const Placeable walked = read(dir.write("r.clp", buildClipboardFile({entry(3, metafilePict(8, 2540, 1270, record))})));
    ASSERT_TRUE(walked.ok) << walked.error;
    EXPECT_EQ(s16(walked.file, 10), 2540);  // no window was read: the extents
}


// The metafile drawn through libwmf where the build has it: at the size its
// placeable header gives at 96 pixels an inch, on white, pixel for pixel
// where the picture is plain (a filled rectangle of a known colour).
#if defined(CLP_KERNEL_DRAWS_METAFILES)

struct Drawn {
    bool ok = false;
    std::string error;
    int32_t width = 0, height = 0;
    Bytes dib;
    // Blue, green, red of pixel (x, y) from the top of the 24-bit DIB.
    std::array<uint8_t, 3> at(int32_t x, int32_t y) const {
        const size_t stride = (size_t(width) * 3 + 3) / 4 * 4;
        const uint8_t* p = dib.data() + 40 + (size_t(height) - 1 - y) * stride + 3 * size_t(x);
        return {p[0], p[1], p[2]};
    }
};
Drawn draw(const std::filesystem::path& path, uint64_t maxPixels = 0) {
    Drawn d;
    char error[512] = {};
    ZkEmbedPicture* picture = zkEmbedReadPicture(path.string().c_str(), 0, maxPixels, error, sizeof error);
    d.error = error;
    if (!picture) return d;
    ZkEmbedPictureInfo info{};
    zkEmbedPictureDescribe(picture, &info);
    d.ok = info.bitsPerPixel == 24;
    d.width = info.width;
    d.height = info.height;
    d.dib.assign(zkEmbedPictureDib(picture), zkEmbedPictureDib(picture) + info.dibSize);
    zkEmbedFreePicture(picture);
    return d;
}

uint16_t w16(int v) { return static_cast<uint16_t>(v); }

// A solid brush of `rgb` (0x00BBGGRR, as COLORREF), selected.
std::vector<std::pair<uint16_t, std::vector<uint16_t>>> brush(uint32_t colorref) {
    return {{0x02FC, {0, w16(colorref & 0xFFFF), w16(colorref >> 16), 0}}, {0x012D, {0}}};
}

TEST(ClipMetafile, MetafilesAreDrawnAtTheirSizeOnWhite) {
    using Records = std::vector<std::pair<uint16_t, std::vector<uint16_t>>>;
    auto with = [](Records head, const Records& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::array<uint8_t, 3> white{255, 255, 255}, red{0, 0, 255}, blue{255, 0, 0};
    // A red rectangle over the middle of a 200 x 100 window.
    const Records redRect = with({{0x020B, {0, 0}}, {0x020C, {100, 200}}}, with(brush(0x0000FF), {{0x041B, {90, 190, 10, 10}}}));
    const struct {
        const char* what;
        Bytes payload;
        int32_t width, height;
        std::vector<std::pair<std::pair<int32_t, int32_t>, std::array<uint8_t, 3>>> pixels;  // (x, y) from the top
    } cases[] = {
        {"anisotropic, 2 x 1 inches of HIMETRIC: 192 x 96", metafilePict(8, 5080, 2540, metafile(redRect)), 192, 96,
         {{{96, 48}, red}, {{20, 20}, red}, {{170, 75}, red}, {{3, 3}, white}, {{188, 48}, white}, {{96, 93}, white}}},
        {"its own SetMapMode(MM_ANISOTROPIC) first", metafilePict(8, 5080, 2540, metafile(with({{0x0103, {8}}}, redRect))),
         192, 96, {{{96, 48}, red}, {{3, 3}, white}, {{188, 48}, white}}},
        {"MM_TEXT: a pixel a unit", metafilePict(1, 0, 0, metafile(redRect)), 200, 100,
         {{{100, 50}, red}, {{5, 5}, white}, {{195, 95}, white}}},
        {"isotropic without extents or a window: 4 x 3 inches", metafilePict(7, 0, 0, metafile(with(brush(0xFF0000), {{0x041B, {20, 20, 0, 0}}}))),
         384, 288, {{{10, 10}, blue}, {{200, 200}, white}}},
        {"a window of 30000 x 15000 pixels: scaled to the canvas", metafilePict(1, 0, 0, metafile(with({{0x020C, {15000, 30000}}}, with(brush(0x0000FF), {{0x041B, {15000, 30000, 0, 0}}})))),
         4344, 2172, {{{2172, 1086}, red}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.write("m.clp", buildClipboardFile({entry(3, c.payload)}));
        const Drawn d = draw(file);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        for (const auto& [xy, want] : c.pixels) EXPECT_EQ(d.at(xy.first, xy.second), want) << xy.first << ", " << xy.second;
        int32_t kind = 0;
        EXPECT_EQ(zkEmbedDrawnEntry(file.string().c_str(), &kind), 0);
        EXPECT_EQ(kind, ZK_EMBED_DRAWN_PICTURE);
    }
}

// What libwmf is never given: records that reach past the metafile, more of
// them than the limit, bitmap records claiming more than they hold; and a
// picture past the pixel limit.
TEST(ClipMetafile, MetafilesLibwmfMustNotSeeAreRefused) {
    Bytes past = metafile({{0x020C, {100, 200}}, {0x041B, {90, 190, 10, 10}}});
    past[18] = 0xFF, past[19] = 0x7F;  // the first record claims 32767 words
    std::vector<std::pair<uint16_t, std::vector<uint16_t>>> many(200001, {0x0201, {0, 0}});  // SetBkColor
    // StretchDIB: rop, usage, source and destination rectangles, then a
    // 40-byte header claiming 30000 x 30000 at 24 bits, and no rows.
    std::vector<uint16_t> stretch = {0x0020, 0x00CC, 0, 100, 100, 0, 0, 100, 100, 0, 0, 40, 0};
    for (uint16_t v : {30000, 0, 30000, 0, 1, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) stretch.push_back(v);
    // The same record cut inside that header: its 40 bytes are not all there.
    std::vector<uint16_t> cut(stretch.begin(), stretch.begin() + 13);
    for (uint16_t v : {1, 0, 1, 0, 1, 24, 0, 0}) cut.push_back(v);
    // A 2 x 2 picture whose header claims 4 billion colours (libwmf took them all).
    std::vector<uint16_t> colours(stretch.begin(), stretch.begin() + 13);
    for (uint16_t v : {2, 0, 2, 0, 1, 24, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0xFFFC, 0, 0}) colours.push_back(v);
    for (int i = 0; i < 8; ++i) colours.push_back(0);
    // A whole 2 x 2 picture stretched onto a destination mirrored both ways
    // (libwmf's scaling of it never ended).
    std::vector<uint16_t> mirrored = {0x0020, 0x00CC, 0, 2, 2, 0, 0, w16(-20), w16(-20), 0, 0, 40, 0};
    for (uint16_t v : {2, 0, 2, 0, 1, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) mirrored.push_back(v);
    for (int i = 0; i < 8; ++i) mirrored.push_back(0x1234);
    // The same picture over a destination much larger than the picture
    // (libwmf scales it over all of it, unclipped).
    std::vector<uint16_t> huge(mirrored);
    huge[7] = 100, huge[8] = 16000;
    const struct {
        const char* what;
        Bytes payload;
        uint64_t maxPixels;
        const char* words;
    } cases[] = {
        {"a record past the end", metafilePict(8, 2540, 2540, past), 0, "metafile refused: a record of 32767 words"},
        {"more records than the limit", metafilePict(1, 10, 10, metafile(many)), 0, "metafile refused: more than 200000 records"},
        {"a bitmap claiming more than it holds", metafilePict(1, 100, 100, metafile({{0x0F43, stretch}})), 0,
         "a bitmap record claiming 30000 x 30000 at 24 bits"},
        {"a bitmap header cut short", metafilePict(1, 100, 100, metafile({{0x0F43, cut}})), 0,
         "a bitmap record of 24 words, too short for its bitmap"},
        {"a colour table past the record", metafilePict(1, 100, 100, metafile({{0x0F43, colours}})), 0,
         "a bitmap record claiming 4294705152 colours"},
        {"a bitmap mirrored both ways", metafilePict(1, 100, 100, metafile({{0x0F43, mirrored}})), 0,
         "a bitmap record drawn mirrored both ways"},
        {"a bitmap drawn far larger than the picture", metafilePict(1, 100, 100, metafile({{0x0F43, huge}})), 0,
         "a bitmap record drawn 16000 x 100 units in a picture of 100"},
        // An end record of 4 words, then a pen libwmf would make 2.5 GB of:
        // what follows an end record is not played.
        {"records behind an end record", metafilePict(8, 5080, 2540, metafile({{0x020C, {100, 200}}, {0x0000, {17}},
                                                                               {0x02FA, {0, 25968, 0, 0, 0}}, {0x012D, {0}},
                                                                               {0x0418, {80, 150, 20, 30}}})),
         0, "metafile"},
        {"past the pixel limit", metafilePict(8, 5080, 2540, metafile({})), 10000, "image too large"},
        // libwmf makes an image of the pen's width squared: 2.5 GB for this one.
        {"a pen wider than the picture", metafilePict(8, 5080, 2540, metafile({{0x020C, {100, 200}}, {0x02FA, {0, 25968, 0, 0, 0}},
                                                                              {0x012D, {0}}, {0x0418, {80, 150, 20, 30}}})),
         0, "metafile refused: a pen 25968 units wide or high in a picture of 100"},
        // 512 units is within the frame's width but not its height: each
        // stamp of it along a long line was 512 squared (found by fuzz_entries).
        {"a pen wider than the picture's narrower side",
         metafilePict(8, 5080, 2540, metafile({{0x020C, {100, 200}}, {0x02FA, {0, 512, 0, 0, 0}}, {0x012D, {0}},
                                               {0x0418, {80, 150, 20, 30}}})),
         0, "metafile refused: a pen 512 units wide or high in a picture of 100"},
        {"a font higher than the picture", metafilePict(8, 5080, 2540, metafile({{0x020C, {100, 200}}, {0x02FB, {w16(-30000), 0, 0, 0, 400, 0, 0, 0, 0}}})),
         0, "metafile refused: a font 30000 units wide or high"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.write("m.clp", buildClipboardFile({entry(3, c.payload), entry(13, {'o', 0, 'k', 0})}));
        const Drawn d = draw(file, c.maxPixels);
        EXPECT_FALSE(d.ok);
        EXPECT_NE(d.error.find("entry 0 (CF_METAFILEPICT): "), std::string::npos) << d.error;
        EXPECT_NE(d.error.find(c.words), std::string::npos) << d.error;
        int32_t kind = 0;
        EXPECT_EQ(zkEmbedDrawnEntry(file.string().c_str(), &kind), c.maxPixels ? 0 : 1);
    }
}

#endif  // CLP_KERNEL_DRAWS_METAFILES

}  // namespace
