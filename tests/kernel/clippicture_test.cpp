// The host layer's picture reader: CF_BITMAP as Windows 3.x stores it (the
// 16-bit BITMAP record, with or without its far pointer, then the rows) in
// each depth, its colours from CF_PALETTE or the defaults, CF_DIBV5 as it is;
// each drawn by the filter through the embedding API and compared pixel for
// pixel with what the layout says. Damaged entries are refused alone.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "clptest.h"
#include "zkembed.h"

using namespace clptest;

namespace {

std::string modulePath() {
#if defined(_WIN32)
    return std::string(CLP_BIN_DIR) + "/clp.dll";
#else
    return std::string(CLP_BIN_DIR) + "/clp.so";
#endif
}

using Rgb = std::array<uint8_t, 3>;

// The 16-bit BITMAP record: bmType, bmWidth, bmHeight, bmWidthBytes,
// bmPlanes, bmBitsPixel, and the far pointer bmBits when `pointer`.
Bytes deviceBitmap(int16_t w, int16_t h, int16_t widthBytes, uint8_t planes, uint8_t bits, const Bytes& rows,
                   bool pointer = true) {
    Bytes b;
    appendU16(b, 0);
    appendU16(b, static_cast<uint16_t>(w));
    appendU16(b, static_cast<uint16_t>(h));
    appendU16(b, static_cast<uint16_t>(widthBytes));
    b.push_back(planes);
    b.push_back(bits);
    if (pointer) appendU32(b, 0x12340000);
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

Bytes logPalette(const std::vector<Rgb>& colours, uint16_t version = 0x300) {
    Bytes b;
    appendU16(b, version);
    appendU16(b, static_cast<uint16_t>(colours.size()));
    for (const Rgb& c : colours) b.insert(b.end(), {c[0], c[1], c[2], 0});
    return b;
}

struct Loaded {
    bool ok = false;
    std::string error;
    int32_t width = 0, height = 0, bits = 0;
    std::vector<Rgb> rgb;  // top row first
};

Loaded load(const std::string& path, int32_t index) {
    Loaded l;
    char error[512] = {};
    ZkEmbedModule* m = zkEmbedOpenModule(modulePath().c_str(), error, sizeof error);
    EXPECT_NE(m, nullptr) << error;
    int32_t status = 0;
    ZkEmbedImage* image = index < 0 ? zkEmbedLoad(m, path.c_str(), &status, error, sizeof error)
                                    : zkEmbedLoadEntry(m, path.c_str(), static_cast<uint32_t>(index), &status, error,
                                                       sizeof error);
    l.error = error;
    if (image) {
        ZkEmbedImageInfo info{};
        zkEmbedImageDescribe(image, &info);
        const uint8_t* px = zkEmbedImagePixels(image);
        l.ok = true;
        l.width = info.width;
        l.height = info.height;
        l.bits = info.bitsPerPixel;
        for (int32_t y = 0; y < info.height; ++y)
            for (int32_t x = 0; x < info.width; ++x) {
                const uint8_t* row = px + static_cast<size_t>(y) * info.stride;
                if (info.bitsPerPixel >= 24) {
                    const uint8_t* p = row + x * (info.bitsPerPixel / 8);
                    l.rgb.push_back({p[2], p[1], p[0]});
                    continue;
                }
                const int b = info.bitsPerPixel, perByte = 8 / b;
                const int v = (row[x / perByte] >> (8 - b * (x % perByte + 1))) & ((1 << b) - 1);
                const uint8_t* q = info.palette + 4 * v;
                l.rgb.push_back({q[2], q[1], q[0]});
            }
        zkEmbedFreeImage(image);
    }
    zkEmbedCloseModule(m);
    return l;
}

constexpr Rgb kBlack{0, 0, 0}, kWhite{255, 255, 255};

TEST(ClipPicture, DeviceBitmapsOfEveryLayoutDrawAsTheirRecordSays) {
    const std::vector<Rgb> four = {{200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {1, 2, 3}};
    const struct {
        const char* what;
        std::vector<Entry> entries;  // the bitmap is entry 0
        int32_t width, height;
        std::vector<Rgb> want;
    } cases[] = {
        {"mono, 0 black and 1 white, rows of 16 bits",
         {entry(2, deviceBitmap(10, 2, 2, 1, 1, {0xF0, 0x3F, 0x0F, 0xC0}))}, 10, 2,
         {kWhite, kWhite, kWhite, kWhite, kBlack, kBlack, kBlack, kBlack, kBlack, kBlack,
          kBlack, kBlack, kBlack, kBlack, kWhite, kWhite, kWhite, kWhite, kWhite, kWhite}},
        {"the record without its pointer (10 bytes)",
         {entry(2, deviceBitmap(3, 1, 2, 1, 1, {0xA0, 0x00}, false))}, 3, 1, {kWhite, kBlack, kWhite}},
        {"four planes: blue, green, red, intensity, each row plane by plane",
         {entry(2, deviceBitmap(4, 1, 2, 4, 1, {0x90, 0, 0x50, 0, 0x30, 0, 0xF0, 0}))}, 4, 1,
         {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, kWhite}},
        {"packed 4 bits, no palette: the default 16 colours",
         {entry(2, deviceBitmap(4, 1, 2, 1, 4, {0x09, 0xCF}))}, 4, 1,
         {kBlack, {255, 0, 0}, {0, 0, 255}, kWhite}},
        {"packed 8 bits in the colours of CF_PALETTE",
         {entry(2, deviceBitmap(3, 2, 4, 1, 8, {0, 1, 2, 0, 3, 2, 1, 0})), entry(9, logPalette(four))}, 3, 2,
         {four[0], four[1], four[2], four[3], four[2], four[1]}},
        {"an index past the palette is black",
         {entry(9, logPalette(four)), entry(2, deviceBitmap(2, 1, 2, 1, 8, {5, 1}))}, 2, 1, {kBlack, four[1]}},
        {"24 bits, blue green red", {entry(2, deviceBitmap(2, 1, 6, 1, 24, {1, 2, 3, 4, 5, 6}))}, 2, 1,
         {{3, 2, 1}, {6, 5, 4}}},
        {"32 bits", {entry(2, deviceBitmap(1, 2, 4, 1, 32, {9, 8, 7, 0, 1, 2, 3, 0}))}, 1, 2, {{7, 8, 9}, {3, 2, 1}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.write("b.clp", buildClipboardFile(c.entries));
        const int32_t index = c.entries[0].format == 2 ? 0 : 1;
        for (int32_t how : {-1, index}) {  // the whole file (the filter draws none of it) and the entry alone
            const Loaded l = load(file.string(), how);
            ASSERT_TRUE(l.ok) << l.error;
            EXPECT_EQ(l.width, c.width);
            EXPECT_EQ(l.height, c.height);
            EXPECT_EQ(l.rgb, c.want);
        }
        int32_t kind = 0;
        EXPECT_EQ(zkEmbedDrawnEntry(file.string().c_str(), &kind), index);
        EXPECT_EQ(kind, ZK_EMBED_DRAWN_PICTURE);
    }
}

TEST(ClipPicture, DibV5IsDrawnAsTheDibItHolds) {
    Dib d;
    d.width = 2;
    d.height = 1;
    d.bitsPerPixel = 24;
    d.headerSize = 124;
    d.pixels = {10, 20, 30, 40, 50, 60, 0, 0};
    TempDir dir;
    const auto file = dir.write("v5.clp", buildClipboardFile({entry(16, u32s({0x0409})), entry(17, dibPayload(d))}));
    const Loaded l = load(file.string(), -1);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.rgb, (std::vector<Rgb>{{30, 20, 10}, {60, 50, 40}}));
}

// Each damaged entry is refused with its reason; in a file with another
// picture or a text, the whole file is drawn from that one instead.
TEST(ClipPicture, ADamagedEntryIsRefusedAloneWithItsReason) {
    const struct {
        const char* what;
        Bytes payload;
        const char* words;
    } cases[] = {
        {"shorter than the record", Bytes{0, 0, 4, 0}, "shorter than its 10-byte BITMAP record"},
        {"rows past the entry", deviceBitmap(16, 100, 2, 1, 1, Bytes(20, 0)), "needs 214 bytes; the entry holds 34"},
        {"odd rows", deviceBitmap(8, 1, 1, 1, 1, {0}), "a multiple of 2"},
        {"rows shorter than the pixels", deviceBitmap(40, 1, 2, 1, 1, Bytes(2, 0)), "at least 6"},
        {"three planes", deviceBitmap(8, 1, 2, 3, 1, Bytes(6, 0)), "3 planes of 1 bits"},
        {"negative width", deviceBitmap(-8, 1, 2, 1, 1, Bytes(2, 0)), "a bitmap of -8 x 1"},
        {"past the pixel limit", deviceBitmap(32000, 32000, 4000, 1, 1, {}), "needs"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.write("d.clp", buildClipboardFile({entry(2, c.payload), entry(13, {'o', 0, 'k', 0})}));
        char error[512] = {};
        EXPECT_EQ(zkEmbedReadPicture(file.string().c_str(), 0, 1u << 24, error, sizeof error), nullptr);
        EXPECT_NE(std::string(error).find(c.words), std::string::npos) << error;
        EXPECT_NE(std::string(error).find("entry 0 (CF_BITMAP): "), std::string::npos) << error;
        const Loaded alone = load(file.string(), 0);
        EXPECT_FALSE(alone.ok);
        EXPECT_NE(alone.error.find(c.words), std::string::npos) << alone.error;
        // The file's text is drawn instead.
        int32_t kind = 0;
        EXPECT_EQ(zkEmbedDrawnEntry(file.string().c_str(), &kind), 1);
        EXPECT_EQ(kind, ZK_EMBED_DRAWN_TEXT);
    }
    // Inside what the entry holds, the pixel limit refuses.
    const auto big = dir.write("big.clp", buildClipboardFile({entry(2, deviceBitmap(4000, 300, 500, 1, 1, Bytes(150000, 0)))}));
    char error[512] = {};
    EXPECT_EQ(zkEmbedReadPicture(big.string().c_str(), 0, 1000000, error, sizeof error), nullptr);
    EXPECT_NE(std::string(error).find("image too large (4000 x 300, more than 1000000 pixels)"), std::string::npos) << error;
    ZkEmbedPicture* within = zkEmbedReadPicture(big.string().c_str(), 0, 2000000, error, sizeof error);
    EXPECT_NE(within, nullptr) << error;
    zkEmbedFreePicture(within);
}

TEST(ClipPicture, PalettesAreReadOrRefused) {
    TempDir dir;
    const auto file = dir.write("p.clp", buildClipboardFile({entry(9, logPalette({{1, 2, 3}, {4, 5, 6}})),
                                                             entry(9, logPalette({{1, 2, 3}}, 0x200)),
                                                             entry(9, Bytes{0, 3, 9, 0, 1, 2, 3, 0})}));
    uint8_t quads[1024] = {};
    char error[256] = {};
    ASSERT_EQ(zkEmbedReadPalette(file.string().c_str(), 0, quads, error, sizeof error), 2) << error;
    EXPECT_EQ(Bytes(quads, quads + 8), (Bytes{3, 2, 1, 0, 6, 5, 4, 0}));
    EXPECT_EQ(zkEmbedReadPalette(file.string().c_str(), 1, quads, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("not a LOGPALETTE (version 0x0200"), std::string::npos) << error;
    EXPECT_EQ(zkEmbedReadPalette(file.string().c_str(), 2, quads, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("a palette of 9 colours in 8 bytes"), std::string::npos) << error;
}

}  // namespace
