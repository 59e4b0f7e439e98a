// The RLE8 row encoder: one row of 8-bit pixels to BI_RLE8 items and the
// row's closing escape. Where runs start and end is part of the files we write,
// so the decisions below are fixed byte for byte.
#include <cstring>

#include "clptools.h"

namespace {

// Pending literal bytes: 1 or 2 as encoded runs of one, 3 to 255 as one absolute
// run (odd lengths padded with a copy of the last byte), longer stretches in
// pieces of 255 with the rest following the same rules.
uint8_t* putLiterals(uint8_t* out, const uint8_t* bytes, uint32_t count) {
    while (count > 0) {
        uint32_t piece = count > 255 ? 255 : count;
        if (piece < 3) {
            for (uint32_t i = 0; i < piece; ++i) {
                *out++ = 1;
                *out++ = bytes[i];
            }
        } else {
            *out++ = 0;
            *out++ = static_cast<uint8_t>(piece);
            std::memcpy(out, bytes, piece);
            out += piece;
            if (piece & 1) *out++ = bytes[piece - 1];
        }
        bytes += piece;
        count -= piece;
    }
    return out;
}

// A run of `length` copies of `value`, in pieces of at most 255.
uint8_t* putRun(uint8_t* out, uint8_t value, uint32_t length) {
    while (length > 0) {
        uint32_t piece = length > 255 ? 255 : length;
        *out++ = static_cast<uint8_t>(piece);
        *out++ = value;
        length -= piece;
    }
    return out;
}

}  // namespace

int32_t encodeRle8Row(const uint8_t* row, uint32_t count, uint8_t* out, uint32_t* encodedLength,
                      int32_t lastRow) {
    uint8_t* literals = static_cast<uint8_t*>(zkTrackedAlloc(1, count, __LINE__, CLP_TAG_CLPTOOLS));
    if (!literals) return CLP_NO_MEMORY;

    uint8_t* p = out;
    if (count == 1) {
        p = putRun(p, row[0], 1);
    } else if (count > 1) {
        uint8_t previous = row[0];
        uint32_t runCounter = 0;
        uint32_t pending = 0;
        for (uint32_t i = 1; i < count; ++i) {
            uint8_t c = row[i];
            bool last = i == count - 1;
            if (c == previous) {
                ++runCounter;
                if (last) {
                    p = putLiterals(p, literals, pending);
                    p = putRun(p, previous, runCounter + 1);
                }
            } else if (runCounter > 0) {
                p = putLiterals(p, literals, pending);
                p = putRun(p, previous, runCounter + 1);
                if (last) p = putRun(p, c, 1);
                runCounter = 0;
                pending = 0;
            } else {
                literals[pending++] = previous;
                if (last) {
                    p = putLiterals(p, literals, pending);
                    p = putRun(p, c, 1);
                }
            }
            previous = c;
        }
    }
    *p++ = 0;
    *p++ = lastRow != 0 ? 1 : 0;

    *encodedLength = static_cast<uint32_t>(p - out);
    zkTrackedFree(literals, __LINE__, CLP_TAG_CLPTOOLS);
    return CLP_OK;
}
