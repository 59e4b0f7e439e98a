// Hostile JPEGs for the cost tests and benchmarks, written through libjpeg:
// flat pictures whose coding costs a decoder far more than the file's size
// suggests. A scan repeated many times (which libjpeg decodes again each
// time, with only a warning), a legal progression split into one scan per
// coefficient, components in scans of their own (a sequential file that
// still holds every coefficient), and COM padding that makes a file look
// large enough for its claimed size. Free of GoogleTest.
#ifndef CLPJPEGFIXTURE_H
#define CLPJPEGFIXTURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace clptest {

struct JpegSpec {
    uint16_t width = 64;
    uint16_t height = 64;
    int components = 1;        // 1 (grey), 3 (YCbCr) or 4 (CMYK, Adobe-inverted)
    bool arithmetic = false;   // arithmetic coding instead of Huffman
    bool progressive = false;  // a DC scan, then one AC scan of 1..63 a component
    bool perCoefficient = false;  // progressive, each AC coefficient a scan of its own (legal)
    bool scanPerComponent = false;  // sequential, one scan a component
    size_t repeatLastScan = 0;  // copies of the last scan added behind it
    bool strayBytesBeforeCopies = false;  // each copy behind stray bytes (a corrupt-data warning each)
    bool dropFirstScan = false;  // progressive: AC scans with no DC scan before them (a bogus progression)
    // The frame header's size set to this afterwards (0: as coded): the coded
    // data then ends long before the picture, which arithmetic decoding takes
    // without a word (it supplies zeros) and which costs the whole picture.
    uint16_t claimWidth = 0, claimHeight = 0;
    size_t padTo = 0;  // COM segments after SOI up to this many bytes
};

std::vector<uint8_t> makeJpeg(const JpegSpec& spec);

// The hostile JPEGs by name, as bench/hostile-cost and the tool's tests use
// them: "scan-bomb" (progressive grey 7700 x 7700, one AC scan 6,936 times),
// "arith-scans" (arithmetic 2048 x 2048, 8,316 scans), "coefficient-scans"
// (a legal progression of 64 scans, 7700 x 7700), "three-scans"
// (sequential arithmetic 10000 x 17800, a scan a component, padded to 100 KB),
// "cmyk-padded" (progressive CMYK 7000 x 7000 padded to 100 KB). False for
// an unknown name.
bool namedHostileJpeg(const std::string& name, std::vector<uint8_t>& out);

}  // namespace clptest

#endif
