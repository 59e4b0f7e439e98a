// BMP files made from a synthetic picture, for benchmarks and for timing
// other decoders on the same bytes.
#ifndef CLPBENCH_BMPFILES_H
#define CLPBENCH_BMPFILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "pictures.h"

namespace clpbench {

enum class BmpCoding {
    Rgb8,  // uncompressed, 8 bits per pixel
    Rle8,  // BI_RLE8
};

// The picture's rows as one RLE8 stream, bottom row first: runs of two or
// more equal pixels as encoded runs, stretches of three or more others as
// absolute runs, an end of line after every row but the last, which ends
// with end-of-bitmap. Never passes a row's end.
std::vector<uint8_t> rle8Stream(const Picture& picture);

// A complete bottom-up BMP file (BITMAPFILEHEADER, 40-byte header, 256-entry
// colour table, pixels).
std::vector<uint8_t> bmpFile(const Picture& picture, BmpCoding coding);

}  // namespace clpbench

#endif
