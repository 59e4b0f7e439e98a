#include "pngwrite.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <limits>
#include <system_error>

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

// The filter's output read as signed bytes, summed by magnitude.
uint64_t magnitude(const uint8_t* p, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<uint64_t>(std::abs(static_cast<int>(static_cast<int8_t>(p[i]))));
    return sum;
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
struct Worker {
    std::vector<uint8_t> filtered;
    std::vector<uint8_t> searched;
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
};

// Filters rows [y0, y1) into `out`, one after another with their filter bytes.
void filterRange(const Plan& plan, uint32_t y0, uint32_t y1, FilterChoice choice, uint8_t* out) {
    const size_t rb = plan.rowBytes, stride = rb + 1, bpp = plan.bytesPerPixel;
    const bool needsPrev = choice != FilterChoice::None && choice != FilterChoice::Sub;
    std::vector<uint8_t> prev(needsPrev ? rb : 0), cur(rb);
    std::vector<uint8_t> trial(choice == FilterChoice::PerRow ? stride * 4 : 0);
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
        case FilterChoice::PerRow: {
            // Unfiltered straight into place; the others beside it.
            filterRow(kNone, cur.data(), above, rb, bpp, out);
            uint64_t best = magnitude(out + 1, rb);
            const uint8_t* bestAt = out;
            for (int t = 1; t <= 4; ++t) {
                uint8_t* at = trial.data() + stride * static_cast<size_t>(t - 1);
                filterRow(static_cast<Filter>(t), cur.data(), above, rb, bpp, at);
                const uint64_t m = magnitude(at + 1, rb);
                if (m < best) {
                    best = m;
                    bestAt = at;
                }
            }
            if (bestAt != out) std::memcpy(out, bestAt, stride);
            break;
        }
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
FilterChoice bandFilter(const Plan& plan, uint32_t index) {
    if (plan.options->filter != FilterChoice::PerBand) return plan.options->filter;
    const uint32_t y0 = bandStart(plan, index), y1 = bandEnd(plan, index);
    const size_t rb = plan.rowBytes;
    std::vector<uint8_t> prev(rb), cur(rb);
    uint64_t same = 0, all = 0;
    if (y0 > 0) (*plan.rows)(y0 - 1, prev.data());
    for (uint32_t y = y0; y < y1; ++y) {
        (*plan.rows)(y, cur.data());
        if (y > 0) {
            for (size_t i = 0; i < rb; ++i) same += prev[i] == cur[i];
            all += rb;
        }
        std::swap(prev, cur);
    }
    return all > 0 && same * 2 > all ? FilterChoice::PerRow : FilterChoice::None;
}

// Fills `band` (its buffers kept from its last use) with band `index`.
void compressBand(const Plan& plan, uint32_t index, Worker& w, Band& band) {
    const uint32_t y0 = bandStart(plan, index), y1 = bandEnd(plan, index);
    const size_t stride = plan.rowBytes + 1;
    // The rows before the band that make up deflate's 32 KiB window, filtered
    // again here as the bands they belong to filtered them.
    const uint32_t back = static_cast<uint32_t>(std::min<uint64_t>(y0, (kWindow + stride - 1) / stride));
    std::vector<uint8_t>& filtered = w.filtered;
    filtered.resize(stride * (y1 - y0 + back));
    const FilterChoice choice = bandFilter(plan, index);
    for (uint32_t y = y0 - back; y < y0;) {
        const uint32_t owner = y / plan.rowsPerBand;
        const uint32_t until = std::min(y0, bandEnd(plan, owner));
        filterRange(plan, y, until, bandFilter(plan, owner), filtered.data() + stride * (y - (y0 - back)));
        y = until;
    }
    filterRange(plan, y0, y1, choice, filtered.data() + stride * back);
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
        for (size_t i = bpp; i < bytes; ++i)
            o[i] = static_cast<uint8_t>(row[i] - ((unsigned{row[i - bpp]} + prev[i]) >> 1));
        return;
    case kPaeth:
        // With no row above, the predictor is always the left neighbour.
        if (!prev) {
            filterRow(kSub, row, prev, bytes, bpp, out);
            out[0] = kPaeth;
            return;
        }
        for (size_t i = 0; i < lead; ++i) o[i] = static_cast<uint8_t>(row[i] - prev[i]);
        for (size_t i = bpp; i < bytes; ++i)
            o[i] = static_cast<uint8_t>(row[i] - paeth(row[i - bpp], prev[i], prev[i - bpp]));
        return;
    }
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
    return o;
}

Result write(const Header& header, const RowSource& rows, const Options& options, const Sink& sink) {
    if (header.width == 0 || header.height == 0 || header.width > 0x7fffffffu || header.height > 0x7fffffffu)
        return {"PNG sizes run from 1 to 2^31 - 1"};
    if (options.level < kAutomatic || options.level > 9) return {"zlib levels run from 0 to 9"};
    Plan plan{&header, &rows, &options, header.rowBytes(), header.bytesPerPixel(), 0, 0};
    const uint64_t perBand = std::max<uint64_t>(1, options.bandBytes / (plan.rowBytes + 1));
    plan.rowsPerBand = static_cast<uint32_t>(std::min<uint64_t>(perBand, header.height));
    plan.bands = static_cast<uint32_t>((uint64_t{header.height} + plan.rowsPerBand - 1) / plan.rowsPerBand);

    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t ihdr[13];
    putBig32(ihdr, header.width);
    putBig32(ihdr + 4, header.height);
    ihdr[8] = static_cast<uint8_t>(header.bitDepth);
    ihdr[9] = static_cast<uint8_t>(header.colourType);
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
    const Result sinkFailed{"write failed", true};
    if (!sink(kSignature, 8) || !writeChunk(sink, "IHDR", ihdr, sizeof ihdr)) return sinkFailed;
    if (header.colourType == 3 && !writeChunk(sink, "PLTE", header.palette.data(), header.palette.size()))
        return sinkFailed;
    if (header.xPixelsPerMetre > 0 && header.yPixelsPerMetre > 0) {
        uint8_t phys[9];
        putBig32(phys, header.xPixelsPerMetre);
        putBig32(phys + 4, header.yPixelsPerMetre);
        phys[8] = 1;  // the unit is the metre
        if (!writeChunk(sink, "pHYs", phys, sizeof phys)) return sinkFailed;
    }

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
        Band& band = slots[slot];
        adler = static_cast<uint32_t>(adler32_combine(adler, band.adler, static_cast<z_off_t>(band.rawBytes)));
        if (written + 1 == plan.bands) {
            uint8_t tail[4];
            putBig32(tail, adler);
            band.data.insert(band.data.end(), tail, tail + 4);
            band.crc = crcOf(band.crc, tail, 4);
        }
        bool ok = true;
        if (band.data.size() <= kChunkLimit) {
            uint8_t head[8], crc[4];
            putBig32(head, static_cast<uint32_t>(band.data.size()));
            std::memcpy(head + 4, "IDAT", 4);
            putBig32(crc, band.crc);
            ok = sink(head, 8) && sink(band.data.data(), band.data.size()) && sink(crc, 4);
        } else {
            for (size_t at = 0; ok && at < band.data.size(); at += kChunkLimit)
                ok = writeChunk(sink, "IDAT", band.data.data() + at, std::min(kChunkLimit, band.data.size() - at));
        }
        if (!ok) return sinkFailed;  // the joiner stops the workers
        {
            std::lock_guard lock(mutex);
            ready[slot] = 0;
            ++written;
        }
        changed.notify_all();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::bad_alloc&) {
            return {"out of memory"};
        } catch (const std::exception& e) {
            return {e.what()};
        }
    }
    if (!writeChunk(sink, "IEND", nullptr, 0)) return sinkFailed;
    return {};
}

}  // namespace clptool::pngwrite
