// fltInfo on bitmap entries: statuses, the description of each header layout,
// what is read, what is given back, and a fault sweep.
#include <gtest/gtest.h>

#include <cstdlib>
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
using loadtest::corePayload;
using loadtest::dibEntry;
using loadtest::fileOf;

// A description field that still holds this pattern after a probe was not written by it, which is
// how the tests tell a refused file from a described one.
constexpr int32_t kUntouched = static_cast<int32_t>(0xABABABABu);

// The 16 pixel bytes do not follow from width and height. That is enough because the probe stops
// at the header, and it lets a case claim a row of 512 MiB in a tiny file.
Bytes dibOf(int32_t width, int32_t height, uint16_t bits, uint32_t compression = 0,
            uint32_t headerSize = 40) {
    Dib d;
    d.width = width;
    d.height = height;
    d.bitsPerPixel = bits;
    d.compression = compression;
    d.headerSize = headerSize;
    // Depths up to 8 bits carry a full colour table, 1 << bits entries: 256 for 8 bits, 16 for 4.
    if (bits <= 8) d.palette = clptest::greyPalette(1 << bits);
    d.pixels = Bytes(16, 0x5A);
    return clptest::dibPayload(d);
}

// An entry the probe has to pass over when the format is neither bitmap nor text. Its 10 payload
// bytes matter to the case of the short header below.
Entry otherEntry(uint16_t format) {
    Entry e;
    e.format = format;
    e.payload = Bytes(10, 0x33);
    return e;
}

// Counts the directory reads by the size asked for, so a read that came up short counts too, while
// the 4-byte file header and the 40-byte bitmap header do not.
int entryReads(const clptest::OpLog& log) {
    int n = 0;
    for (const ZkLogEntry& e : log.of(ZK_OP_READ))
        if (e.args[2] == CLP_FORMAT_ENTRY_SIZE) ++n;
    return n;
}

// ---------------------------------------------------------------------------

struct StatusCase {
    std::string name;
    Bytes file;
    int32_t status;
    // How far the walk got: entries asked for before the probe settled on a status, not entries in
    // the file.
    int entryReads;
};

std::vector<StatusCase> statusCases() {
    std::vector<StatusCase> cases;
    cases.push_back({"header shorter than 4 bytes", Bytes{0x50, 0xC3, 0x01}, CLP_READ_FAILED, 0});
    {
        // The file is otherwise good, so the swapped magic alone must cause the refusal, before
        // any entry is read.
        Bytes f = fileOf({dibEntry(dibOf(2, 2, 8))});
        f[0] = 0xC3;
        f[1] = 0x50;
        cases.push_back({"magic bytes reversed", f, CLP_BAD_FORMAT, 0});
    }
    cases.push_back({"only formats 2 and 3", fileOf({otherEntry(2), otherEntry(3)}), CLP_BAD_FORMAT, 2});
    // Our allocator grants a block for zero bytes, so the empty walk finds nothing.
    cases.push_back({"empty directory", fileOf({}), CLP_BAD_FORMAT, 0});
    {
        // The count says 3 but one entry is there. With the payload emptied nothing follows it, so
        // entry 0 reads whole and entry 1 comes up short: two reads, and a read failure rather
        // than a bad format.
        Entry e = otherEntry(2);
        e.payload.clear();
        cases.push_back({"directory ends inside entry 1", fileOf({e}, 3), CLP_READ_FAILED, 2});
    }
    {
        Bytes header = dibOf(2, 2, 8);
        // The header still states a size of 40, so 30 bytes are too few.
        header.resize(30);
        cases.push_back({"bitmap header short", fileOf({dibEntry(header)}), CLP_READ_FAILED, 1});
    }
    {
        // The header is never taken from what follows the payload.
        Bytes header = dibOf(2, 2, 8);
        header.resize(30);
        // The 10 bytes of the second payload would complete the header to exactly 30 + 10 = 40, so
        // a read bounded only by the end of the file would succeed here.
        cases.push_back({"bitmap header short, another payload behind it",
                         fileOf({dibEntry(header), otherEntry(2)}), CLP_READ_FAILED, 1});
    }
    {
        Entry e = dibEntry(dibOf(2, 2, 8));
        // As a signed 32-bit offset this is negative; it must be refused without a seek, which the
        // seek checks in the test below confirm.
        e.offset = 0x80000000u;
        cases.push_back({"dataOffset of 2^31", fileOf({e}), CLP_READ_FAILED, 1});
    }
    {
        // Only the header is read: a damaged length does not stop the probe.
        Entry e = dibEntry(dibOf(2, 2, 8));
        e.length = 0xFFFFFFF0u;
        cases.push_back({"bitmap dataLength of 2^32 - 16", fileOf({e}), CLP_OK, 1});
    }
    // 0x08000001 * 32 leaves 32 bits: refused rather than described as a
    // 4-byte row.
    cases.push_back({"row length past 32 bits", fileOf({dibEntry(dibOf(0x08000001, 3, 32))}),
                     CLP_BAD_FORMAT, 1});
    // 0x20000001 * 8 = 2^32 + 8: a 512 MiB row that wrapped to 4 bytes.
    cases.push_back({"512 MiB row", fileOf({dibEntry(dibOf(0x20000001, -3, 8))}), CLP_BAD_FORMAT, 1});
    {
        // The text comes first and so decides the result: its length is refused and the good
        // bitmap behind it is not tried, hence one entry read.
        Entry e;
        e.format = CF_TEXT;
        e.payload = Bytes{'A', 'B'};
        e.length = 0x80000000u;
        cases.push_back({"text dataLength of 2^31", fileOf({e, dibEntry(dibOf(2, 2, 8))}),
                         CLP_READ_FAILED, 1});
    }
    {
        // Entries 1 and 2 would lie past the end of the file: never read.
        Bytes header = dibOf(2, 2, 8);
        // Cutting the payload to the bare header also shows that neither colour table nor pixels
        // are needed for a description.
        header.resize(40);
        cases.push_back({"bitmap first, later entries past the end", fileOf({dibEntry(header)}, 3),
                         CLP_OK, 1});
    }
    // Two reads of three entries: format 2 is passed over, the bitmap ends the walk, and the last
    // entry is not looked at.
    cases.push_back({"other format ahead of the bitmap",
                     fileOf({otherEntry(2), dibEntry(dibOf(2, 2, 8)), otherEntry(3)}), CLP_OK, 2});
    return cases;
}

TEST(ProbeBitmap, StatusesReadsAndReleases) {
    for (const StatusCase& c : statusCases()) {
        SCOPED_TRACE(c.name);
        clptest::TempFile file(c.file);
        clptest::KernelAudit audit;
        clptest::OpLog log;
        const clptest::ProbeResult r = clptest::probe(file);
        EXPECT_EQ(r.status, c.status) << clpStatusName(r.status);
        // The description is filled in on success only; after a refusal the caller finds its own
        // bytes there.
        EXPECT_EQ(r.description.formatId, c.status == CLP_OK ? CLP_FORMAT_ID : kUntouched);
        EXPECT_EQ(entryReads(log), c.entryReads);
        // No seek ever goes to an offset that a file could not hold.
        for (const ZkLogEntry& e : log.of(ZK_OP_SEEK)) {
            EXPECT_GE(e.args[1], 0);
            EXPECT_LT(e.args[1], int64_t{1} << 31);
        }
        if (c.status != CLP_OK) {
            EXPECT_EQ(r.description.width, kUntouched);
        }
        audit.expectBalanced(c.name);
    }
}

TEST(ProbeBitmap, RefusedTextLengthIsNotMeasured) {
    Entry e;
    e.format = CF_TEXT;
    e.payload = Bytes{'A', 'B'};
    e.length = 0x80000000u;
    clptest::TempFile file(fileOf({e}));
    clptest::OpLog log;
    EXPECT_EQ(clptest::probe(file).status, CLP_READ_FAILED);
    // The directory is the only block taken; the text is never read.
    EXPECT_EQ(log.of(ZK_OP_TRACKED_ALLOC).size(), 1u);
    // No screen device context was asked for, so the refusal came before any measuring of the
    // text.
    EXPECT_EQ(log.of(ZK_OP_SCREEN_DC).size(), 0u);
}

// ---------------------------------------------------------------------------

struct DescribeCase {
    std::string name;
    Bytes payload;
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    // Row length rounded up to 4 bytes, times the number of rows: 3 pixels of 8 bits take 4 bytes,
    // and 2 rows make 8.
    uint64_t imageSize;
    std::string compression;
};

std::vector<DescribeCase> describeCases() {
    std::vector<DescribeCase> cases;
    cases.push_back({"8 bits uncompressed", dibOf(3, 2, 8), 3, 2, 8, 8, "None"});
    // For run-length data the size is that of the decoded rows, 8 bytes times 3, not of the 16
    // bytes stored.
    cases.push_back({"RLE8", dibOf(5, 3, 8, 1), 5, 3, 8, 24, "RLE8"});
    cases.push_back({"RLE4", dibOf(5, 3, 4, 2), 5, 3, 4, 12, "RLE4"});
    // 48 bits round up to 8 bytes a row. Bit fields are not a compression by name, so the text is
    // the same as for plain rows.
    cases.push_back({"bit fields", dibOf(3, 2, 16, 3), 3, 2, 16, 16, "None"});
    cases.push_back({"unknown compression", dibOf(3, 2, 8, 7), 3, 2, 8, 8, "None"});
    // Depth and compression disagree here; the name follows the compression field and the size
    // follows the depth.
    cases.push_back({"RLE4 name by compression alone", dibOf(3, 2, 8, 2), 3, 2, 8, 8, "RLE4"});
    // The height as stored; the size counts its rows, whichever their order.
    cases.push_back({"top-down", dibOf(5, -2, 24), 5, -2, 24, 32, "None"});
    // The row count 2^31 does not fit a signed 32-bit number, so negating the height there would
    // overflow; the size is 4 * 2^31 bytes.
    cases.push_back({"top-down, most negative height", dibOf(1, INT32_MIN, 8), 1, INT32_MIN, 8,
                     uint64_t{4} << 31, "None"});
    // The largest row the 32-bit arithmetic holds: (2^32 - 32) bits.
    cases.push_back({"longest row", dibOf(0x07FFFFFF, 2, 32), 0x07FFFFFF, 2, 32,
                     uint64_t{0x1FFFFFFC} * 2, "None"});
    cases.push_back({"32 bits", dibOf(3, 2, 32), 3, 2, 32, 24, "None"});
    // The 48 bytes are 16 colours of 3 bytes each, as a core header has them; a row of 20 bits
    // takes 4 bytes.
    cases.push_back({"core header", corePayload(5, 3, 4, Bytes(48, 0x10), Bytes(12, 0x21)), 5, 3, 4,
                     12, "None"});
    // 22 bytes in all: the 40-byte read comes up short, the 12 bytes are there.
    cases.push_back({"core header at the end of the file",
                     corePayload(1, 1, 1, Bytes{0, 0, 0, 255, 255, 255}, Bytes(4, 0x80)), 1, 1, 1, 4,
                     "None"});
    // Both fields are unsigned: 0x8001 is 32769 rows, not a negative height. A row is 65535 * 3 =
    // 196605 bytes, padded to 196608, which is 0x30000.
    cases.push_back({"core header, 16-bit size fields",
                     corePayload(0xFFFF, 0x8001, 24, Bytes{}, Bytes(8, 0)), 0xFFFF, 0x8001, 24,
                     uint64_t{0x30000} * 0x8001, "None"});
    cases.push_back({"124-byte header", dibOf(2, 2, 24, 0, 124), 2, 2, 24, 16, "None"});
    cases.push_back({"108-byte header RLE8", dibOf(4, 1, 8, 1, 108), 4, 1, 8, 4, "RLE8"});
    return cases;
}

TEST(ProbeBitmap, DescribesEachHeaderLayout) {
    for (const DescribeCase& c : describeCases()) {
        SCOPED_TRACE(c.name);
        // A skipped entry goes first, so the header has to be found through the offset of the
        // second entry.
        clptest::TempFile file(fileOf({otherEntry(3), dibEntry(c.payload)}));
        clptest::KernelAudit audit;
        const clptest::ProbeResult r = clptest::probe(file);
        ASSERT_EQ(r.status, CLP_OK) << clpStatusName(r.status);
        const ImageDescription& d = r.description;
        EXPECT_EQ(d.formatId, CLP_FORMAT_ID);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.bitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(d.imageSize, c.imageSize);
        EXPECT_EQ(r.compression, c.compression);
        // The same for the top-down cases: there only the sign of the height tells the order.
        EXPECT_EQ(d.rowOrder, ROW_ORDER_BOTTOM_UP);
        EXPECT_EQ(d.colourOrder, COLOUR_ORDER_BGR);
        // The name is copied with its NUL and no further.
        EXPECT_EQ(d.compression[c.compression.size()], u'\0');
        EXPECT_EQ(d.compression[c.compression.size() + 1], char16_t{0xABAB});
        // The kernel's bytes are left alone.
        EXPECT_EQ(d.kernel0[0], 0xAB);
        EXPECT_EQ(d.kernel1044[0], 0xAB);
        EXPECT_EQ(d.kernel1108[0], 0xAB);
        audit.expectBalanced(c.name);
    }
}

TEST(ProbeBitmap, ReadsOnlyTheHeaderOfTheEntry) {
    clptest::TempFile file(fileOf({dibEntry(dibOf(4, 4, 8))}));
    clptest::OpLog log;
    ASSERT_EQ(clptest::probe(file).status, CLP_OK);
    std::vector<int64_t> counts;
    for (const ZkLogEntry& e : log.of(ZK_OP_READ)) counts.push_back(e.args[2]);
    // File header, one directory entry, bitmap header, and nothing more.
    EXPECT_EQ(counts, (std::vector<int64_t>{4, 89, 40}));
    const auto seeks = log.of(ZK_OP_SEEK);
    ASSERT_EQ(seeks.size(), 3u);
    EXPECT_EQ(seeks[0].args[1], 0);
    EXPECT_EQ(seeks[1].args[1], 4);
    // The payload starts right behind the file header and the single entry: 4 + 89 = 93.
    EXPECT_EQ(seeks[2].args[1], 93);
}

// The handle belongs to the caller, so it must still be counted as open after the call, and
// closing it must succeed.
TEST(ProbeBitmap, LeavesTheFileOpen) {
    clptest::TempFile file(fileOf({dibEntry(dibOf(4, 4, 8))}));
    const ZkFile handle = zkOpenFile(file.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    ASSERT_NE(handle, ZK_INVALID_FILE);
    InfoRequest request{};
    ImageDescription description{};
    request.fileHandle = handle;
    request.description = &description;
    EXPECT_EQ(fltInfo(&request), CLP_OK);
    ZkCounts counts{};
    zkGetCounts(&counts);
    EXPECT_GE(counts.openFiles, 1);
    EXPECT_EQ(zkCloseFile(handle), 0);
}

// Every allocation failed and every read shortened in turn: a status of the
// filter each time, and nothing left held.
TEST(ProbeBitmap, FaultSweep) {
    // The second fixture ends 22 bytes into its payload, so its 40-byte header read is short even
    // without a fault.
    const std::vector<Bytes> fixtures = {
        fileOf({otherEntry(2), dibEntry(dibOf(4, 4, 8))}),
        fileOf({dibEntry(corePayload(1, 1, 1, Bytes{0, 0, 0, 255, 255, 255}, Bytes(4, 0x80)))}),
    };
    // The third value is how many bytes a read falls short. 1000 is more than any read of the
    // probe asks for, so those reads come back empty.
    const faultsweep::FailingOp failing[] = {
        {ZK_OP_TRACKED_ALLOC, "alloc", 1, 0},
        {ZK_OP_READ, "read", 1, 0},
        {ZK_OP_READ, "read", 1000, 0},
    };
    for (size_t f = 0; f < fixtures.size(); ++f) {
        clptest::TempFile file(fixtures[f]);
        faultsweep::Expect expect;
        expect.name = "fixture " + std::to_string(f);
        expect.statusAllowed = [](int32_t s) { return s == CLP_NO_MEMORY || s == CLP_READ_FAILED || s == CLP_OK; };
        // A fault may leave the result good: a header read one byte short still holds a whole
        // 12-byte core header. That is also why CLP_OK is among the allowed statuses.
        expect.mustFail = false;
        auto call = [&] {
            const clptest::ProbeResult r = clptest::probe(file);
            // A faulted probe must leave the description as untouched as a refused one.
            if (r.status != CLP_OK) {
                EXPECT_EQ(r.description.formatId, kUntouched);
            }
            faultsweep::Outcome out;
            out.status = r.status;
            return out;
        };
        // A sweep that found no call to fail would pass without testing anything, so each must
        // report at least one.
        for (const faultsweep::FailingOp& op : failing) EXPECT_GT(faultsweep::sweepInTest(call, expect, op), 0);
    }
}

}  // namespace
