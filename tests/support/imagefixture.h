// Small PNG and GIF files made by hand from their documented layouts (PNG's
// chunks through zlib, GIF's LZW as literal codes only), so that a decoder's
// pixels can be set against what was written rather than against another
// decoder's. Free of GoogleTest.
#ifndef CLPIMAGEFIXTURE_H
#define CLPIMAGEFIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace clptest {

struct PngSpec {
    uint32_t width = 1, height = 1;
    int bitDepth = 8;
    int colourType = 2;            // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    std::vector<uint8_t> rows;     // each row's samples as PNG stores them, without the filter byte
    std::vector<uint8_t> palette;  // PLTE: red, green, blue triples
    std::vector<uint8_t> trns;     // tRNS as stored (none when empty)
    bool interlaced = false;       // Adam7: `rows` still the whole picture, each pass cut from it (8-bit depths only)
    size_t cutTo = 0;              // the file cut to this many bytes (0: whole)
};
std::vector<uint8_t> makePng(const PngSpec& spec);

struct GifSpec {
    uint16_t screenWidth = 1, screenHeight = 1;
    uint16_t left = 0, top = 0, width = 1, height = 1;  // the picture on the screen
    std::vector<uint8_t> colours;  // the global table: red, green, blue triples (2 to 256 of them, a power of 2)
    std::vector<uint8_t> pixels;   // width x height indices, top row first
    int transparent = -1;          // the control extension's transparent index (none when < 0)
    bool interlaced = false;
    size_t cutTo = 0;
};
std::vector<uint8_t> makeGif(const GifSpec& spec);

}  // namespace clptest

#endif
