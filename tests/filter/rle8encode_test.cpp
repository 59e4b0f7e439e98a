// The RLE8 row encoder: its fixed decisions byte for byte, its tracked literal
// buffer, and that any BI_RLE8 decoder gets every row back.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "clptest.h"
#include "filter_internal.h"
#include "rle8reference.h"
#include "zkservices.h"
#include "zkinstrument.h"

namespace {

using clptest::Bytes;
using clptest::referenceEncode;

// Skips blanks, then takes two characters as one byte, so "0A0B" and "0A 0B" both give the bytes
// 0A and 0B. Empty text gives an empty row.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        while (i < text.size() && text[i] == ' ') ++i;
        // Trailing blanks leave i at the end of the text. Without this exit, substr would return
        // an empty string and std::stoul would throw.
        if (i >= text.size()) break;
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes repeat(uint8_t value, size_t count) { return Bytes(count, value); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Bytes x1..xn with no two neighbours equal and none equal to 07.
Bytes distinctRun(size_t n) {
    Bytes out;
    // Values climb from 11 to 209, fall back to 10 at i = 200 and climb again. The wrap therefore
    // also joins two different bytes, and 07 stays free to serve as a closing pair that cannot
    // merge with the run before it.
    for (size_t i = 1; i <= n; ++i) out.push_back(static_cast<uint8_t>(10 + i % 200));
    return out;
}

// Half-open range: the byte at `to` is left out, and `to` must not exceed the size of b.
Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Runs the encoder on a buffer of exactly 2n + 2 bytes, its upper bound, and returns only the
// bytes it reports as written. An empty row goes in as a null pointer with size 0, which the
// encoder has to accept.
Bytes encode(const Bytes& row, int32_t lastRow, int32_t* status = nullptr) {
    Bytes out(2 * row.size() + 2, 0xCD);
    // A preset no buffer can satisfy: if the encoder never stores a length, the bound check below
    // fails and the result is cut to empty rather than grown.
    uint32_t length = 0xFFFFFFFF;
    int32_t s = encodeRle8Row(row.empty() ? nullptr : row.data(), static_cast<uint32_t>(row.size()),
                              out.data(), &length, lastRow);
    if (status) *status = s;
    EXPECT_EQ(s, CLP_OK);
    EXPECT_LE(length, out.size());
    out.resize(length <= out.size() ? length : 0);
    return out;
}

// `expected` includes the row's closing marker: 00 00 for an ordinary row, 00 01 when lastRow is
// nonzero.
struct Example {
    const char* name;
    Bytes row;
    int32_t lastRow;
    Bytes expected;
};

// The expected bytes fix these choices: a run splits at 255, so 300 equal bytes become FF and 2D
// (255 + 45). Three to 255 literals go out as 00, count, bytes, with the last byte repeated as
// padding when the count is odd; one or two go out as runs of length 1. A row's final byte is not
// taken into a literal block, so 01 02 03 04 gives a block of three and then 01 04. The long
// literal cases end in 07 07 to keep that rule away from the 255 boundary.
std::vector<Example> examples() {
    Bytes x = distinctRun(258);
    return {
        {"run of four", hex("05 05 05 05"), 0, hex("04 05 00 00")},
        {"four literals", hex("01 02 03 04"), 0, hex("00 03 01 02 03 03 01 04 00 00")},
        {"five literals, last row", hex("01 02 03 04 05"), 1, hex("00 04 01 02 03 04 01 05 00 01")},
        {"run then two singles", hex("01 01 02 03"), 0, hex("02 01 01 02 01 03 00 00")},
        {"two singles", hex("01 02"), 0, hex("01 01 01 02 00 00")},
        {"pair, last row", hex("07 07"), 1, hex("02 07 00 01")},
        {"pair inside singles", hex("0A 0B 0B 0C"), 0, hex("01 0A 02 0B 01 0C 00 00")},
        {"two literals before a run", hex("0A 0B 0C 0C 0C 0D"), 0, hex("01 0A 01 0B 03 0C 01 0D 00 00")},
        {"run then last single", hex("0A 0A 0B"), 1, hex("02 0A 01 0B 00 01")},
        {"literals then closing pair", hex("0A 0B 0C 0D 0E 0E"), 0, hex("00 04 0A 0B 0C 0D 02 0E 00 00")},
        {"run of zeros", hex("00 00 00 00 00 00 00 01"), 0, hex("07 00 01 01 00 00")},
        {"one byte", hex("09"), 0, hex("01 09 00 00")},
        {"300 equal", repeat(7, 300), 0, hex("FF 07 2D 07 00 00")},
        {"256 equal then one", cat({repeat(7, 256), hex("08")}), 0, hex("FF 07 01 07 01 08 00 00")},
        {"510 equal", repeat(7, 510), 1, hex("FF 07 FF 07 00 01")},
        {"256 literals", cat({slice(x, 0, 256), hex("07 07")}), 0,
         cat({hex("00 FF"), slice(x, 0, 255), {x[254]}, {1, x[255]}, hex("02 07 00 00")})},
        {"257 literals", cat({slice(x, 0, 257), hex("07 07")}), 0,
         cat({hex("00 FF"), slice(x, 0, 255), {x[254]}, {1, x[255], 1, x[256]}, hex("02 07 00 00")})},
        {"258 literals", cat({slice(x, 0, 258), hex("07 07")}), 0,
         cat({hex("00 FF"), slice(x, 0, 255), {x[254]}, hex("00 03"), slice(x, 255, 258), {x[257]},
              hex("02 07 00 00")})},
        // Edge cases.
        {"empty row", {}, 0, hex("00 00")},
        {"empty last row", {}, 1, hex("00 01")},
        {"flag 7 is the last row", hex("09"), 7, hex("01 09 00 01")},
        {"run of 255", repeat(0x42, 255), 0, hex("FF 42 00 00")},
        {"run of 256", repeat(0x42, 256), 0, hex("FF 42 01 42 00 00")},
        {"run of 511", repeat(0x42, 511), 0, hex("FF 42 FF 42 01 42 00 00")},
        {"255 literals", cat({slice(x, 0, 255), hex("07 07")}), 0,
         cat({hex("00 FF"), slice(x, 0, 255), {x[254]}, hex("02 07 00 00")})},
        {"even absolute run has no pad", hex("01 02 03 04 05 05"), 0, hex("00 04 01 02 03 04 02 05 00 00")},
        {"three literals then pair", hex("01 02 03 04 04"), 0, hex("00 03 01 02 03 03 02 04 00 00")},
        {"row ends in literals after a run", hex("05 05 01 02 03 04"), 0,
         hex("02 05 00 03 01 02 03 03 01 04 00 00")},
    };
}

TEST(Rle8Encode, WorkedExamplesAndEdgeCases) {
    for (const Example& e : examples()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(encode(e.row, e.lastRow), e.expected);
        // Holding the reference to the same hand-written bytes is what lets the random test below
        // rely on it.
        EXPECT_EQ(referenceEncode(e.row, e.lastRow != 0), e.expected);
    }
    // The longest cases at their stated sizes.
    Bytes x = distinctRun(258);
    // 264 is 2 + 255 + 1 pad for the full block, 2 for the left-over literal, 2 for the pair and 2
    // for the end marker. A second left-over adds 2 more; a third turns them into a padded block
    // of 6.
    EXPECT_EQ(encode(cat({slice(x, 0, 256), hex("07 07")}), 0).size(), 264u);
    EXPECT_EQ(encode(cat({slice(x, 0, 257), hex("07 07")}), 0).size(), 266u);
    EXPECT_EQ(encode(cat({slice(x, 0, 258), hex("07 07")}), 0).size(), 268u);
}

TEST(Rle8Encode, WorstCaseFillsTheBufferExactlyAndWritesNoFurther) {
    // 2n + 2 bytes of room plus guard bytes that must stay untouched.
    Bytes row = hex("01 02 03 04");
    // Four unequal bytes are a row that really needs 2n + 2: a padded block of three (6), a single
    // (2) and the marker (2) make 10. The other 16 bytes are the guard.
    Bytes out(10 + 16, 0xCD);
    uint32_t length = 0;
    ASSERT_EQ(encodeRle8Row(row.data(), 4, out.data(), &length, 0), CLP_OK);
    EXPECT_EQ(length, 10u);
    for (size_t i = 10; i < out.size(); ++i) EXPECT_EQ(out[i], 0xCD) << i;
}

TEST(Rle8Encode, LiteralBufferIsTrackedAndGivenBack) {
    clptest::KernelAudit audit;
    std::vector<ZkLogEntry> allocs, frees;
    {
        clptest::OpLog log;
        Bytes out = encode(hex("01 02 03 04 05 05"), 0);
        allocs = log.of(ZK_OP_TRACKED_ALLOC);
        frees = log.of(ZK_OP_TRACKED_FREE);
        std::vector<int32_t> ops = log.ops();
        // The exact list allows one allocation followed by one release, and no other logged
        // operation while encoding.
        ASSERT_EQ(ops, (std::vector<int32_t>{ZK_OP_TRACKED_ALLOC, ZK_OP_TRACKED_FREE}));
    }
    ASSERT_EQ(allocs.size(), 1u);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(allocs[0].args[0], 1);  // count
    EXPECT_EQ(allocs[0].args[1], 6);  // element size: the byte count
    EXPECT_GT(allocs[0].args[2], 0);  // the encoder's own line
    EXPECT_STREQ(allocs[0].tag, "src/fileformats/c/clp/common/clptools");
    // The address released must be the one the allocation returned.
    EXPECT_EQ(frees[0].args[0], allocs[0].result);
    EXPECT_STREQ(frees[0].tag, "src/fileformats/c/clp/common/clptools");
    audit.expectBalanced();
}

TEST(Rle8Encode, RefusedLiteralBufferLeavesOutputUntouched) {
    // Size 0 is included because the buffer is requested for an empty row too, so a refusal must
    // be reported there as well.
    for (uint32_t n : {0u, 1u, 7u}) {
        SCOPED_TRACE(n);
        clptest::KernelAudit audit;
        clptest::FaultScope faults;
        faults.add(ZK_OP_TRACKED_ALLOC, 1);
        Bytes row(n, 3);
        Bytes out(2 * n + 2, 0xCD);
        // A recognisable value, so that any store to the length on the failure path shows up.
        uint32_t length = 0xABCD;
        EXPECT_EQ(encodeRle8Row(row.data(), n, out.data(), &length, 1), CLP_NO_MEMORY);
        EXPECT_EQ(length, 0xABCDu);
        EXPECT_EQ(out, Bytes(2 * n + 2, 0xCD));
        audit.expectBalanced();
    }
}

// --- Random rows against the reference and a BI_RLE8 decoder -----------------

enum class Kind { RunHeavy, LiteralHeavy, FewValues, Mixed };

// Builds the row from segments of one value each until it holds n bytes. Neighbouring segments may
// draw the same value and merge into a longer run.
Bytes randomRow(std::mt19937& rng, Kind kind, size_t n) {
    Bytes row;
    row.reserve(n);
    auto pick = [&](uint32_t bound) { return static_cast<uint32_t>(rng() % bound); };
    while (row.size() < n) {
        // pick(3) yields 0 to 2, so this relies on Mixed being the last enumerator, after exactly
        // three concrete kinds. The choice is made anew for each segment.
        Kind k = kind == Kind::Mixed ? static_cast<Kind>(pick(3)) : kind;
        size_t length = 1;
        uint8_t value = static_cast<uint8_t>(pick(256));
        switch (k) {
        // One segment in four may reach 700 bytes, enough to cross the 255 limit twice; the others
        // stay at 12 or less.
        case Kind::RunHeavy: length = 1 + pick(pick(4) == 0 ? 700 : 12); break;
        case Kind::LiteralHeavy: length = pick(16) == 0 ? 2 : 1; break;
        case Kind::FewValues: value = static_cast<uint8_t>(pick(3)); length = 1 + pick(3); break;
        case Kind::Mixed: break;
        }
        // The last segment is cut short so that the row has exactly n bytes.
        for (size_t i = 0; i < length && row.size() < n; ++i) row.push_back(value);
    }
    return row;
}

// A bottom-up 8-bit BI_RLE8 bitmap file of `rows` (all of one width) as encoded.
Bytes rleBitmapFile(int32_t width, const std::vector<Bytes>& encodedRows) {
    // A positive height means bottom-up, so the first encoded row is the bottom one. The last must
    // end in 00 01 to close the bitmap.
    clptest::Dib dib;
    dib.width = width;
    dib.height = static_cast<int32_t>(encodedRows.size());
    dib.compression = 1;  // BI_RLE8
    dib.palette = clptest::greyPalette(256);
    for (const Bytes& e : encodedRows) dib.pixels.insert(dib.pixels.end(), e.begin(), e.end());
    dib.sizeImage = static_cast<uint32_t>(dib.pixels.size());
    // 1064 is the 40-byte info header plus 256 palette entries of 4 bytes.
    return clptest::bmpFileOf(clptest::dibPayload(dib), 40 + 1024);
}

TEST(Rle8Encode, RandomRowsMatchTheReferenceStayWithinBoundAndDecode) {
    // The fixed seed repeats the same rows on every run, so a reported trial number can be
    // reproduced.
    std::mt19937 rng(20240611);
    const Kind kinds[] = {Kind::RunHeavy, Kind::LiteralHeavy, Kind::FewValues, Kind::Mixed};
    int decoded = 0;
    for (int trial = 0; trial < 6000; ++trial) {
        Kind kind = kinds[trial % 4];
        // Every seventh trial uses 250 to 269 bytes, close around the 255 limit; the others range
        // from 0 to 2000.
        size_t n = trial % 7 == 0 ? 250 + rng() % 20 : rng() % 2001;
        int rowCount = 1 + static_cast<int>(rng() % 3);
        std::vector<Bytes> rows, encoded;
        for (int r = 0; r < rowCount; ++r) {
            rows.push_back(randomRow(rng, kind, n));
            bool last = r == rowCount - 1;
            Bytes e = encode(rows.back(), last ? 1 : 0);
            ASSERT_EQ(e, referenceEncode(rows.back(), last)) << "trial " << trial << " row " << r;
            ASSERT_LE(e.size(), 2 * n + 2);
            // From five bytes on, the end marker is paid for by the literal block: five unequal
            // bytes take 6 + 2 + 2 = 10, which is 2n. Four still need 2n + 2.
            if (n >= 5) {
                ASSERT_LE(e.size(), 2 * n);
            }
            encoded.push_back(std::move(e));
        }
        // A bitmap needs a nonzero width. Since 3 and 4 share no factor, decoding every third
        // trial still reaches all four kinds.
        if (n == 0 || trial % 3 != 0) continue;

        Bytes file = rleBitmapFile(static_cast<int32_t>(n), encoded);
        BitmapRecord record{};
        int32_t status = zkLoadMemory(file.data(), &record, BITMAP_RECORD_SIZE, 0, 1, file.size(),
                                      nullptr, nullptr);
        ASSERT_EQ(status, CLP_OK) << "trial " << trial;
        ASSERT_EQ(record.width, static_cast<int32_t>(n));
        ASSERT_EQ(record.height, rowCount);
        // If the loader stores rows top-down the index is mirrored: with three rows, encoded row 0
        // is stored row 2.
        for (int r = 0; r < rowCount; ++r) {
            // Encoded row r is the r-th from the bottom.
            int32_t stored = record.rowOrder == ROW_ORDER_BOTTOM_UP ? r : rowCount - 1 - r;
            const uint8_t* got = zkHostBitmapRow(&record, stored);
            ASSERT_NE(got, nullptr);
            // Only the n pixel bytes are compared, not any padding behind them.
            ASSERT_EQ(Bytes(got, got + n), rows[r]) << "trial " << trial << " row " << r;
        }
        zkFreeBitmap(&record);
        ++decoded;
    }
    // Guards against the decoding half being skipped unnoticed: 2000 trials qualify, less the few
    // with n = 0.
    EXPECT_GT(decoded, 1000);
}

TEST(Rle8Encode, LongestOutputsStayWithinTheirBounds) {
    // Three unequal bytes then an equal pair: the costliest pattern over long rows.
    Bytes row;
    for (int i = 0; row.size() < 2000; ++i) {
        // base is at most 236, so base + 3 fits in a byte. The next group starts with a different
        // value, also at the wrap from 239 to 0, so groups never merge.
        uint8_t base = static_cast<uint8_t>(4 * (i % 60));
        row.insert(row.end(), {base, static_cast<uint8_t>(base + 1), static_cast<uint8_t>(base + 2),
                               static_cast<uint8_t>(base + 3), static_cast<uint8_t>(base + 3)});
    }
    Bytes e = encode(row, 0);
    EXPECT_EQ(e, referenceEncode(row, false));
    // Each five-byte group costs 8: a padded block of three (6) and a pair (2). The 400 groups
    // give 3200, and the end marker makes 3202, inside the window of 3200 to 3204.
    EXPECT_LE(e.size(), 1.6 * row.size() + 4);
    EXPECT_GE(e.size(), 1.6 * row.size());
    // Short rows without equal neighbours reach 2n + 2.
    for (size_t n = 1; n <= 4; ++n) EXPECT_EQ(encode(distinctRun(n), 0).size(), 2 * n + 2) << n;
}

}  // namespace
