// The RLE8 row encoder: one row of 8-bit pixels to BI_RLE8 items and the
// row's closing escape. Where runs start and end is part of the files we write,
// so the decisions are fixed byte for byte:
//   - every stretch of two or more equal bytes is an encoded run (split into
//     pieces of at most 255);
//   - the bytes between such runs are pending literals, written just before
//     the next run or at the end of the row: 1 or 2 bytes as encoded runs of
//     one, 3 to 255 as an absolute run padded to even length with a copy of
//     its last byte, longer stretches in pieces of 255 by the same rules;
//   - a row that ends in a lone byte writes that byte on its own, as (1, b),
//     behind the pending literals.
// The row is compared with itself shifted by one byte, 64 positions at a time,
// into a mask of equal neighbours; runs are the stretches of set bits, and the
// literals between them are copied straight from the row. The output is the
// same as a byte-by-byte scan's. Short literal stretches are copied in whole
// blocks of 16, so bytes of the output buffer behind the encoded length may
// be overwritten too, never past its 2n + 2 bytes.
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define CLP_RLE_SSE2 1
#endif
// The fast literal writer builds its headers as little-endian words.
#if (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) || defined(_M_X64)
#define CLP_RLE_FAST_LITERALS 1
#else
#define CLP_RLE_FAST_LITERALS 0
#endif

#include "clpbytes.h"
#include "filter_internal.h"

namespace {

// Pending literal bytes, in pieces of at most 255.
uint8_t* putLiterals(uint8_t* out, const uint8_t* bytes, uint32_t count) {
    while (count > 0) {
        uint32_t piece = count > 255 ? 255 : count;
        if (piece < 3) {
            out[0] = 1;
            out[1] = bytes[0];
            if (piece == 2) {
                out[2] = 1;
                out[3] = bytes[1];
            }
            out += 2 * piece;
        } else {
            out[0] = 0;
            out[1] = static_cast<uint8_t>(piece);
            std::memcpy(out + 2, bytes, piece);
            out += 2 + piece;
            if (piece & 1) *out++ = bytes[piece - 1];
        }
        bytes += piece;
        count -= piece;
    }
    return out;
}

// A run of `length` copies of `value`, in pieces of at most 255.
uint8_t* putRun(uint8_t* out, uint8_t value, uint32_t length) {
    while (length > 255) {
        out[0] = 255;
        out[1] = value;
        out += 2;
        length -= 255;
    }
    out[0] = static_cast<uint8_t>(length);
    out[1] = value;
    return out + 2;
}

inline uint32_t lowestBit(uint64_t bits) { return static_cast<uint32_t>(__builtin_ctzll(bits)); }

// Bit j set when p[j] == p[j + 1], for j from 0 to 63; reads p[0] to p[64].
inline uint64_t pairMask(const uint8_t* p) {
#if defined(CLP_RLE_SSE2)
    auto equal = [p](int at) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1)));
    };
    const __m128i e0 = equal(0), e1 = equal(16), e2 = equal(32), e3 = equal(48);
    // Stretches without equal neighbours are common: settle them with one test.
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(e0, e1), _mm_or_si128(e2, e3))) == 0) return 0;
    auto bits = [](__m128i e) { return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(e))); };
    return bits(e0) | bits(e1) << 16 | bits(e2) << 32 | bits(e3) << 48;
#else
    uint64_t mask = 0;
    for (uint32_t j = 0; j < 64; ++j) mask |= static_cast<uint64_t>(p[j] == p[j + 1]) << j;
    return mask;
#endif
}

// The same for the row's last `valid` positions (valid below 64) at `base`:
// bits 0 to valid - 1, reading no further than the row's last byte.
inline uint64_t tailPairMask(const uint8_t* row, uint32_t count, uint32_t base, uint32_t valid) {
    if (count >= 65) return pairMask(row + count - 65) >> (64 - valid);
    uint8_t block[80] = {};
    std::memcpy(block, row + base, valid + 1);
    return pairMask(block) & ((uint64_t{1} << valid) - 1);
}

// 16 bytes from `from` to `to`; either may be unaligned.
inline void copy16(uint8_t* to, const uint8_t* from) {
#if defined(CLP_RLE_SSE2)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
#else
    std::memcpy(to, from, 16);
#endif
}

// Room behind a run's start that the fast literal writer needs in the row.
constexpr uint32_t kSlack = 32;

// Pending literals lit[0..k), k from 1 to 255, when at least kSlack bytes of
// the row follow lit + k. They are copied in whole blocks of 16 and the
// header of either literal form is chosen without branches, so the writer
// reads up to lit + max(k, 32) + 15 and stores up to out + 2 + max(k, 32) + 15
// before settling the bytes it keeps. The output so far is at most 1.6 bytes
// per byte consumed, so both stay inside the row and the 2n + 2 bytes of
// output.
inline uint8_t* putShortLiterals(uint8_t* out, const uint8_t* lit, uint32_t k) {
    copy16(out + 2, lit);
    copy16(out + 18, lit + 16);
    for (uint32_t j = 32; j < k; j += 16) copy16(out + 2 + j, lit + j);
    // The pad byte of an odd absolute run; for other lengths the next item
    // overwrites it.
    out[2 + k] = lit[k - 1];
    const uint32_t pair = uint32_t{lit[0]} | uint32_t{lit[1]} << 16;
    const uint32_t shortForm = 0x00010001u | pair << 8;
    const uint32_t longForm = k << 8 | uint32_t{lit[0]} << 16 | uint32_t{lit[1]} << 24;
    // All ones for 1 or 2 bytes, written as encoded runs of one.
    const uint32_t small = 0u - static_cast<uint32_t>(k < 3);
    const uint32_t head = (shortForm & small) | (longForm & ~small);
    writeU32le(out, head);  // the byte order of the stream, whatever the host's
    return out + ((2 * k & small) | ((2 + k + (k & 1)) & ~small));
}

}  // namespace

int32_t encodeRle8Row(const uint8_t* row, uint32_t count, uint8_t* out, uint32_t* encodedLength,
                      int32_t lastRow) {
    // The literal buffer is taken for the call as callers and the allocator's
    // accounting expect; a refusal is the encoder's one failure. Pending
    // literals are always one stretch of the row, so they are copied from the
    // row itself.
    void* literals = zkTrackedAlloc(1, count, __LINE__, CLP_TAG_CLPTOOLS);
    if (!literals) return CLP_NO_MEMORY;

    uint8_t* p = out;
    uint32_t pending = 0;   // first pending literal byte
    uint32_t runStart = 0;  // first byte of a run still open at a block's end
    bool inRun = false;
    // Writes the pending literals and the run [first, last] behind them.
    auto group = [&](uint32_t first, uint32_t last) {
        const uint32_t k = first - pending;
        if (k != 0) {
#if CLP_RLE_FAST_LITERALS
            if (k <= 255 && count - first >= kSlack)
                p = putShortLiterals(p, row + pending, k);
            else
#endif
                p = putLiterals(p, row + pending, k);
        }
        const uint32_t length = last + 1 - first;
        if (length <= 255) {
            p[0] = static_cast<uint8_t>(length);
            p[1] = row[first];
            p += 2;
        } else {
            p = putRun(p, row[first], length);
        }
        pending = last + 1;
    };

    // Bit j of a block's mask: row[base + j] == row[base + j + 1]. There are
    // count - 1 such positions.
    const uint32_t positions = count > 0 ? count - 1 : 0;
    // A run's first byte is where a set bit follows a clear one, its last
    // byte where a clear bit follows a set one; walking both kinds of edge
    // keeps each step independent of the one before.
    uint64_t carry = 0;  // the previous block's bit 63
    for (uint32_t base = 0; base < positions; base += 64) {
        uint32_t valid = positions - base;
        uint64_t equal;
        if (valid >= 64) {
            equal = pairMask(row + base);
            if ((equal | carry) == 0) {
                // No run open and none in the block: step over the blocks of
                // literals behind it.
                do {
                    base += 64;
                    valid -= 64;
                } while (valid >= 64 && (equal = pairMask(row + base)) == 0);
                if (valid == 0) break;
                if (valid < 64) equal = tailPairMask(row, count, base, valid);
            }
        } else {
            equal = tailPairMask(row, count, base, valid);
        }
        const uint64_t before = equal << 1 | carry;
        carry = equal >> 63;
        uint64_t starts = equal & ~before;
        uint64_t ends = ~equal & before;
        if (inRun && ends != 0) {
            group(runStart, base + lowestBit(ends));
            ends &= ends - 1;
            inRun = false;
        }
        while (ends != 0) {
            const uint32_t first = base + lowestBit(starts);
            const uint32_t last = base + lowestBit(ends);
            starts &= starts - 1;
            ends &= ends - 1;
            group(first, last);
        }
        if (starts != 0) {
            runStart = base + lowestBit(starts);
            inRun = true;
        }
    }
    if (inRun) group(runStart, count - 1);
    if (pending < count) {
        p = putLiterals(p, row + pending, count - 1 - pending);
        p = putRun(p, row[count - 1], 1);
    }
    *p++ = 0;
    *p++ = lastRow != 0 ? 1 : 0;

    *encodedLength = static_cast<uint32_t>(p - out);
    zkTrackedFree(literals, __LINE__, CLP_TAG_CLPTOOLS);
    return CLP_OK;
}
