// PNG writing in process, to choose the compressor: libpng over zlib (what
// clptool used before), our band writer over zlib (filters, levels, threads)
// and, where the build has it, libdeflate on the whole filtered picture in
// one call (it has no streaming interface, so no bands and no threads). The
// pictures are bench/compare's: a 24-bit photo with grain and an 8-bit
// screenshot, 4096 x 4096. Throughput is in bytes of raw rows; "out_MiB" is
// the file's size.
#include <benchmark/benchmark.h>

#include <png.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#if defined(CLP_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include "pngwrite.h"
#include "support/pictures.h"

namespace {

using clptool::pngwrite::FilterChoice;

constexpr int32_t kSize = 4096;

// Raw PNG rows, top first: RGB for the photo, indices for the screenshot.
struct Raw {
    clptool::pngwrite::Header header;
    std::vector<uint8_t> bytes;
    const uint8_t* row(uint32_t y) const { return bytes.data() + header.rowBytes() * y; }
};

const Raw& photo() {
    static const Raw raw = [] {
        const clpbench::Picture p = clpbench::truePhotoPicture(kSize, kSize, 3);
        Raw r;
        r.header.width = r.header.height = kSize;
        r.header.colourType = 2;
        r.bytes = p.bgr;
        for (size_t i = 0; i + 2 < r.bytes.size(); i += 3) std::swap(r.bytes[i], r.bytes[i + 2]);
        return r;
    }();
    return raw;
}

const Raw& screenshot() {
    static const Raw raw = [] {
        const clpbench::Picture p = clpbench::screenshotPicture(kSize, kSize, 1);
        Raw r;
        r.header.width = r.header.height = kSize;
        r.header.colourType = 3;
        for (size_t i = 0; i < 256; ++i)
            r.header.palette.insert(r.header.palette.end(),
                                    {p.palette[4 * i + 2], p.palette[4 * i + 1], p.palette[4 * i]});
        r.bytes = p.indices;
        return r;
    }();
    return raw;
}

const Raw& pictureFor(int64_t which) { return which == 0 ? photo() : screenshot(); }

void finish(benchmark::State& state, const Raw& raw, size_t outBytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.bytes.size()));
    state.counters["out_MiB"] = static_cast<double>(outBytes) / 1048576.0;
}

// Our writer: args picture (0 photo, 1 screenshot), level, filter, threads.
void BM_BandWriter(benchmark::State& state) {
    const Raw& raw = pictureFor(state.range(0));
    clptool::pngwrite::Options o;
    o.level = static_cast<int>(state.range(1));
    o.filter = static_cast<FilterChoice>(state.range(2));
    o.threads = static_cast<unsigned>(state.range(3));
    const size_t rb = raw.header.rowBytes();
    size_t out = 0;
    for (auto _ : state) {
        out = 0;
        const auto r = clptool::pngwrite::write(
            raw.header, [&](uint32_t y, uint8_t* to) { std::memcpy(to, raw.row(y), rb); }, o,
            [&](const uint8_t*, size_t n) {
                out += n;
                return true;
            });
        if (!r) state.SkipWithError(r.error.c_str());
    }
    finish(state, raw, out);
}
// Level -1 is the writer's own choice; FilterChoice: 0 none, 1 sub, 3 average,
// 4 paeth, 5 per row, 6 per band (what clptool uses for palettes). Level 0
// with per row filters: the choice's cost with deflate only storing.
BENCHMARK(BM_BandWriter)
    ->ArgNames({"pic", "level", "filter", "threads"})
    ->Args({0, -1, 5, 1})->Args({0, -1, 5, 4})->Args({0, -1, 5, 8})
    ->Args({0, 1, 1, 1})->Args({0, 1, 5, 1})->Args({0, 4, 5, 1})->Args({0, 6, 3, 1})->Args({0, 6, 5, 8})
    ->Args({1, -1, 6, 1})->Args({1, -1, 6, 4})->Args({1, -1, 6, 8})->Args({1, -1, 0, 8})
    ->Args({1, 1, 0, 1})->Args({1, 6, 0, 1})->Args({1, 9, 0, 8})
    ->Args({0, 0, 5, 1})->Args({1, 0, 5, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Rows delivered bottom row first, as a load delivers them: held in a fresh
// picture and written after the last (what clptool did), or given to the
// rising writer, which compresses bands while later rows come. Args:
// picture (0 photo, 1 screenshot), rising (0 held, 1 rising), threads.
void BM_DeliveredRows(benchmark::State& state) {
    const Raw& raw = pictureFor(state.range(0));
    const bool rising = state.range(1) != 0;
    const clptool::pngwrite::Options o =
        clptool::pngwrite::optionsFor(raw.header, clptool::pngwrite::kAutomatic, static_cast<unsigned>(state.range(2)));
    const size_t rb = raw.header.rowBytes();
    const uint32_t h = raw.header.height;
    size_t out = 0;
    const auto sink = [&](const uint8_t*, size_t n) {
        out += n;
        return true;
    };
    for (auto _ : state) {
        out = 0;
        clptool::pngwrite::Result r;
        if (rising) {
            clptool::pngwrite::RisingWriter w(
                raw.header, rb, [rb](uint32_t, const uint8_t* in, uint8_t* to) { std::memcpy(to, in, rb); }, o);
            for (uint32_t y = h; r && y-- > 0;) r = w.row(raw.row(y));
            if (r) r = w.finish(raw.header, sink);
        } else {
            std::unique_ptr<uint8_t[]> held(new uint8_t[rb * h]);
            for (uint32_t y = h; y-- > 0;) std::memcpy(held.get() + rb * y, raw.row(y), rb);
            r = clptool::pngwrite::write(
                raw.header, [&](uint32_t y, uint8_t* to) { std::memcpy(to, held.get() + rb * y, rb); }, o, sink);
        }
        if (!r) state.SkipWithError(r.error.c_str());
    }
    finish(state, raw, out);
    state.SetLabel(rising ? "rising" : "held, then written");
}
BENCHMARK(BM_DeliveredRows)
    ->ArgNames({"pic", "rising", "threads"})
    ->Args({0, 0, 8})->Args({0, 1, 8})->Args({1, 0, 8})->Args({1, 1, 8})->Args({1, 0, 1})->Args({1, 1, 1})
    ->Args({1, 1, 16})  // the most threads clptool gives the writer
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The filters alone, on the photo: a band's work before deflate.
void BM_FilterRows(benchmark::State& state) {
    const Raw& raw = photo();
    const size_t rb = raw.header.rowBytes();
    std::vector<uint8_t> out(rb + 1);
    const auto type = static_cast<clptool::pngwrite::Filter>(state.range(0));
    for (auto _ : state) {
        for (uint32_t y = 0; y < raw.header.height; ++y) {
            clptool::pngwrite::filterRow(type, raw.row(y), y ? raw.row(y - 1) : nullptr, rb, 3, out.data());
            benchmark::DoNotOptimize(out.data());
        }
    }
    finish(state, raw, 0);
}
BENCHMARK(BM_FilterRows)->ArgName("type")->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The per-row choice alone, every row of a picture against the row above:
// args picture (0 photo, 3 bytes a pixel; 1 screenshot, 1 byte).
void BM_SmallestFilter(benchmark::State& state) {
    const Raw& raw = pictureFor(state.range(0));
    const size_t rb = raw.header.rowBytes(), bpp = raw.header.bytesPerPixel();
    for (auto _ : state) {
        for (uint32_t y = 0; y < raw.header.height; ++y) {
            auto t = clptool::pngwrite::smallestFilter(raw.row(y), y ? raw.row(y - 1) : nullptr, rb, bpp);
            benchmark::DoNotOptimize(t);
        }
    }
    finish(state, raw, 0);
}
BENCHMARK(BM_SmallestFilter)->ArgName("pic")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWrite() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// libpng over zlib, one thread: args picture, level, filter mask (libpng's
// PNG_FILTER_* bits; 0xf8 every filter, chosen per row).
void BM_Libpng(benchmark::State& state) {
    const Raw& raw = pictureFor(state.range(0));
    size_t out = 0;
    for (auto _ : state) {
        out = 0;
        PngWrite w;
        w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        w.info = png_create_info_struct(w.png);
        if (setjmp(png_jmpbuf(w.png))) {
            state.SkipWithError("libpng failed");
            break;
        }
        png_set_write_fn(
            w.png, &out, [](png_structp p, png_bytep, png_size_t n) { *static_cast<size_t*>(png_get_io_ptr(p)) += n; },
            nullptr);
        png_set_compression_level(w.png, static_cast<int>(state.range(1)));
        const bool palette = raw.header.colourType == 3;
        png_set_IHDR(w.png, w.info, raw.header.width, raw.header.height, 8,
                     palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (palette)
            png_set_PLTE(w.png, w.info, reinterpret_cast<png_const_colorp>(raw.header.palette.data()), 256);
        png_set_filter(w.png, PNG_FILTER_TYPE_BASE, static_cast<int>(state.range(2)));
        png_write_info(w.png, w.info);
        for (uint32_t y = 0; y < raw.header.height; ++y) png_write_row(w.png, raw.row(y));
        png_write_end(w.png, nullptr);
    }
    finish(state, raw, out);
}
BENCHMARK(BM_Libpng)
    ->ArgNames({"pic", "level", "filters"})
    ->Args({0, 1, PNG_FILTER_SUB})->Args({0, 6, PNG_ALL_FILTERS})->Args({1, 1, PNG_FILTER_NONE})
    ->Args({1, 6, PNG_FILTER_NONE})->Args({1, 9, PNG_FILTER_NONE})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

#if defined(CLP_HAVE_LIBDEFLATE)
// libdeflate: the picture filtered per row (timed too), then one zlib stream
// in one call, one thread: args picture, level.
void BM_Libdeflate(benchmark::State& state) {
    const Raw& raw = pictureFor(state.range(0));
    const size_t rb = raw.header.rowBytes();
    const bool palette = raw.header.colourType == 3;
    const int level = static_cast<int>(state.range(1));
    size_t out = 0;
    std::vector<uint8_t> filtered((rb + 1) * raw.header.height), trial((rb + 1) * 5);
    for (auto _ : state) {
        for (uint32_t y = 0; y < raw.header.height; ++y) {
            uint8_t* to = filtered.data() + (rb + 1) * y;
            const uint8_t* above = y ? raw.row(y - 1) : nullptr;
            if (palette) {
                clptool::pngwrite::filterRow(clptool::pngwrite::kNone, raw.row(y), above, rb, 1, to);
                continue;
            }
            uint64_t best = ~uint64_t{0};
            int bestType = 0;
            for (int t = 0; t < 5; ++t) {
                uint8_t* at = trial.data() + (rb + 1) * static_cast<size_t>(t);
                clptool::pngwrite::filterRow(static_cast<clptool::pngwrite::Filter>(t), raw.row(y), above, rb, 3, at);
                uint64_t m = 0;
                for (size_t i = 1; i <= rb; ++i) m += static_cast<uint64_t>(std::abs(static_cast<int8_t>(at[i])));
                if (m < best) best = m, bestType = t;
            }
            std::memcpy(to, trial.data() + (rb + 1) * static_cast<size_t>(bestType), rb + 1);
        }
        std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(
            libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
        std::vector<uint8_t> z(libdeflate_zlib_compress_bound(c.get(), filtered.size()));
        out = libdeflate_zlib_compress(c.get(), filtered.data(), filtered.size(), z.data(), z.size());
        benchmark::DoNotOptimize(z.data());
    }
    finish(state, raw, out);
}
BENCHMARK(BM_Libdeflate)
    ->ArgNames({"pic", "level"})
    ->Args({0, 1})->Args({0, 4})->Args({0, 6})->Args({1, 1})->Args({1, 6})->Args({1, 9})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
#endif

}  // namespace
