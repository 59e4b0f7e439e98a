// Text entries from file to rows: how the probe measures a text and which of
// its lines the load draws, for the payloads that tell the scan rules apart.
// Only what holds for any default font is checked here: the measured size in
// character cells and text lines, and which text lines get ink.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "clptest.h"
#include "text_fixture.h"

namespace {

using clptest::Bytes;
using namespace texttest;

struct ScanCase {
    const char* name;
    std::string_view payload;
    int32_t columns;               // longest line, in characters
    int32_t lines;                 // line feeds + 1
    const char* ink;               // per text line of the picture: '#' ink, '.' white
    std::optional<uint32_t> length = std::nullopt;  // dataLength, when not the payload's size
};

using namespace std::string_view_literals;

const ScanCase kScanCases[] = {
    {"EmptyPayload", ""sv, 0, 1, "."},
    {"SingleNul", "\0"sv, 0, 1, "."},
    {"NoNulMeasuredOverDataLength", "Hello"sv, 5, 1, "#"},
    {"DataLengthShorterThanPayload", "ABCDEF\nGH"sv, 3, 1, "#", 3},
    {"CarriageReturnsNeitherCountNorEndLines", "A\r\r\rB"sv, 2, 1, "#"},
    {"CrLfPairsAndFinalLineFeed", "AB\r\nCDE\r\n"sv, 3, 3, "##."},
    {"CrLfAsLf", "AB\r\nZ"sv, 2, 2, "##"},
    {"TrailingCarriageReturn", "XYZ\r"sv, 3, 1, "#"},
    {"CrLfThenNul", "Hello\r\nA\r\n\0"sv, 5, 3, "##."},
    {"BlankLineInside", "A\n\nB"sv, 1, 3, "#.#"},
    {"BlankLinesFirst", "\n\nA"sv, 1, 3, "..#"},
    {"TrailingLineFeedNoNul", "AB\n"sv, 2, 2, "#."},
    {"TrailingLineFeedThenNul", "AB\n\0"sv, 2, 2, "#."},
    {"NulFirstIsPassedOver", "\0AB\nC"sv, 2, 2, "##"},
    {"NulFirstThenNulEndsText", "\0\0AB"sv, 0, 1, "."},
    {"NulInsideEndsText", "AB\nC\0\nDEFG\nH"sv, 2, 2, "##"},
    {"OnlyCarriageReturns", "\r\r"sv, 0, 1, "."},
    {"OnlyCrLf", "\r\n"sv, 0, 2, ".."},
    {"LongestLineNotFirst", "A\nBCDE\r\nFG"sv, 4, 3, "###"},
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class TextScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(TextScan, MeasuredSizeAndInkedLines) {
    const ScanCase& c = GetParam();
    clptest::TempFile file(textFile(bytesOf(c.payload), c.length));
    clptest::KernelAudit audit;

    const clptest::ProbeResult probe = clptest::probe(file);
    ASSERT_EQ(probe.status, CLP_OK);
    const ImageDescription& d = probe.description;
    EXPECT_EQ(d.formatId, CLP_FORMAT_ID);
    EXPECT_EQ(d.width, c.columns * kCharWidth);
    EXPECT_EQ(d.height, c.lines * kLineHeight);
    EXPECT_EQ(d.bitsPerPixel, 1);
    EXPECT_EQ(d.rowOrder, ROW_ORDER_BOTTOM_UP);
    EXPECT_EQ(d.colourOrder, COLOUR_ORDER_BGR);
    EXPECT_EQ(uint64_t{d.imageSize},
              uint64_t{clptest::strideOf(d.width, 1)} * static_cast<uint32_t>(d.height));
    EXPECT_EQ(probe.compression, "None");
    audit.expectBalanced("probe");

    clptest::LoadTarget target(d.width, d.height, 1);
    clptest::KernelAudit loadAudit;
    ASSERT_EQ(target.load(&file), CLP_OK);
    ASSERT_EQ(target.rows().size(), static_cast<size_t>(d.height));
    const Picture picture = pictureOf(target.rows(), d.width, d.height);
    EXPECT_EQ(picture.lineInk(), c.ink);
    EXPECT_TRUE(picture.paddingClean) << "ink behind the last pixel of a row";
    loadAudit.expectBalanced("load");
}

INSTANTIATE_TEST_SUITE_P(Payloads, TextScan, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Pictures drawn from two payloads of the same size, compared pixel for pixel.
Picture drawn(std::string_view payload, int32_t width, int32_t height) {
    clptest::TempFile file(textFile(bytesOf(payload)));
    clptest::LoadTarget target(width, height, 1);
    EXPECT_EQ(target.load(&file), CLP_OK);
    return pictureOf(target.rows(), width, height);
}

TEST(TextScanPicture, CarriageReturnsLeaveThePictureAsItWas) {
    const int32_t w = 2 * kCharWidth, h = 2 * kLineHeight;
    EXPECT_EQ(drawn("AB\r\nZ", w, h).ink, drawn("AB\nZ", w, h).ink);
    EXPECT_EQ(drawn("A\rB\r\r\nZ\r", w, h).ink, drawn("AB\nZ", w, h).ink);
}

TEST(TextScanPicture, LinesStandOneLineHeightApart) {
    // The same line drawn as line 0 and, behind one line feed, as line 1.
    const int32_t w = 3 * kCharWidth, h = 2 * kLineHeight;
    const Picture first = drawn("XYZ", w, h);
    const Picture second = drawn("\nXYZ", w, h);
    EXPECT_EQ(first.lineInk(), "#.");
    EXPECT_EQ(second.lineInk(), ".#");
    for (int32_t y = 0; y < kLineHeight; ++y)
        EXPECT_EQ(first.ink[y], second.ink[y + kLineHeight]) << y;
}

TEST(TextScanPicture, DrawingStopsAtTheFirstNulEvenWhereTheTargetHasRoom) {
    // A target taller and wider than the measured text: nothing behind the NUL shows.
    const Picture p = drawn("AB\nC\0\nDEFG\nH"sv, 4 * kCharWidth, 4 * kLineHeight);
    EXPECT_EQ(p.lineInk(), "##..");
}

TEST(TextScanPicture, NothingIsDrawnBelowTheLastLine) {
    // Lines past the target's height are not drawn into neighbouring memory or wrapped.
    const Picture p = drawn("A\nB\nC\nD\nE", kCharWidth, 2 * kLineHeight);
    EXPECT_EQ(p.lineInk(), "##");
}

}  // namespace
