// The text renderer: the kernel operations it runs and their arguments, the
// rows it delivers with their flags, what it gives back (and in which order)
// on every failure, and long texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clptest.h"
#include "filter_internal.h"
#include "text_fixture.h"
#include "zkinstrument.h"

namespace {

using clptest::Bytes;
using namespace texttest;

constexpr uint8_t kTextPalette[8] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};

// renderText called directly on a file of one text entry, as the load driver
// calls it, with the file opened before the log starts.
struct DirectRender {
    clptest::TempFile file;
    Bytes entry;
    ZkFile handle = ZK_INVALID_FILE;

    explicit DirectRender(const Bytes& payload)
        : file(textFile(payload)),
          entry(textEntry(static_cast<int32_t>(payload.size()),
                          CLP_FILE_HEADER_SIZE + CLP_FORMAT_ENTRY_SIZE)) {
        handle = zkOpenFile(file.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
        EXPECT_NE(handle, ZK_INVALID_FILE);
    }
    ~DirectRender() { zkCloseFile(handle); }
    int32_t render(clptest::LoadTarget& target) {
        return renderText(target.request(&file), handle, entry.data());
    }
};

// The release operations of one call, named by what they give back: tracked
// blocks by the order in which they were taken.
std::vector<std::string> releases(const std::vector<ZkLogEntry>& log) {
    const char* blockNames[] = {"text", "record", "line", "row"};
    std::map<int64_t, std::string> blocks;
    int taken = 0;
    std::vector<std::string> out;
    for (const ZkLogEntry& e : log) {
        switch (e.op) {
        case ZK_OP_TRACKED_ALLOC:
            if (e.result != 0 && taken < 4) blocks[e.result] = blockNames[taken];
            ++taken;
            break;
        case ZK_OP_TRACKED_FREE:
            out.push_back(blocks.count(e.args[0]) ? blocks[e.args[0]] : "unknown block");
            break;
        case ZK_OP_END_ROWS: out.push_back("endRows"); break;
        case ZK_OP_FREE_BITMAP: out.push_back("bitmap"); break;
        case ZK_OP_RELEASE_DC: out.push_back("dc"); break;
        default: break;
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

TEST(TextRender, RunsItsStepsInOrderWithTheirArguments) {
    DirectRender r(bytesOf("AB\nC"));
    clptest::LoadTarget target(2 * kCharWidth, 2 * kLineHeight, 1);
    clptest::KernelAudit audit;
    clptest::OpLog log;
    ASSERT_EQ(r.render(target), CLP_OK);
    audit.expectBalanced();

    const std::vector<int32_t> expected = {
        ZK_OP_SET_PALETTE, ZK_OP_SEEK, ZK_OP_TRACKED_ALLOC, ZK_OP_READ, ZK_OP_TRACKED_ALLOC,
        ZK_OP_CREATE_BITMAP, ZK_OP_FILL_BITMAP, ZK_OP_BITMAP_DC, ZK_OP_SCREEN_DC,
        ZK_OP_TRACKED_ALLOC, ZK_OP_TRACKED_FREE, ZK_OP_TRACKED_ALLOC, ZK_OP_BEGIN_ROWS};
    std::vector<int32_t> ops = log.ops();
    ASSERT_GE(ops.size(), expected.size());
    EXPECT_EQ(std::vector<int32_t>(ops.begin(), ops.begin() + expected.size()), expected);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), ZK_OP_COPY_ROW), 2 * kLineHeight);
    EXPECT_EQ(joined(releases(log.entries())), "line endRows bitmap record dc text row");
    EXPECT_EQ(ops.back(), ZK_OP_TRACKED_FREE);

    const ZkLogEntry palette = log.of(ZK_OP_SET_PALETTE).at(0);
    EXPECT_EQ(palette.args[0], reinterpret_cast<int64_t>(target.bitmap()));
    EXPECT_EQ(palette.args[2], 2);
    const ZkLogEntry seek = log.of(ZK_OP_SEEK).at(0);
    EXPECT_EQ(seek.args[1], CLP_FILE_HEADER_SIZE + CLP_FORMAT_ENTRY_SIZE);
    EXPECT_EQ(seek.args[2], 0);
    const std::vector<ZkLogEntry> allocs = log.of(ZK_OP_TRACKED_ALLOC);
    EXPECT_EQ(allocs[0].args[0] * allocs[0].args[1], 5);  // text: dataLength + 1
    EXPECT_EQ(allocs[1].args[0] * allocs[1].args[1], BITMAP_RECORD_SIZE);
    EXPECT_EQ(allocs[2].args[0] * allocs[2].args[1], 5);  // line buffer
    EXPECT_EQ(allocs[3].args[0], 1);
    EXPECT_GE(allocs[3].args[1], 2 * kCharWidth * 3);     // row buffer: width x 3 at least
    for (const ZkLogEntry& e : allocs) EXPECT_STREQ(e.tag, "src/fileformats/c/clp/common/clptools");
    for (const ZkLogEntry& e : log.of(ZK_OP_TRACKED_FREE))
        EXPECT_STREQ(e.tag, "src/fileformats/c/clp/common/clptools");

    const ZkLogEntry create = log.of(ZK_OP_CREATE_BITMAP).at(0);
    EXPECT_EQ(create.args[0], allocs[1].result);
    const std::vector<int64_t> createArgs(create.args + 1, create.args + 7);
    EXPECT_EQ(createArgs, (std::vector<int64_t>{BITMAP_RECORD_SIZE, 1, 2 * kCharWidth,
                                                2 * kLineHeight, 1, 1}));
    EXPECT_EQ(create.args[8], 4);
    EXPECT_EQ(create.args[9], 0);
    EXPECT_EQ(create.args[10], 0);
    EXPECT_EQ(log.of(ZK_OP_FILL_BITMAP).at(0).args[1], 0x00FFFFFF);
    const ZkLogEntry screen = log.of(ZK_OP_SCREEN_DC).at(0);
    EXPECT_EQ(screen.args[0], 0);
    EXPECT_STREQ(screen.tag, "src/fileformats/c/clp/common/clptools");
    // The context given back is the bitmap's; the screen context is never released.
    const ZkLogEntry release = log.of(ZK_OP_RELEASE_DC).at(0);
    EXPECT_EQ(release.args[0], log.of(ZK_OP_BITMAP_DC).at(0).result);
    EXPECT_NE(release.args[0], screen.result);
    EXPECT_EQ(log.of(ZK_OP_BEGIN_ROWS).at(0).args[1], 0);
    const ZkLogEntry end = log.of(ZK_OP_END_ROWS).at(0);
    EXPECT_EQ(end.args[1], 1);
    EXPECT_EQ(end.args[2], 1);
    const std::vector<ZkLogEntry> copies = log.of(ZK_OP_COPY_ROW);
    for (size_t i = 0; i < copies.size(); ++i) {
        EXPECT_EQ(copies[i].args[0], allocs[1].result);
        EXPECT_EQ(copies[i].args[1], allocs[3].result);
        EXPECT_EQ(copies[i].args[2], static_cast<int64_t>(i));
        EXPECT_EQ(copies[i].args[3], target.bitmap()->bytesPerLine);
    }
}

TEST(TextRender, TheTargetGetsTheTextPalette) {
    DirectRender r(bytesOf("A"));
    clptest::LoadTarget target(kCharWidth, kLineHeight, 1);
    ASSERT_EQ(r.render(target), CLP_OK);
    uint8_t quads[1024] = {};
    ASSERT_EQ(zkHostBitmapPalette(target.bitmap(), quads), 2);
    EXPECT_EQ(0, std::memcmp(quads, kTextPalette, sizeof kTextPalette));
}

TEST(TextRender, RowsCarryTheirFlagsAndTheRequestsValues) {
    struct Case {
        int32_t height;
        std::vector<uint32_t> flags;
    } cases[] = {
        {0, {}},
        {1, {0x2F}},
        {2, {0x27, 0x2B}},
        {4, {0x27, 0x23, 0x23, 0x2B}},
    };
    for (const Case& c : cases) {
        DirectRender r(bytesOf("Hi"));
        clptest::LoadTarget target(2 * kCharWidth, c.height, 1);
        clptest::KernelAudit audit;
        ASSERT_EQ(r.render(target), CLP_OK) << c.height;
        audit.expectBalanced("height " + std::to_string(c.height));
        ASSERT_EQ(target.rows().size(), c.flags.size());
        for (size_t i = 0; i < c.flags.size(); ++i) {
            const clptest::DeliveredRow& row = target.rows()[i];
            EXPECT_EQ(row.flags, c.flags[i]) << "height " << c.height << " row " << i;
            EXPECT_EQ(row.index, static_cast<int32_t>(i));
            EXPECT_EQ(row.count, 1);
            EXPECT_EQ(row.userData, reinterpret_cast<uintptr_t>(&target));
            EXPECT_EQ(row.relayValue, 0x2222u);
        }
    }
}

// Targets whose stored row is longer than width x 3 bytes: the row buffer
// must hold the whole row that #79 is asked for (a sanitizer build shows an
// overrun; the delivered rows show a short copy).
TEST(TextRender, RowBufferHoldsTheTargetsWholeRow) {
    struct Case {
        int32_t width;
        int32_t bitsPerPixel;
    } cases[] = {{1, 1}, {1, 24}, {2, 24}, {0, 1}, {33, 1}};
    for (const Case& c : cases) {
        DirectRender r(bytesOf("W"));
        clptest::LoadTarget target(c.width, kLineHeight, c.bitsPerPixel);
        clptest::KernelAudit audit;
        clptest::OpLog log;
        ASSERT_EQ(r.render(target), CLP_OK) << c.width << " x " << c.bitsPerPixel;
        audit.expectBalanced();
        const ZkLogEntry row = log.of(ZK_OP_TRACKED_ALLOC).at(3);
        EXPECT_GE(row.args[0] * row.args[1], target.bitmap()->bytesPerLine) << c.width;
        EXPECT_GE(row.args[0] * row.args[1], int64_t{c.width} * 3) << c.width;
        EXPECT_EQ(target.rows().size(), static_cast<size_t>(kLineHeight));
    }
}

// A target deeper than the 1-bit picture (a text behind a bitmap in the same
// file gets the bitmap's target): #79 fills only the 1-bit row, and the rest
// of every delivered row is defined, never what the allocator left there.
TEST(TextRender, RowsPastTheOneBitRowAreDefined) {
    struct FreshFill {
        FreshFill() { zkHostSetFreshBlockFill(0xA5); }
        ~FreshFill() { zkHostSetFreshBlockFill(-1); }
    } fill;
    for (int32_t bits : {8, 24, 32}) {
        SCOPED_TRACE(bits);
        DirectRender r(bytesOf("W"));
        clptest::LoadTarget target(kCharWidth, kLineHeight, bits);
        ASSERT_EQ(r.render(target), CLP_OK);
        ASSERT_EQ(target.rows().size(), static_cast<size_t>(kLineHeight));
        const size_t oneBitRow = clptest::strideOf(kCharWidth, 1);
        for (const clptest::DeliveredRow& row : target.rows())
            EXPECT_EQ(Bytes(row.bytes.begin() + oneBitRow, row.bytes.end()),
                      Bytes(row.bytes.size() - oneBitRow, 0))
                << "row " << row.index;
    }
}

// A NUL as the very first byte counts for nothing when the probe measures the
// text; the renderer passes over it too, so every measured character is drawn
// inside the picture and the picture is the one of the text without it.
TEST(TextRender, LeadingNulIsPassedOverAsTheProbeDoes) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\0AB", 3), "AB"},
        {std::string("\0WW\nW", 5), "WW\nW"},
        {std::string("\0\r\nMM", 5), "\r\nMM"},
    };
    for (const auto& [withNul, without] : cases) {
        SCOPED_TRACE(without);
        clptest::TempFile a(textFile(bytesOf(withNul)));
        clptest::TempFile b(textFile(bytesOf(without)));
        const clptest::ProbeResult pa = clptest::probe(a);
        const clptest::ProbeResult pb = clptest::probe(b);
        ASSERT_EQ(pa.status, CLP_OK);
        ASSERT_EQ(pb.status, CLP_OK);
        ASSERT_EQ(pa.description.width, pb.description.width);
        ASSERT_EQ(pa.description.height, pb.description.height);
        clptest::LoadTarget ta(pa.description.width, pa.description.height, 1);
        clptest::LoadTarget tb(pb.description.width, pb.description.height, 1);
        ASSERT_EQ(ta.load(&a), CLP_OK);
        ASSERT_EQ(tb.load(&b), CLP_OK);
        const Picture picture = pictureOf(ta.rows(), pa.description.width, pa.description.height);
        EXPECT_GT(picture.inkIn(0, picture.height), 0);
        ASSERT_EQ(ta.rows().size(), tb.rows().size());
        for (size_t i = 0; i < ta.rows().size(); ++i)
            EXPECT_EQ(ta.rows()[i].bytes, tb.rows()[i].bytes) << "row " << i;
    }
}

// Each failure: the status, what is given back in which order, and how many
// rows reached the sink before it.
struct FailureCase {
    const char* name;
    int32_t op;         // operation hit, or 0 for a refusing row sink
    int64_t nth;        // which call of it (1-based); for the sink the 0-based call
    int64_t shortBy;
    int32_t status;     // the status the kernel or the sink returns
    int32_t expected;   // the renderer's status
    const char* released;
    size_t rowsSeen;
};

const FailureCase kFailures[] = {
    {"TextBufferNotGiven", ZK_OP_TRACKED_ALLOC, 1, 0, 0, CLP_NO_MEMORY, "", 0},
    {"PayloadReadShort", ZK_OP_READ, 1, 1, 0, CLP_READ_FAILED, "text", 0},
    {"RecordNotGiven", ZK_OP_TRACKED_ALLOC, 2, 0, 0, CLP_NO_MEMORY, "text", 0},
    {"CreateBitmapFails", ZK_OP_CREATE_BITMAP, 1, 0, -3, -3, "record text", 0},
    {"FillFails", ZK_OP_FILL_BITMAP, 1, 0, 5, 5, "bitmap record text", 0},
    {"NoBitmapContext", ZK_OP_BITMAP_DC, 1, 0, 0, CLP_FAILURE, "bitmap record text", 0},
    {"NoScreenContext", ZK_OP_SCREEN_DC, 1, 0, 0, CLP_FAILURE, "bitmap record dc text", 0},
    {"LineBufferNotGiven", ZK_OP_TRACKED_ALLOC, 3, 0, 0, CLP_FAILURE, "bitmap record dc text", 0},
    {"RowBufferNotGiven", ZK_OP_TRACKED_ALLOC, 4, 0, 0, CLP_NO_MEMORY,
     "line bitmap record dc text", 0},
    {"RowCopyReturnsZero", ZK_OP_COPY_ROW, 3, 0, 0, 0,
     "line endRows bitmap record dc text row", 2},
    {"RowCopyFailsFirst", ZK_OP_COPY_ROW, 1, 0, -4, -4,
     "line endRows bitmap record dc text row", 0},
    {"SinkRefusesFirstRow", 0, 0, 0, 0, 0, "line endRows bitmap record dc text row", 1},
    {"SinkRefusesLaterRow", 0, 5, 0, -9, -9, "line endRows bitmap record dc text row", 6},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TextRenderFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TextRenderFailure, GivesBackWhatItHoldsOnceAndInOrder) {
    const FailureCase& c = GetParam();
    DirectRender r(bytesOf("AB\nCD"));
    clptest::LoadTarget target(2 * kCharWidth, 2 * kLineHeight, 1);
    clptest::KernelAudit audit;
    clptest::FaultScope faults;
    clptest::OpLog log;
    if (c.op != 0) faults.add(c.op, c.nth, c.shortBy, c.status);
    else target.refuseAt(static_cast<int>(c.nth), c.status);

    EXPECT_EQ(r.render(target), c.expected);
    audit.expectBalanced(c.name);
    EXPECT_EQ(joined(releases(log.entries())), c.released);
    EXPECT_EQ(target.rows().size(), c.rowsSeen);
    // The palette was set first and stays whatever fails behind it.
    uint8_t quads[1024] = {};
    ASSERT_EQ(zkHostBitmapPalette(target.bitmap(), quads), 2);
    EXPECT_EQ(0, std::memcmp(quads, kTextPalette, sizeof kTextPalette));
    // No row reaches the sink after a failure.
    for (const clptest::DeliveredRow& row : target.rows()) EXPECT_LT(row.index, 2 * kLineHeight);
}

INSTANTIATE_TEST_SUITE_P(Steps, TextRenderFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextRender, NegativeLengthOrOffsetIsRefusedBeforeAnythingIsTaken) {
    const int32_t at = CLP_FILE_HEADER_SIZE + CLP_FORMAT_ENTRY_SIZE;
    const struct {
        int32_t length, offset;
    } cases[] = {{-1, at}, {INT32_MIN, at}, {4, -1}};
    for (const auto& c : cases) {
        DirectRender r(bytesOf("ABCD"));
        r.entry = textEntry(c.length, c.offset);
        clptest::LoadTarget target(4 * kCharWidth, kLineHeight, 1);
        clptest::KernelAudit audit;
        clptest::OpLog log;
        EXPECT_EQ(r.render(target), CLP_READ_FAILED) << c.length << " at " << c.offset;
        EXPECT_TRUE(log.ops().empty()) << c.length << " at " << c.offset;
        EXPECT_TRUE(target.rows().empty());
        audit.expectBalanced();
    }
}

TEST(TextRender, PayloadShorterOnDiskThanItsLengthIsAReadFailure) {
    clptest::TempFile file(textFile(bytesOf("ABC"), 10));
    clptest::LoadTarget target(3 * kCharWidth, kLineHeight, 1);
    clptest::KernelAudit audit;
    EXPECT_EQ(target.load(&file), CLP_READ_FAILED);
    EXPECT_TRUE(target.rows().empty());
    audit.expectBalanced();
}

// A text far beyond 32,767 bytes: every line is drawn, those behind byte
// 32,767 and 65,535 included, and the last one.
TEST(TextRender, FortyThousandBytesAreDrawnInFull) {
    std::string text;
    int lines = 0;
    while (text.size() < 40000) {
        std::string line = "Line " + std::to_string(lines) + std::string(lines % 13, '*');
        if (text.size() + line.size() + 1 > 40000) line.resize(40000 - text.size() - 1);
        text += line + "\n";
        ++lines;
    }
    ASSERT_EQ(text.size(), 40000u);
    text.back() = 'Z';  // the last line ends the payload without a line feed
    clptest::TempFile file(textFile(bytesOf(text)));

    const clptest::ProbeResult probe = clptest::probe(file);
    ASSERT_EQ(probe.status, CLP_OK);
    EXPECT_EQ(probe.description.height, lines * kLineHeight);
    EXPECT_EQ(probe.description.width, (5 + 4 + 12) * kCharWidth);

    clptest::LoadTarget target(probe.description.width, probe.description.height, 1);
    clptest::KernelAudit audit;
    ASSERT_EQ(target.load(&file), CLP_OK);
    audit.expectBalanced();
    ASSERT_EQ(target.rows().size(), static_cast<size_t>(lines * kLineHeight));
    const Picture p = pictureOf(target.rows(), probe.description.width, probe.description.height);
    EXPECT_EQ(p.lineInk(), std::string(static_cast<size_t>(lines), '#'));
}

}  // namespace
