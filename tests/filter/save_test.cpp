// The save driver against stand-in save services that record their calls
// beside our kernel's operation log: the gates, the calls in their order, the
// bytes of whole files, every exit of the failure table, and fault sweeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "clpbytes.h"
#include "clptest.h"
#include "faultsweep_gtest.h"
#include "filter_internal.h"
#include "zkinstrument.h"

namespace {

using clptest::Bytes;

// ---------------------------------------------------------------------------
// Stand-in services: hand out a prepared description, rows by source index and
// a palette block, and note each call with the log position it happened at.

struct Event {
    // Label that the expected traces compare against, such as "prepare", "row 1" or "release".
    std::string what;
    // Number of kernel operations already logged when the service was called. A service noted at
    // position 3 ran after log[2] and before log[3], which is all trace() needs to weave the two
    // records together.
    int64_t logPosition;
};

struct Fake {
    BitmapRecord source{};
    BitmapRecord prepared{};
    std::vector<Bytes> rows;   // by source row index
    Bytes palette;             // the whole block: 8 bytes, then the RGBQUADs
    Bytes rowBuffer;
    // A value below 1 makes fakePrepare return before it hands out a picture, row buffer or
    // palette.
    int32_t prepareResult = CLP_OK;
    // The default of -1 matches no call, because the calls are counted from 0.
    int failRowCall = -1;      // 0-based getSourceRow call that fails
    // Returned as it stands by the failing call. FailureTable uses -99, 0 and 2 here to show that
    // the driver passes the row service's own status on to its caller.
    int32_t failRowStatus = 0;
    // Row events and rowFlags are then left unrecorded too, so a save of thousands of rows doesn't
    // build a string for each. rowIndices still grows, since its size is the call counter.
    bool leaveRowBuffer = false;  // rows are not copied (for very long saves)
    uint32_t flagsAddedByPrepare = 0;  // prepare sets these in its copy of the flags

    std::vector<Event> events;
    // Filled even for a call that is told to fail, so the size counts attempts and not rows
    // delivered.
    std::vector<int32_t> rowIndices;
    std::vector<uint32_t> rowFlags;
    uint32_t flagsSeenByPrepare = 0;
    int releases = 0;
    // Starts true and is only ever narrowed, so it says something only together with a check that
    // releases is 1.
    bool releaseArgsMatch = true;
    // What prepare handed out, to check release gets the same addresses back.
    BitmapRecord** preparedAddress = nullptr;
    uint32_t* flagsAddress = nullptr;
    uint8_t** rowBufferAddress = nullptr;
    uint8_t** paletteAddress = nullptr;
};
// Set by whoever calls fltSave and cleared afterwards. The services dereference it without a
// check, so a save started without setting it would crash in the first one.
Fake* gFake = nullptr;

// Takes the log size at the moment of the call, so it has to run before the service does anything
// that could log an operation.
void note(const std::string& what) { gFake->events.push_back({what, zkLogSize()}); }

// Notes the four addresses before it looks at prepareResult. The driver releases even after a
// failed prepare, and fakeRelease can then still compare what it is given with what was seen here.
int32_t fakePrepare(BitmapRecord* source, BitmapRecord** prepared, int32_t bpp, uint32_t* flags,
                    uint8_t** rowBuffer, int32_t one, ZkOpaque relay1, ZkOpaque relay2,
                    uint8_t** palette) {
    note("prepare");
    Fake& f = *gFake;
    EXPECT_EQ(source, &f.source);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(relay1, 0x1111u);
    EXPECT_EQ(relay2, 0x2222u);
    (void)bpp;
    f.flagsSeenByPrepare = *flags;
    *flags |= f.flagsAddedByPrepare;
    f.preparedAddress = prepared;
    f.flagsAddress = flags;
    f.rowBufferAddress = rowBuffer;
    f.paletteAddress = palette;
    // The out parameters stay untouched on this path, as they would for a service that had nothing
    // to hand out.
    if (f.prepareResult < 1) return f.prepareResult;
    // The lower bound of 1 covers prepared pictures whose bytesPerLine is 0: the vector still has
    // storage and a usable data pointer. A negative value cast to size_t would ask for an enormous
    // block.
    f.rowBuffer.assign(static_cast<size_t>(std::max(f.prepared.bytesPerLine, 1)), 0);
    // Must come before the buffer's address is handed out, because this assignment may move the
    // storage. The row put here is the one that all fetches of such a save deliver.
    if (f.leaveRowBuffer && !f.rows.empty()) f.rowBuffer = f.rows[0];
    *prepared = &f.prepared;
    *rowBuffer = f.rowBuffer.data();
    *palette = f.palette.empty() ? nullptr : f.palette.data();
    return f.prepareResult;
}

// Checks identity of addresses, not contents: the driver must give back the same variables it let
// prepare fill in.
int32_t fakeRelease(BitmapRecord* source, BitmapRecord** prepared, uint32_t* flags,
                    uint8_t** rowBuffer, uint8_t** palette) {
    note("release");
    Fake& f = *gFake;
    ++f.releases;
    // The old value is part of the conjunction, so one mismatch sticks even if a later release is
    // right.
    f.releaseArgsMatch = f.releaseArgsMatch && source == &f.source &&
                         prepared == f.preparedAddress && flags == f.flagsAddress &&
                         rowBuffer == f.rowBufferAddress && palette == f.paletteAddress;
    return 77;  // ignored by the driver
}

// Delivers one source row into the buffer that fakePrepare handed out. The driver reads the row
// from there, so the pointer it passes must be that buffer and the count must be 1.
int32_t fakeGetRow(BitmapRecord* source, BitmapRecord* prepared, uint8_t* rowBuffer,
                   int32_t rowIndex, int32_t rowCount, uint32_t flags, ZkOpaque relay1,
                   ZkOpaque relay2, uint8_t* palette) {
    Fake& f = *gFake;
    // Taken before this call's index is appended, which makes the first call number 0 as
    // failRowCall expects.
    int call = static_cast<int>(f.rowIndices.size());
    if (!f.leaveRowBuffer) note("row " + std::to_string(rowIndex));
    f.rowIndices.push_back(rowIndex);
    if (!f.leaveRowBuffer) f.rowFlags.push_back(flags);
    EXPECT_EQ(source, &f.source);
    EXPECT_EQ(prepared, &f.prepared);
    EXPECT_EQ(rowBuffer, f.rowBuffer.data());
    EXPECT_EQ(rowCount, 1);
    EXPECT_EQ(relay1, 0x1111u);
    EXPECT_EQ(relay2, 0x2222u);
    EXPECT_EQ(palette, f.palette.empty() ? nullptr : f.palette.data());
    // Leaves the buffer as the previous row left it. The call has already been noted, so a refused
    // row still shows in the trace.
    if (call == f.failRowCall) return f.failRowStatus;
    // An index outside the rows makes at() throw rather than read stray memory, so a driver that
    // counts past the end is noticed here.
    if (!f.leaveRowBuffer) {
        // Never past the buffer, so a save that fetches rows it should not
        // fails its checks instead of corrupting the heap.
        const Bytes& row = f.rows.at(static_cast<size_t>(rowIndex));
        std::copy_n(row.begin(), std::min(row.size(), f.rowBuffer.size()), rowBuffer);
    }
    return CLP_OK;
}

// A fake of `width` x rows.size() at `bpp` bits, rows by source index.
void setUp(Fake& f, int32_t width, int32_t bpp, std::vector<Bytes> rows, int32_t rowOrder) {
    // Height follows from the number of rows, and an empty list gives a picture of height 0. Tests
    // that need a source and a prepared picture that disagree change the fields after this call.
    f.rows = std::move(rows);
    int32_t height = static_cast<int32_t>(f.rows.size());
    f.source.width = width;
    f.source.height = height;
    // Differs from the depths the tests prepare, so a header filled from the source instead of the
    // prepared picture would show up in the byte comparisons.
    f.source.bitsPerPixel = 32;
    f.source.rowOrder = rowOrder;
    f.prepared.width = width;
    f.prepared.height = height;
    f.prepared.bitsPerPixel = bpp;
    // Rows are padded to the BMP stride: 16 pixels at 1 bit are 2 bytes of data in a line of 4.
    f.prepared.bytesPerLine = static_cast<int32_t>(clptest::strideOf(width, bpp));
    // The two resolutions differ so that swapping them changes the file. infoHeader() repeats both
    // numbers, and they have to be changed together.
    f.prepared.xResolution = 2835;
    f.prepared.yResolution = 3780;
    f.palette.clear();
    // Deeper pictures have no colour table. The palette stays empty and fakePrepare then hands out
    // a null pointer.
    if (bpp <= 8) {
        f.palette.assign(8, 0xEE);  // the block's first 8 bytes are not colour table
        // One RGBQUAD per possible index: 2 entries at 1 bit, 16 at 4 bits, 256 at 8 bits. Blue,
        // green and red take different values, so an entry out of place or with swapped channels
        // is visible.
        for (int i = 0; i < (1 << bpp); ++i)
            f.palette.insert(f.palette.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(0x80 + i),
                                               static_cast<uint8_t>(0xFF - i), 0});
    }
}

SaveRequest requestFor(Fake& f, ZkFileName name, int32_t bpp, int32_t formatId, uint32_t flags = 0) {
    SaveRequest r{};
    clptest::aimSaveRequest(r, name, &f.source, bpp, formatId, {fakePrepare, fakeRelease, fakeGetRow});
    r.flags = flags;
    r.relayValue1 = 0x1111;
    r.relayValue2 = 0x2222;
    return r;
}

// Keeps what follows the last slash, so expected traces don't depend on the directory part of a
// tag. A tag without a slash is returned whole.
std::string tagName(const char* tag) {
    std::string t(tag);
    size_t slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

// Kernel operations and service calls in one sequence.
std::vector<std::string> trace(const std::vector<ZkLogEntry>& log, const std::vector<Event>& events) {
    // Merges by position. With services noted at 0 and 6 and six operations logged, the first
    // comes out before log[0] and the second after log[5].
    std::vector<std::string> out;
    size_t e = 0;
    // Runs one step past the last operation on purpose: services called after it, such as the
    // release that follows the close, are flushed in that extra round.
    for (size_t i = 0; i <= log.size(); ++i) {
        while (e < events.size() && events[e].logPosition <= static_cast<int64_t>(i)) out.push_back(events[e++].what);
        if (i == log.size()) break;
        const ZkLogEntry& entry = log[i];
        // Operations appear by number. In the traces below #184 opens, #187 seeks, #188 writes,
        // #183 closes, #135 allocates and #137 frees.
        std::string s = "#" + std::to_string(entry.op);
        // This is the length asked for, not the length achieved. A write of 89 bytes that is cut
        // short by one still reads "#188:89", and only the file's size shows the loss.
        if (entry.op == ZK_OP_WRITE) s += ":" + std::to_string(entry.args[2]);
        if (entry.op == ZK_OP_SEEK) s += ":" + std::to_string(entry.args[1]);
        if (entry.op == ZK_OP_TRACKED_ALLOC || entry.op == ZK_OP_TRACKED_FREE) s += ":" + tagName(entry.tag);
        out.push_back(s);
    }
    return out;
}

// What one save leaves to check: its status, the merged sequence, and the raw log for tests that
// need an operation's arguments.
struct SaveRun {
    int32_t status = 0;
    std::vector<std::string> trace;
    std::vector<ZkLogEntry> log;
};

// fltSave under the faults and the log its caller has set.
SaveRun saveLogged(Fake& f, SaveRequest& request) {
    // Needs an operation log that is already open, since the events take their positions from it.
    // Fault sweeps call this directly because they set up faults and log themselves; other tests
    // go through save().
    gFake = &f;
    SaveRun run;
    run.status = fltSave(&request);
    run.log = faultsweep::loggedOps();
    run.trace = trace(run.log, f.events);
    gFake = nullptr;
    return run;
}

// Sets up the faults and a fresh log, then runs the save. Both objects live until the result has
// been built, so the log is still there when it is read. Without a faults argument nothing is made
// to fail.
SaveRun save(Fake& f, SaveRequest& request, const std::function<void(clptest::FaultScope&)>& faults = {}) {
    clptest::FaultScope scope;
    if (faults) faults(scope);
    clptest::OpLog log;
    return saveLogged(f, request);
}

using Trace = std::vector<std::string>;

// A save that ended before its file was opened: nothing but the prepare and
// its release, no row fetched, no file.
void expectRefusedBeforeTheOpen(const SaveRun& run, const Fake& f, const clptest::TempFile& file) {
    EXPECT_EQ(run.status, CLP_CREATE_FAILED);
    // The exact match also proves that the release came once and that no kernel operation was
    // logged, not even an open that failed.
    EXPECT_EQ(run.trace, (Trace{"prepare", "release"}));
    EXPECT_TRUE(f.rowIndices.empty());
    EXPECT_FALSE(std::filesystem::exists(file.path()));
}

// Lets a row of the tables share the common opening of a trace and spell out only what follows it.
Trace cat(std::initializer_list<Trace> parts) {
    Trace out;
    for (const Trace& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// How a save at 8 bits begins. The writes of 4 and 89 bytes make up the 93 bytes before the
// payload, then come the 40-byte bitmap header and 256 * 4 = 1024 bytes of colour table, so row
// data starts at 93 + 40 + 1024 = 1157.
const Trace kOpenAndHeaders8 = {"prepare", "#184", "#187:0", "#188:4", "#188:89", "#188:40", "#188:1024"};

// Builds the 93 bytes that precede the payload. The payload length sits at offset 6, its position
// (93) at offset 10 and the name at offset 14, with zeros after it up to the end. Offset 6 is also
// where an RLE8 save seeks to put in the final length.
Bytes fileHeaderAndEntry(uint32_t dataLength) {
    Bytes out = {0x50, 0xC3, 0x01, 0x00, 0x08, 0x00};
    Bytes length(4), offset(4);
    writeU32le(length.data(), dataLength);
    writeU32le(offset.data(), 93);
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), offset.begin(), offset.end());
    std::string name = "DIB Bitmap";
    out.insert(out.end(), name.begin(), name.end());
    out.resize(93, 0);
    return out;
}

// A BITMAPINFOHEADER with one plane. The last 8 bytes, biClrUsed and biClrImportant, stay zero at
// each depth. Uncompressed files carry the size of their rows in sizeImage, RLE8 files carry 0.
Bytes infoHeader(int32_t width, int32_t height, uint16_t bpp, uint32_t compression, uint32_t sizeImage) {
    Bytes h(40, 0);
    writeU32le(&h[0], 40);
    writeS32le(&h[4], width);
    writeS32le(&h[8], height);
    writeU16le(&h[12], 1);
    writeU16le(&h[14], bpp);
    writeU32le(&h[16], compression);
    writeU32le(&h[20], sizeImage);
    writeS32le(&h[24], 2835);
    writeS32le(&h[28], 3780);
    return h;
}

// Takes the left side by value, so a chain of parts joins up without changing any of them.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------------------

TEST(SaveDriver, GatesComeFirstAndInTheirOrder) {
    // Two gates in sequence. The RLE8 gate comes first and takes nothing but 8 bits here, leaving
    // the flags at 0x05. The general depth gate comes after the flag is set, so its refusals show
    // 0x05 | 0x1000 = 0x1005.
    struct Case {
        int32_t formatId, bpp;
        uint32_t flagsAfter;
    } cases[] = {
        {CLP_RLE_FORMAT_ID, 4, 0x05},   // refused before the flags are touched
        {CLP_RLE_FORMAT_ID, 24, 0x05},
        {CLP_RLE_FORMAT_ID, 16, 0x05},
        {0, 16, 0x1005},                // refused after bit 0x1000 is set
        {0, 32, 0x1005},
        {0, 0, 0x1005},
        {0, 2, 0x1005},
        {7, -8, 0x1005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "formatId " << c.formatId << " bpp " << c.bpp);
        Fake f;
        setUp(f, 4, 8, {Bytes(4, 1)}, ROW_ORDER_BOTTOM_UP);
        // No file name is needed, because a refused request never gets as far as opening one.
        SaveRequest r = requestFor(f, nullptr, c.bpp, c.formatId, 0x05);
        SaveRun run = save(f, r);
        EXPECT_EQ(run.status, CLP_BAD_BPP);
        EXPECT_EQ(r.flags, c.flagsAfter);
        // Empty means that not even prepare was called, and so there is no release either: the
        // release is owed only once prepare has been tried.
        EXPECT_TRUE(run.trace.empty()) << run.trace.size();
    }
}

TEST(SaveDriver, OneBitFileOf149BytesWholeAndCallOrder) {
    clptest::KernelAudit audit;
    Fake f;
    setUp(f, 16, 1, {{0xF0, 0x0F, 0, 0}, {0xAA, 0x55, 0, 0}}, ROW_ORDER_BOTTOM_UP);
    clptest::TempFile file;
    SaveRequest r = requestFor(f, file.name(), 1, 0, 0x40);
    SaveRun run = save(f, r);
    ASSERT_EQ(run.status, CLP_OK);

    // The payload length is 40 + 8 + 8 = 56: header, two palette entries, two lines of 4 bytes.
    // With the 93 bytes in front that makes 149.
    Bytes expected = fileHeaderAndEntry(56) + infoHeader(16, 2, 1, 0, 8) +
                     Bytes{0, 0x80, 0xFF, 0, 1, 0x81, 0xFE, 0} + Bytes{0xF0, 0x0F, 0, 0, 0xAA, 0x55, 0, 0};
    ASSERT_EQ(expected.size(), 149u);
    EXPECT_EQ(file.read(), expected);

    EXPECT_EQ(run.trace, (Trace{"prepare", "#184", "#187:0", "#188:4", "#188:89", "#188:40", "#188:8",
                                "row 0", "#188:4", "row 1", "#188:4", "#183", "release"}));
    // Prepare is a service and not a kernel operation, so the open is the first thing in the raw
    // log although it is second in the trace.
    const ZkLogEntry& open = run.log.front();
    EXPECT_EQ(open.op, ZK_OP_OPEN);
    EXPECT_EQ(open.args[1], 0x102);
    EXPECT_EQ(open.args[2], 0x80);
    EXPECT_EQ(r.flags, 0x1040u);
    EXPECT_EQ(f.flagsSeenByPrepare, 0x1040u);
    EXPECT_EQ(f.rowFlags, (std::vector<uint32_t>{0x1040, 0x1040}));
    EXPECT_EQ(f.releases, 1);
    EXPECT_TRUE(f.releaseArgsMatch);
    audit.expectBalanced();
}

// Whatever the source's numbering, the file must hold the bottom row first, so a top-down source
// is fetched from its last index down to 0. Both cases must give identical bytes.
TEST(SaveDriver, Rle8FileOf1171BytesForBothRowOrders) {
    // Bottom row 01 01 01 01, top row 02 03 04 05, however the source numbers them.
    const Bytes bottom = {1, 1, 1, 1}, top = {2, 3, 4, 5};
    Bytes table;
    for (int i = 0; i < 256; ++i)
        table.insert(table.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(0x80 + i),
                                   static_cast<uint8_t>(0xFF - i), 0});
    struct Case {
        int32_t rowOrder;
        std::vector<Bytes> rows;
        std::vector<int32_t> fetched;
    } cases[] = {
        {ROW_ORDER_BOTTOM_UP, {bottom, top}, {0, 1}},
        {ROW_ORDER_TOP_DOWN, {top, bottom}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rowOrder);
        clptest::KernelAudit audit;
        Fake f;
        setUp(f, 4, 8, c.rows, c.rowOrder);
        clptest::TempFile file;
        SaveRequest r = requestFor(f, file.name(), 8, CLP_RLE_FORMAT_ID);
        SaveRun run = save(f, r);
        ASSERT_EQ(run.status, CLP_OK);
        // The bottom row is a run, 04 01, closed by the end-of-line code 00 00. The top row is a
        // literal of three, 00 03 02 03 04, with one byte of padding to an even length, then 05 as
        // a run of one, and the end-of-bitmap code 00 01. That is 4 + 10 = 14 bytes, hence a
        // length of 1064 + 14 = 1078.
        Bytes expected = fileHeaderAndEntry(1078) + infoHeader(4, 2, 8, 1, 0) + table +
                         Bytes{0x04, 0x01, 0x00, 0x00} +
                         Bytes{0x00, 0x03, 0x02, 0x03, 0x04, 0x04, 0x01, 0x05, 0x00, 0x01};
        ASSERT_EQ(expected.size(), 1171u);
        EXPECT_EQ(file.read(), expected);
        EXPECT_EQ(f.rowIndices, c.fetched);
        std::string first = "row " + std::to_string(c.fetched[0]);
        std::string second = "row " + std::to_string(c.fetched[1]);
        // The "clp" buffer is allocated once and lives across the rows, while the encoder takes
        // and frees its own "clptools" buffer for each row. The seek to 6 and the 4-byte write
        // replace the payload length once the total is known, and they come after the row buffer
        // is freed.
        EXPECT_EQ(run.trace, cat({kOpenAndHeaders8,
                                  {"#135:clp", first, "#135:clptools", "#137:clptools", "#188:4", second,
                                   "#135:clptools", "#137:clptools", "#188:10", "#137:clp", "#187:6",
                                   "#188:4", "#183", "release"}}));
        // The encoded-row buffer holds 2 * bytesPerLine + 2 bytes.
        for (const ZkLogEntry& e : run.log)
            if (e.op == ZK_OP_TRACKED_ALLOC && tagName(e.tag) == "clp") {
                EXPECT_EQ(e.args[0] * e.args[1], 10);
            }
        audit.expectBalanced();
    }
}

TEST(SaveDriver, Rle8LengthIsFirstWrittenUncompressed) {
    // With the final patch cut short the first dataLength stays in the file.
    Fake f;
    setUp(f, 4, 8, {{1, 1, 1, 1}, {2, 3, 4, 5}}, ROW_ORDER_BOTTOM_UP);
    clptest::TempFile file;
    SaveRequest r = requestFor(f, file.name(), 8, CLP_RLE_FORMAT_ID);
    // The seventh write is the length patch: four writes of headers and table, two rows, then this
    // one. Cutting all 4 of its bytes leaves the earlier value in place.
    SaveRun run = save(f, r, [](clptest::FaultScope& s) { s.add(ZK_OP_WRITE, 7, 4); });
    EXPECT_EQ(run.status, CLP_WRITE_FAILED);
    Bytes bytes = file.read();
    ASSERT_GE(bytes.size(), 10u);
    // 40 + 1024 of header and table plus two unencoded lines of 4 bytes.
    EXPECT_EQ(readU32le(&bytes[6]), 1072u);
}

TEST(SaveDriver, ChoosesCompressionByFormatId) {
    for (int32_t formatId : {0, 114, 290, int32_t{CLP_RLE_FORMAT_ID}}) {
        SCOPED_TRACE(formatId);
        Fake f;
        // One row of four equal pixels encodes to 04 09 00 01, which is 4 bytes, the same as the
        // raw line. The payload length is therefore 1068 in both modes, and only the compression
        // and image size fields tell them apart.
        setUp(f, 4, 8, {{9, 9, 9, 9}}, ROW_ORDER_BOTTOM_UP);
        clptest::TempFile file;
        SaveRequest r = requestFor(f, file.name(), 8, formatId);
        ASSERT_EQ(save(f, r).status, CLP_OK);
        Bytes bytes = file.read();
        ASSERT_GE(bytes.size(), 133u);
        bool rle = formatId == CLP_RLE_FORMAT_ID;
        EXPECT_EQ(readU32le(&bytes[93 + 16]), rle ? 1u : 0u);
        EXPECT_EQ(readU32le(&bytes[93 + 20]), rle ? 0u : 4u);
        EXPECT_EQ(readU32le(&bytes[6]), rle ? 1064u + 4u : 1068u);
        EXPECT_EQ(bytes.size(), 93 + readU32le(&bytes[6]));
    }
}

// Without rows there is nothing to encode, so an RLE8 file of height 0 has no end-of-bitmap code
// either: both modes end right after the colour table, at 93 + 1064 = 1157 bytes.
TEST(SaveDriver, HeightZeroWritesHeadersOnly) {
    for (bool rle : {false, true}) {
        SCOPED_TRACE(rle);
        clptest::KernelAudit audit;
        Fake f;
        setUp(f, 4, 8, {}, ROW_ORDER_BOTTOM_UP);
        clptest::TempFile file;
        SaveRequest r = requestFor(f, file.name(), 8, rle ? CLP_RLE_FORMAT_ID : 0);
        SaveRun run = save(f, r);
        ASSERT_EQ(run.status, CLP_OK);
        EXPECT_TRUE(f.rowIndices.empty());
        Bytes bytes = file.read();
        ASSERT_EQ(bytes.size(), 1157u);
        EXPECT_EQ(readU32le(&bytes[6]), 1064u);
        EXPECT_EQ(run.trace.back(), "release");
        audit.expectBalanced();
    }
}

// Every exit of the driver: status, calls in order, and what stays in the file.
TEST(SaveDriver, FailureTable) {
    // One way for a save to end. An empty setup or faults member leaves that side alone, so a row
    // of the table names only what it breaks.
    struct Case {
        const char* name;
        bool rle;
        std::function<void(Fake&)> setup;
        std::function<void(clptest::FaultScope&)> faults;
        int32_t status;
        Trace trace;
        size_t fileBytes;  // what the file keeps; SIZE_MAX: no file made
    };
    const size_t none = SIZE_MAX;
    const Trace headers = {"#184", "#187:0", "#188:4", "#188:89", "#188:40", "#188:1024"};
    // File sizes follow from where the save stopped: 93 before the bitmap header, 1157 after the
    // colour table, 1161 after one raw row, and less by the bytes the fault cut off. A failed file
    // is closed but stays on disk. A short first write reports CLP_CREATE_FAILED, later ones
    // CLP_WRITE_FAILED. What was acquired is given back in reverse: row buffer, file, then the
    // release.
    const Case cases[] = {
        {"prepare returns 0", false, [](Fake& f) { f.prepareResult = 0; }, {}, 0,
         {"prepare", "release"}, none},
        {"prepare returns -3", true, [](Fake& f) { f.prepareResult = -3; }, {}, -3,
         {"prepare", "release"}, none},
        {"open fails", false, {}, [](clptest::FaultScope& s) { s.add(ZK_OP_OPEN, 1); }, CLP_CREATE_FAILED,
         {"prepare", "#184", "release"}, none},
        {"file header short", false, {}, [](clptest::FaultScope& s) { s.add(ZK_OP_WRITE, 1, 1); },
         CLP_CREATE_FAILED, {"prepare", "#184", "#187:0", "#188:4", "#183", "release"}, 3},
        {"entry short", false, {}, [](clptest::FaultScope& s) { s.add(ZK_OP_WRITE, 2, 1); },
         CLP_WRITE_FAILED, {"prepare", "#184", "#187:0", "#188:4", "#188:89", "#183", "release"}, 92},
        {"bitmap header short", true, {}, [](clptest::FaultScope& s) { s.add(ZK_OP_WRITE, 3, 40); },
         CLP_WRITE_FAILED, {"prepare", "#184", "#187:0", "#188:4", "#188:89", "#188:40", "#183", "release"}, 93},
        {"colour table short", true, {}, [](clptest::FaultScope& s) { s.add(ZK_OP_WRITE, 4, 4); },
         CLP_WRITE_FAILED, cat({{"prepare"}, headers, {"#183", "release"}}), 1153},
        {"encoded-row buffer refused", true, {}, [](clptest::FaultScope& s) { s.add(ZK_OP_TRACKED_ALLOC, 1); },
         CLP_NO_MEMORY, cat({{"prepare"}, headers, {"#135:clp", "#183", "release"}}), 1157},
        {"first row refused, RLE8", true, [](Fake& f) { f.failRowCall = 0; f.failRowStatus = -99; }, {}, -99,
         cat({{"prepare"}, headers, {"#135:clp", "row 0", "#137:clp", "#183", "release"}}), 1157},
        {"second row refused", false, [](Fake& f) { f.failRowCall = 1; f.failRowStatus = 0; }, {}, 0,
         cat({{"prepare"}, headers, {"row 0", "#188:4", "row 1", "#183", "release"}}), 1161},
        {"row answered 2 is a refusal", false, [](Fake& f) { f.failRowCall = 0; f.failRowStatus = 2; }, {}, 2,
         cat({{"prepare"}, headers, {"row 0", "#183", "release"}}), 1157},
        {"encoder refused its buffer", true, {}, [](clptest::FaultScope& s) { s.add(ZK_OP_TRACKED_ALLOC, 2); },
         CLP_NO_MEMORY, cat({{"prepare"}, headers, {"#135:clp", "row 0", "#135:clptools", "#137:clp", "#183", "release"}}),
         1157},
        {"row written short", false, {}, [](clptest::FaultScope& s) { s.add(ZK_OP_WRITE, 5, 1); },
         CLP_WRITE_FAILED, cat({{"prepare"}, headers, {"row 0", "#188:4", "#183", "release"}}), 1160},
        {"encoded row written short", true, {}, [](clptest::FaultScope& s) { s.add(ZK_OP_WRITE, 6, 1); },
         CLP_WRITE_FAILED,
         cat({{"prepare"}, headers, {"#135:clp", "row 0", "#135:clptools", "#137:clptools", "#188:4", "row 1",
                                     "#135:clptools", "#137:clptools", "#188:10", "#137:clp", "#183", "release"}}),
         1157 + 4 + 9},
        {"payload total written short", true, {}, [](clptest::FaultScope& s) { s.add(ZK_OP_WRITE, 7, 4); },
         CLP_WRITE_FAILED,
         cat({{"prepare"}, headers, {"#135:clp", "row 0", "#135:clptools", "#137:clptools", "#188:4", "row 1",
                                     "#135:clptools", "#137:clptools", "#188:10", "#137:clp", "#187:6", "#188:4",
                                     "#183", "release"}}),
         1171},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clptest::KernelAudit audit;
        Fake f;
        setUp(f, 4, 8, {{1, 1, 1, 1}, {2, 3, 4, 5}}, ROW_ORDER_BOTTOM_UP);
        if (c.setup) c.setup(f);
        clptest::TempFile file;
        SaveRequest r = requestFor(f, file.name(), 8, c.rle ? CLP_RLE_FORMAT_ID : 0);
        SaveRun run = save(f, r, c.faults);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.trace, c.trace);
        // Holds for the rows where prepare itself failed too; the driver owes the release whatever
        // prepare answered.
        EXPECT_EQ(f.releases, 1);
        EXPECT_TRUE(f.releaseArgsMatch);
        if (c.fileBytes == none) {
            EXPECT_FALSE(std::filesystem::exists(file.path()));
        } else {
            EXPECT_EQ(file.read().size(), c.fileBytes);
        }
        audit.expectBalanced();
    }
}

// Readiness is tested as at least 1, unlike the answer for a row, where a 2 already ends the save.
TEST(SaveDriver, PrepareResultAboveOneMeansReady) {
    Fake f;
    setUp(f, 4, 8, {{1, 2, 3, 4}}, ROW_ORDER_BOTTOM_UP);
    f.prepareResult = 5;
    clptest::TempFile file;
    SaveRequest r = requestFor(f, file.name(), 8, 0);
    EXPECT_EQ(save(f, r).status, CLP_OK);
    EXPECT_EQ(file.read().size(), 1161u);
}

// A negative source height has no sound row loop: refused before the file is
// opened, for either row order, with the release still called once.
TEST(SaveDriver, NegativeSourceHeightIsRefusedBeforeAnythingIsWritten) {
    for (int32_t rowOrder : {int32_t{ROW_ORDER_BOTTOM_UP}, int32_t{ROW_ORDER_TOP_DOWN}}) {
        for (bool rle : {false, true}) {
            SCOPED_TRACE(testing::Message() << "rowOrder " << rowOrder << " rle " << rle);
            clptest::KernelAudit audit;
            Fake f;
            setUp(f, 4, 8, {{1, 1, 1, 1}, {2, 3, 4, 5}}, rowOrder);
            f.source.height = -2;
            clptest::TempFile file;
            SaveRequest r = requestFor(f, file.name(), 8, rle ? CLP_RLE_FORMAT_ID : 0);
            expectRefusedBeforeTheOpen(save(f, r), f, file);
            audit.expectBalanced();
        }
    }
}

// Uncompressed payloads past 2^31 - 1 bytes would wrap dataLength or read as
// negative. In RLE8 mode the first dataLength is only a placeholder: the
// uncompressed size does not refuse the save.
TEST(SaveDriver, PayloadPastTheSignedRangeIsRefusedBeforeTheOpen) {
    // Sizes here are bitmap header plus colour table plus bytesPerLine * height. In the third case
    // 65536 * 65536 is 2^32, so a 32-bit sum would come out as a harmless-looking 1064; the check
    // has to be made in wider arithmetic.
    struct Case {
        const char* name;
        int32_t bpp, bytesPerLine, height;
        bool rle;
        bool refused;
    } cases[] = {
        {"24 bits, one byte over", 24, 4, 536870902, false, true},          // 40 + 4h = 2^31
        {"24 bits, at the limit", 24, 4, 536870901, false, false},          // 40 + 4h = 2^31 - 4
        {"8 bits, wraps to small in 32 bits", 8, 65536, 65536, false, true},  // 2^32 + 1064
        {"RLE8 uncompressed size over", 8, 1 << 20, 2048, true, false},
        {"RLE8 at the limit", 8, 4, 536870645, true, false},                // 1064 + 4h = 2^31 - 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clptest::KernelAudit audit;
        Fake f;
        // Only one row is supplied, although the heights set below claim up to hundreds of
        // millions. The first fetch is refused, so no further row is asked for.
        setUp(f, 1, c.bpp, {Bytes(static_cast<size_t>(c.bytesPerLine), 0)}, ROW_ORDER_BOTTOM_UP);
        f.source.height = c.height;
        f.prepared.height = c.height;
        f.prepared.bytesPerLine = c.bytesPerLine;
        f.prepared.width = c.bytesPerLine * 8 / c.bpp;  // rows of exactly that stride
        f.failRowCall = 0;  // the first row ends the save where it gets that far
        f.failRowStatus = 42;
        clptest::TempFile file;
        SaveRequest r = requestFor(f, file.name(), c.bpp, c.rle ? CLP_RLE_FORMAT_ID : 0);
        SaveRun run = save(f, r);
        EXPECT_EQ(f.releases, 1);
        if (c.refused) {
            EXPECT_EQ(run.status, CLP_CREATE_FAILED);
            EXPECT_EQ(run.trace, (Trace{"prepare", "release"}));
            EXPECT_FALSE(std::filesystem::exists(file.path()));
        } else {
            // The row service's own status coming back proves that the save got past the size
            // check, opened its file and reached the row loop.
            EXPECT_EQ(run.status, 42);
            Bytes bytes = file.read();
            ASSERT_GE(bytes.size(), 93u);
            uint32_t tableBytes = c.bpp <= 8 ? 1024 : 0;
            // The save ended at its first row, so this is the length written at the start, also in
            // RLE8 mode. For the case of 2^20 * 2048 it is 2^31 + 1064, which fits an unsigned
            // field though not a signed one.
            EXPECT_EQ(readU32le(&bytes[6]),
                      40u + tableBytes + static_cast<uint32_t>(c.bytesPerLine) * static_cast<uint32_t>(c.height));
            if (!c.rle) {
                EXPECT_LE(readU32le(&bytes[6]), 0x7FFFFFFFu);
            }
        }
        audit.expectBalanced();
    }
}

// The header describes the prepared picture, the rows are fetched over the
// source's height, each of the prepared bytesPerLine, and the colour table
// follows the depth asked for: a prepared picture of another height or
// depth, or whose rows are not the stride of its width and depth, would give
// a header, table and rows that disagree, so it gets no file at all.
TEST(SaveDriver, PreparedPictureOfAnotherSizeIsRefusedBeforeTheOpen) {
    // Each row disturbs one property of a picture 8 pixels wide and 3 rows high. The strides it
    // starts from are 4 bytes at 1 and 4 bits, 8 at 8 bits and 24 at 24 bits.
    const struct Case {
        const char* name;
        int32_t heightChange;
        int32_t bpp, formatId;
        int32_t preparedBits;  // 0: the depth asked for
        int32_t strideChange;  // bytes added to the stride of the prepared width
    } cases[] = {
        {"one row more", 1, 8, 0, 0, 0},
        {"one row fewer", -1, 24, 0, 0, 0},
        {"no rows", -3, 1, 0, 0, 0},
        {"8 bits for 4", 0, 4, 0, 8, 0},
        {"4 bits for RLE8", 0, 8, CLP_RLE_FORMAT_ID, 4, 0},
        {"24 bits for 1", 0, 1, 0, 24, 0},
        {"8 bits for 24", 0, 24, 0, 8, 0},
        {"1 bit, rows of 8 bytes for a stride of 4", 0, 1, 0, 0, 4},
        {"8 bits, rows a byte short", 0, 8, 0, 0, -1},
        {"RLE8, rows of 4 more bytes", 0, 8, CLP_RLE_FORMAT_ID, 0, 4},
        {"24 bits, no row bytes", 0, 24, 0, 0, -24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clptest::KernelAudit audit;
        Fake f;
        setUp(f, 8, c.bpp, {Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)}, ROW_ORDER_BOTTOM_UP);
        const int32_t bits = c.preparedBits != 0 ? c.preparedBits : c.bpp;
        f.prepared.height += c.heightChange;
        f.prepared.bitsPerPixel = bits;
        // The stride is worked out from the prepared depth, not the requested one, so in the rows
        // that change the depth the picture agrees with itself and the depth is the only thing
        // left to refuse.
        f.prepared.bytesPerLine = static_cast<int32_t>(clptest::strideOf(f.prepared.width, bits)) + c.strideChange;
        clptest::TempFile file;
        SaveRequest r = requestFor(f, file.name(), c.bpp, c.formatId);
        expectRefusedBeforeTheOpen(save(f, r), f, file);
        audit.expectBalanced();
    }
}

// The prepared width is the picture's own: it becomes biWidth, and the rows
// are its stride, whatever the source's width (a source the kernel pads or
// crops while it prepares it).
TEST(SaveDriver, PreparedWidthOtherThanTheSourcesIsSaved) {
    // The source stays 8 pixels wide. The prepared widths become 12 and 5, with strides of 12 and
    // 8 bytes, so both an exact and a padded line are covered.
    for (const auto& [change, formatId] : {std::pair<int32_t, int32_t>{4, 0}, {-3, 0}, {4, CLP_RLE_FORMAT_ID}}) {
        SCOPED_TRACE(change);
        Fake f;
        setUp(f, 8, 8, {Bytes(32, 1), Bytes(32, 2)}, ROW_ORDER_BOTTOM_UP);
        f.prepared.width += change;
        const uint32_t stride = clptest::strideOf(f.prepared.width, 8);
        f.prepared.bytesPerLine = static_cast<int32_t>(stride);
        clptest::TempFile file;
        SaveRequest r = requestFor(f, file.name(), 8, formatId);
        ASSERT_EQ(save(f, r).status, CLP_OK);
        const Bytes bytes = file.read();
        ASSERT_GE(bytes.size(), 93u + 40);
        EXPECT_EQ(readS32le(&bytes[93 + 4]), f.prepared.width);
        if (formatId == 0) {
            // For the width of 12 this is two lines of 12 bytes, 24 in all.
            EXPECT_EQ(readU32le(&bytes[93 + 20]), 2 * stride);
            EXPECT_EQ(bytes.size(), 93u + 40 + 1024 + 2 * stride);
        }
    }
}

// The colour table's size follows the depth asked for; biBitCount is the low
// 16 bits of the prepared depth.
TEST(SaveDriver, ColourTableFollowsTheRequestedDepth) {
    for (int32_t bpp : {1, 4, 8}) {
        SCOPED_TRACE(bpp);
        Fake f;
        setUp(f, 8, bpp, {Bytes(clptest::strideOf(8, bpp), 0x5A)}, ROW_ORDER_BOTTOM_UP);
        // Sets a bit above the low 16. The save must still go through, so the depth is compared
        // with the requested one after those upper bits are dropped.
        f.prepared.bitsPerPixel = 0x10000 | bpp;
        clptest::TempFile file;
        SaveRequest r = requestFor(f, file.name(), bpp, 0);
        SaveRun run = save(f, r);
        ASSERT_EQ(run.status, CLP_OK);
        // Four bytes for each of 2^bpp colours: 8, 64 and 1024.
        const uint32_t table = 4u << bpp;
        const Bytes bytes = file.read();
        ASSERT_EQ(bytes.size(), 93u + 40 + table + clptest::strideOf(8, bpp));
        EXPECT_EQ(readU32le(&bytes[6]), 40 + table + clptest::strideOf(8, bpp));
        EXPECT_EQ(readU16le(&bytes[93 + 14]), bpp);
        // Offset 133 is the end of the bitmap header, 93 + 40. The table must start with the ninth
        // byte of the palette block, so the 0xEE filler never reaches the file.
        EXPECT_EQ(Bytes(bytes.begin() + 133, bytes.begin() + 133 + table),
                  Bytes(f.palette.begin() + 8, f.palette.end()));
    }
}

// Every getSourceRow gets the request's own flags, not the copy that
// prepareSource was given and may have changed.
TEST(SaveDriver, RowsGetTheRequestsOwnFlags) {
    for (int32_t formatId : {int32_t{0}, int32_t{CLP_RLE_FORMAT_ID}}) {
        SCOPED_TRACE(formatId);
        Fake f;
        setUp(f, 4, 8, {{1, 1, 1, 1}, {2, 3, 4, 5}}, ROW_ORDER_BOTTOM_UP);
        // A bit that appears nowhere else in the flags. Finding it in rowFlags or in the request
        // would mean that the copy had leaked back.
        f.flagsAddedByPrepare = 0x80000;
        clptest::TempFile file;
        SaveRequest r = requestFor(f, file.name(), 8, formatId, 0x40);
        ASSERT_EQ(save(f, r).status, CLP_OK);
        EXPECT_EQ(f.flagsSeenByPrepare, 0x1040u);
        EXPECT_EQ(r.flags, 0x1040u);
        EXPECT_EQ(f.rowFlags, (std::vector<uint32_t>{0x1040, 0x1040}));
    }
}

// An 8-bit picture of 2 GiB or more that compresses well saves in RLE8 mode:
// its uncompressed size is only the placeholder that the final length
// replaces.
TEST(SaveDriver, Rle8PictureOfTwoGibibytesThatCompressesSaves) {
    const int32_t width = 1 << 20;
    const int32_t height = 2049;  // 2^31 + 2^20 bytes of rows
    uint32_t encodedLength = 0;
    {
        // Encodes one such row up front to learn its length. The output buffer has 2 * width + 2
        // bytes, the size the driver uses as well. The inner scope gives both blocks back before
        // the long save starts.
        Bytes row(width, 0), encoded(2 * row.size() + 2);
        ASSERT_EQ(encodeRle8Row(row.data(), width, encoded.data(), &encodedLength, 0), CLP_OK);
    }
    clptest::KernelAudit audit;
    Fake f;
    setUp(f, width, 8, {Bytes(width, 0)}, ROW_ORDER_BOTTOM_UP);
    f.source.height = height;
    f.prepared.height = height;
    f.leaveRowBuffer = true;  // every row stays the zeros it started as
    clptest::TempFile file;
    SaveRequest r = requestFor(f, file.name(), 8, CLP_RLE_FORMAT_ID);
    ASSERT_EQ(save(f, r).status, CLP_OK);
    EXPECT_EQ(f.rowIndices.size(), static_cast<size_t>(height));
    // Rows are identical, and the codes that end a line and the bitmap are both 2 bytes, so the
    // last row is as long as the others.
    const uint64_t payload = 1064 + uint64_t{encodedLength} * height;
    EXPECT_EQ(std::filesystem::file_size(file.path()), 93 + payload);
    // Reads just the 10 bytes up to the end of the length field instead of loading the whole file.
    std::FILE* in = std::fopen(file.path().c_str(), "rb");
    ASSERT_NE(in, nullptr);
    uint8_t head[10] = {};
    EXPECT_EQ(std::fread(head, 1, sizeof head, in), sizeof head);
    std::fclose(in);
    EXPECT_EQ(readU32le(&head[6]), payload);
    EXPECT_EQ(f.releases, 1);
    audit.expectBalanced();
}

// In RLE8 mode rows can encode larger than they are: a running total past
// 2^31 - 1 ends the save before that row is written.
TEST(SaveDriver, Rle8PayloadTotalPastTheSignedRangeEndsTheSave) {
#if defined(_WIN32)
    GTEST_SKIP() << "writes 2 GiB to the null device";
#else
    // Builds a row that grows when encoded: groups of five pixels, three different values and then
    // a pair. Coded as a padded literal of three and a run of two, a group takes 6 + 2 = 8 bytes.
    const int32_t width = 1 << 20;
    Bytes row;
    for (int i = 0; row.size() < static_cast<size_t>(width); ++i) {
        uint8_t base = static_cast<uint8_t>(4 * (i % 60));
        row.insert(row.end(), {base, static_cast<uint8_t>(base + 1), static_cast<uint8_t>(base + 2),
                               static_cast<uint8_t>(base + 3), static_cast<uint8_t>(base + 3)});
    }
    // 2^20 is not a multiple of 5, so the loop overshoots by four bytes and the row is cut to
    // width.
    row.resize(static_cast<size_t>(width));
    uint32_t encodedLength = 0;
    Bytes encoded(2 * row.size() + 2);
    ASSERT_EQ(encodeRle8Row(row.data(), width, encoded.data(), &encodedLength, 0), CLP_OK);
    // Rows that fit under the limit, and one more.
    const int64_t fit = (int64_t{INT32_MAX} - 1064) / encodedLength;
    // A few rows beyond the limit, so the save has to stop because of the total and not because it
    // ran out of rows.
    const int32_t height = static_cast<int32_t>(fit + 5);

    clptest::KernelAudit audit;
    Fake f;
    setUp(f, width, 8, {row}, ROW_ORDER_BOTTOM_UP);
    f.source.height = height;
    f.prepared.height = height;
    f.leaveRowBuffer = true;
    SaveRequest r = requestFor(f, "/dev/null", 8, CLP_RLE_FORMAT_ID);
    // Calls fltSave directly instead of through save(), which would turn the whole log of this
    // long run into strings.
    gFake = &f;
    int32_t status;
    std::vector<ZkLogEntry> log;
    {
        clptest::OpLog opLog;
        status = fltSave(&r);
        // Copied out while the log object still exists, because the checks come after its scope.
        log = opLog.entries();
    }
    gFake = nullptr;
    EXPECT_EQ(status, CLP_WRITE_FAILED);
    // The row that would pass the limit is still fetched and encoded, as its length isn't known
    // before that; it is the write that doesn't happen.
    EXPECT_EQ(f.rowIndices.size(), static_cast<size_t>(fit + 1));
    int64_t rowWrites = 0, written = 0;
    for (const ZkLogEntry& e : log)
        if (e.op == ZK_OP_WRITE && e.args[2] == encodedLength) {
            // Rows are picked out by their length, which no header, table or length write shares.
            ++rowWrites;
            written += e.args[2];
        }
    EXPECT_EQ(rowWrites, fit);
    EXPECT_LE(1064 + written, INT32_MAX);
    // The buffer freed, then the file closed, then the release; no length patch.
    ASSERT_GE(log.size(), 3u);
    // The encoder's own buffer from the last row, freed before the row buffer. A length patch
    // would have put a seek and a write among these last three operations.
    EXPECT_EQ(log[log.size() - 3].op, ZK_OP_TRACKED_FREE);
    EXPECT_EQ(log[log.size() - 2].op, ZK_OP_TRACKED_FREE);
    EXPECT_EQ(tagName(log[log.size() - 2].tag), "clp");
    EXPECT_EQ(log.back().op, ZK_OP_CLOSE);
    EXPECT_EQ(f.events.back().what, "release");
    EXPECT_EQ(f.releases, 1);
    audit.expectBalanced();
#endif
}

// A failure at each allocation and each write in turn: a failure status, the
// release called once and last, and nothing left held.
TEST(SaveDriver, FaultSweepOverWritesAndAllocations) {
    const faultsweep::FailingOp failing[] = {{ZK_OP_WRITE, "write", 1, 0}, {ZK_OP_TRACKED_ALLOC, "alloc", 1, 0}};
    for (bool rle : {false, true}) {
        faultsweep::Expect expect;
        expect.name = rle ? "rle" : "uncompressed";
        // The first write is the file header and counts as failing to create the file; later
        // writes report a write failure. A refused allocation gives CLP_NO_MEMORY whichever buffer
        // it was for.
        expect.statusFor = [](const ZkFault& fault) -> std::optional<int32_t> {
            return fault.op == ZK_OP_TRACKED_ALLOC ? CLP_NO_MEMORY
                   : fault.nth == 1                ? CLP_CREATE_FAILED
                                                   : CLP_WRITE_FAILED;
        };
        // Run again for each fault, so the Fake, the file and the request are made anew: counts,
        // events or bytes of an earlier pass must not reach the next one.
        auto call = [&] {
            Fake f;
            // The picture is 7 pixels wide and its lines are 8 bytes, so the last byte of each row
            // is padding.
            setUp(f, 7, 8, {{1, 1, 2, 3, 3, 3, 4, 0}, {5, 6, 7, 8, 9, 9, 9, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
                  ROW_ORDER_TOP_DOWN);
            clptest::TempFile file;
            SaveRequest r = requestFor(f, file.name(), 8, rle ? CLP_RLE_FORMAT_ID : 0);
            // Uses saveLogged because save() would open a fault scope and a log of its own on top
            // of those the sweep has set.
            SaveRun run = saveLogged(f, r);
            EXPECT_EQ(f.releases, 1);
            EXPECT_EQ(run.trace.back(), "release");
            faultsweep::Outcome out;
            out.status = run.status;
            return out;
        };
        for (const faultsweep::FailingOp& op : failing) EXPECT_LT(faultsweep::sweepInTest(call, expect, op), 100);
    }
}

}  // namespace
