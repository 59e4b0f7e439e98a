// The judgement over outside decoders' readings and the reference decoder
// that is always among them: what passes, what fails, and what is named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmpdecode_fixture.h"
#include "bmpreference.h"
#include "oracles.h"

namespace {

using clptest::OracleBytes;
using clptest::OracleReading;

OracleReading read(const std::string& who, OracleBytes pixels) { return {who, std::move(pixels), ""}; }
OracleReading refused(const std::string& who) { return {who, std::nullopt, "unexpected end-of-file"}; }

TEST(OracleJudgement, DecidesByEveryDecoderThatReadTheFile) {
    const OracleBytes ours = {1, 2, 3, 4, 5, 6};
    const OracleBytes other = {1, 2, 3, 4, 5, 99};
    struct Case {
        const char* name;
        std::vector<OracleReading> readings;
        bool agreed;
        const char* named;  // a line the report must hold
    };
    const std::vector<Case> cases = {
        {"one agrees, the others refuse", {read("A 1", ours), refused("B 2"), refused("C 3")}, true,
         "B 2: could not read it (unexpected end-of-file)"},
        {"nobody could read it", {refused("A 1"), refused("B 2")}, false, "no decoder could read the file"},
        {"the only reader disagrees", {read("A 1", other), refused("B 2")}, false, "A 1: DISAGREES"},
        {"one agrees, one disagrees", {read("A 1", ours), read("B 2", other)}, false, "B 2: DISAGREES"},
        {"two agree, one misreads", {read("A 1", ours), read("B 2", other), read("C 3", ours)}, true,
         "B 2: misreads it, 2 others agree with us"},
        {"a picture of another size is a disagreement", {read("A 1", OracleBytes(3, 1))}, false,
         "3 bytes of pixels, ours 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const clptest::Judgement j = clptest::judgePixels(ours, c.readings, 3, 2);
        EXPECT_EQ(j.agreed, c.agreed) << j.report;
        EXPECT_NE(j.report.find(c.named), std::string::npos) << j.report;
    }
    // Within the tolerance is agreement.
    EXPECT_TRUE(clptest::judgePixels(ours, {read("A 1", {1, 2, 3, 4, 5, 8})}, 3, 2, 2).agreed);
    EXPECT_FALSE(clptest::judgePixels(ours, {read("A 1", {1, 2, 3, 4, 5, 9})}, 3, 2, 2).agreed);
}

// The reference on files whose pixels are known: it must not share a fault
// with the decoders it judges.
TEST(ReferenceDecoder, ReadsKnownPixels) {
    using bmptest::BmpShape;
    {
        // 3 x 2 at 4 bits, bottom row first; palette entry i = (b, g, r) = (i, 2i, 3i + 1).
        BmpShape s;
        s.width = 3, s.height = 2, s.bitsPerPixel = 4;
        s.palette = bmptest::rampPalette(16);
        s.pixels = {0x12, 0x30, 0, 0, 0x45, 0x60, 0, 0};
        const auto pic = clptest::referenceDecodeBmp(bmptest::bmpFile(s));
        ASSERT_TRUE(pic);
        const OracleBytes topLeft = {13, 8, 4, 255};  // index 4
        EXPECT_EQ(OracleBytes(pic->rgba.begin(), pic->rgba.begin() + 4), topLeft);
        const OracleBytes bottomRight = {10, 6, 3, 255};  // index 3
        EXPECT_EQ(OracleBytes(pic->rgba.end() - 4, pic->rgba.end()), bottomRight);
    }
    {
        // RLE8 with a delta: 4 x 2, (1, 0) = 7, then (2, 1) = 9; the rest index 0.
        BmpShape s;
        s.width = 4, s.height = 2, s.compression = 1;
        s.palette = bmptest::rampPalette(256);
        s.pixels = {0, 2, 1, 0, 1, 7, 0, 2, 0, 1, 1, 9, 0, 1};
        const auto pic = clptest::referenceDecodeBmp(bmptest::bmpFile(s));
        ASSERT_TRUE(pic);
        const auto red = [&](int x, int top) { return pic->rgba[static_cast<size_t>((top * 4 + x) * 4)]; };
        EXPECT_EQ(red(1, 1), 22);  // bottom row, index 7
        EXPECT_EQ(red(2, 0), 28);  // top row, index 9
        EXPECT_EQ(red(0, 0), 1);   // never reached: index 0
    }
    {
        // 32 bits, BI_RGB: the fourth byte is not alpha.
        BmpShape s;
        s.width = 1, s.height = 1, s.bitsPerPixel = 32;
        s.pixels = {0x10, 0x20, 0x30, 0x00};
        const auto pic = clptest::referenceDecodeBmp(bmptest::bmpFile(s));
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->rgba, (OracleBytes{0x30, 0x20, 0x10, 255}));
    }
}

}  // namespace
