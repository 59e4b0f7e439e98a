// The RLE state machine: see rledecoder.h.
//
// Commands are byte pairs. (n > 0, v): an encoded run of n pixels of v (RLE4:
// the two nibbles of v alternate, high first). (0, 0): end of line. (0, 1): end
// of bitmap. (0, 2, dx, dy): move right dx and up dy. (0, n >= 3): an absolute
// run of n pixels taken from the following bytes (RLE4: two per byte, high
// nibble first), padded to an even number of bytes.
#include "rledecoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ZK_RLE4_SSE2 1
#endif
// The quick RLE4 runs read and store their chunks as little-endian words
// (or SSE2 registers); elsewhere every command goes the general way.
#if defined(ZK_RLE4_SSE2) || (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
#define ZK_RLE4_QUICK 1
#else
#define ZK_RLE4_QUICK 0
#endif

namespace zkbmp {
namespace {

inline void setNibble(uint8_t* row, int64_t x, uint8_t colour) {
    uint8_t& b = row[x >> 1];
    b = (x & 1) ? static_cast<uint8_t>((b & 0xF0) | colour)
                : static_cast<uint8_t>((b & 0x0F) | (colour << 4));
}

// n pixels from x alternating the nibbles of `value`, whole bytes by memset.
void fillNibbles(uint8_t* row, int64_t x, int64_t n, uint8_t value) {
    const uint8_t colours[2] = {static_cast<uint8_t>(value >> 4),
                                static_cast<uint8_t>(value & 0x0F)};
    int64_t i = 0;
    if (x & 1) {
        setNibble(row, x, colours[0]);
        i = 1;
    }
    int64_t pairs = (n - i) / 2;
    if (pairs > 0) {
        auto both = static_cast<uint8_t>((colours[i & 1] << 4) | colours[(i + 1) & 1]);
        std::memset(row + ((x + i) >> 1), both, static_cast<size_t>(pairs));
        i += 2 * pairs;
    }
    if (i < n) setNibble(row, x + i, colours[i & 1]);
}

// n pixels from x taken from the packed nibbles at `src`: at an odd x every
// byte written is the low nibble of one source byte and the high of the next.
void copyNibbles(uint8_t* row, int64_t x, const uint8_t* src, int64_t n) {
    uint8_t* out = row + (x >> 1);
    if ((x & 1) == 0) {
        std::memcpy(out, src, static_cast<size_t>(n >> 1));
        if (n & 1) setNibble(row, x + n - 1, static_cast<uint8_t>(src[n >> 1] >> 4));
        return;
    }
    out[0] = static_cast<uint8_t>((out[0] & 0xF0) | (src[0] >> 4));
    const int64_t whole = (n - 1) >> 1;  // bytes after the first that get both nibbles
    for (int64_t i = 1; i <= whole; ++i) out[i] = static_cast<uint8_t>((src[i - 1] << 4) | (src[i] >> 4));
    if ((n & 1) == 0) setNibble(row, x + n - 1, static_cast<uint8_t>(src[(n - 1) >> 1] & 0x0F));
}

// RLE4 runs of either kind that lie inside the row are stored 16 bytes at
// a time (one SSE2 register, or two 64-bit words): the pixel before the run
// in its first byte is kept, and the bytes past the run in the last 16 are
// stored as zero, which they are already (the decoder never writes ahead of
// x). Screenshots mix short encoded and absolute runs at odd and even x
// about evenly, so neither the kind nor the parity costs a branch, nor does
// a length of up to 32 nibbles from the first byte.
constexpr int64_t kChunkBytes = 16;
constexpr int64_t kChunkNibbles = 2 * kChunkBytes;

// kLeading[k]: the first k nibbles (0..16) of 8 bytes read as a
// little-endian word, high nibble first in each byte.
constexpr std::array<uint64_t, 17> kLeading = [] {
    std::array<uint64_t, 17> masks{};
    for (int k = 0; k <= 16; ++k) {
        const int bytes = k >> 1;
        masks[k] = bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
        if (k & 1) masks[k] |= uint64_t{0xF0} << (8 * bytes);
    }
    return masks;
}();

// kChunkMask[odd][k]: nibbles 0..k-1 (k <= 32) of a chunk as its two
// words, without nibble 0 where `odd` (the pixel before the run).
struct ChunkMask {
    uint64_t low, high;
};
constexpr std::array<std::array<ChunkMask, kChunkNibbles + 1>, 2> kChunkMask = [] {
    std::array<std::array<ChunkMask, kChunkNibbles + 1>, 2> masks{};
    for (int odd = 0; odd < 2; ++odd) {
        for (int k = 0; k <= kChunkNibbles; ++k) {
            masks[odd][k] = {kLeading[k < 16 ? k : 16] & ~kLeading[odd], kLeading[k > 16 ? k - 16 : 0]};
        }
    }
    return masks;
}();

#if !defined(ZK_RLE4_SSE2)
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
#endif

// kRepeated[v]: bytes of v, the source an encoded run of v is read from as
// an absolute run reads the bytes after its header (and the one before).
constexpr std::array<std::array<uint8_t, kChunkBytes + 1>, 256> kRepeated = [] {
    std::array<std::array<uint8_t, kChunkBytes + 1>, 256> bytes{};
    for (int v = 0; v < 256; ++v) bytes[v].fill(static_cast<uint8_t>(v));
    return bytes;
}();

// Stores the run whose command is at p, n > 0 pixels from x, in chunks of 16
// bytes from byte x >> 1; the last chunk must fit the row and, for an
// absolute run, its source the stream (16 bytes past the run's own). At an
// odd x every nibble moves one on: a byte's high nibble is the low one of
// the source byte before it, its low nibble the high one of its own. Read
// from a byte further back at an odd x, the same shifts and masks serve both.
inline void storeRun(uint8_t* row, int64_t x, int64_t n, const uint8_t* p, bool absolute) {
    const int64_t odd = x & 1;
    const int shift = static_cast<int>(4 * odd);
    // Chosen by a mask: a branch here would go wrong about as often as not.
    const uintptr_t pick = 0 - static_cast<uintptr_t>(absolute);
    const auto* from = reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(p + 2) & pick) |
                                                        (reinterpret_cast<uintptr_t>(kRepeated[p[1]].data() + 1) & ~pick));
    const auto step = static_cast<ptrdiff_t>(kChunkBytes & pick);
    uint8_t* out = row + (x >> 1);
#if defined(ZK_RLE4_SSE2)
    const __m128i highNibbles = _mm_set1_epi8(static_cast<char>(0xF0));
    const __m128i lowNibbles = _mm_set1_epi8(0x0F);
    const __m128i by = _mm_cvtsi32_si128(shift);
    const auto store = [&](const ChunkMask& mask, uint64_t kept) {
        const __m128i prior = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from - odd));
        const __m128i own = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i run = _mm_or_si128(_mm_and_si128(_mm_sll_epi64(prior, by), highNibbles),
                                         _mm_and_si128(_mm_srl_epi64(own, by), lowNibbles));
        const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&mask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(_mm_and_si128(run, keep), _mm_cvtsi32_si128(static_cast<int>(kept))));
    };
#else
    const auto store = [&](const ChunkMask& mask, uint64_t kept) {
        const auto word = [&](const uint8_t* at) {
            return ((load64(at - odd) << shift) & 0xF0F0F0F0F0F0F0F0ull) | ((load64(at) >> shift) & 0x0F0F0F0F0F0F0F0Full);
        };
        const uint64_t words[2] = {(word(from) & mask.low) | kept, word(from + 8) & mask.high};
        std::memcpy(out, words, sizeof words);
    };
#endif
    int64_t left = odd + n;  // nibbles from the chunk's first to the run's end
    store(kChunkMask[odd][std::min(left, kChunkNibbles)], out[0] & kLeading[odd]);
    while (left > kChunkNibbles) {
        left -= kChunkNibbles;
        out += kChunkBytes;
        from += step;
        store(kChunkMask[0][std::min(left, kChunkNibbles)], 0);
    }
}

// Stores the commands from p on in `row` while they are runs that end at or
// before pixel `limit` (their last byte a chunk's first at the latest) with
// their bytes and 16 more in the stream; returns at the first other command,
// p and x past the runs stored. Kind and parity are masks, not branches.
inline void storeRuns(const uint8_t*& at, const uint8_t* end, uint8_t* row, int64_t& column, int64_t limit) {
    const uint8_t* p = at;
    int64_t x = column;
    while (end - p >= 2) {
        const uint64_t first = p[0];
        const uint64_t second = p[1];
        const bool absolute = first == 0;
        const int64_t count = static_cast<int64_t>(first | (second & (0 - uint64_t{absolute})));
        // Absolute: the header, then the nibbles padded to an even byte count.
        const int64_t span = 2 + static_cast<int64_t>((((second + 3) >> 2) << 1) & (0 - uint64_t{absolute}));
        const bool run = (first != 0) | (second >= 3);
        if (!(run & (x + count <= limit) & (span + kChunkBytes <= end - p))) break;
        storeRun(row, x, count, p, absolute);
        x += count;
        p += span;
    }
    at = p;
    column = x;
}

// RLE8 runs of up to kShort pixels are stored 8 or 16 bytes at once (a
// fixed-size store costs no branch on the length, where a screenshot's
// runs are mostly a few pixels long); the bytes past the run are stray until
// the next command overwrites them or they are zeroed again (see settle).
constexpr int64_t kShort = 16;

// Stores 16 bytes; returns the end of the store.
inline int64_t fillShort(uint8_t* row, int64_t x, int64_t, uint8_t value) {
    const uint64_t v = 0x0101010101010101ull * value;
    std::memcpy(row + x, &v, 8);
    std::memcpy(row + x + 8, &v, 8);
    return x + 16;
}

inline int64_t copyShort(uint8_t* row, int64_t x, int64_t, const uint8_t* from) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + 8, 8);
    std::memcpy(row + x, &a, 8);
    std::memcpy(row + x + 8, &b, 8);
    return x + 16;
}

// Runs the commands from `cursor` until row `untilRow` is reached (left in
// `cursor`, with the reason nullopt) or decoding stops.
template <RleKind kKind>
std::optional<RleStop> decode(std::span<const uint8_t> stream, RleCursor& cursor, int64_t untilRow,
                              const RleCanvas& canvas) {
    constexpr bool kRle8 = kKind == RleKind::Rle8;
    const uint8_t* p = stream.data() + std::min(cursor.at, stream.size());
    const uint8_t* const end = stream.data() + stream.size();
    const int64_t width = canvas.width;
    const int64_t height = canvas.height;
    // RLE4: where runs may end for their chunks to stay in the row (a
    // chunk from the run's last byte included); below the width.
    const int64_t chunkLimit = 2 * ((width + 1) / 2 - kChunkBytes) + 2;
    int64_t x = cursor.x;
    int64_t y = cursor.y;
    uint8_t* row = nullptr;  // stored row y, fetched on its first write
    // Bytes [x, stray) of `row` hold what a short store wrote past its run:
    // never past the width, and zeroed before the decoder moves on without
    // writing them (the pixels a stream skips stay zero).
    int64_t stray = 0;

    auto currentRow = [&]() -> uint8_t* {
        if (!row) row = canvas.row(canvas.context, static_cast<int32_t>(y));
        return row;
    };
    auto available = [&]() { return static_cast<size_t>(end - p); };
    // Zeroes the stray bytes before `until` (x moves there without a write).
    auto settle = [&](int64_t until) {
        if constexpr (kRle8) {
            const int64_t to = std::min(stray, until);
            if (to > x) std::memset(row + x, 0, static_cast<size_t>(to - x));
            if (stray <= until) stray = 0;
        }
    };
    auto stop = [&](RleStop why) {
        settle(width);
        return why;
    };

    for (;;) {
        if (y >= height) return RleStop::PastLastRow;
        if (y >= untilRow) {
            cursor.at = static_cast<size_t>(p - stream.data());
            cursor.x = x;
            cursor.y = y;
            return std::nullopt;
        }
        // RLE4: runs in a row already fetched go the quick way; the command
        // that stops them, the way below.
        if constexpr (!kRle8) {
            if (ZK_RLE4_QUICK && row) storeRuns(p, end, row, x, chunkLimit);
        }
        if (available() < 2) return stop(RleStop::StreamEnded);
        const uint32_t first = p[0];
        const uint8_t second = p[1];
        p += 2;

        if (first != 0) {  // encoded run
            int64_t n = std::min<int64_t>(first, width - x);
            if (n > 0) {
                uint8_t* r = currentRow();
                if (!r) return RleStop::RowUnavailable;
                if constexpr (kRle8) {
                    if (n <= 2) {
                        // Both ends: one store each, for the runs of a pixel or two.
                        r[x] = second;
                        r[x + n - 1] = second;
                    } else if (n <= kShort && x + kShort <= width) {
                        stray = std::max(stray, fillShort(r, x, n, second));
                    } else {
                        std::memset(r + x, second, static_cast<size_t>(n));
                    }
                } else {
                    fillNibbles(r, x, n, second);
                }
            }
            x = std::min<int64_t>(x + first, width);
            continue;
        }

        switch (second) {
        case 0:  // end of line
            settle(width);
            x = 0;
            ++y;
            row = nullptr;
            break;
        case 1:  // end of bitmap
            return stop(RleStop::EndOfBitmap);
        case 2: {  // delta
            if (available() < 2) return stop(RleStop::StreamEnded);
            const int64_t to = std::min<int64_t>(x + p[0], width);
            if (p[1] != 0) {
                settle(width);
                y += p[1];
                row = nullptr;
            } else {
                settle(to);
            }
            x = to;
            p += 2;
            break;
        }
        default: {  // absolute run
            const int64_t count = second;
            const size_t bytes = kRle8 ? static_cast<size_t>(count) : static_cast<size_t>(count + 1) / 2;
            const size_t have = std::min(bytes, available());
            const int64_t present = kRle8 ? static_cast<int64_t>(have)
                                          : std::min<int64_t>(count, static_cast<int64_t>(have) * 2);
            const int64_t n = std::min<int64_t>(present, width - x);
            if (n > 0) {
                uint8_t* r = currentRow();
                if (!r) return RleStop::RowUnavailable;
                if constexpr (kRle8) {
                    if (n <= kShort && x + kShort <= width && available() >= static_cast<size_t>(kShort)) {
                        stray = std::max(stray, copyShort(r, x, n, p));
                    } else {
                        std::memcpy(r + x, p, static_cast<size_t>(n));
                    }
                } else {
                    copyNibbles(r, x, p, n);
                }
            }
            if (have < bytes) {
                x += std::max<int64_t>(n, 0);  // the pixels present are written: not stray
                return stop(RleStop::StreamEnded);
            }
            x = std::min<int64_t>(x + count, width);
            p += std::min(bytes + (bytes & 1), available());
            break;
        }
        }
    }
}

}  // namespace

RleStop decodeRle(RleKind kind, std::span<const uint8_t> stream, const RleCanvas& canvas) {
    if (canvas.width < 0 || canvas.height < 0 || !canvas.row) return RleStop::RowUnavailable;
    RleCursor cursor;
    const int64_t all = canvas.height;
    // Never paused: every row is before the end.
    return *(kind == RleKind::Rle8 ? decode<RleKind::Rle8>(stream, cursor, all, canvas)
                                   : decode<RleKind::Rle4>(stream, cursor, all, canvas));
}

void decodeRleRows(RleKind kind, std::span<const uint8_t> stream, RleCursor& cursor, int64_t untilRow,
                   const RleCanvas& canvas) {
    if (cursor.stopped) return;
    if (canvas.width < 0 || canvas.height < 0 || !canvas.row) {
        cursor.stopped = true;
        return;
    }
    const auto stop = kind == RleKind::Rle8 ? decode<RleKind::Rle8>(stream, cursor, untilRow, canvas)
                                            : decode<RleKind::Rle4>(stream, cursor, untilRow, canvas);
    if (stop) cursor.stopped = true;
}

}  // namespace zkbmp
