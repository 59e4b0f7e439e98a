#include "pngwrite.h"

#include "deflatejoin.h"

#include <zlib.h>
#if defined(CLP_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <limits>
#include <stdexcept>
#include <system_error>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define CLP_PNG_SSE2 1
#endif

// The filters' per-vector steps, inlined into their loops (GCC otherwise
// calls Paeth's, a call every 16 bytes).
#if defined(__GNUC__)
#define CLP_PNG_INLINE [[gnu::always_inline]] inline
#else
#define CLP_PNG_INLINE inline
#endif

namespace clptool::pngwrite {

namespace {

// zlib counts in 32 bits: long buffers go through in pieces of this size.
constexpr size_t kZlibPiece = size_t{1} << 30;
// A chunk's length is a 31-bit number; larger bands go out as several chunks.
constexpr size_t kChunkLimit = size_t{1} << 30;
// deflate's window: how far back a match may reach.
constexpr size_t kWindow = 32768;
// The automatic choice's level where deflate searches for repeats: on the
// bench screenshot the lowest that is no larger than other writers' files.
constexpr int kAutoLevel = 7;
// A filtered band that runs alone bring below this share of its size is
// searched for repeats as well.
constexpr double kSearchBelow = 0.45;
#if defined(CLP_HAVE_LIBDEFLATE)
// Palette pictures at the automatic level go through libdeflate, which makes
// the same sizes as zlib's level 7 in a third to a half of the time: each
// band a whole stream of its own, joined (deflatejoin.h). A picture of one
// band is deflated at level 6, unfiltered: on 100 screenshots of 200 x 150 of
// four kinds (bench/makepictures --many), 55 % of the instructions of zlib
// (level 6, filtered as the bands choose) and 12 % smaller; filtered rows came
// out 12 % larger, level 7 cost 22 % more for 2 % less. Larger pictures at
// level 7, and 8 where a band of long repeats came out under 1/32 of its bytes
// (there the harder search found a tenth more; see bandLevel). True colour
// stays with zlib's runs-then-search, which made a small photo 2 % smaller
// than libdeflate did.
constexpr bool kJoinedStreams = true;
constexpr int kWholeLevel = 6;
constexpr int kJoinedLevel = 7;
constexpr int kRepeatsLevel = 8;
constexpr unsigned kJoinedThreads = 8;
#else
constexpr bool kJoinedStreams = false;
constexpr unsigned kJoinedThreads = 0;
#endif

void putBig32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t crcOf(uint32_t crc, const uint8_t* data, size_t size) {
    while (size > 0) {
        const size_t n = std::min(size, kZlibPiece);
        crc = static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
        data += n;
        size -= n;
    }
    return crc;
}

uint32_t adlerOf(const uint8_t* data, size_t size) {
#if defined(CLP_HAVE_LIBDEFLATE)
    // Vectorised: a fifth of zlib's instructions.
    return libdeflate_adler32(1, data, size);
#endif
    uLong a = adler32(0, nullptr, 0);
    while (size > 0) {
        const size_t n = std::min(size, kZlibPiece);
        a = adler32(a, data, static_cast<uInt>(n));
        data += n;
        size -= n;
    }
    return static_cast<uint32_t>(a);
}

uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// What filter T predicts for byte i of a row (i >= bpp where it reads the
// byte to the left; `prev` the row above where it reads that).
template <Filter T>
CLP_PNG_INLINE uint8_t predicted(const uint8_t* row, const uint8_t* prev, size_t i, size_t bpp) {
    if constexpr (T == kNone) return 0;
    else if constexpr (T == kSub) return row[i - bpp];
    else if constexpr (T == kUp) return prev[i];
    else if constexpr (T == kAverage) return static_cast<uint8_t>((unsigned{row[i - bpp]} + prev[i]) >> 1);
    else return paeth(row[i - bpp], prev[i], prev[i - bpp]);
}

#if defined(CLP_PNG_SSE2)
__m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
__m128i absDiff(__m128i x, __m128i y) { return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x)); }
// All ones in the bytes where x <= y, unsigned.
__m128i atMost(__m128i x, __m128i y) { return _mm_cmpeq_epi8(_mm_min_epu8(x, y), x); }
__m128i select(__m128i mask, __m128i x, __m128i y) {
    return _mm_or_si128(_mm_and_si128(mask, x), _mm_andnot_si128(mask, y));
}

// predicted() for bytes i to i + 15.
template <Filter T>
CLP_PNG_INLINE __m128i predicted16(const uint8_t* row, const uint8_t* prev, size_t i, size_t bpp) {
    if constexpr (T == kNone) {
        return _mm_setzero_si128();
    } else if constexpr (T == kSub) {
        return load16(row + i - bpp);
    } else if constexpr (T == kUp) {
        return load16(prev + i);
    } else if constexpr (T == kAverage) {
        // The byte average rounds up; the filter's rounds down.
        const __m128i a = load16(row + i - bpp), b = load16(prev + i);
        return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
    } else {
        // In bytes: |a + b - 2c| is |b - c| + |a - c| where b - c and a - c
        // share a sign, else the difference of the two (either, where one is
        // 0). Saturated at 255 it still compares with pa and pb as it should.
        const __m128i a = load16(row + i - bpp), b = load16(prev + i), c = load16(prev + i - bpp);
        const __m128i pa = absDiff(b, c), pb = absDiff(a, c);
        const __m128i sameSign = _mm_cmpeq_epi8(atMost(c, b), atMost(c, a));
        const __m128i pc = select(sameSign, _mm_adds_epu8(pa, pb), absDiff(pa, pb));
        return select(_mm_and_si128(atMost(pa, pb), atMost(pa, pc)), a, select(atMost(pb, pc), b, c));
    }
}
#endif

// o[i] = row[i] - predicted(i) for i in [from, to).
template <Filter T>
void filterSpan(const uint8_t* row, const uint8_t* prev, size_t from, size_t to, size_t bpp, uint8_t* o) {
    size_t i = from;
#if defined(CLP_PNG_SSE2)
    for (; i + 16 <= to; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i),
                         _mm_sub_epi8(load16(row + i), predicted16<T>(row, prev, i, bpp)));
#endif
    for (; i < to; ++i) o[i] = static_cast<uint8_t>(row[i] - predicted<T>(row, prev, i, bpp));
}

// A filtered byte's magnitude read as signed: the smaller of it and its
// negation as bytes (128 for 128), as the vector sums take it.
inline uint32_t magnitudeOf(uint8_t d) {
    const uint8_t negated = static_cast<uint8_t>(-d);
    return d < negated ? d : negated;
}

// Bytes summed between looks at a running sum (against the best so far),
// few enough to count in 32 bits.
constexpr size_t kSumBlock = 512;

// The magnitudes of what filter T makes of bytes [from, to) of the row; a
// span of up to 2^24 bytes (its sums are counted in 32 bits).
template <Filter T>
uint64_t sumSpan(const uint8_t* row, const uint8_t* prev, size_t from, size_t to, size_t bpp) {
    size_t i = from;
    uint64_t sum = 0;
#if defined(CLP_PNG_SSE2)
    __m128i sums = _mm_setzero_si128();
    for (; i + 16 <= to; i += 16) {
        const __m128i d = _mm_sub_epi8(load16(row + i), predicted16<T>(row, prev, i, bpp));
        sums = _mm_add_epi32(sums, _mm_sad_epu8(_mm_min_epu8(d, _mm_sub_epi8(_mm_setzero_si128(), d)),
                                                _mm_setzero_si128()));
    }
    sum = static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) +
          uint64_t{static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)))};
#endif
    uint32_t tail = 0;
    for (; i < to; ++i) tail += magnitudeOf(static_cast<uint8_t>(row[i] - predicted<T>(row, prev, i, bpp)));
    return sum + tail;
}

// `sum` plus the magnitudes from byte `from` on, or some sum >= `limit` once
// the sum reaches it: such a filter cannot win.
template <Filter T>
uint64_t sumBelow(const uint8_t* row, const uint8_t* prev, size_t from, size_t bytes, size_t bpp, uint64_t sum,
                  uint64_t limit) {
    for (size_t at = from; at < bytes && sum < limit;) {
        const size_t end = at + std::min(bytes - at, kSumBlock);
        sum += sumSpan<T>(row, prev, at, end, bpp);
        at = end;
    }
    return sum;
}

// How many of the n bytes are equal, in blocks that the compiler vectorises.
uint64_t sameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t same = 0;
    for (size_t at = 0; at < n;) {
        const size_t end = at + std::min(n - at, kSumBlock);
        uint32_t block = 0;
        for (size_t i = at; i < end; ++i) block += a[i] == b[i];
        same += block;
        at = end;
    }
    return same;
}

// One band's share of the zlib stream, as it goes into its IDAT chunk.
struct Band {
    std::vector<uint8_t> data;
    uint32_t adler = 1;      // of the band's filtered bytes
    uint64_t rawBytes = 0;   // filtered bytes the band holds
    uint32_t crc = 0;        // of "IDAT" and data
};

// zlib's own header for this level (RFC 1950: 32K window, no dictionary).
void putZlibHeader(std::vector<uint8_t>& out, int level) {
    const unsigned levelFlags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (levelFlags << 6);
    header += 31 - header % 31;
    out.push_back(static_cast<uint8_t>(header >> 8));
    out.push_back(static_cast<uint8_t>(header));
}

class Deflater {
public:
    Deflater(int level, int strategy) : level_(level), strategy_(strategy) {
        ok_ = deflateInit2(&z_, level, Z_DEFLATED, -15, 9, strategy) == Z_OK;
    }
    ~Deflater() {
        if (ok_) deflateEnd(&z_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    bool ok() const { return ok_; }
    bool is(int level, int strategy) const { return level_ == level && strategy_ == strategy; }
    // For the next band: a fresh stream, the same level and strategy, the
    // memory kept.
    bool reset() { return deflateReset(&z_) == Z_OK; }
    bool prime(const uint8_t* dictionary, size_t size) {
        return deflateSetDictionary(&z_, dictionary, static_cast<uInt>(size)) == Z_OK;
    }

    // Appends the deflated `in` to `out`, ending with a full flush, or with
    // the stream's end when `last`.
    bool run(const uint8_t* in, size_t size, bool last, std::vector<uint8_t>& out) {
        size_t done = 0;
        for (;;) {
            const size_t piece = std::min(size - done, kZlibPiece);
            const bool end = done + piece == size;
            z_.next_in = const_cast<Bytef*>(in + done);
            z_.avail_in = static_cast<uInt>(piece);
            const int flush = !end ? Z_NO_FLUSH : last ? Z_FINISH : Z_FULL_FLUSH;
            for (;;) {
                if (out.capacity() - out.size() < 64) out.reserve(out.capacity() + out.capacity() / 2 + 4096);
                const size_t room = std::min(out.capacity() - out.size(), kZlibPiece);
                const size_t at = out.size();
                out.resize(at + room);
                z_.next_out = out.data() + at;
                z_.avail_out = static_cast<uInt>(room);
                const int rc = deflate(&z_, flush);
                out.resize(at + (room - z_.avail_out));
                if (rc == Z_STREAM_ERROR) return false;
                if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
            }
            done += piece;
            if (end) return true;
        }
    }

private:
    z_stream z_{};
    int level_;
    int strategy_;
    bool ok_ = false;
};

// What one thread keeps from band to band, so that a band costs no fresh
// memory: returning large blocks to the system and taking them again costs
// page clearing and, in a process with threads, a round of TLB flushes.
#if defined(CLP_HAVE_LIBDEFLATE)
struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The thread's compressors, one per level, kept from picture to picture until
// the thread ends: made afresh for each of many small pictures, their half a
// megabyte of tables came from new pages each time, which cost the system
// three times the compression itself.
libdeflate_compressor* threadCompressor(int level) {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> kept[13];
    auto& c = kept[std::clamp(level, 1, 12)];
    if (!c) c.reset(libdeflate_alloc_compressor(std::clamp(level, 1, 12)));
    if (!c) throw std::bad_alloc();
    return c.get();
}

// `in` deflated by libdeflate at `level`, appended to `out`.
void deflateWhole(int level, const uint8_t* in, size_t size, std::vector<uint8_t>& out) {
    libdeflate_compressor* compressor = threadCompressor(level);
    const size_t at = out.size();
    out.resize(at + libdeflate_deflate_compress_bound(compressor, size));
    const size_t made = libdeflate_deflate_compress(compressor, in, size, out.data() + at, out.size() - at);
    if (made == 0) throw std::bad_alloc();
    out.resize(at + made);
}
#endif

struct Worker {
    std::vector<uint8_t> filtered;
    std::vector<uint8_t> searched;
    std::vector<uint8_t> above, current;  // raw rows for the filters
    std::vector<std::unique_ptr<Deflater>> deflaters;  // one per level and strategy used

    Deflater& deflater(int level, int strategy) {
        for (auto& d : deflaters)
            if (d->is(level, strategy)) {
                if (!d->reset()) throw std::bad_alloc();
                return *d;
            }
        deflaters.push_back(std::make_unique<Deflater>(level, strategy));
        if (!deflaters.back()->ok()) throw std::bad_alloc();
        return *deflaters.back();
    }
};

struct Plan {
    const Header* header;
    const RowSource* rows;
    const Options* options;
    size_t rowBytes;
    size_t bytesPerPixel;
    uint32_t rowsPerBand;
    uint32_t bands;
    // Bands deflated by libdeflate, each a whole stream joined to the next,
    // with no window reaching back into the band before.
    bool joined;
    // Each band's filter choice once known (kUnknown before): a band's
    // choice is wanted by its own band and by the one below, which filters
    // the band's last rows again for its window.
    std::atomic<int>* choices;
};

constexpr int kUnknown = -1;

Plan planFor(const Header& header, const RowSource& rows, const Options& options) {
    Plan plan{&header, &rows, &options, header.rowBytes(), header.bytesPerPixel(), 0, 0, false, nullptr};
    plan.joined = kJoinedStreams && options.level == kAutomatic && header.colourType == 3;
    const uint64_t perBand = std::max<uint64_t>(1, options.bandBytes / (plan.rowBytes + 1));
    plan.rowsPerBand = static_cast<uint32_t>(std::min<uint64_t>(perBand, header.height));
    plan.bands = static_cast<uint32_t>((uint64_t{header.height} + plan.rowsPerBand - 1) / plan.rowsPerBand);
    return plan;
}

// Filters rows [y0, y1) into `out`, one after another with their filter bytes.
void filterRange(const Plan& plan, Worker& w, uint32_t y0, uint32_t y1, FilterChoice choice, uint8_t* out) {
    const size_t rb = plan.rowBytes, stride = rb + 1, bpp = plan.bytesPerPixel;
    const bool needsPrev = choice != FilterChoice::None && choice != FilterChoice::Sub;
    std::vector<uint8_t>& prev = w.above;
    std::vector<uint8_t>& cur = w.current;
    prev.resize(rb);
    cur.resize(rb);
    bool havePrev = false;
    if (needsPrev && y0 > 0) {
        (*plan.rows)(y0 - 1, prev.data());
        havePrev = true;
    }
    for (uint32_t y = y0; y < y1; ++y, out += stride) {
        (*plan.rows)(y, cur.data());
        const uint8_t* above = havePrev ? prev.data() : nullptr;
        switch (choice) {
        case FilterChoice::None:
        case FilterChoice::PerBand:  // decided per band before this
            filterRow(kNone, cur.data(), above, rb, bpp, out);
            break;
        case FilterChoice::Sub: filterRow(kSub, cur.data(), above, rb, bpp, out); break;
        case FilterChoice::Up: filterRow(kUp, cur.data(), above, rb, bpp, out); break;
        case FilterChoice::Average: filterRow(kAverage, cur.data(), above, rb, bpp, out); break;
        case FilterChoice::Paeth: filterRow(kPaeth, cur.data(), above, rb, bpp, out); break;
        case FilterChoice::PerRow:
            filterRow(smallestFilter(cur.data(), above, rb, bpp), cur.data(), above, rb, bpp, out);
            break;
        }
        if (needsPrev) {
            std::swap(prev, cur);
            havePrev = true;
        }
    }
}

// Deflates one band into `out`. `dictionary` is the stream's last bytes
// before the band, so that matches reach back across the band's start as
// they would in one stream.
void deflateBand(Worker& w, const uint8_t* in, size_t size, const uint8_t* dictionary, size_t dictionarySize,
                 int level, int strategy, bool last, std::vector<uint8_t>& out) {
    Deflater& z = w.deflater(level, strategy);
    if (dictionarySize > 0 && !z.prime(dictionary, dictionarySize)) throw std::bad_alloc();
    if (!z.run(in, size, last, out)) throw std::bad_alloc();
}

uint32_t bandStart(const Plan& plan, uint32_t index) { return index * plan.rowsPerBand; }
uint32_t bandEnd(const Plan& plan, uint32_t index) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{index} * plan.rowsPerBand + plan.rowsPerBand,
                                                    plan.header->height));
}

// A band's filters. PerBand: a band whose bytes mostly repeat the byte above
// (a screenshot's flat areas and repeated lines) is filtered per row, which
// turns them into zeros that deflate takes quickly; others (a dithered photo,
// whose indices are no quantities) stay unfiltered. Decided from the band's
// rows alone, so that the band after it, which filters the band's last rows
// again for its window, decides alike.
FilterChoice measureBandFilter(const Plan& plan, Worker& w, uint32_t index) {
    const uint32_t y0 = bandStart(plan, index), y1 = bandEnd(plan, index);
    const size_t rb = plan.rowBytes;
    std::vector<uint8_t>& prev = w.above;
    std::vector<uint8_t>& cur = w.current;
    prev.resize(rb);
    cur.resize(rb);
    uint64_t same = 0, all = 0;
    if (y0 > 0) (*plan.rows)(y0 - 1, prev.data());
    for (uint32_t y = y0; y < y1; ++y) {
        (*plan.rows)(y, cur.data());
        if (y > 0) {
            same += sameBytes(prev.data(), cur.data(), rb);
            all += rb;
        }
        std::swap(prev, cur);
    }
    // Deflated whole, a band gains from the filters only where nearly every
    // byte repeats the one above (windows and flat chrome); with fewer repeats
    // (text, gradients, dithered panes) the matches a row apart find them
    // unfiltered, and the filters scatter the rest: 17 in 20 held on every
    // screenshot kind of bench/makepictures. zlib's bands take less.
    if (plan.joined) return all > 0 && same * 20 > all * 17 ? FilterChoice::PerRow : FilterChoice::None;
    return all > 0 && same * 2 > all ? FilterChoice::PerRow : FilterChoice::None;
}

// The band's filters, measured once: whichever band asks first stores the
// choice (two asking at once measure alike).
FilterChoice bandFilter(const Plan& plan, Worker& w, uint32_t index) {
    if (plan.options->filter != FilterChoice::PerBand) return plan.options->filter;
    const int known = plan.choices[index].load(std::memory_order_relaxed);
    if (known != kUnknown) return static_cast<FilterChoice>(known);
    const FilterChoice choice = measureBandFilter(plan, w, index);
    plan.choices[index].store(static_cast<int>(choice), std::memory_order_relaxed);
    return choice;
}

// The rows band `index` reads, from the top: its own, those before it that
// make up its window, the row above those (their filters' row above) and,
// for the bands those rows belong to, what their filter choice reads.
uint32_t topRowRead(const Plan& plan, uint32_t index) {
    const size_t stride = plan.rowBytes + 1;
    const uint32_t y0 = bandStart(plan, index);
    if (plan.joined) return y0 == 0 ? 0 : y0 - 1;
    const uint32_t back = static_cast<uint32_t>(std::min<uint64_t>(y0, (kWindow + stride - 1) / stride));
    const uint32_t first = y0 - back;
    const uint32_t ownerStart = bandStart(plan, first / plan.rowsPerBand);
    return std::min(first, ownerStart) == 0 ? 0 : std::min(first, ownerStart) - 1;
}

#if defined(CLP_HAVE_LIBDEFLATE)
// A band of a joined plan: filtered as it chooses, deflated whole by
// libdeflate and made to join the next band's stream.
void compressJoined(const Plan& plan, uint32_t index, Worker& w, Band& band) {
    const uint32_t y0 = bandStart(plan, index), y1 = bandEnd(plan, index);
    const size_t stride = plan.rowBytes + 1;
    const bool one = plan.bands == 1;
    const FilterChoice choice = one ? FilterChoice::None : bandFilter(plan, w, index);
    std::vector<uint8_t>& filtered = w.filtered;
    filtered.resize(stride * (y1 - y0));
    filterRange(plan, w, y0, y1, choice, filtered.data());
    const uint8_t* in = filtered.data();
    const size_t size = filtered.size();
    band.data.clear();
    band.rawBytes = size;
    band.adler = adlerOf(in, size);
    if (index == 0) putZlibHeader(band.data, one ? kWholeLevel : kJoinedLevel);
    const size_t headerBytes = band.data.size();
    deflateWhole(one ? kWholeLevel : kJoinedLevel, in, size, band.data);
    // Long repeats (ramps, flat fills), unfiltered: the harder search finds
    // longer matches, and costs little where so little is left.
    if (!one && choice == FilterChoice::None && (band.data.size() - headerBytes) * 32 < size) {
        band.data.resize(headerBytes);
        deflateWhole(kRepeatsLevel, in, size, band.data);
    }
    if (index + 1 < plan.bands && !deflatejoin::makeJoinable(band.data, headerBytes))
        throw std::runtime_error("a band's deflate stream did not join");
    static const uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
    band.crc = crcOf(crcOf(0, kIdat, 4), band.data.data(), band.data.size());
}
#endif

// Fills `band` (its buffers kept from its last use) with band `index`.
void compressBand(const Plan& plan, uint32_t index, Worker& w, Band& band) {
#if defined(CLP_HAVE_LIBDEFLATE)
    if (plan.joined) {
        compressJoined(plan, index, w, band);
        return;
    }
#endif
    const uint32_t y0 = bandStart(plan, index), y1 = bandEnd(plan, index);
    const size_t stride = plan.rowBytes + 1;
    // The rows before the band that make up deflate's 32 KiB window, filtered
    // again here as the bands they belong to filtered them.
    const uint32_t back = static_cast<uint32_t>(std::min<uint64_t>(y0, (kWindow + stride - 1) / stride));
    std::vector<uint8_t>& filtered = w.filtered;
    filtered.resize(stride * (y1 - y0 + back));
    const FilterChoice choice = bandFilter(plan, w, index);
    for (uint32_t y = y0 - back; y < y0;) {
        const uint32_t owner = y / plan.rowsPerBand;
        const uint32_t until = std::min(y0, bandEnd(plan, owner));
        filterRange(plan, w, y, until, bandFilter(plan, w, owner), filtered.data() + stride * (y - (y0 - back)));
        y = until;
    }
    filterRange(plan, w, y0, y1, choice, filtered.data() + stride * back);
    const size_t lead = stride * back;
    const uint8_t* in = filtered.data() + lead;
    const size_t size = filtered.size() - lead;
    const size_t dictionarySize = std::min(lead, kWindow);
    const uint8_t* dictionary = in - dictionarySize;

    band.data.clear();
    band.rawBytes = size;
    band.adler = adlerOf(in, size);
    const bool last = index + 1 == plan.bands;
    const Options& o = *plan.options;
    if (index == 0) putZlibHeader(band.data, o.level == kAutomatic ? kAutoLevel : o.level);
    const size_t headerBytes = band.data.size();
    band.data.reserve(headerBytes + size / 2 + 1024);
    if (o.level != kAutomatic) {
        const int strategy = choice == FilterChoice::None ? Z_DEFAULT_STRATEGY : Z_FILTERED;
        deflateBand(w, in, size, dictionary, dictionarySize, o.level, strategy, last, band.data);
    } else if (o.filter == FilterChoice::PerBand) {
        // Filtered, the repeats are zeros and level 6 finds as much as 7 does unfiltered.
        deflateBand(w, in, size, dictionary, dictionarySize, choice == FilterChoice::None ? kAutoLevel : kAutoLevel - 1,
                    Z_DEFAULT_STRATEGY, last, band.data);
    } else if (choice == FilterChoice::None) {
        deflateBand(w, in, size, dictionary, dictionarySize, kAutoLevel, Z_DEFAULT_STRATEGY, last, band.data);
    } else {
        // Filtered true colour: runs only first. Grain leaves deflate's
        // searches next to nothing to find, and runs cost a fraction of the
        // time; a band that runs shrink well has repeats worth searching for.
        deflateBand(w, in, size, nullptr, 0, 1, Z_RLE, last, band.data);
        if (static_cast<double>(band.data.size() - headerBytes) < kSearchBelow * static_cast<double>(size)) {
            std::vector<uint8_t>& searched = w.searched;
            searched.assign(band.data.begin(), band.data.begin() + static_cast<std::ptrdiff_t>(headerBytes));
            searched.reserve(band.data.size());
            deflateBand(w, in, size, dictionary, dictionarySize, kAutoLevel, Z_DEFAULT_STRATEGY, last, searched);
            if (searched.size() < band.data.size()) band.data.swap(searched);
        }
    }
    static const uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
    band.crc = crcOf(crcOf(0, kIdat, 4), band.data.data(), band.data.size());
}

bool writeChunk(const Sink& sink, const char* type, const uint8_t* data, size_t size) {
    uint8_t head[8];
    putBig32(head, static_cast<uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uint8_t tail[4];
    putBig32(tail, crcOf(crcOf(0, head + 4, 4), data, size));
    return sink(head, 8) && (size == 0 || sink(data, size)) && sink(tail, 4);
}

// Signature, IHDR, PLTE, pHYs.
bool writeHead(const Header& header, const Sink& sink) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t ihdr[13];
    putBig32(ihdr, header.width);
    putBig32(ihdr + 4, header.height);
    ihdr[8] = static_cast<uint8_t>(header.bitDepth);
    ihdr[9] = static_cast<uint8_t>(header.colourType);
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
    if (!sink(kSignature, 8) || !writeChunk(sink, "IHDR", ihdr, sizeof ihdr)) return false;
    if (header.colourType == 3 && !writeChunk(sink, "PLTE", header.palette.data(), header.palette.size()))
        return false;
    if (header.xPixelsPerMetre > 0 && header.yPixelsPerMetre > 0) {
        uint8_t phys[9];
        putBig32(phys, header.xPixelsPerMetre);
        putBig32(phys + 4, header.yPixelsPerMetre);
        phys[8] = 1;  // the unit is the metre
        if (!writeChunk(sink, "pHYs", phys, sizeof phys)) return false;
    }
    for (const Header::Chunk& c : header.chunks)
        if (!writeChunk(sink, c.type, c.data.data(), c.data.size())) return false;
    return true;
}

// Band after band in order, each its IDAT chunk (or several, past the chunk
// limit); the last band carries the stream's adler32, combined in `adler`.
bool writeBand(const Sink& sink, Band& band, bool last, uint32_t& adler) {
    adler = static_cast<uint32_t>(adler32_combine(adler, band.adler, static_cast<z_off_t>(band.rawBytes)));
    if (last) {
        uint8_t tail[4];
        putBig32(tail, adler);
        band.data.insert(band.data.end(), tail, tail + 4);
        band.crc = crcOf(band.crc, tail, 4);
    }
    if (band.data.size() <= kChunkLimit) {
        uint8_t head[8], crc[4];
        putBig32(head, static_cast<uint32_t>(band.data.size()));
        std::memcpy(head + 4, "IDAT", 4);
        putBig32(crc, band.crc);
        return sink(head, 8) && sink(band.data.data(), band.data.size()) && sink(crc, 4);
    }
    bool ok = true;
    for (size_t at = 0; ok && at < band.data.size(); at += kChunkLimit)
        ok = writeChunk(sink, "IDAT", band.data.data() + at, std::min(kChunkLimit, band.data.size() - at));
    return ok;
}

Result failureOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return {"out of memory"};
    } catch (const std::exception& e) {
        return {e.what()};
    }
    return {"failed"};
}

}  // namespace

size_t Header::rowBytes() const {
    const int channels = colourType == 2 ? 3 : colourType == 6 ? 4 : colourType == 4 ? 2 : 1;
    return static_cast<size_t>((uint64_t{width} * static_cast<uint64_t>(channels * bitDepth) + 7) / 8);
}

size_t Header::bytesPerPixel() const {
    const int channels = colourType == 2 ? 3 : colourType == 6 ? 4 : colourType == 4 ? 2 : 1;
    return static_cast<size_t>(std::max(1, channels * bitDepth / 8));
}

void filterRow(Filter type, const uint8_t* row, const uint8_t* prev, size_t bytes, size_t bpp, uint8_t* out) {
    out[0] = type;
    uint8_t* o = out + 1;
    const size_t lead = std::min(bpp, bytes);
    switch (type) {
    case kNone: std::memcpy(o, row, bytes); return;
    case kSub:
        std::memcpy(o, row, lead);
        for (size_t i = bpp; i < bytes; ++i) o[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
        return;
    case kUp:
        if (!prev) {
            std::memcpy(o, row, bytes);
            return;
        }
        for (size_t i = 0; i < bytes; ++i) o[i] = static_cast<uint8_t>(row[i] - prev[i]);
        return;
    case kAverage:
        if (!prev) {
            std::memcpy(o, row, lead);
            for (size_t i = bpp; i < bytes; ++i) o[i] = static_cast<uint8_t>(row[i] - (row[i - bpp] >> 1));
            return;
        }
        for (size_t i = 0; i < lead; ++i) o[i] = static_cast<uint8_t>(row[i] - (prev[i] >> 1));
        filterSpan<kAverage>(row, prev, lead, bytes, bpp, o);
        return;
    case kPaeth:
        // With no row above, the predictor is always the left neighbour.
        if (!prev) {
            filterRow(kSub, row, prev, bytes, bpp, out);
            out[0] = kPaeth;
            return;
        }
        for (size_t i = 0; i < lead; ++i) o[i] = static_cast<uint8_t>(row[i] - prev[i]);
        filterSpan<kPaeth>(row, prev, lead, bytes, bpp, o);
        return;
    }
}

Filter smallestFilter(const uint8_t* row, const uint8_t* prev, size_t bytes, size_t bpp) {
    const size_t lead = std::min(bpp, bytes);
    uint64_t best = sumBelow<kNone>(row, prev, 0, bytes, bpp, 0, std::numeric_limits<uint64_t>::max());
    Filter type = kNone;
    // Sums only as far as they can still win; a strictly smaller sum wins,
    // so the first type of the smallest sum does.
    const auto weigh = [&](Filter t, uint64_t sum) {
        if (sum < best) {
            best = sum;
            type = t;
        }
    };
    uint64_t leadSum = 0;
    for (size_t i = 0; i < lead; ++i) leadSum += magnitudeOf(row[i]);
    weigh(kSub, sumBelow<kSub>(row, prev, lead, bytes, bpp, leadSum, best));
    if (!prev) {
        // Up is None here and Paeth is Sub: equal sums, which never win.
        // Average reads zeros above (one row a picture: byte by byte).
        uint64_t sum = leadSum;
        for (size_t i = lead; i < bytes && sum < best; ++i)
            sum += magnitudeOf(static_cast<uint8_t>(row[i] - (row[i - bpp] >> 1)));
        weigh(kAverage, sum);
        return type;
    }
    weigh(kUp, sumBelow<kUp>(row, prev, 0, bytes, bpp, 0, best));
    uint64_t averageLead = 0, paethLead = 0;
    for (size_t i = 0; i < lead; ++i) {
        averageLead += magnitudeOf(static_cast<uint8_t>(row[i] - (prev[i] >> 1)));
        paethLead += magnitudeOf(static_cast<uint8_t>(row[i] - prev[i]));
    }
    weigh(kAverage, sumBelow<kAverage>(row, prev, lead, bytes, bpp, averageLead, best));
    weigh(kPaeth, sumBelow<kPaeth>(row, prev, lead, bytes, bpp, paethLead, best));
    return type;
}

Options optionsFor(const Header& header, int level, unsigned threads) {
    Options o;
    o.level = level;
    o.threads = std::max(1u, threads);
    // Palette indices are not quantities: differences between neighbours
    // only scatter them, but for rows that repeat the row above (PerBand
    // tells). True colour gains from a filter chosen per row.
    const bool trueColour = header.colourType != 3 && header.bitDepth == 8;
    o.filter = level == 0 ? FilterChoice::None
               : trueColour ? FilterChoice::PerRow
               : level == kAutomatic ? FilterChoice::PerBand
                                     : FilterChoice::None;
    // Joined bands start with an empty window: fewer, larger ones lose less
    // of it (0.3 % on the bench screenshots against 0.8 % at 256 KiB).
    if (kJoinedStreams && level == kAutomatic && header.colourType == 3) {
        o.bandBytes = size_t{1} << 19;
        // Each worker holds a band and a compressor of 652 KiB (two where a
        // band is searched again): more workers put a 4096 x 4096 screenshot
        // past 1.2 x its pixels + 16 MiB, and eight outrun zlib's fourteen.
        o.threads = std::min(o.threads, kJoinedThreads);
    }
    return o;
}

Result write(const Header& header, const RowSource& rows, const Options& options, const Sink& sink) {
    if (header.width == 0 || header.height == 0 || header.width > 0x7fffffffu || header.height > 0x7fffffffu)
        return {"PNG sizes run from 1 to 2^31 - 1"};
    if (options.level < kAutomatic || options.level > 9) return {"zlib levels run from 0 to 9"};
    Plan plan = planFor(header, rows, options);
    std::unique_ptr<std::atomic<int>[]> choices;
    try {
        choices = std::make_unique<std::atomic<int>[]>(plan.bands);
    } catch (const std::bad_alloc&) {
        return {"out of memory"};
    }
    for (uint32_t i = 0; i < plan.bands; ++i) choices[i].store(kUnknown, std::memory_order_relaxed);
    plan.choices = choices.get();

    const Result sinkFailed{"write failed", true};
    if (!writeHead(header, sink)) return sinkFailed;

    // Bands are made by `threads` workers and written here in order. A
    // worker takes band i only once band i - slots is written, so at most
    // `slots` bands are held, each slot's buffers used again and again.
    const unsigned threads = static_cast<unsigned>(std::min<uint64_t>(std::max(1u, options.threads), plan.bands));
    const size_t slotCount = threads > 1 ? size_t{threads} + 1 : 1;
    std::vector<Band> slots(slotCount);
    std::vector<char> ready(slotCount, 0);
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t next = 0, written = 0;
    bool stop = false;
    std::exception_ptr failure;

    auto work = [&](Worker& w, bool once) {
        for (;;) {
            uint32_t index;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || next >= plan.bands || next < written + slotCount; });
                if (stop || next >= plan.bands) return;
                index = next++;
            }
            try {
                compressBand(plan, index, w, slots[index % slotCount]);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
                stop = true;
                changed.notify_all();
                return;
            }
            {
                std::lock_guard lock(mutex);
                ready[index % slotCount] = 1;
            }
            changed.notify_all();
            if (once) return;
        }
    };
    std::vector<std::thread> pool;
    std::vector<Worker> workers(threads);
    // Joined however the write ends.
    struct Joiner {
        std::vector<std::thread>& pool;
        std::mutex& mutex;
        bool& stop;
        std::condition_variable& changed;
        ~Joiner() {
            {
                std::lock_guard lock(mutex);
                stop = true;
            }
            changed.notify_all();
            for (auto& t : pool) t.join();
        }
    } joiner{pool, mutex, stop, changed};
    if (threads > 1) {
        try {
            for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work, std::ref(workers[i]), false);
        } catch (const std::system_error&) {
            // Fewer threads than asked: those there are do the work; with
            // none, this thread makes each band in its turn below.
        }
    }
    uint32_t adler = 1;
    Worker& own = workers[0];
    for (; written < plan.bands;) {
        const size_t slot = written % slotCount;
        if (pool.empty()) {
            work(own, true);
        }
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return ready[slot] || failure; });
            if (failure) break;
        }
        if (!writeBand(sink, slots[slot], written + 1 == plan.bands, adler)) return sinkFailed;  // the joiner stops the workers
        {
            std::lock_guard lock(mutex);
            ready[slot] = 0;
            ++written;
        }
        changed.notify_all();
    }
    if (failure) return failureOf(failure);
    if (!writeChunk(sink, "IEND", nullptr, 0)) return sinkFailed;
    return {};
}

struct RisingWriter::State {
    Header header;
    Options options;
    size_t givenBytes = 0;
    Convert convert;
    RowSource rows;
    Plan plan{};
    std::unique_ptr<std::atomic<int>[]> choices;
    Result verdict;
    // Per band: the given rows while a band that reads them is not made,
    // its compressed share of the stream, the top row it reads, and the
    // last band below it that reads its rows.
    std::vector<std::vector<uint8_t>> stored;
    std::vector<Band> made;
    std::vector<uint32_t> top;
    std::vector<uint32_t> lastReader;
    std::vector<char> done;
    std::vector<std::vector<uint8_t>> spare;  // storage given back, for the next band
    std::vector<uint32_t> returned;           // bands a worker gave back for want of memory
    // Counted from the bottom band up: bands whose rows are all in (with
    // those they read), taken by a worker, made; storage given back.
    uint32_t given = 0;  // rows
    uint32_t ready = 0, taken = 0, finished = 0, released = 0;
    size_t held = 0, maxHeld = 0;
    unsigned active = 0;  // workers of the pool still at work
    bool stop = false;
    std::exception_ptr failure;
    std::mutex mutex;
    // The caller waits on `changed` (a band made, storage given back, a
    // failure); the pool on `bandReady`, one worker woken a band: waking
    // every worker at every event cost more in the kernel than the filters.
    std::condition_variable changed;
    std::condition_variable bandReady;
    std::vector<Worker> workers;  // the last one is the caller's own
    std::vector<std::thread> pool;

    uint32_t bands() const { return plan.bands; }
    uint32_t bandFromBottom(uint32_t n) const { return plan.bands - 1 - n; }

    bool workWaiting() const { return taken < ready || !returned.empty(); }

    // Makes the next ready band; false when none is ready (or the write is
    // stopped, or `w`, a worker of the pool, ran out of memory: it gives the
    // band back for another worker or the caller, and stops). Holds `lock`
    // but while the band is made.
    bool makeOne(std::unique_lock<std::mutex>& lock, Worker& w, bool pooled) {
        if (stop || !workWaiting()) return false;
        uint32_t index;
        if (!returned.empty()) {
            index = returned.back();
            returned.pop_back();
        } else {
            index = bandFromBottom(taken++);
        }
        lock.unlock();
        std::exception_ptr failed;
        bool outOfMemory = false;
        try {
            compressBand(plan, index, w, made[index]);
            Band& b = made[index];
            // The band is kept until the end: give back what deflate did not use.
            if (b.data.capacity() > b.data.size() + b.data.size() / 4 + (size_t{1} << 16)) b.data.shrink_to_fit();
        } catch (const std::bad_alloc&) {
            failed = std::current_exception();
            outOfMemory = true;
        } catch (...) {
            failed = std::current_exception();
        }
        if (outOfMemory && pooled) {
            w = Worker();
            made[index] = Band();
            lock.lock();
            returned.push_back(index);
            --active;
            changed.notify_all();
            bandReady.notify_one();
            return false;
        }
        lock.lock();
        if (failed) {
            if (!failure) failure = failed;
            stop = true;
            bandReady.notify_all();
        } else {
            done[index] = 1;
            ++finished;
            releaseRead();
        }
        changed.notify_all();
        return true;
    }

    // Gives back the storage of bands that no band still to be made reads.
    void releaseRead() {
        while (released < bands()) {
            const uint32_t j = bandFromBottom(released);
            if (stored[j].empty() && given < plan.header->height) break;  // not begun
            for (uint32_t i = j; i <= lastReader[j]; ++i)
                if (!done[i]) return;
            if (!stored[j].empty()) {
                spare.push_back(std::move(stored[j]));
                stored[j] = std::vector<uint8_t>();
                --held;
            }
            ++released;
        }
    }

    void work(Worker& w) {
        std::unique_lock lock(mutex);
        for (;;) {
            bandReady.wait(lock, [&] { return stop || workWaiting(); });
            if (stop) return;
            const unsigned before = active;
            if (!makeOne(lock, w, true) && active < before) return;
        }
    }

    // The caller's own thread makes what the pool cannot.
    void makeHere(std::unique_lock<std::mutex>& lock) {
        while (makeOne(lock, workers.back(), false)) {
        }
    }
};

RisingWriter::RisingWriter(const Header& header, size_t givenBytes, Convert convert, const Options& options)
    : state_(std::make_unique<State>()) {
    State& st = *state_;
    st.header = header;
    st.options = options;
    st.givenBytes = givenBytes;
    st.convert = std::move(convert);
    if (header.width == 0 || header.height == 0 || header.width > 0x7fffffffu || header.height > 0x7fffffffu) {
        st.verdict = {"PNG sizes run from 1 to 2^31 - 1"};
        return;
    }
    if (options.level < kAutomatic || options.level > 9) {
        st.verdict = {"zlib levels run from 0 to 9"};
        return;
    }
    State* self = &st;
    st.rows = [self](uint32_t y, uint8_t* out) {
        const uint32_t band = y / self->plan.rowsPerBand;
        const size_t at = static_cast<size_t>(y - band * self->plan.rowsPerBand) * self->givenBytes;
        self->convert(y, self->stored[band].data() + at, out);
    };
    st.plan = planFor(st.header, st.rows, st.options);
    const uint32_t bands = st.plan.bands;
    try {
        st.choices = std::make_unique<std::atomic<int>[]>(bands);
        st.stored.resize(bands);
        st.made.resize(bands);
        st.top.resize(bands);
        st.lastReader.resize(bands);
        st.done.assign(bands, 0);
        // Room for every band up front: the workers push onto these, and a
        // failed allocation there would end the process, not the write.
        st.spare.reserve(bands);
        st.returned.reserve(bands);
        st.pool.reserve(static_cast<size_t>(std::min<uint64_t>(std::max(1u, options.threads), bands)));
    } catch (const std::bad_alloc&) {
        st.verdict = {"out of memory"};
        return;
    }
    for (uint32_t i = 0; i < bands; ++i) {
        st.choices[i].store(kUnknown, std::memory_order_relaxed);
        st.top[i] = topRowRead(st.plan, i);
    }
    st.plan.choices = st.choices.get();
    // top[] does not fall from band to band: the readers of band j are j up
    // to the last band whose top row is above j's end.
    for (uint32_t j = 0, i = 0; j < bands; ++j) {
        i = std::max(i, j);
        while (i + 1 < bands && st.top[i + 1] < bandEnd(st.plan, j)) ++i;
        st.lastReader[j] = i;
    }
    const unsigned threads = static_cast<unsigned>(std::min<uint64_t>(std::max(1u, options.threads), bands));
    // Joined bands are larger: as many bytes held as of zlib's bands.
    st.maxHeld = st.plan.joined ? size_t{threads} + 3 : size_t{threads} * 2 + 4;
    st.workers.resize(threads + 1);
    if (threads > 1) {
        try {
            for (unsigned i = 0; i < threads; ++i) {
                {
                    std::lock_guard lock(st.mutex);
                    ++st.active;
                }
                try {
                    st.pool.emplace_back(&State::work, &st, std::ref(st.workers[i]));
                } catch (...) {
                    std::lock_guard lock(st.mutex);
                    --st.active;
                    throw;
                }
            }
        } catch (const std::system_error&) {
            // Fewer threads than asked: those there are do the work; with
            // none, the caller makes each band as it becomes ready.
        }
    }
}

RisingWriter::~RisingWriter() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->changed.notify_all();
    state_->bandReady.notify_all();
    for (auto& t : state_->pool) t.join();
}

const Result& RisingWriter::ok() const { return state_->verdict; }

Result RisingWriter::row(const uint8_t* given) {
    State& st = *state_;
    if (!st.verdict) return st.verdict;
    const uint32_t height = st.header.height;
    std::unique_lock lock(st.mutex);
    if (st.failure) return failureOf(st.failure);
    if (st.given >= height) return {"more rows than the picture has"};
    const uint32_t y = height - 1 - st.given;
    const uint32_t band = y / st.plan.rowsPerBand;
    if (st.stored[band].empty()) {
        // The band's bottom row: its storage, once a band made gives some
        // back (or memory does).
        const size_t size = static_cast<size_t>(st.plan.rowsPerBand) * st.givenBytes;
        for (;;) {
            if (st.active == 0) st.makeHere(lock);
            if (st.failure) return failureOf(st.failure);
            const bool coming = st.workWaiting() || st.finished + st.returned.size() < st.taken;
            if (st.held < st.maxHeld) {
                try {
                    if (!st.spare.empty()) {
                        st.stored[band] = std::move(st.spare.back());
                        st.spare.pop_back();
                    }
                    st.stored[band].resize(size);
                    break;
                } catch (const std::bad_alloc&) {
                    if (!coming) return {"out of memory"};
                }
            }
            if (!coming) {
                if (st.held >= st.maxHeld) st.maxHeld = st.held + 1;  // nothing will give any back
                continue;
            }
            st.changed.wait(lock);
        }
        ++st.held;
    }
    const size_t at = static_cast<size_t>(y - band * st.plan.rowsPerBand) * st.givenBytes;
    // This band is no worker's yet: its rows are written here alone.
    lock.unlock();
    std::memcpy(st.stored[band].data() + at, given, st.givenBytes);
    lock.lock();
    ++st.given;
    const uint32_t before = st.ready;
    while (st.ready < st.bands() && height - st.top[st.bandFromBottom(st.ready)] <= st.given) ++st.ready;
    for (uint32_t k = before; k < st.ready; ++k) st.bandReady.notify_one();
    if (st.active == 0) st.makeHere(lock);
    if (st.failure) return failureOf(st.failure);
    return {};
}

Result RisingWriter::finish(const Header& header, const Sink& sink) {
    State& st = *state_;
    if (!st.verdict) return st.verdict;
    {
        std::unique_lock lock(st.mutex);
        if (st.given != st.header.height) return {"rows missing"};
        // Every band is ready now: this thread makes bands too, and those
        // the workers give back.
        while (!st.failure && st.finished < st.bands()) {
            st.makeHere(lock);
            if (st.failure || st.finished == st.bands()) break;
            st.changed.wait(lock);
        }
        if (st.failure) return failureOf(st.failure);
    }
    const Result sinkFailed{"write failed", true};
    Header head = st.header;
    head.palette = header.palette;
    head.chunks = header.chunks;
    if (!writeHead(head, sink)) return sinkFailed;
    uint32_t adler = 1;
    for (uint32_t i = 0; i < st.bands(); ++i)
        if (!writeBand(sink, st.made[i], i + 1 == st.bands(), adler)) return sinkFailed;
    if (!writeChunk(sink, "IEND", nullptr, 0)) return sinkFailed;
    return {};
}

}  // namespace clptool::pngwrite
