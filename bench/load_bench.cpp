// fltLoad of whole clipboard files in process: 8-bit uncompressed, RLE8 and
// RLE4 (through loadMemory) and 24-bit, into a target bitmap through the
// storing row sink. Throughput is in bytes of decoded pixel data; the peak
// counters say what the load holds besides the target.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "support/clpfiles.h"
#include "zkhost.h"
#include "zkservices.h"

// Times fltLoad on clipboard files that are made once and read again in every pass. Each benchmark
// hands runLoad a picture name and a DibKind; fileFor turns them into a path before timing starts,
// and loadInto does one load. The target is either one bitmap that each pass fills again or, in
// the NewTarget variants, a bitmap made and freed inside the timed loop, so the gap between the
// two is the cost of the target itself.
extern "C" int32_t fltLoad(LoadRequest* request);

namespace {

using clpbench::DibKind;

constexpr int32_t kSize = 4096;

struct Files {
    clpbench::TempDir dir;
    std::map<std::string, std::string> paths;
};

// The pictures are made once per process and kept in the page cache.
const std::string& fileFor(const std::string& name, bool photo, DibKind kind) {
    // A hit looks at the name alone, so a name must always come with the same photo and kind;
    // otherwise the caller gets the file of whoever asked first.
    static Files files;
    auto it = files.paths.find(name);
    if (it != files.paths.end()) return it->second;
    const clpbench::Picture picture = photo ? clpbench::photoPicture(kSize, kSize, 2)
                                            : clpbench::screenshotPicture(kSize, kSize, 1);
    const std::string path = (files.dir / (name + ".clp")).string();
    clptest::writeFile(path, clpbench::clipboardFile(clpbench::packedDib(picture, kind), 8));
    // A std::map keeps its elements in place, so the returned reference holds while later files
    // are added.
    return files.paths.emplace(name, path).first->second;
}

// The request borrows the characters of path, which must live until fltLoad returns; fields not
// set here stay zero.
int32_t loadInto(const std::string& path, BitmapRecord* target) {
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = target;
    request.rowSink = &zkStoreRowSink;
    request.loadMemory = &zkLoadMemory;
    return fltLoad(&request);
}

void runLoad(benchmark::State& state, const std::string& name, bool photo, DibKind kind,
             bool newTarget) {
    const std::string& path = fileFor(name, photo, kind);
    const int32_t bpp = clpbench::dibBitsPerPixel(kind);
    BitmapRecord target{};
    auto make = [&] { return zkHostCreateBitmap(&target, kSize, kSize, bpp, nullptr, 0, ROW_ORDER_BOTTOM_UP); };
    if (!newTarget && make() != CLP_OK) {
        state.SkipWithError("no target bitmap");
        return;
    }
    clpbench::PeakMemory peak;
    peak.start();
    for (auto _ : state) {
        if (newTarget && make() != CLP_OK) {
            state.SkipWithError("no target bitmap");
            break;
        }
        const int32_t status = loadInto(path, &target);
        // Freed before the status is looked at, so a failed load leaves no new target behind when
        // the loop breaks.
        if (newTarget) zkHostFreeBitmap(&target);
        if (status != CLP_OK) {
            state.SkipWithError("load failed");
            break;
        }
    }
    peak.report(state);
    if (!newTarget) zkHostFreeBitmap(&target);
    // Counted from the decoded rows, so RLE and plain files compare: at 24 bits a row is 12288
    // bytes and a pass 50331648.
    const int64_t pixelBytes = int64_t{kSize} * static_cast<int64_t>(clptest::strideOf(kSize, bpp));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pixelBytes);
}

void BM_LoadRgb8(benchmark::State& s) { runLoad(s, "shot8", false, DibKind::Rgb8, false); }
void BM_LoadRgb8NewTarget(benchmark::State& s) { runLoad(s, "shot8", false, DibKind::Rgb8, true); }
void BM_LoadRle8Screenshot(benchmark::State& s) { runLoad(s, "shot8rle", false, DibKind::Rle8, false); }
void BM_LoadRle8Photo(benchmark::State& s) { runLoad(s, "photo8rle", true, DibKind::Rle8, false); }
void BM_LoadRle4Screenshot(benchmark::State& s) { runLoad(s, "shot4rle", false, DibKind::Rle4, false); }
void BM_LoadRgb24(benchmark::State& s) { runLoad(s, "photo24", true, DibKind::Rgb24, false); }
void BM_LoadRgb24NewTarget(benchmark::State& s) { runLoad(s, "photo24", true, DibKind::Rgb24, true); }

// Without UseRealTime the rate is worked out from CPU time.
BENCHMARK(BM_LoadRgb8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRgb8NewTarget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRle8Screenshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRle8Photo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRle4Screenshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRgb24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRgb24NewTarget)->Unit(benchmark::kMillisecond);

}  // namespace
