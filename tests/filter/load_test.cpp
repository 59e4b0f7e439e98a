// fltLoad's driver: the depth gate, the statuses, the release order on every
// exit, the directory walk, and a fault sweep over a few fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "clpbytes.h"
#include "clptest.h"
#include "clpstatus.h"
#include "faultsweep_gtest.h"
#include "load_fixture.h"
#include "zkinstrument.h"

namespace {

using clptest::Bytes;
using clptest::Dib;
using clptest::Entry;
using loadtest::dibEntry;
using loadtest::fileOf;
using loadtest::pixelRows;
using Names = std::vector<std::string>;

Bytes dib8(int32_t width, int32_t height, uint32_t compression = 0, uint16_t bits = 8) {
    Dib d;
    d.width = width;
    d.height = height;
    d.bitsPerPixel = bits;
    d.compression = compression;
    if (bits >= 1 && bits <= 8) d.palette = clptest::greyPalette(1 << bits);
    d.pixels = pixelRows(height < 0 ? -height : height, clptest::strideOf(width, bits), 1);
    return clptest::dibPayload(d);
}

Entry otherEntry(uint16_t format, uint32_t offset = 0) {
    Entry e;
    e.format = format;
    e.payload = Bytes(8, 0x44);
    if (offset != 0) e.offset = offset;
    return e;
}

// 4 x 2, 8 bits, RLE8: row 0 four 1s, row 1 four 2s.
Bytes rle8Payload() {
    Dib d;
    d.width = 4;
    d.height = 2;
    d.bitsPerPixel = 8;
    d.compression = 1;
    d.palette = clptest::greyPalette(256);
    d.pixels = Bytes{4, 1, 0, 0, 4, 2, 0, 1};
    return clptest::dibPayload(d);
}

// 3 x 2, 4 bits, behind a 12-byte core header.
Bytes coreHeaderPayload() {
    return loadtest::corePayload(3, 2, 4, Bytes(48, 0x20), pixelRows(2, 4, 0));
}

// The text "AB": one line, two characters wide.
Entry textAB() {
    Entry e;
    e.format = CF_TEXT;
    e.payload = Bytes{'A', 'B'};
    return e;
}

// 1-bit, 14 pixels wide like the two-character text, `height` rows of `fill`.
Dib oneBitDib(int32_t height, uint8_t fill) {
    Dib d;
    d.width = 14;
    d.height = height;
    d.bitsPerPixel = 1;
    d.palette = clptest::greyPalette(2);
    d.pixels = pixelRows(height, 4, fill);
    return d;
}

// A file for the sweeps, with the geometry of its picture.
struct Fixture {
    std::string name;
    Bytes file;
    int32_t width, height, bits;
};

// The releases in log order: the file's close, the tracked frees by what each
// block was taken for, the decoded bitmap's free and the end of row access.
Names releases(const std::vector<ZkLogEntry>& log) {
    std::map<int64_t, std::string> blocks;
    Names out;
    for (const ZkLogEntry& e : log) {
        const std::string tag = e.tag;
        const bool driver = tag.size() >= 4 && tag.compare(tag.size() - 4, 4, "/clp") == 0;
        if (e.op == ZK_OP_TRACKED_ALLOC && e.result != 0) {
            if (e.args[1] == CLP_FORMAT_ENTRY_SIZE) blocks[e.result] = "directory";
            else if (driver && e.args[1] == 4) blocks[e.result] = "palette";
            else if (e.args[0] == BITMAP_RECORD_SIZE) blocks[e.result] = "record";
            else blocks[e.result] = "buffer";
        } else if (e.op == ZK_OP_TRACKED_FREE) {
            auto it = blocks.find(e.args[0]);
            out.push_back(it == blocks.end() ? "unknown block" : it->second);
        } else if (e.op == ZK_OP_CLOSE) {
            out.push_back("close");
        } else if (e.op == ZK_OP_FREE_BITMAP) {
            out.push_back("free bitmap");
        }
    }
    return out;
}

// ---------------------------------------------------------------------------

TEST(LoadDriver, DepthGateComesFirst) {
    for (int32_t bits : {0, 2, 64, -8, 15}) {
        SCOPED_TRACE(bits);
        clptest::LoadTarget target(4, 4, bits);
        clptest::OpLog log;
        EXPECT_EQ(target.load(nullptr), CLP_BAD_BPP);
        EXPECT_TRUE(log.ops().empty());
    }
    for (int32_t bits : {1, 4, 8, 16, 24, 32}) {
        SCOPED_TRACE(bits);
        clptest::LoadTarget target(4, 4, bits);
        clptest::OpLog log;
        EXPECT_EQ(target.load(nullptr), CLP_NO_FILE_NAME);
        EXPECT_TRUE(log.ops().empty());
    }
}

struct StatusCase {
    std::string name;
    Bytes file;
    int32_t targetBits;
    int32_t status;
    Names releases;  // in order
    size_t rows;     // delivered before the end
};

std::vector<StatusCase> statusCases() {
    const Bytes good = dib8(4, 2);
    std::vector<StatusCase> cases;
    cases.push_back({"header shorter than 4 bytes", Bytes{0x50, 0xC3}, 8, CLP_READ_FAILED, {"close"}, 0});
    {
        Bytes f = fileOf({dibEntry(good)});
        f[0] = 0xC3;
        f[1] = 0x50;
        cases.push_back({"magic bytes reversed", f, 8, CLP_BAD_FORMAT, {"close"}, 0});
    }
    {
        Entry e = otherEntry(2);
        e.payload.clear();
        cases.push_back({"directory ends inside entry 1", fileOf({e}, 2), 8, CLP_READ_FAILED,
                         {"close", "directory"}, 0});
    }
    {
        Bytes header = good;
        header.resize(39);
        cases.push_back({"bitmap header short", fileOf({dibEntry(header)}), 8, CLP_READ_FAILED,
                         {"close", "directory"}, 0});
    }
    {
        Bytes p = good;
        p.resize(40 + 1023);
        cases.push_back({"file ends inside the colour table", fileOf({dibEntry(p, good.size())}), 8, CLP_READ_FAILED,
                         {"close", "directory", "palette"}, 0});
    }
    cases.push_back({"bit fields, 24-bit target", fileOf({dibEntry(dib8(4, 4, 3))}), 24, CLP_BAD_BPP,
                     {"close", "directory", "palette"}, 0});
    cases.push_back({"compression 4, no colour table", fileOf({dibEntry(dib8(4, 2, 4, 0))}), 8,
                     CLP_BAD_COMPRESSION, {"close", "directory"}, 0});
    cases.push_back({"compression 5 with a colour table", fileOf({dibEntry(dib8(4, 2, 5))}), 8,
                     CLP_BAD_COMPRESSION, {"close", "directory", "palette"}, 0});
    {
        Bytes p = good;
        p.resize(p.size() - 1);
        cases.push_back({"file ends inside the last row", fileOf({dibEntry(p, good.size())}), 8, CLP_READ_FAILED,
                         {"buffer", "close", "directory", "palette"}, 1});
    }
    {
        Entry e = dibEntry(good);
        e.offset = 0x80000000u;
        cases.push_back({"dataOffset of 2^31", fileOf({e}), 8, CLP_READ_FAILED, {"close", "directory"}, 0});
    }
    {
        // Rows come only from inside the payload: a damaged length holds none.
        Entry e = dibEntry(good);
        e.length = 0xFFFFFFFFu;
        cases.push_back({"dataLength of 2^32 - 1", fileOf({e}), 8, CLP_READ_FAILED,
                         {"close", "directory"}, 0});
    }
    {
        Entry e;
        e.format = CF_TEXT;
        e.payload = Bytes{'A'};
        e.offset = 0xFFFFFF00u;
        cases.push_back({"text dataOffset negative", fileOf({e}), 1, CLP_READ_FAILED,
                         {"close", "directory"}, 0});
    }
    {
        // biClrUsed 0x8000 reads as -32768: refused before the table is taken.
        Dib d;
        d.width = 4;
        d.height = 2;
        d.bitsPerPixel = 8;
        d.clrUsed = 0x8000;
        d.palette = clptest::greyPalette(256);
        d.pixels = pixelRows(2, 4, 1);
        cases.push_back({"negative colour count", fileOf({dibEntry(clptest::dibPayload(d))}), 8,
                         CLP_READ_FAILED, {"close", "directory"}, 0});
    }
    // Nothing delivered is no image: the probe's status for such a file.
    cases.push_back({"no bitmap or text entry", fileOf({otherEntry(2), otherEntry(3)}), 8,
                     CLP_BAD_FORMAT, {"close", "directory"}, 0});
    cases.push_back({"empty directory", fileOf({}), 8, CLP_BAD_FORMAT, {"close", "directory"}, 0});
    cases.push_back({"two entries, the second damaged",
                     fileOf({dibEntry(good), dibEntry(dib8(4, 2, 9))}), 8, CLP_BAD_COMPRESSION,
                     {"buffer", "palette", "close", "directory", "palette"}, 2});
    return cases;
}

TEST(LoadDriver, StatusesAndReleaseOrder) {
    for (const StatusCase& c : statusCases()) {
        SCOPED_TRACE(c.name);
        clptest::TempFile file(c.file);
        clptest::LoadTarget target(4, 2, c.targetBits);
        clptest::KernelAudit audit;
        clptest::OpLog log;
        EXPECT_EQ(target.load(&file), c.status);
        EXPECT_EQ(releases(log.entries()), c.releases);
        EXPECT_EQ(target.rows().size(), c.rows);
        for (const ZkLogEntry& e : log.of(ZK_OP_SEEK)) {
            EXPECT_GE(e.args[1], 0);
            EXPECT_LT(e.args[1], int64_t{1} << 31);
        }
        audit.expectBalanced(c.name);
    }
}

TEST(LoadDriver, OpenFailure) {
    clptest::TempFile missing(".clp");
    clptest::LoadTarget target(4, 2, 8);
    clptest::KernelAudit audit;
    clptest::OpLog log;
    EXPECT_EQ(target.load(&missing), CLP_OPEN_FAILED);
    EXPECT_EQ(log.ops(), (std::vector<int32_t>{ZK_OP_OPEN}));
    audit.expectBalanced();
}

TEST(LoadDriver, OpensForReading) {
    clptest::TempFile file(fileOf({}));
    clptest::LoadTarget target(4, 2, 8);
    clptest::OpLog log;
    EXPECT_EQ(target.load(&file), CLP_BAD_FORMAT);
    const auto opens = log.of(ZK_OP_OPEN);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].args[1], ZK_OPEN_READ_FLAGS);
    EXPECT_EQ(opens[0].args[2], ZK_OPEN_READ_MODE);
}

// A sink refusal ends the load with the sink's value, at once.
TEST(LoadDriver, SinkRefusalIsPassedOn) {
    for (int32_t refusal : {0, 7, -3}) {
        SCOPED_TRACE(refusal);
        clptest::TempFile file(fileOf({dibEntry(dib8(4, 3)), dibEntry(dib8(4, 3))}));
        clptest::LoadTarget target(4, 3, 8);
        target.refuseAt(1, refusal);
        clptest::KernelAudit audit;
        clptest::OpLog log;
        EXPECT_EQ(target.load(&file), refusal);
        EXPECT_EQ(target.rows().size(), 2u);
        EXPECT_EQ(releases(log.entries()), (Names{"buffer", "close", "directory", "palette"}));
        audit.expectBalanced();
    }
}

// The whole directory is read before any entry is acted on; other formats
// are passed over without a seek to their data; every bitmap is delivered.
TEST(LoadDriver, WalksTheWholeDirectory) {
    const Bytes first = dib8(4, 2);
    Bytes second = dib8(4, 3);
    for (size_t i = 40 + 1024; i < second.size(); ++i) second[i] ^= 0x80;
    clptest::TempFile file(
        fileOf({otherEntry(2, 7777), dibEntry(first), otherEntry(14, 8888), dibEntry(second)}));
    clptest::LoadTarget target(4, 3, 8);
    clptest::OpLog log;
    ASSERT_EQ(target.load(&file), CLP_OK);

    // Open, seek to 0, the file header and the four entries, and only then
    // the first bitmap's seek.
    const auto entries = log.entries();
    std::vector<std::pair<int32_t, int64_t>> head;
    for (size_t i = 0; i < entries.size() && head.size() < 8; ++i)
        head.push_back({entries[i].op, entries[i].op == ZK_OP_READ ? entries[i].args[2] : entries[i].args[1]});
    ASSERT_EQ(head.size(), 8u);
    EXPECT_EQ(head[0].first, ZK_OP_OPEN);
    EXPECT_EQ(head[1], (std::pair<int32_t, int64_t>{ZK_OP_SEEK, 0}));
    EXPECT_EQ(head[2], (std::pair<int32_t, int64_t>{ZK_OP_READ, 4}));
    EXPECT_EQ(head[3].first, ZK_OP_TRACKED_ALLOC);
    for (size_t i = 4; i < 8; ++i) EXPECT_EQ(head[i], (std::pair<int32_t, int64_t>{ZK_OP_READ, 89}));
    for (const ZkLogEntry& e : log.of(ZK_OP_SEEK)) {
        EXPECT_NE(e.args[1], 7777);
        EXPECT_NE(e.args[1], 8888);
    }
    int tables = 0;
    for (const ZkLogEntry& e : log.of(ZK_OP_READ))
        if (e.args[2] == 1024) ++tables;
    EXPECT_EQ(tables, 2);

    const auto& rows = target.rows();
    ASSERT_EQ(rows.size(), 5u);
    const std::vector<uint32_t> flags = {0x27, 0x2B, 0x27, 0x23, 0x2B};
    const std::vector<int32_t> indexes = {0, 1, 0, 1, 2};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].flags, flags[i]) << i;
        EXPECT_EQ(rows[i].index, indexes[i]) << i;
    }
    EXPECT_EQ(rows[0].bytes, Bytes(first.begin() + 1064, first.begin() + 1068));
    EXPECT_EQ(rows[2].bytes, Bytes(second.begin() + 1064, second.begin() + 1068));
    EXPECT_EQ(rows[4].bytes, Bytes(second.begin() + 1072, second.begin() + 1076));
}

// The target is prepared for the first picture entry. A later entry whose
// rows are not the target's (another width, depth, row length or height, or
// a text that is not the 1-bit picture of the target's size) is passed over
// as entries of other formats are: nothing of it, rows, palette or row
// order, reaches the target, a host that stores the rows keeps the first
// picture, and the load is CLP_OK.
TEST(LoadDriver, LaterEntryThatDoesNotFitTheTargetIsPassedOver) {
    Bytes wideRle = rle8Payload();
    wideRle[4] = 8;  // biWidth 8: decodes to rows of 8 bytes
    Bytes narrowRle = rle8Payload();
    narrowRle[4] = 3;  // biWidth 3: rows of 4 bytes, one of them padding
    narrowRle[40 + 1024] = 3;
    narrowRle[40 + 1024 + 4] = 3;
    const Entry text = textAB();
    const struct Case {
        std::string name;
        Entry second;
    } cases[] = {
        {"8 bits, narrower with the same row length", dibEntry(dib8(2, 2))},
        {"8 bits, wider", dibEntry(dib8(8, 2))},
        {"8 bits, taller", dibEntry(dib8(4, 3))},
        {"8 bits, top-down and wider", dibEntry(dib8(8, -2))},
        {"24 bits", dibEntry(dib8(4, 2, 0, 24))},
        {"24 bits, the same row length", dibEntry(dib8(1, 2, 0, 24))},
        {"4 bits", dibEntry(dib8(8, 2, 0, 4))},
        {"RLE8, wider", dibEntry(wideRle)},
        {"RLE8, narrower with the same row length", dibEntry(narrowRle)},
        {"text", text},
    };
    // The first entry's palette differs from every grey one of the others.
    Bytes first = dib8(4, 2);
    for (size_t i = 40; i < 40 + 1024; i += 4) first[i] = static_cast<uint8_t>(0xFF - first[i]);
    const Bytes firstPalette(first.begin() + 40, first.begin() + 40 + 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clptest::TempFile file(fileOf({dibEntry(first), otherEntry(2), c.second}));
        clptest::LoadTarget target(4, 2, 8);
        target.storeRows(true);
        clptest::KernelAudit audit;
        EXPECT_EQ(target.load(&file), CLP_OK);
        audit.expectBalanced();
        Bytes palette(1024, 0);
        EXPECT_EQ(zkHostBitmapPalette(target.bitmap(), palette.data()), 256);
        EXPECT_EQ(palette, firstPalette);
        EXPECT_EQ(target.bitmap()->rowOrder, ROW_ORDER_BOTTOM_UP);
        ASSERT_EQ(target.rows().size(), 2u);
        EXPECT_EQ(target.rows()[1].flags, 0x2Bu);
        for (int32_t y = 0; y < 2; ++y) {
            const uint8_t* stored = zkHostBitmapRow(target.bitmap(), y);
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(Bytes(stored, stored + 4), Bytes(first.begin() + 1064 + 4 * y, first.begin() + 1068 + 4 * y))
                << "stored row " << y;
        }
    }
}

// A text behind a 1-bit bitmap of another size than the text's own picture
// is passed over too: measured before anything touches the target.
TEST(LoadDriver, TextOfAnotherSizeBehindAOneBitBitmapIsPassedOver) {
    const Dib d = oneBitDib(2, 3);
    const Entry text = textAB();
    clptest::TempFile file(fileOf({dibEntry(clptest::dibPayload(d)), text}));
    clptest::LoadTarget target(14, 2, 1);
    clptest::KernelAudit audit;
    clptest::OpLog log;
    EXPECT_EQ(target.load(&file), CLP_OK);
    audit.expectBalanced();
    EXPECT_EQ(log.of(ZK_OP_SET_PALETTE).size(), 1u);
    EXPECT_EQ(target.rows().size(), 2u);
    uint8_t palette[1024] = {};
    ASSERT_EQ(zkHostBitmapPalette(target.bitmap(), palette), 2);
    EXPECT_EQ(Bytes(palette, palette + 8), Bytes(d.palette.begin(), d.palette.begin() + 8));
}

// A text first and a bitmap of another size behind it: the text is
// delivered whole and keeps its palette; the bitmap is passed over.
TEST(LoadDriver, BitmapOfAnotherSizeBehindATextIsPassedOver) {
    const Entry text = textAB();
    clptest::TempFile file(fileOf({text, dibEntry(dib8(4, 2))}));
    const clptest::ProbeResult probed = clptest::probe(file);
    ASSERT_EQ(probed.status, CLP_OK);
    clptest::LoadTarget target(probed.description.width, probed.description.height, 1);
    clptest::KernelAudit audit;
    EXPECT_EQ(target.load(&file), CLP_OK);
    audit.expectBalanced();
    EXPECT_EQ(target.rows().size(), static_cast<size_t>(probed.description.height));
    uint8_t palette[1024] = {};
    ASSERT_EQ(zkHostBitmapPalette(target.bitmap(), palette), 2);
    EXPECT_EQ(Bytes(palette, palette + 8), (Bytes{0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}));
}

// The first picture entry is the one the target was prepared for: when it
// does not fit, the load is refused before anything reaches the target.
TEST(LoadDriver, FirstPictureEntryThatDoesNotFitIsRefused) {
    for (const Bytes& payload : {dib8(8, 2), dib8(4, 2, 0, 24)}) {
        clptest::TempFile file(fileOf({otherEntry(2), dibEntry(payload), dibEntry(dib8(4, 2))}));
        clptest::LoadTarget target(4, 2, 8);
        clptest::KernelAudit audit;
        EXPECT_EQ(target.load(&file), CLP_READ_FAILED);
        audit.expectBalanced();
        EXPECT_TRUE(target.rows().empty());
    }
}

// Text entries anywhere in the directory: each is delivered whole, in
// directory order, as a run of its own from a first row to a last row, where
// it fits the target.
TEST(LoadDriver, TextEntriesAmongOtherEntries) {
    const Entry text = textAB();
    Entry otherText = text;
    otherText.payload = Bytes{'W', 'W'};
    constexpr int32_t kTextRows = 16;  // one line of the default font
    // As high as one line of text, and one of another height.
    const Dib d = oneBitDib(kTextRows, 0x40);
    const Entry bitmap = dibEntry(clptest::dibPayload(d));
    const Entry lowBitmap = dibEntry(clptest::dibPayload(oneBitDib(3, 0x40)));
    const struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::string runs;  // the delivered entries in order: T a text, B the bitmap
    } cases[] = {
        {"text first", {text, otherEntry(2), bitmap}, "TB"},
        {"text after a bitmap", {bitmap, otherEntry(2), text}, "BT"},
        {"two texts", {text, otherText}, "TT"},
        {"text first, a bitmap of another height", {text, lowBitmap}, "T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clptest::TempFile file(fileOf(c.entries));
        clptest::LoadTarget target(14, kTextRows, 1);
        clptest::KernelAudit audit;
        ASSERT_EQ(target.load(&file), CLP_OK);
        audit.expectBalanced();
        size_t at = 0;
        std::vector<Bytes> texts;
        for (char run : c.runs) {
            ASSERT_LE(at + kTextRows, target.rows().size());
            Bytes ink;
            for (int32_t i = 0; i < kTextRows; ++i) {
                const clptest::DeliveredRow& row = target.rows()[at + i];
                EXPECT_EQ(row.index, i);
                EXPECT_EQ(row.flags, i == 0 ? 0x27u : i == kTextRows - 1 ? 0x2Bu : 0x23u) << i;
                if (run == 'B') {
                    EXPECT_EQ(row.bytes, Bytes(d.pixels.begin() + 4 * i, d.pixels.begin() + 4 * i + 4));
                } else {
                    ink.insert(ink.end(), row.bytes.begin(), row.bytes.end());
                }
            }
            if (run == 'T') {
                EXPECT_NE(ink, Bytes(ink.size(), 0)) << "a text drawn with no ink";
                texts.push_back(ink);
            }
            at += kTextRows;
        }
        EXPECT_EQ(at, target.rows().size());
        if (texts.size() == 2) {
            EXPECT_NE(texts[0], texts[1]);
        }
    }
}

TEST(LoadDriver, FormatCountIsUnsigned) {
    std::vector<Entry> entries(0x8000, otherEntry(2));
    entries.push_back(dibEntry(dib8(4, 1)));
    clptest::TempFile file(fileOf(entries));
    clptest::LoadTarget target(4, 1, 8);
    clptest::KernelAudit audit;
    EXPECT_EQ(target.load(&file), CLP_OK);
    ASSERT_EQ(target.rows().size(), 1u);
    EXPECT_EQ(target.rows()[0].flags, 0x2Fu);
    audit.expectBalanced();
}

// Every allocation failed, every read shortened and every row copy refused in
// turn, over a few fixtures: each run ends with a status of the filter and
// leaves no file open, no block or bitmap live.
TEST(LoadDriver, FaultSweep) {
    std::vector<Fixture> fixtures;
    fixtures.push_back({"two 8-bit entries behind another format",
                        fileOf({otherEntry(2), dibEntry(dib8(4, 2)), dibEntry(dib8(4, 2))}), 4, 2, 8});
    fixtures.push_back({"RLE8", fileOf({dibEntry(rle8Payload())}), 4, 2, 8});
    {
        Dib d;
        d.width = 2;
        d.height = -2;
        d.bitsPerPixel = 16;
        d.compression = 3;
        d.masks = {{0xF800, 0x07E0, 0x001F, 0}};  // 5-6-5
        d.pixels = pixelRows(2, 4, 9);
        fixtures.push_back({"top-down 5-6-5 bit fields", fileOf({dibEntry(clptest::dibPayload(d))}), 2,
                            2, 16});
    }
    fixtures.push_back({"core header", fileOf({dibEntry(coreHeaderPayload())}), 3, 2, 4});
    {
        // A text behind a bitmap is measured before it is drawn over it.
        const Entry text = textAB();
        fixtures.push_back({"a text that fits behind a bitmap",
                            fileOf({dibEntry(clptest::dibPayload(oneBitDib(16, 3))), text}), 14, 16, 1});
        fixtures.push_back({"a text that does not fit behind a bitmap",
                            fileOf({dibEntry(clptest::dibPayload(oneBitDib(2, 3))), text}), 14, 2, 1});
    }
    // Reads come up one byte short, or empty.
    const faultsweep::FailingOp failing[] = {
        {ZK_OP_TRACKED_ALLOC, "alloc", 1, 0},
        {ZK_OP_READ, "read", 1, 0},
        {ZK_OP_READ, "read", int64_t{1} << 20, 0},
        {ZK_OP_COPY_ROW, "copyrow", 1, 0},
    };
    for (const Fixture& f : fixtures) {
        clptest::TempFile file(f.file);
        faultsweep::Expect expect;
        expect.name = f.name;
        // A 40-byte read one short still holds a whole 12-byte core header.
        expect.statusFor = [&](const ZkFault& fault) -> std::optional<int32_t> {
            if (f.name == "core header" && fault.op == ZK_OP_READ && fault.nth == 3 && fault.shortBy == 1)
                return CLP_OK;
            return std::nullopt;
        };
        auto call = [&] {
            clptest::LoadTarget target(f.width, f.height, f.bits);
            faultsweep::Outcome out;
            out.status = target.load(&file);
            return out;
        };
        for (const faultsweep::FailingOp& op : failing) faultsweep::sweepInTest(call, expect, op);
    }
}

int hostileRows = 0;
volatile uint32_t hostileSum = 0;
int32_t boundedSink(ZkOpaque, BitmapRecord* bitmap, const uint8_t* row, uint32_t, int32_t, int32_t,
                    ZkOpaque) {
    uint32_t sum = 0;
    for (int32_t i = 0; i < bitmap->bytesPerLine; ++i) sum += row[i];
    hostileSum = sum;
    return ++hostileRows < 16 ? CLP_OK : 0;
}

// Each byte of the file header, the directory and the bitmap header set in
// turn to a few telling values: probe and load end with a status of the
// filter and give back everything, whatever the bytes say.
TEST(LoadDriver, HostileHeaderBytes) {
    std::vector<Fixture> fixtures;
    fixtures.push_back({"8 bits", fileOf({dibEntry(dib8(4, 2))}), 4, 2, 8});
    fixtures.push_back({"RLE8", fileOf({dibEntry(rle8Payload())}), 4, 2, 8});
    fixtures.push_back({"core", fileOf({dibEntry(coreHeaderPayload())}), 3, 2, 4});
    {
        Dib d;
        d.width = 2;
        d.height = 2;
        d.bitsPerPixel = 16;
        d.compression = 3;
        d.headerSize = 108;
        d.masks = {{0xF800, 0x07E0, 0x001F, 0}};
        d.pixels = pixelRows(2, 4, 0);
        fixtures.push_back({"108-byte header bit fields", fileOf({dibEntry(clptest::dibPayload(d))}),
                            2, 2, 16});
    }
    const uint8_t values[] = {0x00, 0x01, 0x0C, 0x80, 0xFF};
    // Headers that claim huge pictures are refused by the decoder up front.
    const uint64_t limit = zkHostBitmapLimit();
    zkHostSetBitmapLimit(uint64_t{1} << 20);
    for (const Fixture& f : fixtures) {
        clptest::TempFile file(f.file);
        const size_t span = std::min<size_t>(f.file.size(), 93 + 56);
        for (size_t at = 0; at < span; ++at) {
            for (uint8_t v : values) {
                if (f.file[at] == v) continue;
                SCOPED_TRACE(f.name + ": byte " + std::to_string(at) + " = " + std::to_string(v));
                Bytes mutated = f.file;
                mutated[at] = v;
                file.write(mutated);
                clptest::LoadTarget target(f.width, f.height, f.bits);
                clptest::KernelAudit audit;
                const int32_t probed = clptest::probe(file).status;
                EXPECT_TRUE(clpIsKnownStatus(probed)) << probed;
                // A header may claim millions of rows: the sink reads each
                // row whole and stops the load after a few.
                LoadRequest* request = target.request(&file);
                request->rowSink = &boundedSink;
                hostileRows = 0;
                const int32_t loaded = fltLoad(request);
                EXPECT_TRUE(clpIsKnownStatus(loaded)) << loaded;
                audit.expectBalanced();
            }
        }
    }
    zkHostSetBitmapLimit(limit);
}

}  // namespace
