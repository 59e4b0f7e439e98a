// fltSave of a whole picture in process at each depth the filter writes, from
// a source bitmap of that depth (no depth conversion), to a file in the page
// cache; and once an 8-bit source lowered to 4 bits whose indices fit, which
// the save source repacks without reducing colours. Throughput is in bytes of
// source pixel data.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "support/clpfiles.h"
#include "zkhost.h"
#include "zkservices.h"

extern "C" int32_t fltSave(SaveRequest* request);

namespace {

using clpbench::DibKind;

constexpr int32_t kSize = 4096;

// A bottom-up source bitmap holding the picture's pixels at `bpp`.
bool makeSource(BitmapRecord* source, const clpbench::Picture& picture, DibKind kind) {
    const int32_t bpp = clpbench::dibBitsPerPixel(kind);
    const uint32_t colours = clpbench::dibColours(kind);
    if (zkHostCreateBitmap(source, picture.width, picture.height, bpp, picture.palette.data(),
                           static_cast<int32_t>(colours), ROW_ORDER_BOTTOM_UP) != CLP_OK)
        return false;
    // The packed DIB's rows are the stored rows, bottom first.
    const clpbench::Bytes dib = clpbench::packedDib(picture, kind);
    const size_t stride = static_cast<size_t>(source->bytesPerLine);
    const uint8_t* pixels = dib.data() + 40 + 4 * colours;
    for (int32_t y = 0; y < picture.height; ++y)
        std::memcpy(zkHostBitmapRow(source, y), pixels + y * stride, stride);
    return true;
}

// `saveBits` 0 saves at the source's depth.
void runSave(benchmark::State& state, bool photo, DibKind kind, bool rle, int32_t saveBits = 0) {
    static clpbench::TempDir dir;
    clpbench::Picture picture = photo ? clpbench::photoPicture(kSize, kSize, 2)
                                      : clpbench::screenshotPicture(kSize, kSize, 1);
    for (uint8_t& i : picture.indices)
        if (saveBits) i &= static_cast<uint8_t>((1 << saveBits) - 1);
    BitmapRecord source{};
    if (!makeSource(&source, picture, kind)) {
        state.SkipWithError("no source bitmap");
        return;
    }
    const std::string path = (dir / "out.clp").string();
    clpbench::PeakMemory peak;
    peak.start();
    for (auto _ : state) {
        SaveRequest r{};
        clptest::aimSaveRequest(r, path.c_str(), &source, saveBits ? saveBits : clpbench::dibBitsPerPixel(kind),
                                rle ? CLP_RLE_FORMAT_ID : 0, {zkPrepareSource, zkReleaseSource, zkGetSourceRow});
        if (fltSave(&r) != CLP_OK) {
            state.SkipWithError("save failed");
            break;
        }
    }
    peak.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{kSize} *
                            source.bytesPerLine);
    std::error_code ignored;
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path, ignored)) / (1024.0 * 1024.0);
    zkHostFreeBitmap(&source);
}

void BM_Save1(benchmark::State& s) { runSave(s, false, DibKind::Rgb1, false); }
void BM_Save4(benchmark::State& s) { runSave(s, false, DibKind::Rgb4, false); }
void BM_Save8(benchmark::State& s) { runSave(s, false, DibKind::Rgb8, false); }
void BM_Save8Rle8Screenshot(benchmark::State& s) { runSave(s, false, DibKind::Rgb8, true); }
void BM_Save8Rle8Photo(benchmark::State& s) { runSave(s, true, DibKind::Rgb8, true); }
void BM_Save24(benchmark::State& s) { runSave(s, true, DibKind::Rgb24, false); }
void BM_Save8As4IndicesFit(benchmark::State& s) { runSave(s, false, DibKind::Rgb8, false, 4); }

BENCHMARK(BM_Save1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save8Rle8Screenshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save8Rle8Photo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save8As4IndicesFit)->Unit(benchmark::kMillisecond);

}  // namespace
