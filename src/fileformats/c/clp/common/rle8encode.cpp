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
// The row is scanned many bytes at a time for the end of a run and for the
// next equal pair; the output is the same as a byte-by-byte scan's.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "clptools.h"

namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define CLP_RLE_WORDS 1
#endif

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

// The first index after `at` whose byte differs from row[at], or n.
uint32_t runEnd(const uint8_t* row, uint32_t at, uint32_t n) {
    const uint8_t v = row[at];
    uint32_t j = at + 1;
    // Lone bytes and pairs are the most common stretches: settle them first.
    if (j == n || row[j] != v) return j;
    if (++j == n || row[j] != v) return j;
    ++j;
#if defined(__SSE2__)
    const __m128i pattern = _mm_set1_epi8(static_cast<char>(v));
    while (n - j >= 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j));
        unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, pattern)));
        if (equal != 0xFFFF) return j + static_cast<uint32_t>(__builtin_ctz(~equal));
        j += 16;
    }
#endif
#if defined(CLP_RLE_WORDS)
    const uint64_t spread = v * 0x0101010101010101ull;
    while (n - j >= 8) {
        uint64_t word;
        std::memcpy(&word, row + j, 8);
        uint64_t differ = word ^ spread;
        if (differ) return j + static_cast<uint32_t>(__builtin_ctzll(differ)) / 8;
        j += 8;
    }
#endif
    while (j < n && row[j] == v) ++j;
    return j;
}

// The first index k >= from with row[k] == row[k + 1], or n when there is none.
uint32_t nextPair(const uint8_t* row, uint32_t from, uint32_t n) {
    uint32_t k = from;
#if defined(__SSE2__)
    while (n - k >= 17) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k + 1));
        unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, next)));
        if (equal) return k + static_cast<uint32_t>(__builtin_ctz(equal));
        k += 16;
    }
#endif
#if defined(CLP_RLE_WORDS)
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    while (n - k >= 9) {
        uint64_t here, next;
        std::memcpy(&here, row + k, 8);
        std::memcpy(&next, row + k + 1, 8);
        uint64_t d = here ^ next;
        // The lowest flagged byte is the first zero byte of d.
        uint64_t zero = (d - kOnes) & ~d & kHighs;
        if (zero) return k + static_cast<uint32_t>(__builtin_ctzll(zero)) / 8;
        k += 8;
    }
#endif
    while (k + 1 < n) {
        if (row[k] == row[k + 1]) return k;
        ++k;
    }
    return n;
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
    uint32_t pending = 0;  // first pending literal byte
    uint32_t i = 0;        // start of the current stretch of equal bytes
    while (i < count) {
        uint32_t end = runEnd(row, i, count);
        if (end - i >= 2) {
            p = putLiterals(p, row + pending, i - pending);
            p = putRun(p, row[i], end - i);
            pending = end;
            i = end;
        } else {
            // A lone byte: it and those up to the next equal pair are literals.
            i = nextPair(row, i + 1, count);
        }
    }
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
