// RLE8 and RLE4 entries through fltLoad: the rows delivered, the memory file
// and the arguments handed to loadMemory, the release order on every exit,
// and the mended length checks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "clpbytes.h"
#include "clptest.h"
#include "clpstatus.h"
#include "load_fixture.h"
#include "zkinstrument.h"

namespace {

using clptest::Bytes;
using clptest::Dib;
using clptest::Entry;
using loadtest::fileWith;
using Names = std::vector<std::string>;

constexpr uint32_t BI_RLE8 = 1;
constexpr uint32_t BI_RLE4 = 2;

// A loadMemory of the test's own: records what it was given, then refuses
// or makes the record a bitmap of the chosen geometry with numbered rows.
struct FakeDecoder {
    int calls = 0;
    int32_t status = CLP_OK;
    int32_t width = 4;
    int32_t height = 2;
    int32_t bits = 8;
    Bytes image;
    BitmapRecord* record = nullptr;
    int32_t recordSize = 0;
    int32_t zero = -1;
    int32_t one = -1;
    uint64_t imageSize = 0;
    void* reserved1 = &calls;
    void* reserved2 = &calls;
    // The load's target as the decoder found it when it was called.
    BitmapRecord* target = nullptr;
    int32_t targetRowOrder = -1;
    int32_t targetColourOrder = -1;
    int64_t palettesSet = -1;  // #216 calls before the decoder's
};
FakeDecoder fake;

int32_t fakeLoadMemory(const void* fileImage, BitmapRecord* record, int32_t recordSize,
                       int32_t zero, int32_t one, uint64_t imageSize, void* reserved1,
                       void* reserved2) {
    ++fake.calls;
    const auto* bytes = static_cast<const uint8_t*>(fileImage);
    fake.image.assign(bytes, bytes + imageSize);
    fake.record = record;
    fake.recordSize = recordSize;
    fake.zero = zero;
    fake.one = one;
    fake.imageSize = imageSize;
    fake.reserved1 = reserved1;
    fake.reserved2 = reserved2;
    if (fake.target) {
        fake.targetRowOrder = fake.target->rowOrder;
        fake.targetColourOrder = fake.target->colourOrder;
        fake.palettesSet = zkOpCount(ZK_OP_SET_PALETTE);
    }
    if (fake.status != CLP_OK) return fake.status;
    const int32_t made = zkHostCreateBitmap(record, fake.width, fake.height, fake.bits, nullptr, 0,
                                            ROW_ORDER_BOTTOM_UP);
    if (made != CLP_OK) return made;
    for (int32_t r = 0; r < fake.height; ++r) {
        uint8_t* row = zkHostBitmapRow(record, r);
        for (int32_t i = 0; i < record->bytesPerLine; ++i) row[i] = static_cast<uint8_t>(0x80 + 16 * r + i);
    }
    return CLP_OK;
}

// A request for `file` whose loadMemory is the fake decoder.
LoadRequest* fakeRequest(clptest::LoadTarget& target, const clptest::TempFile& file) {
    LoadRequest* request = target.request(&file);
    request->loadMemory = &fakeLoadMemory;
    return request;
}

Bytes rlePayload(int32_t width, int32_t height, uint16_t bits, uint32_t compression,
                 const Bytes& stream, uint32_t clrUsed = 0, uint32_t headerSize = 40) {
    Dib d;
    d.width = width;
    d.height = height;
    d.bitsPerPixel = bits;
    d.compression = compression;
    d.clrUsed = clrUsed;
    d.headerSize = headerSize;
    d.palette = clptest::greyPalette(clrUsed != 0 ? static_cast<int>(clrUsed) : 1 << bits);
    d.pixels = stream;
    return clptest::dibPayload(d);
}

// 4 x 3 at 8 bits: rows 01 01 01 01, 02 03 04 05, 07 07 08 08, bottom first.
const Bytes kRle8Stream = {4, 1, 0, 0, 0, 4, 2, 3, 4, 5, 0, 0, 2, 7, 2, 8, 0, 1};
const std::vector<Bytes> kRle8Rows = {{1, 1, 1, 1}, {2, 3, 4, 5}, {7, 7, 8, 8}};

// The releases and row-access calls in log order; blocks named by what they
// were taken for (the memory file by its size).
Names releases(const std::vector<ZkLogEntry>& log, int64_t memoryFileSize) {
    std::map<int64_t, std::string> blocks;
    Names out;
    for (const ZkLogEntry& e : log) {
        const std::string tag = e.tag;
        const bool driver = tag.size() >= 4 && tag.compare(tag.size() - 4, 4, "/clp") == 0;
        switch (e.op) {
        case ZK_OP_TRACKED_ALLOC:
            if (e.result == 0) break;
            if (e.args[1] == CLP_FORMAT_ENTRY_SIZE) blocks[e.result] = "directory";
            else if (driver && e.args[1] == 4) blocks[e.result] = "palette";
            else if (e.args[0] == BITMAP_RECORD_SIZE) blocks[e.result] = "record";
            else if (e.args[0] == memoryFileSize) blocks[e.result] = "memory file";
            else blocks[e.result] = "row buffer";
            break;
        case ZK_OP_TRACKED_FREE: {
            auto it = blocks.find(e.args[0]);
            out.push_back(it == blocks.end() ? "unknown block" : it->second);
            break;
        }
        case ZK_OP_CLOSE: out.push_back("close"); break;
        case ZK_OP_FREE_BITMAP: out.push_back("free bitmap"); break;
        case ZK_OP_BEGIN_ROWS: out.push_back("begin rows " + std::to_string(e.args[1])); break;
        case ZK_OP_END_ROWS:
            out.push_back("end rows " + std::to_string(e.args[1]) + " " + std::to_string(e.args[2]));
            break;
        default: break;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------

// Decoded by our kernel's own loadMemory.
TEST(RlePayload, DeliversDecodedRows) {
    struct Case {
        std::string name;
        Bytes payload;
        int32_t width, height, bits;
        std::vector<Bytes> rows;
        int32_t paletteCount;
    };
    std::vector<Case> cases;
    cases.push_back({"RLE8", rlePayload(4, 3, 8, BI_RLE8, kRle8Stream), 4, 3, 8, kRle8Rows, 256});
    cases.push_back({"RLE8, biClrUsed 16", rlePayload(4, 3, 8, BI_RLE8, kRle8Stream, 16), 4, 3, 8,
                     kRle8Rows, 16});
    cases.push_back({"RLE8 behind a 124-byte header",
                     rlePayload(4, 3, 8, BI_RLE8, kRle8Stream, 0, 124), 4, 3, 8, kRle8Rows, 256});
    // 5 x 2 at 4 bits: 1 2 1 2 1, then 3 4 5 6 7 as an absolute run.
    cases.push_back({"RLE4",
                     rlePayload(5, 2, 4, BI_RLE4, {5, 0x12, 0, 0, 0, 5, 0x34, 0x56, 0x70, 0, 0, 1}),
                     5, 2, 4, {{0x12, 0x12, 0x10, 0}, {0x34, 0x56, 0x70, 0}}, 16});
    cases.push_back({"RLE8, one row", rlePayload(4, 1, 8, BI_RLE8, {4, 9, 0, 1}), 4, 1, 8,
                     {{9, 9, 9, 9}}, 256});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clptest::TempFile file(fileWith(c.payload));
        clptest::LoadTarget target(c.width, c.height, c.bits);
        target.bitmap()->rowOrder = 9;
        target.bitmap()->colourOrder = 9;
        clptest::OpLog log;
        clptest::KernelAudit audit;
        ASSERT_EQ(target.load(&file), CLP_OK);
        const auto& rows = target.rows();
        ASSERT_EQ(rows.size(), c.rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].bytes, c.rows[i]) << i;
            EXPECT_EQ(rows[i].index, static_cast<int32_t>(i));
            EXPECT_EQ(rows[i].count, 1);
            EXPECT_EQ(rows[i].relayValue, 0x2222u);
            uint32_t flags = 0x23;
            if (i == 0) flags |= 0x04;
            if (i + 1 == rows.size()) flags |= 0x08;
            EXPECT_EQ(rows[i].flags, flags) << i;
        }
        EXPECT_EQ(target.bitmap()->rowOrder, ROW_ORDER_BOTTOM_UP);
        EXPECT_EQ(target.bitmap()->colourOrder, COLOUR_ORDER_BGR);
        const auto palettes = log.of(ZK_OP_SET_PALETTE);
        ASSERT_EQ(palettes.size(), 1u);
        EXPECT_EQ(palettes[0].args[0], reinterpret_cast<int64_t>(target.bitmap()));
        EXPECT_EQ(palettes[0].args[2], c.paletteCount);
        // Each row copy asks for exactly the row buffer's size.
        for (const ZkLogEntry& e : log.of(ZK_OP_COPY_ROW)) EXPECT_EQ(e.args[3], target.bitmap()->bytesPerLine);
        audit.expectBalanced();
    }
}

// The memory file is the payload behind a BITMAPFILEHEADER whose bfOffBits
// points where the pixel data lies for each header layout and colour count.
TEST(RlePayload, MemoryFileAndArguments) {
    struct Case {
        std::string name;
        Bytes payload;
        int32_t bits;
        uint32_t offBits;
    };
    const Bytes stream = {4, 1, 0, 1};
    const std::vector<Case> cases = {
        {"RLE8, biClrUsed 0", rlePayload(4, 1, 8, BI_RLE8, stream), 8, 1078},
        {"RLE4, biClrUsed 0", rlePayload(4, 1, 4, BI_RLE4, stream), 4, 118},
        {"RLE8, biClrUsed 16", rlePayload(4, 1, 8, BI_RLE8, stream, 16), 8, 118},
        {"RLE8, biClrUsed 300", rlePayload(4, 1, 8, BI_RLE8, stream, 300), 8, 14 + 40 + 1200},
        {"RLE8, 108-byte header", rlePayload(4, 1, 8, BI_RLE8, stream, 0, 108), 8, 14 + 108 + 1024},
        {"RLE4, 56-byte header, biClrUsed 3", rlePayload(4, 1, 4, BI_RLE4, stream, 3, 56), 4,
         14 + 56 + 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake = FakeDecoder{};
        fake.width = 4;
        fake.height = 1;
        fake.bits = c.bits;
        clptest::TempFile file(fileWith(c.payload));
        clptest::LoadTarget target(4, 1, c.bits);
        LoadRequest* request = fakeRequest(target, file);
        clptest::OpLog log;
        ASSERT_EQ(fltLoad(request), CLP_OK);
        ASSERT_EQ(fake.calls, 1);

        const uint64_t size = c.payload.size() + 14;
        ASSERT_EQ(fake.image.size(), size);
        EXPECT_EQ(readU16le(&fake.image[0]), 0x4D42);
        EXPECT_EQ(readU32le(&fake.image[2]), size);
        EXPECT_EQ(readU16le(&fake.image[6]), 0);
        EXPECT_EQ(readU16le(&fake.image[8]), 0);
        EXPECT_EQ(readU32le(&fake.image[10]), c.offBits);
        EXPECT_EQ(Bytes(fake.image.begin() + 14, fake.image.end()), c.payload);
        EXPECT_EQ(fake.recordSize, BITMAP_RECORD_SIZE);
        EXPECT_EQ(fake.zero, 0);
        EXPECT_EQ(fake.one, 1);
        EXPECT_EQ(fake.imageSize, size);
        EXPECT_EQ(fake.reserved1, nullptr);
        EXPECT_EQ(fake.reserved2, nullptr);
        // The record is a fresh 284-byte tracked block; the memory file one of size + 14.
        bool recordTaken = false, fileTaken = false;
        for (const ZkLogEntry& e : log.of(ZK_OP_TRACKED_ALLOC)) {
            if (e.result == reinterpret_cast<int64_t>(fake.record))
                recordTaken = e.args[0] * e.args[1] == BITMAP_RECORD_SIZE;
            if (e.args[0] * e.args[1] == static_cast<int64_t>(size)) fileTaken = true;
        }
        EXPECT_TRUE(recordTaken);
        EXPECT_TRUE(fileTaken);
        ASSERT_EQ(target.rows().size(), 1u);
    }
}

// Every exit of the decoding, from the log: what is released, in which
// order, and the outcome handed to the end of row access.
TEST(RlePayload, ReleaseOrderOnEachExit) {
    const Bytes payload = rlePayload(4, 3, 8, BI_RLE8, kRle8Stream);
    const int64_t memoryFile = static_cast<int64_t>(payload.size()) + 14;
    const Names driverEnd = {"close", "directory", "palette"};
    auto with = [&](Names head) {
        head.insert(head.end(), driverEnd.begin(), driverEnd.end());
        return head;
    };
    struct Case {
        std::string name;
        int32_t faultOp;  // 0: none
        int64_t faultNth;
        int32_t faultStatus;
        int32_t decoderStatus;
        int32_t decodedWidth;
        int refuseAt;
        int32_t refusal;
        int32_t status;
        size_t rows;
        int decoderCalls;
        Names releases;
    };
    const std::vector<Case> cases = {
        {"record not given", ZK_OP_TRACKED_ALLOC, 3, 0, CLP_OK, 4, -1, 0, CLP_NO_MEMORY, 0, 0,
         driverEnd},
        {"memory file not given", ZK_OP_TRACKED_ALLOC, 4, 0, CLP_OK, 4, -1, 0, CLP_NO_MEMORY, 0, 0,
         with({"record"})},
        {"payload read short", ZK_OP_READ, 5, 0, CLP_OK, 4, -1, 0, CLP_READ_FAILED, 0, 0,
         with({"record", "memory file"})},
        {"loadMemory refuses", 0, 0, 0, CLP_BAD_FORMAT, 4, -1, 0, CLP_BAD_FORMAT, 0, 1,
         with({"record", "memory file"})},
        {"loadMemory fails with its own code", 0, 0, 0, -1234, 4, -1, 0, -1234, 0, 1,
         with({"record", "memory file"})},
        {"row buffer not given", ZK_OP_TRACKED_ALLOC, 5, 0, CLP_OK, 4, -1, 0, CLP_NO_MEMORY, 0, 1,
         with({"free bitmap", "record", "memory file"})},
        // Decoded rows of 8 bytes would not fit the target's 4: refused before
        // the target is touched, so no row buffer and no row access.
        {"decoded rows longer than the target's", 0, 0, 0, CLP_OK, 8, -1, 0, CLP_READ_FAILED, 0, 1,
         with({"free bitmap", "record", "memory file"})},
        {"row copy comes up short", ZK_OP_COPY_ROW, 2, 3, CLP_OK, 4, -1, 0, CLP_READ_FAILED, 1, 1,
         with({"begin rows 0", "end rows 1 0", "free bitmap", "record", "memory file", "row buffer"})},
        {"sink refuses row 1", 0, 0, 0, CLP_OK, 4, 1, 5, 5, 2, 1,
         with({"begin rows 0", "end rows 1 5", "free bitmap", "record", "memory file", "row buffer"})},
        // After a delivered entry the palette goes first, then the driver's end.
        {"every row delivered", 0, 0, 0, CLP_OK, 4, -1, 0, CLP_OK, 3, 1,
         {"begin rows 0", "end rows 1 1", "free bitmap", "record", "memory file", "row buffer",
          "palette", "close", "directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake = FakeDecoder{};
        fake.status = c.decoderStatus;
        fake.width = c.decodedWidth;
        fake.height = 3;
        clptest::TempFile file(fileWith(payload));
        clptest::LoadTarget target(4, 3, 8);
        if (c.refuseAt >= 0) target.refuseAt(c.refuseAt, c.refusal);
        LoadRequest* request = fakeRequest(target, file);
        clptest::KernelAudit audit;
        clptest::OpLog log;
        clptest::FaultScope faults;
        if (c.faultOp != 0) faults.add(c.faultOp, c.faultNth, 1, c.faultStatus);
        EXPECT_EQ(fltLoad(request), c.status);
        EXPECT_EQ(target.rows().size(), c.rows);
        EXPECT_EQ(fake.calls, c.decoderCalls);
        EXPECT_EQ(releases(log.entries(), memoryFile), c.releases);
        if (c.decodedWidth != 4) {
            EXPECT_TRUE(log.of(ZK_OP_COPY_ROW).empty());
        }
        audit.expectBalanced();
    }
}

// A height of 0 or less: the payload still goes to loadMemory and row access
// is begun and ended, but no row is delivered.
TEST(RlePayload, NoRowsForHeightsBelowOne) {
    for (int32_t height : {0, -2}) {
        SCOPED_TRACE(height);
        fake = FakeDecoder{};
        fake.height = 2;
        const Bytes payload = rlePayload(4, height, 8, BI_RLE8, {0, 1});
        clptest::TempFile file(fileWith(payload));
        clptest::LoadTarget target(4, 2, 8);
        LoadRequest* request = fakeRequest(target, file);
        clptest::OpLog log;
        clptest::KernelAudit audit;
        EXPECT_EQ(fltLoad(request), CLP_OK);
        EXPECT_EQ(fake.calls, 1);
        EXPECT_TRUE(target.rows().empty());
        EXPECT_EQ(log.of(ZK_OP_SET_PALETTE).size(), 1u);
        EXPECT_EQ(releases(log.entries(), static_cast<int64_t>(payload.size()) + 14),
                  (Names{"begin rows 0", "end rows 1 1", "free bitmap", "record", "memory file",
                         "row buffer", "palette", "close", "directory"}));
        audit.expectBalanced();
    }
}

// Our decoder refuses a negative height with RLE (no such DIB exists); the
// load passes that on instead of reporting an empty success.
TEST(RlePayload, TopDownRleIsRefusedByOurDecoder) {
    clptest::TempFile file(fileWith(rlePayload(4, -3, 8, BI_RLE8, kRle8Stream)));
    clptest::LoadTarget target(4, 3, 8);
    clptest::KernelAudit audit;
    EXPECT_EQ(target.load(&file), CLP_BAD_FORMAT);
    EXPECT_TRUE(target.rows().empty());
    audit.expectBalanced();
}

// Lengths that no payload can have are refused before anything is taken for
// the decoding, and loadMemory is never called.
TEST(RlePayload, ImpossibleLengthsAreRefused) {
    const Bytes payload = rlePayload(4, 3, 8, BI_RLE8, kRle8Stream);
    struct Case {
        std::string name;
        uint32_t length;
    };
    const std::vector<Case> cases = {
        {"negative", 0xFFFFFFF2u},
        {"2^31", 0x80000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake = FakeDecoder{};
        clptest::TempFile file(fileWith(payload, c.length));
        clptest::LoadTarget target(4, 3, 8);
        LoadRequest* request = fakeRequest(target, file);
        clptest::OpLog log;
        clptest::KernelAudit audit;
        EXPECT_EQ(fltLoad(request), CLP_READ_FAILED);
        EXPECT_EQ(fake.calls, 0);
        for (const ZkLogEntry& e : log.of(ZK_OP_TRACKED_ALLOC)) EXPECT_NE(e.args[0], BITMAP_RECORD_SIZE);
        audit.expectBalanced();
    }
}

// The target's palette and orders describe decoded rows: they are set only
// once the decoder has decoded the payload, and a payload it refuses leaves
// the target as it was.
TEST(RlePayload, TargetIsPreparedOnlyAfterDecoding) {
    for (int32_t decoded : {CLP_OK, CLP_BAD_FORMAT}) {
        SCOPED_TRACE(decoded);
        fake = FakeDecoder{};
        fake.status = decoded;
        fake.height = 3;
        clptest::TempFile file(fileWith(rlePayload(4, 3, 8, BI_RLE8, kRle8Stream)));
        clptest::LoadTarget target(4, 3, 8);
        target.bitmap()->rowOrder = 7;
        target.bitmap()->colourOrder = 9;
        fake.target = target.bitmap();
        LoadRequest* request = fakeRequest(target, file);
        zkClearFaults();  // restarts the operation counts
        EXPECT_EQ(fltLoad(request), decoded);
        ASSERT_EQ(fake.calls, 1);
        EXPECT_EQ(fake.targetRowOrder, 7);
        EXPECT_EQ(fake.targetColourOrder, 9);
        EXPECT_EQ(fake.palettesSet, 0);
        const bool prepared = decoded == CLP_OK;
        EXPECT_EQ(target.bitmap()->rowOrder, prepared ? ROW_ORDER_BOTTOM_UP : 7);
        EXPECT_EQ(target.bitmap()->colourOrder, prepared ? COLOUR_ORDER_BGR : 9);
        EXPECT_EQ(zkOpCount(ZK_OP_SET_PALETTE), prepared ? 1 : 0);
    }
}

// A payload too short for its own header and colour table is read and handed
// to the decoder like any other; the decoder's status is the load's.
TEST(RlePayload, ShortPayloadsAreTheDecodersToJudge) {
    const Bytes payload = rlePayload(4, 3, 8, BI_RLE8, kRle8Stream);
    for (uint32_t length : {40u + 1023u, 12u, 0u}) {
        SCOPED_TRACE(length);
        fake = FakeDecoder{};
        fake.status = -77;
        clptest::TempFile file(fileWith(payload, length));
        clptest::LoadTarget target(4, 3, 8);
        LoadRequest* request = fakeRequest(target, file);
        clptest::KernelAudit audit;
        EXPECT_EQ(fltLoad(request), -77);
        ASSERT_EQ(fake.calls, 1);
        EXPECT_EQ(fake.imageSize, length + 14u);
        EXPECT_EQ(Bytes(fake.image.begin() + 14, fake.image.end()),
                  Bytes(payload.begin(), payload.begin() + length));
        EXPECT_TRUE(target.rows().empty());
        audit.expectBalanced();
    }
    // Our own decoder refuses such a file for itself.
    clptest::TempFile file(fileWith(payload, 40 + 1023));
    clptest::LoadTarget target(4, 3, 8);
    EXPECT_EQ(target.load(&file), CLP_BAD_FORMAT);
    EXPECT_TRUE(target.rows().empty());
}

// The decoding reads exactly the entry's dataLength: a payload that ends
// early in the file is a short read before loadMemory is called, and a stream
// that runs past dataLength is cut there.
TEST(RlePayload, ReadsExactlyDataLength) {
    const Bytes payload = rlePayload(4, 3, 8, BI_RLE8, kRle8Stream);
    {
        fake = FakeDecoder{};
        Bytes shortFile = fileWith(payload);
        shortFile.resize(shortFile.size() - 1);
        clptest::TempFile file(shortFile);
        clptest::LoadTarget target(4, 3, 8);
        LoadRequest* request = fakeRequest(target, file);
        clptest::KernelAudit audit;
        EXPECT_EQ(fltLoad(request), CLP_READ_FAILED);
        EXPECT_EQ(fake.calls, 0);
        audit.expectBalanced();
    }
    {
        fake = FakeDecoder{};
        fake.height = 3;
        const uint32_t length = static_cast<uint32_t>(payload.size()) - 6;
        clptest::TempFile file(fileWith(payload, length));
        clptest::LoadTarget target(4, 3, 8);
        LoadRequest* request = fakeRequest(target, file);
        clptest::OpLog log;
        EXPECT_EQ(fltLoad(request), CLP_OK);
        ASSERT_EQ(fake.image.size(), length + 14u);
        EXPECT_EQ(readU32le(&fake.image[2]), length + 14u);
        const auto reads = log.of(ZK_OP_READ);
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.back().args[2], length);
    }
}

}  // namespace
