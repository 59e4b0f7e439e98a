// The shared helpers at their edges: where a checked sum or product stops
// fitting, where a span stops lying inside its buffer, the one named wrap, and
// the sign of little-endian fields with the top bit set.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "clpbytes.h"
#include "clpchecked.h"

namespace {

// The exact ends of the two 64-bit ranges. The cases below step one past them, so a bound that is
// off by one in the checked helpers changes a verdict.
constexpr int64_t kS64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kS64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Widened to 64 bits before the shift, because 2^31 does not fit a 32-bit int.
constexpr int64_t k2To31 = int64_t{1} << 31;

enum class Op { AddS64, MulS64 };

// One call and its verdict. Rows that do not fit carry 0 in result as a filler, and the test never
// compares against it.
struct SignedCase {
    const char* what;
    Op op;
    int64_t a, b;
    bool fits;
    int64_t result;  // when it fits
};

// Pairs each limit with its neighbour. The product of the minimum and -1 is refused because its
// magnitude, 2^63, is one more than the largest value, while the maximum plus the minimum is
// simply -1.
TEST(CheckedSigned, FitsExactlyUpToTheLimitsAndRefusesOnePast) {
    const std::vector<SignedCase> cases = {
        {"largest sum", Op::AddS64, kS64Max - 1, 1, true, kS64Max},
        {"one past the largest sum", Op::AddS64, kS64Max, 1, false, 0},
        {"smallest sum", Op::AddS64, kS64Min + 1, -1, true, kS64Min},
        {"one below the smallest sum", Op::AddS64, kS64Min, -1, false, 0},
        {"opposite signs never overflow", Op::AddS64, kS64Max, kS64Min, true, -1},
        {"two sizes below 2^31 add without care", Op::AddS64, k2To31 - 1, k2To31 - 1, true,
         2 * k2To31 - 2},
        {"2^31 squared fits", Op::MulS64, k2To31, k2To31, true, int64_t{1} << 62},
        {"2^32 squared does not", Op::MulS64, k2To31 * 2, k2To31 * 2, false, 0},
        {"largest by one", Op::MulS64, kS64Max, 1, true, kS64Max},
        {"smallest by minus one", Op::MulS64, kS64Min, -1, false, 0},
        {"negative product in range", Op::MulS64, -k2To31, k2To31, true, -(int64_t{1} << 62)},
        {"by zero", Op::MulS64, kS64Min, 0, true, 0},
    };
    for (const SignedCase& c : cases) {
        SCOPED_TRACE(c.what);
        // No case has 12345 as its result, so a missing write on success and a stray write on
        // refusal both show.
        int64_t out = 12345;
        const bool fits = c.op == Op::AddS64 ? clpAddS64(c.a, c.b, &out) : clpMulS64(c.a, c.b, &out);
        EXPECT_EQ(fits, c.fits);
        // A refused result leaves the output as it was: no wrapped value escapes.
        EXPECT_EQ(out, c.fits ? c.result : 12345);
    }
}

struct UnsignedCase {
    const char* what;
    bool add;
    uint64_t a, b;
    bool fits;
    uint64_t result;
};

// Unsigned overflow wraps silently, so the refused rows are ones whose wrapped value looks
// harmless: (2^64 - 11) + 11 and 2^32 * 2^32 both wrap to 0. The largest product that fits is
// (2^32 - 1) * (2^32 + 1) = 2^64 - 1.
TEST(CheckedUnsigned, FitsExactlyUpToTheLimitAndRefusesOnePast) {
    const std::vector<UnsignedCase> cases = {
        {"largest sum", true, kU64Max - 1, 1, true, kU64Max},
        {"one past the largest sum", true, kU64Max, 1, false, 0},
        {"offset near the top plus a length", true, kU64Max - 10, 11, false, 0},
        {"2^32 squared wraps to zero", false, uint64_t{1} << 32, uint64_t{1} << 32, false, 0},
        {"just under 2^64", false, (uint64_t{1} << 32) - 1, (uint64_t{1} << 32) + 1, true, kU64Max},
        {"stride by rows at 2^31 each", false, uint64_t{1} << 31, uint64_t{1} << 31, true,
         uint64_t{1} << 62},
        {"largest by zero", false, kU64Max, 0, true, 0},
    };
    for (const UnsignedCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Differs from every expected result and from the wrapped 0, so an output written on
        // refusal is caught.
        uint64_t out = 777;
        const bool fits = c.add ? clpAddU64(c.a, c.b, &out) : clpMulU64(c.a, c.b, &out);
        EXPECT_EQ(fits, c.fits);
        EXPECT_EQ(out, c.fits ? c.result : 777u);
    }
}

// An offset equal to the size is inside only with a count of 0; an offset of 11 in 10 bytes is
// outside even then. Adding first would accept the two wrapping cases: 5 + (2^64 - 3) becomes 2,
// and (2^64 - 1) + 2 becomes 1, both below 10.
TEST(CheckedWithin, ASpanInsideItsBufferWithoutFormingTheEnd) {
    struct Case {
        const char* what;
        uint64_t offset, count, size;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"whole buffer", 0, 10, 10, true},
        {"empty span at the end", 10, 0, 10, true},
        {"one byte past the end", 6, 5, 10, false},
        {"offset past the end", 11, 0, 10, false},
        {"end that would wrap to inside", 5, kU64Max - 2, 10, false},
        {"offset that would wrap to inside", kU64Max, 2, 10, false},
        {"empty buffer", 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(clpWithin(c.offset, c.count, c.size), c.inside);
    }
}

// Dropping the high half is the wanted result here, not an error: 2^32 + 40 gives 40, and 2^32
// itself gives 0.
TEST(NamedWrap, KeepsTheLow32BitsOnly) {
    EXPECT_EQ(clpLow32(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(clpLow32(uint64_t{1} << 32), 0u);
    EXPECT_EQ(clpLow32((uint64_t{1} << 32) + 40), 40u);
    EXPECT_EQ(clpLow32(kU64Max), 0xFFFFFFFFu);
}

TEST(LittleEndianFields, TopBitGivesTheSignOfSignedReadsOnly) {
    const uint8_t bytes[] = {0x00, 0x80, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F};
    EXPECT_EQ(readU16le(bytes), 0x8000u);
    EXPECT_EQ(readS16le(bytes), -32768);
    EXPECT_EQ(readU32le(bytes), 0x80008000u);
    // Bytes 00 80 FF FF read as 0xFFFF8000, which is -32768 when signed.
    EXPECT_EQ(readS32le(bytes + 2), static_cast<int32_t>(0xFFFF8000u));
    EXPECT_EQ(readS32le(bytes + 4), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(readU32le(bytes + 4), 0x7FFFFFFFu);
}

// The three fields lie back to back at offsets 1, 3 and 7, filling bytes 1 to 10. Bytes 0 and 11
// keep the 0xAA fill and show a write that strays past either end.
TEST(LittleEndianFields, WritesTouchOnlyTheirOwnBytesAndReadBack) {
    uint8_t bytes[12];
    std::fill(std::begin(bytes), std::end(bytes), 0xAA);
    writeU16le(bytes + 1, 0xBEEF);
    writeU32le(bytes + 3, 0x12345678u);
    writeS32le(bytes + 7, -2);
    const uint8_t expected[12] = {0xAA, 0xEF, 0xBE, 0x78, 0x56, 0x34,
                                  0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0xAA};
    EXPECT_TRUE(std::equal(std::begin(bytes), std::end(bytes), std::begin(expected)));
    EXPECT_EQ(readS32le(bytes + 7), -2);
    EXPECT_EQ(readU32le(bytes + 3), 0x12345678u);
}

}  // namespace
