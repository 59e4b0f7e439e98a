// The RLE8 row encoder on 8-bit rows of screenshot-like, photo-like and
// worst-case pictures; throughput is in bytes of input.
#include <benchmark/benchmark.h>

#include <vector>

#include "filter_internal.h"
#include "support/pictures.h"

namespace {

// Full-HD rows hold 1920 index bytes, so one iteration encodes 2,073,600 bytes of input.
constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;

void encodePicture(benchmark::State& state, const clpbench::Picture& picture) {
    // One buffer serves every row and is overwritten each time. Two bytes per pixel covers a row
    // whose pixels each become their own count and value pair, and the last two bytes hold the
    // row's end code: 3842 bytes for a width of 1920.
    std::vector<uint8_t> out(2 * static_cast<size_t>(picture.width) + 2);
    uint64_t encoded = 0;
    for (auto _ : state) {
        // Cleared in each iteration, so that after the loop it holds the size of one picture and
        // the ratio doesn't grow with the iteration count.
        encoded = 0;
        for (int32_t y = 0; y < picture.height; ++y) {
            uint32_t length = 0;
            auto row = picture.row(y);
            int32_t status = encodeRle8Row(row.data(), static_cast<uint32_t>(row.size()), out.data(),
                                           &length, y == picture.height - 1);
            if (status != CLP_OK) {
                state.SkipWithError("encoder failed");
                return;
            }
            encoded += length;
        }
        // Both calls make the compiler assume the buffer is read, so the encoder's stores can't be
        // dropped as unused.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(picture.pixelCount()));
    // Encoded bytes per input byte: below 1 the rows shrank, above 1 they grew.
    state.counters["ratio"] = static_cast<double>(encoded) / static_cast<double>(picture.pixelCount());
}

void BM_Rle8Screenshot(benchmark::State& state) {
    // Static, so the picture is built on the first call only, although the library may call the
    // function again while it settles on an iteration count.
    static const clpbench::Picture picture = clpbench::screenshotPicture(kWidth, kHeight, 1);
    encodePicture(state, picture);
}
void BM_Rle8Photo(benchmark::State& state) {
    static const clpbench::Picture picture = clpbench::photoPicture(kWidth, kHeight, 2);
    encodePicture(state, picture);
}
void BM_Rle8WorstNoise(benchmark::State& state) {
    static const clpbench::Picture picture =
        clpbench::worstCasePicture(kWidth, kHeight, 3, clpbench::WorstCase::Noise);
    encodePicture(state, picture);
}
void BM_Rle8WorstAlternating(benchmark::State& state) {
    static const clpbench::Picture picture =
        clpbench::worstCasePicture(kWidth, kHeight, 4, clpbench::WorstCase::Alternating);
    encodePicture(state, picture);
}
void BM_Rle8WorstPairs(benchmark::State& state) {
    static const clpbench::Picture picture =
        clpbench::worstCasePicture(kWidth, kHeight, 5, clpbench::WorstCase::Pairs);
    encodePicture(state, picture);
}

BENCHMARK(BM_Rle8Screenshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rle8Photo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rle8WorstNoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rle8WorstAlternating)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rle8WorstPairs)->Unit(benchmark::kMillisecond);

}  // namespace
