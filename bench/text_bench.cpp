// fltInfo and fltLoad of a clipboard file holding a CF_TEXT entry: measuring
// for the probe, then drawing every line into a 1-bit target. Throughput is in
// bytes of text; the rows delivered are counted as well.
#include <benchmark/benchmark.h>

#include <string>

#include "support/clpfiles.h"
#include "zkhost.h"
#include "zkservices.h"

extern "C" {
int32_t fltInfo(InfoRequest* request);
int32_t fltLoad(LoadRequest* request);
}

namespace {

void BM_TextLoad(benchmark::State& state) {
    // Static because the library may call this function several times per argument while it
    // settles the iteration count; the line count in the file name keeps text100.clp and
    // text2000.clp apart.
    static clpbench::TempDir dir;
    const int32_t lines = static_cast<int32_t>(state.range(0));
    const clpbench::Bytes text = clpbench::textPayload(lines, 80, 7);
    const std::string path = (dir / ("text" + std::to_string(lines) + ".clp")).string();
    clptest::writeFile(path, clpbench::clipboardFile(text, 1));
    clpbench::PeakMemory peak;
    peak.start();
    int64_t rows = 0;
    for (auto _ : state) {
        ImageDescription d{};
        InfoRequest info{};
        info.fileHandle = zkOpenFile(path.c_str(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
        info.description = &d;
        const int32_t probed = fltInfo(&info);
        zkCloseFile(info.fileHandle);
        BitmapRecord target{};
        // The order matters: the description's size and depth are used only once the probe has
        // succeeded.
        if (probed != CLP_OK || zkHostCreateBitmap(&target, d.width, d.height, d.bitsPerPixel, nullptr,
                                                   0, ROW_ORDER_BOTTOM_UP) != CLP_OK) {
            // SkipWithError only marks the run as failed, so the loop has to be left by hand.
            state.SkipWithError("probe failed");
            break;
        }
        LoadRequest request{};
        request.fileName = path.c_str();
        request.bitmap = &target;
        request.rowSink = &zkStoreRowSink;
        request.loadMemory = &zkLoadMemory;
        const int32_t status = fltLoad(&request);
        // The height comes from the probe, not from a count in the sink; it is one iteration's
        // figure, hence the multiplication below.
        rows = d.height;
        // Freed before the status is looked at, so a failed load also releases its target.
        zkHostFreeBitmap(&target);
        if (status != CLP_OK) {
            state.SkipWithError("load failed");
            break;
        }
    }
    peak.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["rows"] = static_cast<double>(rows);
    // kIsRate divides by elapsed time: 2000 rows over 50 iterations in 4 s give 25000.
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TextLoad)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
