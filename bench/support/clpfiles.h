// Clipboard files and BMP files made from the synthetic pictures, for the
// load, save and text benchmarks and for bench/compare; temporary folders
// (files are written with clptest::writeFile); and the peak-memory figures
// the benchmarks report.
#ifndef CLPBENCH_CLPFILES_H
#define CLPBENCH_CLPFILES_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "clpfixture.h"
#include "pictures.h"

namespace clpbench {

using clptest::Bytes;

enum class DibKind {
    Rgb1,   // uncompressed, 1 bit per pixel (index & 1)
    Rgb4,   // uncompressed, 4 bits per pixel (index & 15)
    Rgb8,   // uncompressed, 8 bits per pixel
    Rle8,   // BI_RLE8 by the filter's own row encoder
    Rle4,   // BI_RLE4 (index & 15): colour runs and absolute stretches
    Rgb24,  // uncompressed BGR: the picture's own (true colour) or its palette colours
};

// Bits per pixel of a kind.
int32_t dibBitsPerPixel(DibKind kind);
// A packed DIB (40-byte header, colour table, pixels), bottom row first.
Bytes packedDib(const Picture& picture, DibKind kind);
// The colour-table entries a packed DIB of this kind carries.
uint32_t dibColours(DibKind kind);
// A clipboard file holding one entry with `payload` at offset 93.
Bytes clipboardFile(const Bytes& payload, uint16_t clipFormat);
// A BMP file holding the same packed DIB.
Bytes bmpFileOfDib(const Bytes& packed, uint32_t colours);
// Plain text of `lines` lines of up to `columns` printable characters, CR LF
// between lines.
Bytes textPayload(int32_t lines, int32_t columns, uint64_t seed);

// A fresh folder under the system's temporary folder, removed with the object.
struct TempDir : clptest::TempDir {
    TempDir() : clptest::TempDir("clpbench-") {}
};

// Peak memory of what a benchmark runs: the kernel's high-water mark of its
// tracked blocks and bitmaps above what was live at start(), and the growth of
// the process's peak resident size (0 once an earlier run reached higher).
class PeakMemory {
public:
    void start();
    // Adds the counters peak_kernel_MiB, peak_tracked_MiB, peak_bitmap_MiB and
    // rss_growth_MiB to `state`.
    void report(benchmark::State& state) const;

private:
    int64_t liveTracked_ = 0;
    int64_t liveBitmap_ = 0;
    int64_t rssStart_ = 0;
};

}  // namespace clpbench

#endif
