// Measuring text entries for the probe: what it reads and calls, what it
// writes into the description, and what it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clptest.h"
#include "filter_internal.h"
#include "text_fixture.h"
#include "zkinstrument.h"

namespace {

using clptest::Bytes;
using namespace texttest;

// measureTextEntry called directly on an open file, as probeDirectory calls it.
struct DirectMeasure {
    // The file is declared before the handle and the destructor body closes the handle, so it is
    // closed before the file object goes away.
    clptest::TempFile file;
    ZkFile handle = ZK_INVALID_FILE;
    ImageDescription description{};
    InfoRequest request{};

    // The request points at this object's own description and the destructor closes its handle, so
    // an instance must not be copied: the copy would write into the original and close the handle
    // twice.
    explicit DirectMeasure(const Bytes& bytes) : file(bytes) {
        handle = zkOpenFile(file.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
        EXPECT_NE(handle, ZK_INVALID_FILE);
        request.fileHandle = handle;
        request.description = &description;
    }
    ~DirectMeasure() { zkCloseFile(handle); }
    int32_t measure(int32_t dataLength, int32_t dataOffset) {
        // Refilled on every call, so untouched() speaks only of the latest measurement, even when
        // one object measures twice.
        std::memset(&description, 0xAB, sizeof description);
        const Bytes entry = textEntry(dataLength, dataOffset);
        return measureTextEntry(&request, entry.data());
    }
    // Compares whole objects, padding included; that works because both sides were filled by
    // memset and not field by field.
    bool untouched() const {
        ImageDescription fresh;
        std::memset(&fresh, 0xAB, sizeof fresh);
        return std::memcmp(&fresh, &description, sizeof fresh) == 0;
    }
};

TEST(TextMeasure, ReadsThePayloadOnceAndDescribesAllButTheFormatId) {
    // Offset 4 and length 9 select "AB\r\nCDE\r\n"; the x and y bytes around it would change the
    // width if they were read.
    DirectMeasure m(bytesOf("xxxxAB\r\nCDE\r\nyyyy"));
    clptest::KernelAudit audit;
    // Created after the file is opened, so the list below holds only what the measurement itself
    // does.
    clptest::OpLog log;
    ASSERT_EQ(m.measure(9, 4), CLP_OK);
    audit.expectBalanced();

    // The order matters too: the text buffer is given back before the screen context is asked for,
    // so a failure there has no buffer left to free.
    EXPECT_EQ(log.ops(), (std::vector<int32_t>{ZK_OP_SEEK, ZK_OP_TRACKED_ALLOC, ZK_OP_READ,
                                               ZK_OP_TRACKED_FREE, ZK_OP_SCREEN_DC}));
    EXPECT_EQ(log.of(ZK_OP_SEEK).at(0).args[1], 4);
    EXPECT_EQ(log.of(ZK_OP_SEEK).at(0).args[2], 0);
    const ZkLogEntry alloc = log.of(ZK_OP_TRACKED_ALLOC).at(0);
    // Only the product is fixed, so count and size may be split either way, but there is no room
    // for an extra terminator.
    EXPECT_EQ(alloc.args[0] * alloc.args[1], 9);
    EXPECT_STREQ(alloc.tag, "src/fileformats/c/clp/common/clptools");
    EXPECT_EQ(log.of(ZK_OP_READ).at(0).args[2], 9);
    EXPECT_STREQ(log.of(ZK_OP_TRACKED_FREE).at(0).tag, "src/fileformats/c/clp/common/clptools");
    const ZkLogEntry screen = log.of(ZK_OP_SCREEN_DC).at(0);
    EXPECT_EQ(screen.args[0], 0);
    EXPECT_STREQ(screen.tag, "src/fileformats/c/clp/common/clptools");

    const ImageDescription& d = m.description;
    // The longest line is "CDE"; counting its carriage return would give 4.
    EXPECT_EQ(d.width, 3 * kCharWidth);
    // Two line feeds make three rows, the last one empty.
    EXPECT_EQ(d.height, 3 * kLineHeight);
    EXPECT_EQ(d.bitsPerPixel, 1);
    EXPECT_EQ(d.rowOrder, ROW_ORDER_BOTTOM_UP);
    EXPECT_EQ(d.colourOrder, COLOUR_ORDER_BGR);
    // 21 pixels at one bit need 3 bytes, padded to 4 a row, times 48 rows.
    EXPECT_EQ(uint64_t{d.imageSize}, 4u * 48u);
    EXPECT_EQ(clptest::toUtf8(d.compression, CLP_COMPRESSION_NAME_UNITS), "None");
    // The rest is the kernel's or probeDirectory's to write.
    uint32_t formatId = 0;
    std::memcpy(&formatId, reinterpret_cast<const uint8_t*>(&d) + 4, 4);
    EXPECT_EQ(formatId, 0xABABABABu);
    // Spot checks at chosen offsets and the last byte, not a full comparison.
    for (size_t at : {size_t{0}, size_t{8}, size_t{1031}, size_t{1044}, size_t{1051}, size_t{1108},
                      sizeof d - 1})
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&d)[at], 0xAB) << "byte " << at;
}

// A failure describes nothing: no field of the description is written.
struct MeasureFailure {
    // Becomes part of the test name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    // 0 injects no fault; the row then fails through its length and offset alone.
    int32_t op;
    int64_t nth;
    int64_t shortBy;
    int32_t dataLength;
    int32_t dataOffset;
    int32_t expected;
    size_t allocations;  // tracked allocations asked for
};

// The payload is the 5 bytes of "Hello". Length 5 at offset 3 would end at 8, which shows only
// when reading, so a buffer has already been asked for; negative values are refused before that.
const MeasureFailure kMeasureFailures[] = {
    {"NoScreenContext", ZK_OP_SCREEN_DC, 1, 0, 5, 0, CLP_FAILURE, 1},
    {"TextBufferNotGiven", ZK_OP_TRACKED_ALLOC, 1, 0, 5, 0, CLP_NO_MEMORY, 1},
    {"PayloadReadShort", ZK_OP_READ, 1, 1, 5, 0, CLP_READ_FAILED, 1},
    {"PayloadPastTheEnd", 0, 0, 0, 5, 3, CLP_READ_FAILED, 1},
    {"NegativeLength", 0, 0, 0, -1, 0, CLP_READ_FAILED, 0},
    {"MostNegativeLength", 0, 0, 0, INT32_MIN, 0, CLP_READ_FAILED, 0},
    {"NegativeOffset", 0, 0, 0, 5, -5, CLP_READ_FAILED, 0},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MeasureFailure.
void PrintTo(const MeasureFailure& c, std::ostream* os) { *os << c.name; }

class TextMeasureFailure : public ::testing::TestWithParam<MeasureFailure> {};

TEST_P(TextMeasureFailure, ReportsAStatusAndDescribesNothing) {
    const MeasureFailure& c = GetParam();
    DirectMeasure m(bytesOf("Hello"));
    clptest::KernelAudit audit;
    // Faults are set up after the file is open, so they can only hit the measurement.
    clptest::FaultScope faults;
    clptest::OpLog log;
    if (c.op != 0) faults.add(c.op, c.nth, c.shortBy, 0);
    EXPECT_EQ(m.measure(c.dataLength, c.dataOffset), c.expected);
    EXPECT_TRUE(m.untouched());
    // Requests are counted, not successes: the refused allocation still counts as 1.
    EXPECT_EQ(log.of(ZK_OP_TRACKED_ALLOC).size(), c.allocations);
    if (c.allocations == 0) {
        EXPECT_TRUE(log.ops().empty()) << "refused before any seek";
    }
    audit.expectBalanced(c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, TextMeasureFailure, ::testing::ValuesIn(kMeasureFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextMeasure, ProbeWithoutMetricsFailsAndLeavesTheFormatIdUnwritten) {
    clptest::TempFile file(textFile(bytesOf("Hello")));
    clptest::KernelAudit audit;
    clptest::FaultScope faults;
    // Fails the first screen context request, the last step of a text measurement.
    faults.add(ZK_OP_SCREEN_DC, 1);
    const clptest::ProbeResult probe = clptest::probe(file);
    EXPECT_EQ(probe.status, CLP_FAILURE);
    EXPECT_EQ(static_cast<uint32_t>(probe.description.formatId), 0xABABABABu);
    EXPECT_EQ(static_cast<uint32_t>(probe.description.width), 0xABABABABu);
    EXPECT_EQ(static_cast<uint32_t>(probe.description.height), 0xABABABABu);
    audit.expectBalanced();
}

// The second entry's offset lies far beyond this small file, so an OK status shows that the probe
// did not depend on its data.
TEST(TextMeasure, TheFirstTextEntryIsMeasuredAndLaterEntriesAreNotRead) {
    clptest::Entry text;
    text.format = CF_TEXT;
    text.payload = bytesOf("ABCD\nEF");
    clptest::Entry dib;
    dib.format = CF_DIB;
    dib.offset = 0x7FFFFF00;  // never reached
    clptest::TempFile file(clptest::buildClipboardFile({text, dib}));
    const clptest::ProbeResult probe = clptest::probe(file);
    ASSERT_EQ(probe.status, CLP_OK);
    EXPECT_EQ(probe.description.width, 4 * kCharWidth);
    EXPECT_EQ(probe.description.height, 2 * kLineHeight);
    EXPECT_EQ(probe.description.formatId, CLP_FORMAT_ID);
}

// (line feeds + 1) x 16 rows must fit a 32-bit height: 134,217,726 line feeds
// give 2,147,483,632 rows, one more would give 2^31 and is refused.
TEST(TextMeasure, AHeightBeyondThirtyTwoBitsIsRefusedNotWrapped) {
    // INT32_MAX / 16 is 134,217,727 rows; one is taken off because the row count is the line feeds
    // plus one.
    constexpr int32_t kMostLineFeeds = (INT32_MAX / kLineHeight) - 1;
    // One byte more than the first call needs, so the same file serves both calls. It takes almost
    // 128 MiB.
    DirectMeasure m(Bytes(static_cast<size_t>(kMostLineFeeds) + 1, '\n'));
    clptest::KernelAudit audit;

    ASSERT_EQ(m.measure(kMostLineFeeds, 0), CLP_OK);
    EXPECT_EQ(m.description.height, (kMostLineFeeds + 1) * kLineHeight);
    // Every line is empty, so the width and with it the image size are 0 despite the huge height.
    EXPECT_EQ(m.description.width, 0);
    EXPECT_EQ(uint64_t{m.description.imageSize}, 0u);

    // The extra byte exists in the file, so the refusal comes from the height and not from a short
    // read.
    EXPECT_EQ(m.measure(kMostLineFeeds + 1, 0), CLP_BAD_FORMAT);
    EXPECT_TRUE(m.untouched());
    audit.expectBalanced();
}

// Rows are padded to 4 bytes: 35 bits take 5 bytes and become 8, 231 bits take 29 and become 32.
// Two trailing line feeds give 3 rows, or 48 pixels, and an empty text is accepted with size 0.
TEST(TextMeasure, ImageSizeFollowsTheOneBitStride) {
    // 5 characters: 35 pixels, 8 bytes a row; 33 characters: 231 pixels, 32 bytes a row.
    const struct {
        std::string text;
        uint64_t imageSize;
    } cases[] = {{"Hello", 8u * 16u}, {std::string(33, 'x') + "\n\n", 32u * 48u}, {"", 0u}};
    for (const auto& c : cases) {
        DirectMeasure m(bytesOf(c.text));
        ASSERT_EQ(m.measure(static_cast<int32_t>(c.text.size()), 0), CLP_OK);
        EXPECT_EQ(uint64_t{m.description.imageSize}, c.imageSize) << c.text;
    }
}

}  // namespace
