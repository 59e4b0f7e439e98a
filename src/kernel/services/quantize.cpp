// Colour reduction for the save services (see quantize.h).
#include "quantize.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <queue>
#include <thread>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
// Turns on the four-at-a-time distance loop in NearestColour::list(). The scalar loop there yields
// the same candidates, since the distances are whole numbers that floats hold exactly.
#define ZK_QUANT_SSE2 1
#endif

namespace zk::quant {

namespace {

// Six bits a channel give 64 steps of 4 values each, so 2^18 cells. Histogram::palette() unpacks a
// cell's key with the same constants that Histogram::add() packs it with.
constexpr int kBits = 6;
constexpr int kSide = 1 << kBits;
constexpr int kShift = 8 - kBits;
// k-means rounds after the cuts: on the bench photo 8 rounds gain 0.45 dB at
// 256 colours, more rounds little.
constexpr int kRefineRounds = 8;

// Brightness scaled by 1000 to stay in integers: white gives 255000. It serves to order palettes
// and takes no part in colour distances.
int luma(Colour c) { return 299 * red(c) + 587 * green(c) + 114 * blue(c); }

}  // namespace

// ---------------------------------------------------------------------------

ColourSet::ColourSet(size_t limit) : limit_(limit), seen_(size_t{1} << 18) {}

void ColourSet::add(const uint8_t* bgr, size_t pixels) {
    if (overflowed_) return;
    // pack() leaves the top byte zero, so this value equals no pixel and the first one gets past
    // the repeat check below.
    Colour last = 0xFFFFFFFF;
    for (size_t i = 0; i < pixels; ++i, bgr += 3) {
        Colour c = pack(bgr[2], bgr[1], bgr[0]);
        if (c == last) continue;
        last = c;
        // One bit per colour: the upper 18 bits choose the word, the lower 6 the bit in it. Colour
        // 65 is bit 1 of word 1.
        uint64_t bit = uint64_t{1} << (c & 63);
        uint64_t& word = seen_[c >> 6];
        if (word & bit) continue;
        word |= bit;
        // Tested before the push, so exactly limit_ distinct colours still fit and the next new
        // one overflows. The list is dropped then, and later calls return at once.
        if (list_.size() == limit_) {
            overflowed_ = true;
            list_.clear();
            return;
        }
        list_.push_back(c);
    }
}

std::optional<std::vector<Colour>> ColourSet::colours() const {
    if (overflowed_) return std::nullopt;
    std::vector<Colour> out = list_;
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------------------

Histogram::Histogram() : cells_(size_t{1} << (3 * kBits)) {}

void Histogram::add(const uint8_t* bgr, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i, bgr += 3) {
        uint8_t b = bgr[0], g = bgr[1], r = bgr[2];
        // Red is the highest part of the key, then green, then blue. For r=200, g=100, b=7 the
        // coordinates are 50, 25 and 1, and the key is 50*4096 + 25*64 + 1 = 206401.
        size_t key = (size_t{r} >> kShift) << (2 * kBits) | (size_t{g} >> kShift) << kBits |
                     (size_t{b} >> kShift);
        Cell& cell = cells_[key];
        ++cell.count;
        cell.sum[0] += r;
        cell.sum[1] += g;
        cell.sum[2] += b;
    }
}

// Counts and sums are integers, so histograms made on separate bands and merged in whatever order
// equal one made over all the rows.
void Histogram::merge(const Histogram& other) {
    for (size_t i = 0; i < cells_.size(); ++i) {
        const Cell& from = other.cells_[i];
        if (from.count == 0) continue;
        Cell& to = cells_[i];
        to.count += from.count;
        for (int c = 0; c < 3; ++c) to.sum[c] += from.sum[c];
    }
}

namespace {

// A non-empty histogram cell. The count is above zero, which the divisions by it in refine() and
// palette() rely on.
struct Bin {
    uint8_t coord[3];  // r, g, b cell coordinates
    uint64_t count;
    double sum[3];
};

// The defaults mean that no cut removes any error; palette() recognises this by the negative axis.
struct Cut {
    double gain = 0;  // squared error removed by the cut
    int axis = -1;
    int plane = 0;    // bins with coord[axis] < plane go left
};

// The best single cut of bins[begin, end) on a plane of the grid.
Cut bestCut(const std::vector<Bin>& bins, size_t begin, size_t end) {
    static constexpr double kWeight[3] = {kWeightR, kWeightG, kWeightB};
    Cut best;
    if (end - begin < 2) return best;
    double total = 0, totalSum[3] = {0, 0, 0};
    for (size_t i = begin; i < end; ++i) {
        total += static_cast<double>(bins[i].count);
        for (int c = 0; c < 3; ++c) totalSum[c] += bins[i].sum[c];
    }
    // The squared error about a mean is the sum of x*x less S*S/n. The sum of x*x is the same
    // before and after a cut, so comparing S*S/n is enough. Two pixels at 0 and 10 in one channel:
    // 0 + 100 - 100/2 = 50, just the 25 + 25 they lie from their mean of 5.
    auto spread = [&](double n, const double* s) {
        double v = 0;
        for (int c = 0; c < 3; ++c) v += kWeight[c] * s[c] * s[c] / n;
        return v;
    };
    double whole = spread(total, totalSum);
    for (int axis = 0; axis < 3; ++axis) {
        // The bins are projected on the axis once, so that each plane below is weighed by running
        // sums rather than by another pass over the bins.
        std::array<double, kSide> count{};
        std::array<std::array<double, 3>, kSide> sum{};
        int lo = kSide, hi = -1;
        for (size_t i = begin; i < end; ++i) {
            int k = bins[i].coord[axis];
            lo = std::min(lo, k);
            hi = std::max(hi, k);
            count[k] += static_cast<double>(bins[i].count);
            for (int c = 0; c < 3; ++c) sum[k][c] += bins[i].sum[c];
        }
        double n = 0, s[3] = {0, 0, 0};
        // Planes run from above the lowest occupied coordinate up to the highest, so both sides of
        // a chosen cut hold at least one bin.
        for (int plane = lo + 1; plane <= hi; ++plane) {
            n += count[plane - 1];
            for (int c = 0; c < 3; ++c) s[c] += sum[plane - 1][c];
            if (n <= 0 || n >= total) continue;
            double rest[3] = {totalSum[0] - s[0], totalSum[1] - s[1], totalSum[2] - s[2]};
            double gain = spread(n, s) + spread(total - n, rest) - whole;
            // Strictly greater: among equal gains the first axis and lowest plane stay, and a cut
            // that gains nothing leaves the axis at -1.
            if (gain > best.gain) best = Cut{gain, axis, plane};
        }
    }
    return best;
}

// Moves each entry to the mean of the cells nearest to it, round after round
// (Lloyd's k-means over the cells, each standing at its own mean): the cuts
// above are planes of the grid, and the colours they part are seldom where
// the nearest-colour search parts them.
void refine(const std::vector<Bin>& bins, std::vector<Colour>& palette, int rounds) {
    struct Means {
        uint8_t rgb[3];
    };
    std::vector<Means> at(bins.size());
    for (size_t i = 0; i < bins.size(); ++i)
        for (int c = 0; c < 3; ++c)
            at[i].rgb[c] = static_cast<uint8_t>(std::min(255.0, bins[i].sum[c] / static_cast<double>(bins[i].count) + 0.5));
    for (int round = 0; round < rounds; ++round) {
        // Built anew each round because its cell lists hold the palette's colours, which the
        // previous round has moved. Cells are listed as find() meets them.
        NearestColour nearest(palette);
        std::vector<std::array<double, 4>> total(palette.size(), std::array<double, 4>{0, 0, 0, 0});
        for (size_t i = 0; i < bins.size(); ++i) {
            std::array<double, 4>& t = total[nearest.find(at[i].rgb[0], at[i].rgb[1], at[i].rgb[2])];
            t[0] += static_cast<double>(bins[i].count);
            for (int c = 0; c < 3; ++c) t[c + 1] += bins[i].sum[c];
        }
        bool moved = false;
        for (size_t e = 0; e < palette.size(); ++e) {
            // An entry that no cell chose keeps its colour, as there is nothing to average. This
            // happens to the later of two equal entries, since ties go to the lower index.
            if (total[e][0] <= 0) continue;
            auto mean = [&](int c) { return static_cast<uint8_t>(std::min(255.0, total[e][c + 1] / total[e][0] + 0.5)); };
            const Colour c = pack(mean(0), mean(1), mean(2));
            moved = moved || c != palette[e];
            palette[e] = c;
        }
        // With the palette unchanged, the next round would assign every cell as before, so further
        // rounds can do nothing.
        if (!moved) break;
    }
}

}  // namespace

std::vector<Colour> Histogram::palette(int maxColours) const {
    std::vector<Bin> bins;
    for (size_t key = 0; key < cells_.size(); ++key) {
        const Cell& cell = cells_[key];
        if (cell.count == 0) continue;
        Bin bin{};
        bin.coord[0] = static_cast<uint8_t>(key >> (2 * kBits));
        bin.coord[1] = static_cast<uint8_t>((key >> kBits) & (kSide - 1));
        bin.coord[2] = static_cast<uint8_t>(key & (kSide - 1));
        bin.count = cell.count;
        for (int c = 0; c < 3; ++c) bin.sum[c] = static_cast<double>(cell.sum[c]);
        bins.push_back(bin);
    }
    std::vector<Colour> out;
    if (bins.empty() || maxColours < 1) return out;

    // A range of bins with its best cut already worked out. The boxes in open and done together
    // cover all the bins without overlap. The queue's top is its greatest element, here the box
    // with the largest gain.
    struct Box {
        size_t begin, end;
        Cut cut;
        bool operator<(const Box& other) const {
            if (cut.gain != other.cut.gain) return cut.gain < other.cut.gain;
            return begin > other.begin;  // ties: the earlier box first, for a fixed result
        }
    };
    std::priority_queue<Box> open;
    std::vector<Box> done;
    open.push(Box{0, bins.size(), bestCut(bins, 0, bins.size())});
    // A split takes one box and adds two, so the total rises by one each time and stops at
    // maxColours. Once the top box has no useful cut, no other has either, and the loop moves them
    // all to done.
    while (!open.empty() && static_cast<int>(open.size() + done.size()) < maxColours) {
        Box box = open.top();
        open.pop();
        if (box.cut.axis < 0) {
            done.push_back(box);
            continue;
        }
        auto first = bins.begin() + static_cast<std::ptrdiff_t>(box.begin);
        auto last = bins.begin() + static_cast<std::ptrdiff_t>(box.end);
        int axis = box.cut.axis, plane = box.cut.plane;
        // Bins are reordered within this box's range alone, so the begin and end of the other
        // boxes stay valid.
        auto middle = std::stable_partition(first, last, [&](const Bin& b) { return b.coord[axis] < plane; });
        size_t mid = static_cast<size_t>(middle - bins.begin());
        open.push(Box{box.begin, mid, bestCut(bins, box.begin, mid)});
        open.push(Box{mid, box.end, bestCut(bins, mid, box.end)});
    }
    while (!open.empty()) {
        done.push_back(open.top());
        open.pop();
    }
    // Box means are taken over pixels, not cells: the exact sums divided by the pixel count,
    // rounded by adding a half before truncation.
    for (const Box& box : done) {
        double n = 0, s[3] = {0, 0, 0};
        for (size_t i = box.begin; i < box.end; ++i) {
            n += static_cast<double>(bins[i].count);
            for (int c = 0; c < 3; ++c) s[c] += bins[i].sum[c];
        }
        auto mean = [&](int c) { return static_cast<uint8_t>(std::min(255.0, s[c] / n + 0.5)); };
        out.push_back(pack(mean(0), mean(1), mean(2)));
    }
    refine(bins, out, kRefineRounds);
    // Equal luma falls back to the packed value, which puts identical colours side by side, as
    // std::unique below needs.
    std::sort(out.begin(), out.end(), [](Colour a, Colour b) {
        return luma(a) != luma(b) ? luma(a) < luma(b) : a < b;
    });
    // Rounding and refinement can bring two entries to the same colour, so the result may be
    // shorter than the number of boxes.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// ---------------------------------------------------------------------------

NearestColour::NearestColour(std::span<const Colour> palette)
    : palette_(palette.begin(), palette.end()), cells_(size_t{1} << (3 * kCellBits)) {
    for (Colour c : palette_) {
        channels_[0].push_back(red(c));
        channels_[1].push_back(green(c));
        channels_[2].push_back(blue(c));
    }
    // Up to a whole last group of four: entries far off every cell, which
    // never lower a ceiling nor come within one.
    for (auto& channel : channels_) channel.resize(channel.size() + 3, 1e6f);
}

void NearestColour::fillAll(unsigned threads) {
    if (palette_.empty()) return;
    threads = std::clamp(threads, 1u, 16u);
    // The share is rounded up, so the last part may be smaller: 32768 cells on 5 threads give four
    // parts of 6554 and one of 6552.
    const size_t total = cells_.size(), share = (total + threads - 1) / threads;
    std::vector<uint8_t> fresh(total);
    // Taken before the work starts, because list() sets the counts. Cells that find() had listed
    // already hold correct offsets into pool_ and must not be shifted below.
    for (size_t cell = 0; cell < total; ++cell) fresh[cell] = cells_[cell].count == 0;
    std::vector<std::vector<Entry>> pools(threads);
    // Each thread writes just its own range of cells and its own pool, and reads the palette data,
    // so no lock is needed.
    auto work = [&](unsigned t) {
        for (size_t cell = t * share; cell < std::min(total, (t + 1) * share); ++cell)
            if (fresh[cell]) list(cell, cells_[cell], pools[t]);
    };
    {
        std::vector<std::thread> helpers;
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, t);
        work(0);
        for (std::thread& h : helpers) h.join();
    }
    // Each part's offsets count from its own pool: append the pools in order.
    for (unsigned t = 0; t < threads; ++t) {
        // Read before the append, so it counts the entries listed earlier plus the pools of the
        // parts before. With 100 entries already there and 50 from part 0, part 1's offsets move
        // up by 150.
        const auto base = static_cast<uint32_t>(pool_.size());
        for (size_t cell = t * share; cell < std::min(total, (t + 1) * share); ++cell)
            if (fresh[cell]) cells_[cell].first += base;
        pool_.insert(pool_.end(), pools[t].begin(), pools[t].end());
    }
}

void NearestColour::list(size_t cell, Cell& out, std::vector<Entry>& pool) const {
    const int side = 1 << kCellShift;
    // The cell's lowest corner, unpacked from an index built as in find(). A red coordinate of 12
    // covers the values 96 to 103, both ends included.
    const float lo[3] = {static_cast<float>((cell >> (2 * kCellBits)) * side),
                         static_cast<float>(((cell >> kCellBits) & ((1u << kCellBits) - 1)) * side),
                         static_cast<float>((cell & ((1u << kCellBits) - 1)) * side)};
    const float hi[3] = {lo[0] + side - 1, lo[1] + side - 1, lo[2] + side - 1};
    static constexpr float kWeight[3] = {kWeightR, kWeightG, kWeightB};
    // An entry can be nearest to some colour of the cell only if its least
    // distance to the cell is no more than the smallest greatest distance of
    // any entry: that entry is at least that close to every colour there.
    // The distances are worked out four entries at a time, in floats (exact:
    // whole numbers below 2^24); a photo's reduction lists some 100,000
    // cells, and the compiler vectorises none of this on its own.
    const size_t n = std::min(palette_.size(), kMostEntries);
    alignas(16) float least[kMostEntries + 3];
    float ceiling = std::numeric_limits<float>::infinity();
#if defined(ZK_QUANT_SSE2)
    __m128 lowest = _mm_set1_ps(ceiling);
    for (size_t i = 0; i < n; i += 4) {
        // Squared distances from four entries to the nearest and the farthest point of the cell,
        // summed over the channels.
        __m128 near = _mm_setzero_ps(), far = _mm_setzero_ps();
        for (int c = 0; c < 3; ++c) {
            const __m128 v = _mm_loadu_ps(channels_[c].data() + i);
            const __m128 low = _mm_set1_ps(lo[c]), high = _mm_set1_ps(hi[c]), weight = _mm_set1_ps(kWeight[c]);
            // The gap between the entry and the cell's range, zero when it lies inside. For the
            // range 96 to 103, a value of 110 has a gap of 7 and a farthest distance of 14.
            const __m128 below = _mm_max_ps(_mm_max_ps(_mm_sub_ps(low, v), _mm_sub_ps(v, high)), _mm_setzero_ps());
            const __m128 distant = _mm_max_ps(_mm_sub_ps(v, low), _mm_sub_ps(high, v));
            near = _mm_add_ps(near, _mm_mul_ps(weight, _mm_mul_ps(below, below)));
            far = _mm_add_ps(far, _mm_mul_ps(weight, _mm_mul_ps(distant, distant)));
        }
        _mm_store_ps(least + i, near);
        lowest = _mm_min_ps(lowest, far);
    }
    // Reduces the four lanes to one minimum: the halves are compared first, then the neighbours.
    lowest = _mm_min_ps(lowest, _mm_shuffle_ps(lowest, lowest, _MM_SHUFFLE(1, 0, 3, 2)));
    lowest = _mm_min_ps(lowest, _mm_shuffle_ps(lowest, lowest, _MM_SHUFFLE(2, 3, 0, 1)));
    ceiling = _mm_cvtss_f32(lowest);
#else
    for (size_t i = 0; i < n; ++i) {
        float near = 0, far = 0;
        for (int c = 0; c < 3; ++c) {
            const float v = channels_[c][i];
            const float below = std::max(std::max(lo[c] - v, v - hi[c]), 0.0f);
            const float distant = std::max(v - lo[c], hi[c] - v);
            near += kWeight[c] * below * below;
            far += kWeight[c] * distant * distant;
        }
        least[i] = near;
        ceiling = std::min(ceiling, far);
    }
#endif
    // An offset, not a pointer, since the pool may move as it grows. It counts from the pool
    // passed in, which fillAll() corrects for its own pools.
    out.first = static_cast<uint32_t>(pool.size());
    for (size_t i = 0; i < n; ++i) {
        // Equal bounds stay, as such an entry may tie at some colour and win by its lower index.
        // The entry that set the ceiling passes this test, so a listed cell has a count above
        // zero, and zero can mean not listed.
        if (least[i] > ceiling) continue;
        const Colour c = palette_[i];
        pool.push_back(Entry{static_cast<int32_t>(least[i]), red(c), green(c), blue(c), static_cast<uint8_t>(i)});
    }
    // By least distance, ties in palette order: an insertion sort, since a
    // cell keeps a handful of entries (a stable sort's buffer costs more).
    Entry* const first = pool.data() + out.first;
    const size_t count = pool.size() - out.first;
    for (size_t i = 1; i < count; ++i) {
        const Entry e = first[i];
        size_t j = i;
        // The order is what lets find() stop at the first bound above its best distance; out of
        // order, it could miss a nearer entry.
        for (; j > 0 && first[j - 1].bound > e.bound; --j) first[j] = first[j - 1];
        first[j] = e;
    }
    out.count = static_cast<uint32_t>(count);
}

// ---------------------------------------------------------------------------

RowMapper::RowMapper(std::span<const Colour> palette, NearestColour& nearest, int32_t width, bool dither)
    : nearest_(nearest), palette_(palette), width_(width), dither_(dither) {
    if (dither_) {
        // Three channels for each pixel plus one spare pixel at either end, which take the error
        // pushed past the row's edges.
        current_.assign(3 * (static_cast<size_t>(width_) + 2), 0);
        next_.assign(current_.size(), 0);
    }
}

void RowMapper::map(const uint8_t* bgr, uint8_t* indices) {
    if (!dither_) {
        // Without dithering no state passes between rows, so each row's result depends on its own
        // pixels alone.
        for (int32_t x = 0; x < width_; ++x, bgr += 3) indices[x] = nearest_.find(bgr[2], bgr[1], bgr[0]);
        return;
    }
    // Error slots are offset by one pixel so that both neighbours always exist.
    std::fill(next_.begin(), next_.end(), 0);
    int step = reverse_ ? -1 : 1;
    int32_t x = reverse_ ? width_ - 1 : 0;
    for (int32_t i = 0; i < width_; ++i, x += step) {
        // With a width of 4, x=0 has slot 3 and x=3 slot 12. Their outer neighbours start at 0 and
        // 15, inside the 18 values held.
        size_t slot = 3 * (static_cast<size_t>(x) + 1);
        int want[3];
        for (int c = 0; c < 3; ++c) {
            // Channel c counts red, green, blue while the pixel is stored blue first, hence 2 - c.
            // Stored error is in sixteenths: 40 adds (40 + 8) / 16 = 3.
            int value = bgr[3 * static_cast<size_t>(x) + 2 - c] + (current_[slot + c] + 8) / 16;
            // find() turns these values straight into a cell index, so they must lie in 0 to 255.
            // The error below is measured from the clamped value, so what was cut off is not
            // passed on.
            want[c] = std::clamp(value, 0, 255);
        }
        uint8_t index = nearest_.find(want[0], want[1], want[2]);
        indices[x] = index;
        Colour got = palette_.empty() ? 0 : palette_[index];
        int have[3] = {red(got), green(got), blue(got)};
        // Ahead is the next pixel in scan direction, so the weights are mirrored on rows that run
        // right to left.
        size_t ahead = step > 0 ? slot + 3 : slot - 3;
        size_t behind = step > 0 ? slot - 3 : slot + 3;
        for (int c = 0; c < 3; ++c) {
            // A difference of 40 passes on 35: 245 ahead, 105 below behind, 175 below and 35 below
            // ahead, together 560, or 35 sixteen times over.
            const int error = (want[c] - have[c]) * 7 / 8;
            current_[ahead + c] += error * 7;
            next_[behind + c] += error * 3;
            next_[slot + c] += error * 5;
            next_[ahead + c] += error * 1;
        }
    }
    // The error gathered for the row below becomes the current one; the buffer just used up is
    // cleared when the next call begins.
    std::swap(current_, next_);
    reverse_ = !reverse_;
}

}  // namespace zk::quant
