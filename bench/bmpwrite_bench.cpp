// An RLE8 picture decoded into a BMP file as clptool's decode does it: the
// kernel's loadMemory expands the stream, the rows are copied out in turn
// (zkCopyRow), gathered in 256 KiB buffers and written to a file; the writes
// either on the same thread or on a second one (WriteBehind) while the next
// buffer fills. Throughput is in bytes of the file. The file is removed,
// untimed, before each run, as bench/compare does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include <unistd.h>

#include "bmpfiles.h"
#include "pictures.h"
#include "writebehind.h"
#include "zkhost.h"
#include "zkservices.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBuffer = size_t{1} << 18;

const std::vector<uint8_t>& rleFile(int32_t side) {
    static std::map<int32_t, std::vector<uint8_t>> cache;
    auto it = cache.find(side);
    if (it == cache.end()) {
        const clpbench::Picture p = clpbench::screenshotPicture(side, side, 1);
        it = cache.emplace(side, clpbench::bmpFile(p, clpbench::BmpCoding::Rle8)).first;
    }
    return it->second;
}

fs::path outputPath() {
    return fs::temp_directory_path() / ("clpbench-bmpwrite-" + std::to_string(::getpid()) + ".bmp");
}

// One decode into `path`; false when anything failed.
bool decodeToFile(const std::vector<uint8_t>& file, const fs::path& path, bool behind) {
    BitmapRecord record{};
    if (zkLoadMemory(file.data(), &record, BITMAP_RECORD_SIZE, 0, 1, file.size(), nullptr, nullptr) != CLP_OK)
        return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        zkFreeBitmap(&record);
        return false;
    }
    std::setvbuf(f, nullptr, _IONBF, 0);
    const auto stride = static_cast<size_t>(record.bytesPerLine);
    std::vector<uint8_t> row(stride), buffer(kBuffer);
    size_t used = 0;
    bool ok = true;
    std::unique_ptr<clptool::WriteBehind> writer;
    if (behind)
        writer = std::make_unique<clptool::WriteBehind>(
            [f](const uint8_t* b, size_t n) { return std::fwrite(b, 1, n, f) == n; });
    auto flush = [&] {
        if (used == 0) return true;
        const bool done = writer ? writer->hand(buffer, used) : std::fwrite(buffer.data(), 1, used, f) == used;
        used = 0;
        return done;
    };
    zkBeginRowAccess(&record, 0);
    for (int32_t y = 0; ok && y < record.height; ++y) {
        if (zkCopyRow(&record, row.data(), static_cast<uint32_t>(y), static_cast<uint32_t>(stride)) !=
            static_cast<int32_t>(stride)) {
            ok = false;
            break;
        }
        if (used + stride > buffer.size()) ok = flush();
        std::memcpy(buffer.data() + used, row.data(), stride);
        used += stride;
    }
    zkEndRowAccess(&record, 1, ok ? 1 : 0);
    ok = ok && flush();
    if (writer) ok = writer->drain() && ok;
    writer.reset();
    ok = std::fclose(f) == 0 && ok;
    zkFreeBitmap(&record);
    return ok;
}

void BM_RleToBmpFile(benchmark::State& state) {
    const auto side = static_cast<int32_t>(state.range(0));
    const bool behind = state.range(1) != 0;
    const std::vector<uint8_t>& file = rleFile(side);
    const fs::path path = outputPath();
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove(path, ec);
        state.ResumeTiming();
        if (!decodeToFile(file, path, behind)) {
            state.SkipWithError("decode or write failed");
            break;
        }
    }
    std::error_code ec;
    fs::remove(path, ec);
    state.SetBytesProcessed(static_cast<int64_t>(side) * side * state.iterations());
    state.SetLabel(behind ? "write behind" : "same thread");
}

}  // namespace

BENCHMARK(BM_RleToBmpFile)
    ->ArgNames({"side", "behind"})
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Args({8192, 0})
    ->Args({8192, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
