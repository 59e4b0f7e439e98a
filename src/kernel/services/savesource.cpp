// The save services: prepare a source bitmap of any depth we hold at 1, 4, 8 or
// 24 bits per pixel, hand out its rows, and give everything back. Conversions
// that keep the colours are made whole up front. A reduction to a palette is
// made as the rows are fetched, in bands of rows whose error diffusion starts
// afresh, so that several bands map at once on large pictures and only the
// bands in hand are held beside the source.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <thread>

#include "clpbytes.h"
#include "clpdib.h"
#include "quantize.h"
#include "savesource.h"
#include "workers.h"
#include "zkbitmaps.h"
#include "zkhost.h"
#include "zkservices.h"

namespace {

using zk::quant::Colour;

// The save source's tag in allocation reports: a string the reports have
// always shown, part of what the host sees, not a file path.
constexpr char16_t kTag[] = u"src/host/services/savesource";
constexpr uint32_t kMagic = 0x5053535A;  // "ZSSP"
constexpr int64_t kPaletteHeader = 8;    // the palette block's entries start at byte 8

struct TrackedFree {
    void operator()(void* block) const { zkTrackedFree(block, __LINE__, kTag); }
};
template <class T>
using Tracked = std::unique_ptr<T, TrackedFree>;

Tracked<uint8_t> takeBytes(int64_t count) {
    return Tracked<uint8_t>(static_cast<uint8_t*>(zkTrackedAlloc(count, 1, __LINE__, kTag)));
}

// What the prepared pointer leads to: the description the save reads, then our
// own bookkeeping.
struct QuantizedRows;

struct PreparedSource {
    BitmapRecord description;
    uint32_t magic;
    int32_t ownsConverted;
    BitmapRecord* source;
    BitmapRecord converted;
    QuantizedRows* quantized;  // owned; freed by the release
};
static_assert(std::is_standard_layout_v<PreparedSource>);
static_assert(offsetof(PreparedSource, description) == 0);

PreparedSource* stateOf(BitmapRecord* prepared) {
    if (!prepared) return nullptr;
    auto* state = reinterpret_cast<PreparedSource*>(prepared);
    return state->magic == kMagic ? state : nullptr;
}

// A kernel bitmap freed on scope exit unless kept.
struct BitmapGuard {
    BitmapRecord* record = nullptr;
    ~BitmapGuard() {
        if (record) zkHostFreeBitmap(record);
    }
};

// Widths here are the source's, checked not negative before any use.
int64_t strideOf(int64_t width, int bpp) {
    return static_cast<int64_t>(clpDibStride(static_cast<uint64_t>(width), static_cast<uint32_t>(bpp)));
}

struct Source {
    BitmapRecord* record;
    int32_t width, height, bpp, bytesPerLine, rowOrder;
    std::array<uint8_t, 1024> quads{};
    int32_t colours = 0;

    const uint8_t* row(int32_t stored) const { return zkHostBitmapRow(record, stored); }
    // The stored row that shows picture line y (0 is the top).
    int32_t storedRowOf(int32_t y) const {
        return rowOrder == ROW_ORDER_BOTTOM_UP ? height - 1 - y : y;
    }
    bool indexed() const { return bpp <= 8; }
};

uint8_t indexAt(const uint8_t* row, int bpp, int32_t x) {
    switch (bpp) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
    default: return row[x];
    }
}

void putIndex(uint8_t* row, int bpp, int32_t x, uint8_t index) {
    switch (bpp) {
    case 1: {
        uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
        row[x >> 3] = static_cast<uint8_t>(index & 1 ? row[x >> 3] | bit : row[x >> 3] & ~bit);
        break;
    }
    case 4: {
        int shift = (x & 1) ? 0 : 4;
        row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & ~(0x0F << shift)) | ((index & 0x0F) << shift));
        break;
    }
    default: row[x] = index;
    }
}

// One stored row of the source as BGR triples.
void decodeRow(const Source& s, const uint8_t* row, uint8_t* bgr) {
    if (s.bpp == 16) return zkHostWiden555(row, bgr, s.width, COLOUR_ORDER_BGR);
    for (int32_t x = 0; x < s.width; ++x, bgr += 3) {
        switch (s.bpp) {
        case 24: std::memcpy(bgr, row + 3 * static_cast<size_t>(x), 3); break;
        case 32: std::memcpy(bgr, row + 4 * static_cast<size_t>(x), 3); break;
        default: {
            uint8_t i = indexAt(row, s.bpp, x);
            if (i < s.colours) std::memcpy(bgr, &s.quads[4 * size_t{i}], 3);
            else bgr[0] = bgr[1] = bgr[2] = 0;
        }
        }
    }
}

void putQuads(uint8_t* quads, std::span<const Colour> colours) {
    for (size_t i = 0; i < colours.size(); ++i) {
        quads[4 * i] = zk::quant::blue(colours[i]);
        quads[4 * i + 1] = zk::quant::green(colours[i]);
        quads[4 * i + 2] = zk::quant::red(colours[i]);
        quads[4 * i + 3] = 0;
    }
}

// The largest palette index the source's pixels use.
int maxIndexUsed(const Source& s) {
    int most = 0;
    for (int32_t r = 0; r < s.height; ++r) {
        const uint8_t* row = s.row(r);
        for (int32_t x = 0; x < s.width; ++x) most = std::max<int>(most, indexAt(row, s.bpp, x));
    }
    return most;
}

// The source's colours in ascending order, when there are no more than `capacity`.
std::optional<std::vector<Colour>> exactColours(const Source& s, size_t capacity) {
    zk::quant::ColourSet set(capacity);
    std::vector<uint8_t> bgr(3 * static_cast<size_t>(s.width));
    for (int32_t r = 0; r < s.height && !set.overflowed(); ++r) {
        decodeRow(s, s.row(r), bgr.data());
        set.add(bgr.data(), static_cast<size_t>(s.width));
    }
    return set.colours();
}

// Whether a target of `bpp` must reduce the source's colours: not when its
// indices fit (then `indicesFit`), nor when it has no more colours than the
// target's palette holds (then `exact` has them).
bool mustReduce(const Source& s, int bpp, std::vector<Colour>& exact, bool& indicesFit) {
    indicesFit = false;
    if (bpp == 24) return false;
    const size_t capacity = size_t{1} << bpp;
    indicesFit = s.indexed() && maxIndexUsed(s) < static_cast<int>(capacity);
    if (indicesFit) return false;
    auto colours = exactColours(s, capacity);
    if (!colours) return true;
    exact = std::move(*colours);
    return false;
}

// Fills `target` (a fresh bitmap of the target depth, same size and numbering)
// from a source whose colours it keeps, as mustReduce found them; the palette
// used goes to quadsOut and countOut.
void convert(const Source& s, BitmapRecord* target, int bpp, const std::vector<Colour>& palette, bool indicesFit,
             std::array<uint8_t, 1024>& quadsOut, int32_t& countOut) {
    std::vector<uint8_t> bgr(3 * static_cast<size_t>(s.width));
    if (bpp == 24) {
        for (int32_t r = 0; r < s.height; ++r) {
            decodeRow(s, s.row(r), bgr.data());
            // A zero-width row has no bytes, and its vector no storage to copy from.
            if (!bgr.empty()) std::memcpy(zkHostBitmapRow(target, r), bgr.data(), bgr.size());
        }
        countOut = 0;
        return;
    }
    const size_t capacity = size_t{1} << bpp;

    // Indices that already fit: same pixels, same palette.
    if (indicesFit) {
        for (int32_t r = 0; r < s.height; ++r) {
            const uint8_t* from = s.row(r);
            uint8_t* to = zkHostBitmapRow(target, r);
            for (int32_t x = 0; x < s.width; ++x) putIndex(to, bpp, x, indexAt(from, s.bpp, x));
        }
        countOut = std::min<int32_t>(s.colours, static_cast<int32_t>(capacity));
        std::memcpy(quadsOut.data(), s.quads.data(), 4 * static_cast<size_t>(countOut));
        return;
    }

    for (int32_t r = 0; r < s.height; ++r) {
        decodeRow(s, s.row(r), bgr.data());
        uint8_t* to = zkHostBitmapRow(target, r);
        Colour last = 0xFFFFFFFF;
        uint8_t lastIndex = 0;
        for (int32_t x = 0; x < s.width; ++x) {
            const uint8_t* p = &bgr[3 * static_cast<size_t>(x)];
            Colour c = zk::quant::pack(p[2], p[1], p[0]);
            if (c != last) {
                last = c;
                lastIndex = static_cast<uint8_t>(
                    std::lower_bound(palette.begin(), palette.end(), c) - palette.begin());
            }
            putIndex(to, bpp, x, lastIndex);
        }
    }
    putQuads(quadsOut.data(), palette);
    countOut = static_cast<int32_t>(palette.size());
}

// ---------------------------------------------------------------------------
// Reduction to a palette, band by band.

constexpr int32_t kBandRows = 256;
// Below this many pixels one thread does it all: threads would cost more
// than they save.
constexpr int64_t kThreadedPixels = int64_t{1} << 20;
constexpr const char* kReducing = "reducing colours";

struct QuantizedRows {
    Source source;
    int32_t bpp = 8;
    int32_t stride = 0;
    bool dither = true;
    unsigned threads = 1;
    std::vector<Colour> palette;
    std::unique_ptr<zk::quant::NearestColour> nearest;
    int32_t bands = 0;
    // The bands in hand and their rows, kBandRows * stride bytes each.
    std::vector<int32_t> held;
    std::vector<uint8_t> rows;
    int32_t lastBand = -1;  // the band the last batch was mapped for, -1 before the first
    int64_t progressDone = 0, progressTotal = 0;

    int32_t rowsOf(int32_t band) const { return std::min(kBandRows, source.height - band * kBandRows); }
};

void progressStep(QuantizedRows& q, int64_t rows) {
    q.progressDone = std::min(q.progressTotal, q.progressDone + rows);
    zk::reportProgress(kReducing, q.progressDone, q.progressTotal);
}

// Maps picture rows [band * kBandRows, ...) top to bottom into `out`.
void mapBand(const QuantizedRows& q, int32_t band, uint8_t* out) {
    const Source& s = q.source;
    std::vector<uint8_t> bgr(3 * static_cast<size_t>(s.width));
    std::vector<uint8_t> indices(static_cast<size_t>(s.width));
    zk::quant::RowMapper mapper(q.palette, *q.nearest, s.width, q.dither);
    const int32_t first = band * kBandRows, count = q.rowsOf(band);
    for (int32_t i = 0; i < count; ++i) {
        decodeRow(s, s.row(s.storedRowOf(first + i)), bgr.data());
        uint8_t* to = out + static_cast<size_t>(i) * static_cast<size_t>(q.stride);
        if (q.bpp == 8) {
            mapper.map(bgr.data(), to);
            continue;
        }
        mapper.map(bgr.data(), indices.data());
        std::memset(to, 0, static_cast<size_t>(q.stride));
        for (int32_t x = 0; x < s.width; ++x) putIndex(to, q.bpp, x, indices[static_cast<size_t>(x)]);
    }
}

// Maps `band` and the bands the save will want next, one band per thread:
// on in the direction the rows are being asked in, whatever the source's row
// order (our save asks for the bottom of the picture first: a first request
// anywhere but the top band is taken as that). Throws std::bad_alloc when
// memory runs out.
void mapBatch(QuantizedRows& q, int32_t band) {
    const int32_t step = q.lastBand >= 0 ? (band > q.lastBand ? 1 : -1) : (band == 0 ? 1 : -1);
    q.lastBand = band;
    q.held.clear();
    for (int32_t b = band; b >= 0 && b < q.bands && q.held.size() < q.threads; b += step) q.held.push_back(b);
    const size_t bandBytes = static_cast<size_t>(kBandRows) * static_cast<size_t>(q.stride);
    q.rows.resize(q.held.size() * bandBytes);
    std::vector<std::thread> helpers;
    std::atomic<bool> failed{false};
    auto work = [&](size_t i) {
        try {
            mapBand(q, q.held[i], q.rows.data() + i * bandBytes);
        } catch (...) {
            failed = true;
        }
    };
    try {
        for (size_t i = 1; i < q.held.size(); ++i) helpers.emplace_back(work, i);
    } catch (...) {
        failed = true;
    }
    work(0);
    for (std::thread& h : helpers) h.join();
    if (failed) {
        q.held.clear();
        throw std::bad_alloc();
    }
    int64_t mapped = 0;
    for (int32_t b : q.held) mapped += q.rowsOf(b);
    progressStep(q, mapped);
}

// The reduced stored row `stored`, or nullptr when memory ran out.
const uint8_t* quantizedRow(QuantizedRows& q, int32_t stored) {
    const int32_t y = q.source.storedRowOf(stored), band = y / kBandRows;
    auto at = std::find(q.held.begin(), q.held.end(), band);
    if (at == q.held.end()) {
        try {
            mapBatch(q, band);
        } catch (...) {
            return nullptr;
        }
        at = q.held.begin();
    }
    const size_t slot = static_cast<size_t>(at - q.held.begin());
    return q.rows.data() + (slot * kBandRows + static_cast<size_t>(y - band * kBandRows)) * static_cast<size_t>(q.stride);
}

// Counts the source's colours on up to `threads` threads; each extra thread
// needs a histogram of its own, so there are only as many as the memory
// allowance of a fifth of the source's pixel bytes pays for.
void countColours(const Source& s, zk::quant::Histogram& total, unsigned threads, QuantizedRows& q) {
    const int64_t sourceBytes = int64_t{s.bytesPerLine} * s.height;
    const auto affordable = static_cast<unsigned>(std::max<int64_t>(1, sourceBytes / 5 / (8 << 20)));
    threads = std::min(threads, affordable);
    auto addRows = [&](zk::quant::Histogram& h, int32_t from, int32_t to) {
        std::vector<uint8_t> bgr(3 * static_cast<size_t>(s.width));
        for (int32_t r = from; r < to; ++r) {
            decodeRow(s, s.row(r), bgr.data());
            h.add(bgr.data(), static_cast<size_t>(s.width));
        }
    };
    if (threads <= 1) {
        addRows(total, 0, s.height);
        progressStep(q, s.height);
        return;
    }
    std::vector<std::unique_ptr<zk::quant::Histogram>> parts;
    for (unsigned t = 1; t < threads; ++t) parts.push_back(std::make_unique<zk::quant::Histogram>());
    const int32_t share = (s.height + static_cast<int32_t>(threads) - 1) / static_cast<int32_t>(threads);
    std::vector<std::thread> helpers;
    std::atomic<bool> failed{false};
    for (unsigned t = 1; t < threads; ++t)
        helpers.emplace_back([&, t] {
            try {
                addRows(*parts[t - 1], std::min(s.height, static_cast<int32_t>(t) * share),
                        std::min(s.height, static_cast<int32_t>(t + 1) * share));
            } catch (...) {
                failed = true;
            }
        });
    addRows(total, 0, std::min(s.height, share));
    for (std::thread& h : helpers) h.join();
    if (failed) throw std::bad_alloc();
    for (const auto& part : parts) total.merge(*part);
    progressStep(q, s.height);
}

// Makes the palette of a reduction and the state that maps rows on demand.
std::unique_ptr<QuantizedRows> planReduction(const Source& s, int32_t bpp, bool dither,
                                             std::array<uint8_t, 1024>& quadsOut, int32_t& countOut) {
    auto q = std::make_unique<QuantizedRows>();
    q->source = s;
    q->bpp = bpp;
    q->stride = static_cast<int32_t>(strideOf(s.width, bpp));
    q->dither = dither;
    q->bands = (s.height + kBandRows - 1) / kBandRows;
    const int64_t pixels = int64_t{s.width} * s.height;
    q->threads = pixels >= kThreadedPixels ? zk::workerThreads() : 1;
    q->progressTotal = 2 * int64_t{s.height};
    {
        auto histogram = std::make_unique<zk::quant::Histogram>();
        countColours(s, *histogram, q->threads, *q);
        q->palette = histogram->palette(1 << bpp);
    }
    q->nearest = std::make_unique<zk::quant::NearestColour>(q->palette);
    // Shared by the bands' threads, the search must be complete before them.
    if (q->threads > 1) q->nearest->fillAll(q->threads);
    putQuads(quadsOut.data(), q->palette);
    countOut = static_cast<int32_t>(q->palette.size());
    return q;
}

int32_t prepare(BitmapRecord* record, BitmapRecord** preparedOut, int32_t bpp,
                const uint32_t* flags, uint8_t** rowBufferOut, uint8_t** paletteOut) {
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) return CLP_BAD_BPP;
    if (!zkHostBitmapValid(record)) return CLP_FAILURE;
    Source s{record, record->width, record->height, record->bitsPerPixel, record->bytesPerLine,
             record->rowOrder};
    switch (s.bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return CLP_BAD_BPP;
    }
    // A bitmap with one row has them all. A source handed on as it is stays
    // as it is: a produced bitmap's rows are read a band at a time.
    if (s.width < 0 || s.height < 0 || s.bytesPerLine != strideOf(s.width, s.bpp) ||
        (s.height > 0 && !zk::bitmapRowToRead(record, 0)))
        return CLP_FAILURE;
    s.colours = zkHostBitmapPalette(record, s.quads.data());
    if (!s.indexed()) s.colours = 0;

    const int64_t bytesPerLine = strideOf(s.width, bpp);
    if (bytesPerLine > INT32_MAX) return CLP_NO_MEMORY;
    Tracked<PreparedSource> state(
        static_cast<PreparedSource*>(zkTrackedAlloc(1, sizeof(PreparedSource), __LINE__, kTag)));
    if (!state) return CLP_NO_MEMORY;
    std::memset(static_cast<void*>(state.get()), 0, sizeof(PreparedSource));
    Tracked<uint8_t> rowBuffer = takeBytes(std::max<int64_t>(bytesPerLine, 1));
    if (!rowBuffer) return CLP_NO_MEMORY;
    Tracked<uint8_t> palette;
    if (bpp <= 8) {
        palette = takeBytes(kPaletteHeader + (int64_t{4} << bpp));
        if (!palette) return CLP_NO_MEMORY;
        std::memset(palette.get(), 0, static_cast<size_t>(kPaletteHeader + (int64_t{4} << bpp)));
    }

    std::array<uint8_t, 1024> quads{};
    int32_t count = 0;
    BitmapGuard converted;
    std::unique_ptr<QuantizedRows> quantized;
    std::vector<Colour> exact;
    bool indicesFit = false;
    if (bpp == s.bpp) {
        count = s.colours;
        quads = s.quads;
    } else if (mustReduce(s, bpp, exact, indicesFit)) {
        const bool dither = !(flags && (*flags & ZK_SAVE_FLAG_NO_DITHER));
        quantized = planReduction(s, bpp, dither, quads, count);
    } else {
        int32_t status = zkHostCreateBitmap(&state->converted, s.width, s.height, bpp, nullptr, 0,
                                            s.rowOrder);
        if (status != CLP_OK) return status;
        converted.record = &state->converted;
        convert(s, converted.record, bpp, exact, indicesFit, quads, count);
    }
    if (palette) {
        count = std::clamp<int32_t>(count, 0, 1 << bpp);
        uint8_t* block = palette.get();
        writeU16le(block, static_cast<uint16_t>(count));
        std::memcpy(block + kPaletteHeader, quads.data(), 4 * static_cast<size_t>(count));
    }

    BitmapRecord& d = state->description;
    d.width = s.width;
    d.height = s.height;
    d.bitsPerPixel = bpp;
    d.bytesPerLine = static_cast<int32_t>(bytesPerLine);
    d.rowOrder = s.rowOrder;
    d.colourOrder = COLOUR_ORDER_BGR;
    d.xResolution = record->xResolution;
    d.yResolution = record->yResolution;
    state->magic = kMagic;
    state->source = record;
    state->ownsConverted = converted.record ? 1 : 0;

    converted.record = nullptr;
    state->quantized = quantized.release();
    *preparedOut = &state.release()->description;
    *rowBufferOut = rowBuffer.release();
    *paletteOut = palette.release();
    return CLP_OK;
}

}  // namespace

ZK_HOST_API int32_t zkPrepareSource(BitmapRecord* source, BitmapRecord** prepared,
                                    int32_t bitsPerPixel, uint32_t* flagsCopy, uint8_t** rowBuffer,
                                    int32_t /*one*/, ZkOpaque /*relayValue1*/,
                                    ZkOpaque /*relayValue2*/, uint8_t** palette) {
    if (!prepared || !rowBuffer || !palette) return CLP_FAILURE;
    // Nothing is handed out unless everything is: a failed prepare leaves
    // nothing for the release to free.
    *prepared = nullptr;
    *rowBuffer = nullptr;
    *palette = nullptr;
    try {
        return prepare(source, prepared, bitsPerPixel, flagsCopy, rowBuffer, palette);
    } catch (...) {
        return CLP_NO_MEMORY;
    }
}

ZK_HOST_API int32_t zkGetSourceRow(BitmapRecord* /*source*/, BitmapRecord* prepared,
                                   uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
                                   uint32_t /*flags*/, ZkOpaque /*relayValue1*/,
                                   ZkOpaque /*relayValue2*/, uint8_t* /*palette*/) {
    PreparedSource* state = stateOf(prepared);
    if (!state || !rowBuffer || rowCount != 1) return CLP_FAILURE;
    const BitmapRecord& d = state->description;
    if (rowIndex < 0 || rowIndex >= d.height) return CLP_READ_FAILED;
    const uint8_t* row = nullptr;
    if (state->quantized) {
        row = quantizedRow(*state->quantized, rowIndex);
        if (!row) return CLP_NO_MEMORY;
    } else {
        row = state->ownsConverted ? zkHostBitmapRow(&state->converted, rowIndex)
                                   : zk::bitmapRowToRead(state->source, rowIndex);
        if (!row) return CLP_READ_FAILED;
    }
    std::memcpy(rowBuffer, row, static_cast<size_t>(d.bytesPerLine));
    return CLP_OK;
}

ZK_HOST_API int32_t zkReleaseSource(BitmapRecord* /*source*/, BitmapRecord** prepared,
                                    uint32_t* /*flagsCopy*/, uint8_t** rowBuffer,
                                    uint8_t** palette) {
    if (palette && *palette) {
        zkTrackedFree(*palette, __LINE__, kTag);
        *palette = nullptr;
    }
    if (rowBuffer && *rowBuffer) {
        zkTrackedFree(*rowBuffer, __LINE__, kTag);
        *rowBuffer = nullptr;
    }
    if (prepared && *prepared) {
        if (PreparedSource* state = stateOf(*prepared)) {
            if (state->ownsConverted) zkHostFreeBitmap(&state->converted);
            std::unique_ptr<QuantizedRows>(state->quantized).reset();
            state->quantized = nullptr;
            state->magic = 0;
            zkTrackedFree(state, __LINE__, kTag);
        }
        *prepared = nullptr;
    }
    return CLP_OK;
}
