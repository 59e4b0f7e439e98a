// Colour reduction by our save services: a true-colour photo to 8 bits (and
// to 4) through zkPrepareSource and every row fetched, as a save does, on one
// thread and on all the process may use. Throughput is in source pixels.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/clpfiles.h"
#include "savesource.h"
#include "zkhost.h"
#include "zkservices.h"

namespace {

constexpr int32_t kSize = 2048;

void setThreads(int threads) {
    const std::string n = std::to_string(threads);
#if defined(_WIN32)
    _putenv_s("ZORV_THREADS", threads ? n.c_str() : "");
#else
    if (threads) setenv("ZORV_THREADS", n.c_str(), 1);
    else unsetenv("ZORV_THREADS");
#endif
}

// state.range(0): target bits; range(1): 1 to dither; range(2): threads (0: all).
void BM_Reduce(benchmark::State& state) {
    const int32_t bpp = static_cast<int32_t>(state.range(0));
    const uint32_t flags = state.range(1) ? 0u : ZK_SAVE_FLAG_NO_DITHER;
    setThreads(static_cast<int>(state.range(2)));
    static const clpbench::Picture photo = clpbench::truePhotoPicture(kSize, kSize, 2);
    BitmapRecord source{};
    if (zkHostCreateBitmap(&source, kSize, kSize, 24, nullptr, 0, ROW_ORDER_BOTTOM_UP) != CLP_OK) {
        state.SkipWithError("no source bitmap");
        return;
    }
    for (int32_t y = 0; y < kSize; ++y)
        std::memcpy(zkHostBitmapRow(&source, kSize - 1 - y), photo.bgr.data() + size_t{3} * kSize * y,
                    size_t{3} * kSize);
    clpbench::PeakMemory peak;
    peak.start();
    for (auto _ : state) {
        BitmapRecord* prepared = nullptr;
        uint8_t* row = nullptr;
        uint8_t* palette = nullptr;
        uint32_t f = flags;
        if (zkPrepareSource(&source, &prepared, bpp, &f, &row, 1, 0, 0, &palette) != CLP_OK) {
            state.SkipWithError("prepare failed");
            break;
        }
        for (int32_t r = 0; r < kSize; ++r)
            if (zkGetSourceRow(&source, prepared, row, r, 1, f, 0, 0, palette) != CLP_OK) {
                state.SkipWithError("row failed");
                break;
            }
        benchmark::DoNotOptimize(row[0]);
        zkReleaseSource(&source, &prepared, &f, &row, &palette);
    }
    peak.report(state);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSize * kSize);
    zkHostFreeBitmap(&source);
    setThreads(0);
}

BENCHMARK(BM_Reduce)
    ->ArgNames({"bpp", "dither", "threads"})
    ->Args({8, 1, 1})
    ->Args({8, 1, 0})
    ->Args({8, 0, 1})
    ->Args({4, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
