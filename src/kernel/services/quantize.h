// Colour reduction for the save services: exact palettes for images with few
// colours, a box-splitting (median-cut family) quantizer for the rest, a
// nearest-colour search and Floyd-Steinberg error diffusion.
#ifndef ZK_QUANTIZE_H
#define ZK_QUANTIZE_H

#include <cstddef>
#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zk::quant {

// A colour packed as 0x00RRGGBB.
using Colour = uint32_t;
constexpr Colour pack(uint8_t r, uint8_t g, uint8_t b) {
    return (Colour{r} << 16) | (Colour{g} << 8) | b;
}
constexpr uint8_t red(Colour c) { return static_cast<uint8_t>(c >> 16); }
constexpr uint8_t green(Colour c) { return static_cast<uint8_t>(c >> 8); }
constexpr uint8_t blue(Colour c) { return static_cast<uint8_t>(c); }

// Channel weights of the squared colour distance: equal, the error a
// comparison of pictures (PSNR) counts; weights after the eye's sensitivity
// (3, 4, 2) left photos 0.2 dB further from their source.
constexpr int kWeightR = 1, kWeightG = 1, kWeightB = 1;

// The distinct colours seen, counted up to a limit.
class ColourSet {
public:
    explicit ColourSet(size_t limit);
    // Adds `pixels` BGR triples; stops counting once past the limit.
    void add(const uint8_t* bgr, size_t pixels);
    bool overflowed() const { return overflowed_; }
    // The colours in ascending order, when there were no more than the limit.
    std::optional<std::vector<Colour>> colours() const;

private:
    size_t limit_;
    bool overflowed_ = false;
    std::vector<uint64_t> seen_;  // one bit per 24-bit colour
    std::vector<Colour> list_;
};

// Colour statistics on a 6-bit-per-channel grid, with exact sums per cell so
// that palette entries are true means of the pixels they stand for.
class Histogram {
public:
    Histogram();
    void add(const uint8_t* bgr, size_t pixels);
    // Adds the counts of another histogram (one made on other rows).
    void merge(const Histogram& other);
    // At most `maxColours` colours, ordered dark to light. Boxes of cells are
    // split greedily, the box whose best cut removes the most squared error
    // first; each cut is placed where it removes the most. The boxes' means
    // are then refined by a few rounds of k-means over the cells.
    std::vector<Colour> palette(int maxColours) const;

private:
    struct Cell {
        uint64_t count = 0;
        uint64_t sum[3] = {0, 0, 0};  // r, g, b
    };
    std::vector<Cell> cells_;
};

// The nearest palette entry under the weighted distance (ties: the lowest
// index). The colour cube is cut into cells of 8 x 8 x 8; the first colour
// looked up in a cell lists the entries that can be nearest to anything in
// it, so that a search compares a handful of entries instead of the palette.
class NearestColour {
public:
    explicit NearestColour(std::span<const Colour> palette);
    // Lists every cell now, on `threads` threads: afterwards find() writes
    // nothing, so that several threads may share the search.
    void fillAll(unsigned threads);
    uint8_t find(int r, int g, int b) {
        if (palette_.empty()) return 0;
        const size_t cell = static_cast<size_t>(r >> kCellShift) << (2 * kCellBits) |
                            static_cast<size_t>(g >> kCellShift) << kCellBits |
                            static_cast<size_t>(b >> kCellShift);
        if (cells_[cell].count == 0) fill(cell);
        const Cell& c = cells_[cell];
        const Entry* e = pool_.data() + c.first;
        int best = INT32_MAX;
        uint8_t bestIndex = 0;
        for (uint32_t i = 0; i < c.count; ++i) {
            // Candidates come by their least possible distance: none after
            // one that cannot beat the best can either.
            if (e[i].bound > best) break;
            const int dr = e[i].r - r, dg = e[i].g - g, db = e[i].b - b;
            const int d = kWeightR * dr * dr + kWeightG * dg * dg + kWeightB * db * db;
            if (d < best || (d == best && e[i].index < bestIndex)) {
                best = d;
                bestIndex = e[i].index;
            }
        }
        return bestIndex;
    }

private:
    static constexpr int kCellBits = 5;
    static constexpr int kCellShift = 8 - kCellBits;
    struct Entry {
        int32_t bound;  // least distance from the cell to this entry
        int16_t r, g, b;
        uint8_t index;
    };
    struct Cell {
        uint32_t first = 0;
        uint32_t count = 0;  // 0: not listed yet
    };
    void fill(size_t cell) { list(cell, cells_[cell], pool_); }
    void list(size_t cell, Cell& out, std::vector<Entry>& pool) const;
    std::vector<Colour> palette_;
    // Indices are bytes: entries past the 256th are never chosen.
    static constexpr size_t kMostEntries = 256;
    std::vector<float> channels_[3];  // the palette's red, green and blue, for list()
    std::vector<Cell> cells_;
    std::vector<Entry> pool_;
};

// Maps BGR rows to palette indices, with Floyd-Steinberg error diffusion when
// `dither` is set (7/8 of each pixel's error is passed on: the full error
// keeps grain and noise as speckle, further from the picture). Rows must come in picture order (top to bottom); the scan
// runs alternately left to right and right to left. The search is shared:
// mappers of separate bands may run at once on a filled one (fillAll).
class RowMapper {
public:
    RowMapper(std::span<const Colour> palette, NearestColour& nearest, int32_t width, bool dither);
    void map(const uint8_t* bgr, uint8_t* indices);

private:
    NearestColour& nearest_;
    std::span<const Colour> palette_;
    int32_t width_;
    bool dither_;
    bool reverse_ = false;
    std::vector<int32_t> current_, next_;  // error per channel, in 1/16, with a margin each side
};

}  // namespace zk::quant

#endif
