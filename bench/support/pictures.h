// Synthetic 8-bit palette pictures for the benchmarks, the same on every
// machine for the same seed: screenshot-like (flat desktop, windows with
// edges and title bars, text-like strokes, toolbars), photo-like (smooth
// noise dithered to 256 colours) and worst cases for run-length coding.
#ifndef CLPBENCH_PICTURES_H
#define CLPBENCH_PICTURES_H

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace clpbench {

// A picture of palette indices, one byte per pixel, rows packed without
// padding, row 0 the top row; a 256-entry RGBQUAD palette (blue, green, red, 0).
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> indices;
    std::array<uint8_t, 256 * 4> palette{};
    // True-colour pictures only: blue, green, red per pixel, rows packed, row 0
    // the top row; `indices` is then empty.
    std::vector<uint8_t> bgr;

    std::span<const uint8_t> row(int32_t y) const {
        return {indices.data() + static_cast<size_t>(y) * static_cast<size_t>(width),
                static_cast<size_t>(width)};
    }
    std::span<uint8_t> row(int32_t y) {
        return {indices.data() + static_cast<size_t>(y) * static_cast<size_t>(width),
                static_cast<size_t>(width)};
    }
    uint64_t pixelCount() const { return static_cast<uint64_t>(width) * static_cast<uint64_t>(height); }
};

// Deterministic numbers (splitmix64): no library distribution, so the
// pictures do not change with the standard library.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); 0 when n is 0.
    uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>((next() >> 32) * n >> 32); }
    // Uniform in [lo, hi].
    int32_t between(int32_t lo, int32_t hi) {
        return hi <= lo ? lo : lo + static_cast<int32_t>(below(static_cast<uint32_t>(hi - lo) + 1));
    }
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

private:
    uint64_t state_;
};

// A desktop with overlapping windows: flat areas, 1-pixel window edges,
// title bars, menu and tool bars with small icons, lines of text-like
// glyphs, scroll bars, a task bar. Long runs broken by short detailed spans.
Picture screenshotPicture(int32_t width, int32_t height, uint64_t seed);

// Other kinds of screenshot, so that a choice made from a picture's bytes is
// not tuned to one: Text, hundreds of overlapping windows of dense small text;
// Panes, windows showing pictures dithered to the palette's colour cube;
// Gradients, a dithered gradient desktop and windows filled with gradients,
// dithered or in bands; Chrome, screenshotPicture itself.
enum class ScreenKind { Chrome, Text, Panes, Gradients };
Picture screenKindPicture(int32_t width, int32_t height, uint64_t seed, ScreenKind kind);

// Smooth multi-octave noise in RGB, Floyd-Steinberg dithered to a 3-3-2
// palette: short runs, mostly literal data.
Picture photoPicture(int32_t width, int32_t height, uint64_t seed);

// A true-colour photo: the same kind of smooth noise, undithered, with a fine
// grain on every channel as a camera leaves it; many thousands of colours.
Picture truePhotoPicture(int32_t width, int32_t height, uint64_t seed);

enum class WorstCase {
    Noise,        // independent random indices
    Alternating,  // a b a b ...: no two neighbours equal
    Pairs,        // a a b b c c ...: every run exactly 2 long
};
Picture worstCasePicture(int32_t width, int32_t height, uint64_t seed, WorstCase kind);

}  // namespace clpbench

#endif
