// What the filter, our kernel and every host reader share about a DIB's
// rows: one definition of the stored row length.
#ifndef CLPDIB_H
#define CLPDIB_H

#include <cstdint>

// Bytes of one stored row of `width` pixels at `bitsPerPixel`, padded to 32
// bits. For a width below 2^32 and a depth of at most 32 the product is below
// 2^37: no overflow. Callers bound width and depth first; a negative width
// must never reach it.
constexpr uint64_t clpDibStride(uint64_t width, uint32_t bitsPerPixel) {
    return (width * bitsPerPixel + 31) / 32 * 4;
}

#endif
