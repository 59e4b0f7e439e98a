// CF_METAFILEPICT as a placeable metafile: the 22-byte header's bounding box
// from the window the records set (or the extents), its units per inch from
// the HIMETRIC extents or the fixed mapping mode, its checksum; and what a
// damaged entry is refused with.
#include <gtest/gtest.h>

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
    for (const auto& [function, params] : records) {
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
    appendU16(m, 0);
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

}  // namespace
