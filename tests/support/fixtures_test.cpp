// The fixture helpers every later test builds on: the clipboard file builder's
// bytes, DIB payloads, temporary files and load targets.
#include <gtest/gtest.h>

#include <filesystem>

#include "clpbytes.h"
#include "clptest.h"
#include "zkservices.h"

namespace {

using clptest::Bytes;
using clptest::Entry;
using clptest::entry;

// Checks the builders' output byte by byte at fixed offsets, then takes temporary files and load
// targets through the kernel's own services. The two readers assemble little-endian values from
// single bytes, so neither alignment nor the host's byte order matters. They do not check bounds;
// the offsets given must lie inside the bytes built.
uint32_t u32(const Bytes& b, size_t at) {
    // The top byte is widened before its shift, since a value of 0x80 or more shifted by 24 would
    // not fit an int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

TEST(FixtureBuilder, EntriesArePackedAndPayloadsFollowInOrder) {
    Bytes text = {'h', 'i', 0};
    Bytes dib(50, 0xD1);
    Bytes file = clptest::buildClipboardFile(
        {entry(CF_TEXT, text, "Text"), entry(CF_DIB, dib, "DIB Bitmap")});
    // A 4-byte header, two 89-byte entries, then the payloads of 3 and 50 bytes: 235 in all, with
    // no padding.
    ASSERT_EQ(file.size(), 4u + 2 * 89 + 3 + 50);
    EXPECT_EQ(file[0], 0x50);
    EXPECT_EQ(file[1], 0xC3);
    EXPECT_EQ(u16(file, 2), 2);
    EXPECT_EQ(u16(file, 4), CF_TEXT);
    EXPECT_EQ(u32(file, 6), 3u);
    // Offsets count from the start of the file: 4 + 2 * 89 = 182 for the first payload.
    EXPECT_EQ(u32(file, 10), 182u);
    // The name follows the entry's 2-byte format and two 4-byte fields: 4 + 10 = 14. Its 79 bytes
    // end at 93, where the second entry starts.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[14])), "Text");
    // The second entry: clipFormat at 93, dataLength at 95, dataOffset at 99.
    EXPECT_EQ(u16(file, 93), CF_DIB);
    EXPECT_EQ(u32(file, 95), 50u);
    // Directly behind the 3 text bytes: 182 + 3.
    EXPECT_EQ(u32(file, 99), 185u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[103])), "DIB Bitmap");
    EXPECT_EQ(Bytes(file.begin() + 182, file.begin() + 185), text);
    EXPECT_EQ(Bytes(file.begin() + 185, file.end()), dib);
}

TEST(FixtureBuilder, DamagedFieldsAsGiven) {
    // The last two values are a stated length and offset that do not fit the 4-byte payload; the
    // builder must write them as given.
    Entry e{CF_DIB, std::string(100, 'n'), Bytes(4, 1), 0x80000000u, 0xFFFFFFF0u};
    // The stated count of 7 also disagrees with the two entries supplied.
    Bytes file = clptest::buildClipboardFile({e, entry(2, {})}, uint16_t{7}, 0x50C3);
    EXPECT_EQ(file[0], 0xC3);
    EXPECT_EQ(file[1], 0x50);
    EXPECT_EQ(u16(file, 2), 7);
    EXPECT_EQ(u32(file, 6), 0x80000000u);
    EXPECT_EQ(u32(file, 10), 0xFFFFFFF0u);
    // The name is cut to 78 bytes and keeps its NUL inside the 79-byte field.
    EXPECT_EQ(file[14 + 77], 'n');
    EXPECT_EQ(file[14 + 78], 0);
    // Still at 93, so the 100-character name did not push the second entry along.
    EXPECT_EQ(u16(file, 93), 2);
    EXPECT_EQ(u32(file, 99), 182u + 4);  // where its (empty) payload lands
    // The layout follows the real payload sizes, not the stated ones: 182 + 4 + 0.
    EXPECT_EQ(file.size(), 186u);
}

TEST(FixtureBuilder, DibPayloadFieldsAreLittleEndian) {
    clptest::Dib dib;
    dib.width = 16;
    // A negative height must come out in two's complement, as 0xFFFFFFFE below.
    dib.height = -2;
    dib.bitsPerPixel = 4;
    dib.compression = 2;
    dib.clrUsed = 3;
    dib.sizeImage = 0x01020304;
    dib.xPelsPerMeter = 2835;
    dib.yPelsPerMeter = -1;
    dib.palette = clptest::greyPalette(3);
    dib.pixels = Bytes{9, 8, 7};
    Bytes p = clptest::dibPayload(dib);
    // Header, three palette entries of 4 bytes, and three pixel bytes: 55.
    ASSERT_EQ(p.size(), 40u + 12 + 3);
    EXPECT_EQ(u32(p, 0), 40u);
    EXPECT_EQ(u32(p, 4), 16u);
    EXPECT_EQ(u32(p, 8), 0xFFFFFFFEu);
    EXPECT_EQ(u16(p, 12), 1);
    EXPECT_EQ(u16(p, 14), 4);
    EXPECT_EQ(u32(p, 16), 2u);
    EXPECT_EQ(u32(p, 20), 0x01020304u);
    EXPECT_EQ(u32(p, 24), 2835u);
    EXPECT_EQ(u32(p, 28), 0xFFFFFFFFu);
    EXPECT_EQ(u32(p, 32), 3u);
    EXPECT_EQ(u32(p, 36), 0u);
    // Three greys spread over 0 to 255: the middle one, 127.5, is cut to 127. The fourth byte of
    // each entry is zero.
    EXPECT_EQ(Bytes(p.begin() + 40, p.begin() + 52),
              (Bytes{0, 0, 0, 0, 127, 127, 127, 0, 255, 255, 255, 0}));
    EXPECT_EQ(Bytes(p.begin() + 52, p.end()), (Bytes{9, 8, 7}));

    // A longer header keeps the first 40 bytes' layout and fills the other 68 with zeros; palette
    // and pixels move back behind it.
    dib.headerSize = 108;
    Bytes longer = clptest::dibPayload(dib);
    EXPECT_EQ(u32(longer, 0), 108u);
    EXPECT_EQ(u32(longer, 32), 3u);
    EXPECT_EQ(Bytes(longer.begin() + 40, longer.begin() + 108), Bytes(68, 0));
    EXPECT_EQ(longer.size(), 108u + 12 + 3);

    // Rows round up to whole 4-byte units: 33 bits need 8 bytes, and 5 pixels at 24 bits take 15
    // bytes, so 16.
    EXPECT_EQ(clptest::strideOf(16, 1), 4u);
    EXPECT_EQ(clptest::strideOf(17, 1), 4u);
    EXPECT_EQ(clptest::strideOf(33, 1), 8u);
    EXPECT_EQ(clptest::strideOf(5, 24), 16u);
}

TEST(FixtureBuilder, FieldsLandWhereAskedAndGrowTheBytes) {
    // One byte in front puts the appended fields at odd offsets, so they must be packed without
    // alignment.
    Bytes b = {0xEE};
    clptest::appendU16(b, 0x0201);
    clptest::appendU32(b, 0x06050403);
    clptest::appendU32be(b, 0x0A090807);
    EXPECT_EQ(b, (Bytes{0xEE, 1, 2, 3, 4, 5, 6, 0x0A, 9, 8, 7}));
    // Over what is there, and past the end: the gap is zeros.
    clptest::putU16(b, 1, 0xBBAA);
    // The bytes end at 11 here, so 11 and 12 become the zero gap and the value fills 13 to 16.
    clptest::putU32(b, 13, 0xDDCCBBAA);
    EXPECT_EQ(b, (Bytes{0xEE, 0xAA, 0xBB, 3, 4, 5, 6, 0x0A, 9, 8, 7, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}));
}

TEST(FixtureBuilder, BmpFileHeaderPointsAtThePixels) {
    clptest::Dib dib;
    dib.width = 3;
    dib.height = 1;
    dib.bitsPerPixel = 4;
    dib.palette = clptest::greyPalette(16);
    // Three 4-bit pixels take 12 bits, so two bytes carry data and two pad the row.
    dib.pixels = Bytes{0x12, 0x30, 0, 0};
    Bytes packed = clptest::dibPayload(dib);
    // The second argument is where the pixels start within the packed DIB: 40 header bytes and 16
    // palette entries of 4. The file header adds its own 14.
    Bytes file = clptest::bmpFileOf(packed, 40 + 64);
    ASSERT_EQ(file.size(), 14 + packed.size());
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(u32(file, 2), 14 + packed.size());
    EXPECT_EQ(u32(file, 6), 0u);
    EXPECT_EQ(u32(file, 10), 14u + 40 + 64);
    // Follows the stored offset, as a reader would, and must arrive at the pixels.
    EXPECT_EQ(Bytes(file.begin() + u32(file, 10), file.end()), dib.pixels);
    EXPECT_EQ(Bytes(file.begin() + 14, file.end()), packed);
}

TEST(FixtureFiles, TempFileRoundTripsAndIsRemoved) {
    // Declared outside the block so that the path can still be checked once the file object is
    // gone.
    std::string path;
    {
        clptest::TempFile f(Bytes{1, 2, 3});
        path = f.path();
        EXPECT_EQ(f.read(), (Bytes{1, 2, 3}));
        // Shorter than the first content, so leftover bytes would show if the write did not
        // truncate.
        f.write(Bytes{4});
        EXPECT_EQ(f.read(), Bytes{4});
        ZkFile h = zkOpenFile(f.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
        EXPECT_GT(h, 0);
        // Closed before the block ends, because Windows normally refuses to delete an open file.
        zkCloseFile(h);
        clptest::TempFile out(".bmp");
        EXPECT_FALSE(std::filesystem::exists(out.path()));
        EXPECT_NE(out.path(), f.path());
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    // The directory must go as well, not just the file in it.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
}

TEST(FixtureTarget, KernelTargetsAndBareRecords) {
    // Outlives the inner block, so both targets' destructors have run before the balance is
    // checked.
    clptest::KernelAudit audit;
    {
        clptest::LoadTarget live(10, 3, 8);
        EXPECT_TRUE(zkHostBitmapValid(live.bitmap()));
        // 10 pixels at 8 bits take 10 bytes, rounded up to 12.
        EXPECT_EQ(live.bitmap()->bytesPerLine, 12);
        LoadRequest* r = live.request(nullptr);
        // Packed fields are copied out before comparing: the checks take references.
        ZkFileName name = r->fileName;
        BitmapRecord* bitmap = r->bitmap;
        ZkOpaque relay = r->relayValue, user = r->userData;
        LoadMemoryFn loadMemory = r->loadMemory;
        RowSink sink = r->rowSink;
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(bitmap, live.bitmap());
        EXPECT_EQ(relay, 0x2222u);
        EXPECT_EQ(loadMemory, &zkLoadMemory);

        // The recording sink: what it saw, the refusal, and storing.
        live.storeRows(true);
        live.refuseAt(1, -42);
        // Must hold a full bytesPerLine of 12, as the sink copies that many whatever the width.
        Bytes row(12, 0x31);
        EXPECT_EQ(sink(user, bitmap, row.data(), 0x27, 0, 1, relay), CLP_OK);
        EXPECT_EQ(sink(user, bitmap, row.data(), 0x2B, 1, 1, relay), -42);
        // The refused call is counted too.
        ASSERT_EQ(live.rows().size(), 2u);
        EXPECT_EQ(live.rows()[0].bytes, row);
        EXPECT_EQ(live.rows()[0].flags, 0x27u);
        EXPECT_EQ(live.rows()[1].index, 1);
        EXPECT_EQ(live.rows()[1].relayValue, 0x2222u);
        // The last byte of the 12 shows that the padding was stored along with the pixels.
        EXPECT_EQ(zkHostBitmapRow(live.bitmap(), 0)[11], 0x31);
        EXPECT_EQ(zkHostBitmapRow(live.bitmap(), 1)[0], 0);  // refused, not stored

        // A depth of 2 takes the fallback path: no kernel bitmap, just the fields, with 20 bits
        // rounded up to 4 bytes.
        clptest::LoadTarget bare(10, 3, 2);
        EXPECT_FALSE(zkHostBitmapValid(bare.bitmap()));
        EXPECT_EQ(bare.bitmap()->bitsPerPixel, 2);
        EXPECT_EQ(bare.bitmap()->bytesPerLine, 4);
    }
    audit.expectBalanced();
}

}  // namespace
