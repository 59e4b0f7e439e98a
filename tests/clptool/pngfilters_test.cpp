// The PNG row filters and the per-row choice against a plain reading of the
// format: each filter byte by byte with the row above read as zeros where
// there is none, and the type whose output has the smallest sum of signed
// magnitudes, the first on a tie.
#if defined(CLP_HAVE_PNG)

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pngwrite.h"

namespace {

using clptool::pngwrite::filterRow;
using clptool::pngwrite::Filter;
using clptool::pngwrite::smallestFilter;

using Bytes = std::vector<uint8_t>;

uint8_t referencePaeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// `above` empty for a picture's first row.
Bytes referenceFilter(int type, const Bytes& row, const Bytes& above, size_t bpp) {
    Bytes out(row.size());
    for (size_t i = 0; i < row.size(); ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = above.empty() ? 0 : above[i];
        const int c = i >= bpp && !above.empty() ? above[i - bpp] : 0;
        const int predicted = type == 0 ? 0 : type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : referencePaeth(a, b, c);
        out[i] = static_cast<uint8_t>(row[i] - predicted);
    }
    return out;
}

int referenceChoice(const Bytes& row, const Bytes& above, size_t bpp) {
    int best = 0;
    uint64_t bestSum = 0;
    for (int t = 0; t < 5; ++t) {
        uint64_t sum = 0;
        for (uint8_t v : referenceFilter(t, row, above, bpp)) sum += static_cast<uint64_t>(std::abs(int8_t(v)));
        if (t == 0 || sum < bestSum) {
            best = t;
            bestSum = sum;
        }
    }
    return best;
}

struct Rng {
    uint32_t state;
    uint8_t next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    }
};

// Rows of the kinds the choice meets: noise; a row that repeats the one
// above (Up all zeros); bytes next to the signed and unsigned wrap points,
// where magnitudes and Paeth's comparisons tie; gentle gradients, where Sub,
// Average and Paeth come close; a zero row above, where Up equals None and
// Paeth equals Sub, so only the first of each pair may win.
enum class Kind { Noise, RepeatsAbove, WrapPoints, Gradient, ZerosAbove, FirstRow };

struct Rows {
    Bytes row, above;
};

Rows rowsOf(Kind kind, size_t bytes, uint32_t seed) {
    Rng rng{seed};
    static const uint8_t kWrap[] = {0, 1, 2, 126, 127, 128, 129, 130, 253, 254, 255};
    Rows r{Bytes(bytes), Bytes(bytes)};
    for (size_t i = 0; i < bytes; ++i) {
        switch (kind) {
        case Kind::Noise:
        case Kind::RepeatsAbove:
        case Kind::FirstRow:
            r.row[i] = rng.next();
            r.above[i] = rng.next();
            break;
        case Kind::WrapPoints:
            r.row[i] = kWrap[rng.next() % sizeof kWrap];
            r.above[i] = kWrap[rng.next() % sizeof kWrap];
            break;
        case Kind::Gradient:
            r.row[i] = static_cast<uint8_t>(i * 3 + seed + rng.next() % 3);
            r.above[i] = static_cast<uint8_t>(i * 3 + seed + 5 + rng.next() % 3);
            break;
        case Kind::ZerosAbove:
            r.row[i] = static_cast<uint8_t>(i + rng.next() % 4);
            r.above[i] = 0;
            break;
        }
    }
    if (kind == Kind::RepeatsAbove) r.above = r.row;
    if (kind == Kind::FirstRow) r.above.clear();
    return r;
}

const char* nameOf(Kind k) {
    static const char* kNames[] = {"noise", "repeats above", "wrap points", "gradient", "zeros above", "first row"};
    return kNames[static_cast<int>(k)];
}

void expectAsReference(const Rows& r, size_t bpp, const std::string& what) {
    const size_t n = r.row.size();
    const uint8_t* above = r.above.empty() ? nullptr : r.above.data();
    Bytes out(n + 1);
    for (int t = 0; t < 5; ++t) {
        filterRow(static_cast<Filter>(t), r.row.data(), above, n, bpp, out.data());
        ASSERT_EQ(out[0], t) << what;
        ASSERT_EQ(Bytes(out.begin() + 1, out.end()), referenceFilter(t, r.row, r.above, bpp)) << what << ", type " << t;
    }
    ASSERT_EQ(smallestFilter(r.row.data(), above, n, bpp), referenceChoice(r.row, r.above, bpp)) << what;
}

// Every width up to a few vectors and their odd ends, every pixel size.
TEST(PngFilters, NarrowRowsOfEveryKindMatchTheReference) {
    for (Kind kind : {Kind::Noise, Kind::RepeatsAbove, Kind::WrapPoints, Kind::Gradient, Kind::ZerosAbove, Kind::FirstRow})
        for (size_t bpp : {1, 2, 3, 4, 6, 8})
            for (size_t bytes = 1; bytes <= 70; ++bytes)
                for (uint32_t seed = 1; seed <= 3; ++seed)
                    expectAsReference(rowsOf(kind, bytes, seed), bpp,
                                      std::string(nameOf(kind)) + ", bpp " + std::to_string(bpp) + ", " +
                                          std::to_string(bytes) + " bytes, seed " + std::to_string(seed));
}

// Long rows whose halves favour different filters: the winner shows only
// once the whole row is summed, however the sums are cut into pieces.
TEST(PngFilters, LongRowsDecidedLateMatchTheReference) {
    for (size_t bytes : {511, 512, 513, 1024, 1537, 4096, 12289})
        for (size_t bpp : {1, 3, 4})
            for (uint32_t seed = 1; seed <= 4; ++seed) {
                Rows r = rowsOf(Kind::Gradient, bytes, seed);
                const Rows noise = rowsOf(seed % 2 ? Kind::RepeatsAbove : Kind::Noise, bytes, seed);
                const size_t from = bytes * (seed + 1) / 6;
                for (size_t i = from; i < bytes; ++i) {
                    r.row[i] = noise.row[i];
                    r.above[i] = noise.above[i];
                }
                expectAsReference(r, bpp, std::to_string(bytes) + " bytes, bpp " + std::to_string(bpp) + ", seed " +
                                              std::to_string(seed));
            }
}

// Paeth's and Average's predictions for every (left, above, upper left)
// triple: 16 bytes a pixel, so that one pixel of 16 lanes is predicted from
// the pixel before it at once.
TEST(PngFilters, PaethAndAverageForEveryTriple) {
    constexpr size_t kLanes = 16;
    Bytes row(2 * kLanes), above(2 * kLanes), out(2 * kLanes + 1);
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; ++c)
            for (int b0 = 0; b0 < 256; b0 += kLanes) {
                for (size_t k = 0; k < kLanes; ++k) {
                    row[k] = static_cast<uint8_t>(a);
                    above[k] = static_cast<uint8_t>(c);
                    above[kLanes + k] = static_cast<uint8_t>(b0 + k);
                    row[kLanes + k] = 0;
                }
                filterRow(clptool::pngwrite::kPaeth, row.data(), above.data(), row.size(), kLanes, out.data());
                for (size_t k = 0; k < kLanes; ++k)
                    ASSERT_EQ(static_cast<uint8_t>(-out[1 + kLanes + k]), referencePaeth(a, b0 + int(k), c))
                        << "a " << a << " b " << b0 + k << " c " << c;
                filterRow(clptool::pngwrite::kAverage, row.data(), above.data(), row.size(), kLanes, out.data());
                for (size_t k = 0; k < kLanes; ++k)
                    ASSERT_EQ(static_cast<uint8_t>(-out[1 + kLanes + k]), (a + b0 + int(k)) / 2)
                        << "a " << a << " b " << b0 + k;
            }
}

}  // namespace

#endif
