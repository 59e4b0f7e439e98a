// loadMemory on large 8-bit and 4-bit pictures, in MB/s of decoded pixels
// (one byte per pixel, whatever the depth); and ImageMagick's convert decoding the very same BMP files in the
// same run (wall time of `convert FILE null:`, process start included, with
// the start-up alone measured beside it), so that the figures compare as a
// ratio. The convert runs are skipped when ImageMagick is not installed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bmpfiles.h"
#include "clpfiles.h"
#include "clpfixture.h"
#include "hosttools.h"
#include "pictures.h"
#include "zkhost.h"
#include "zkservices.h"

namespace {

namespace fs = std::filesystem;
using clpbench::BmpCoding;
using clptest::Bytes;

// The benchmark names below spell this size out as 4096, so they must change with it.
constexpr int32_t kSide = 4096;

enum class Sample {
    ScreenshotRle8,
    PhotoRle8,
    PairsRle8,
    NoiseRle8,
    ScreenshotRgb8,
    ScreenshotRle4,
    PhotoRle4,
    PairsRle4,
    Tiny
};

// The pixel count is kept beside the bytes because the size of an RLE file does not tell how much
// it decodes to.
struct SampleFile {
    Bytes bytes;
    uint64_t pixels = 0;
};

// Builds a sample on first use and hands out a reference into the cache, which stays valid as
// other samples are added. Callers fetch it before their timed loop, so making and encoding the
// picture is not measured.
const SampleFile& sample(Sample s) {
    static std::map<Sample, SampleFile> cache;
    auto it = cache.find(s);
    if (it != cache.end()) return it->second;
    clpbench::Picture p;
    // RLE8 unless a case says otherwise; Tiny relies on this too.
    BmpCoding coding = BmpCoding::Rle8;
    switch (s) {
    case Sample::ScreenshotRle8: p = clpbench::screenshotPicture(kSide, kSide, 1); break;
    case Sample::PhotoRle8: p = clpbench::photoPicture(kSide, kSide, 2); break;
    case Sample::PairsRle8: p = clpbench::worstCasePicture(kSide, kSide, 3, clpbench::WorstCase::Pairs); break;
    case Sample::NoiseRle8: p = clpbench::worstCasePicture(kSide, kSide, 4, clpbench::WorstCase::Noise); break;
    case Sample::ScreenshotRgb8:
        p = clpbench::screenshotPicture(kSide, kSide, 1);
        coding = BmpCoding::Rgb8;
        break;
    case Sample::Tiny: p = clpbench::screenshotPicture(1, 1, 1); break;
    case Sample::ScreenshotRle4:
    case Sample::PhotoRle4:
    case Sample::PairsRle4: {
        // The same pictures in 16 colours (index & 15), by the clipboard
        // files' RLE4 coder.
        p = s == Sample::ScreenshotRle4 ? clpbench::screenshotPicture(kSide, kSide, 1)
            : s == Sample::PhotoRle4    ? clpbench::photoPicture(kSide, kSide, 2)
                                        : clpbench::worstCasePicture(kSide, kSide, 3, clpbench::WorstCase::Pairs);
        // The RLE4 samples are packed as a DIB first and then wrapped as a BMP file, so they
        // return from here and never reach the bmpFile call below, where coding would still say
        // RLE8.
        const auto kind = clpbench::DibKind::Rle4;
        SampleFile f{clpbench::bmpFileOfDib(clpbench::packedDib(p, kind), clpbench::dibColours(kind)),
                     p.pixelCount()};
        return cache.emplace(s, std::move(f)).first->second;
    }
    }
    SampleFile f{clpbench::bmpFile(p, coding), p.pixelCount()};
    return cache.emplace(s, std::move(f)).first->second;
}

// Turns pixels and passes into rates. Ten passes over 4096 x 4096 pixels are 167.8 million bytes;
// done in half a second, decoded_MB shows about 335.5. fileMB carries no rate flag and is simply
// the encoded size in millions of bytes.
void reportPixels(benchmark::State& state, const SampleFile& f) {
    const auto bytes = static_cast<int64_t>(f.pixels) * state.iterations();
    state.SetBytesProcessed(bytes);
    state.counters["decoded_MB"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["fileMB"] = static_cast<double>(f.bytes.size()) / 1e6;
}

void BM_LoadMemory(benchmark::State& state, Sample s) {
    const SampleFile& f = sample(s);
    for (auto _ : state) {
        // A fresh zeroed record for each pass, so nothing from the pass before reaches the loader.
        BitmapRecord record{};
        const int32_t status = zkLoadMemory(f.bytes.data(), &record, BITMAP_RECORD_SIZE, 0, 1, f.bytes.size(),
                                            nullptr, nullptr);
        if (status != CLP_OK) {
            state.SkipWithError("loadMemory refused the picture");
            break;
        }
        // Makes the result count as used, so the optimiser cannot treat the decode as dead work.
        benchmark::DoNotOptimize(zkHostBitmapRow(&record, 0));
        // Released within the timed loop: the figure includes the freeing, and memory does not
        // grow with the number of passes.
        zkFreeBitmap(&record);
    }
    reportPixels(state, f);
}

// ---------------------------------------------------------------------------
// ImageMagick on the same files

using clptest::findOnPath;
using clptest::shellQuote;

// A private directory with the sample files and an ImageMagick policy whose
// resource limits hold a 4096 x 4096 picture in memory (the system policy
// may cap it low enough to push the pixels to disk).
class Workspace {
public:
    Workspace() {
        const Bytes policy = toBytes(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policymap>\n"
            "  <policy domain=\"resource\" name=\"memory\" value=\"4GiB\"/>\n"
            "  <policy domain=\"resource\" name=\"map\" value=\"8GiB\"/>\n"
            "  <policy domain=\"resource\" name=\"area\" value=\"4GP\"/>\n"
            "  <policy domain=\"resource\" name=\"disk\" value=\"16GiB\"/>\n"
            "  <policy domain=\"resource\" name=\"width\" value=\"64KP\"/>\n"
            "  <policy domain=\"resource\" name=\"height\" value=\"64KP\"/>\n"
            "</policymap>\n");
        dir_.write("policy.xml", policy);
        // The first name found wins, so the names that carry the ImageMagick version are preferred
        // and plain convert is the last resort.
        for (const char* n : {"convert-im6.q16", "convert-im6", "magick", "convert"}) {
            if (auto p = findOnPath(n)) {
                tool_ = *p;
                break;
            }
        }
    }
    // Empty when none of the names is on the path. Check it before calling command, which
    // dereferences it.
    const std::optional<std::string>& tool() const { return tool_; }

    // The sample's file on disk, written on first use.
    std::string file(Sample s) {
        const std::string name = "sample" + std::to_string(static_cast<int>(s)) + ".bmp";
        const fs::path p = dir_ / name;
        // The file's presence is the only record that it was written. Its bytes come from the same
        // cache that BM_LoadMemory decodes, which keeps the two sides on identical input.
        if (!fs::exists(p)) dir_.write(name, sample(s).bytes);
        return p.string();
    }
    // The assignment in front sets the policy directory for this one process only. The null:
    // output makes convert decode the picture and write no image, and the redirections keep its
    // messages out of the benchmark report.
    std::string command(const std::string& bmp) const {
        return "MAGICK_CONFIGURE_PATH=" + shellQuote(dir_.path().string()) + " " + shellQuote(*tool_) + " " +
               shellQuote(bmp) + " null: >/dev/null 2>&1";
    }

private:
    // The length leaves out the terminating zero, which must not end up in policy.xml.
    static Bytes toBytes(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }
    clptest::TempDir dir_{"clpbench-"};
    std::optional<std::string> tool_;
};

// Built on the first call, so a run filtered down to BM_LoadMemory creates no directory and
// searches for no tool.
Workspace& workspace() {
    static Workspace w;
    return w;
}

void BM_ImageMagickConvert(benchmark::State& state, Sample s) {
    Workspace& w = workspace();
    if (!w.tool()) {
        state.SkipWithError("ImageMagick's convert is not installed");
        return;
    }
    // Writes the sample file if need be, ahead of the loop, so only the process run is timed.
    const std::string command = w.command(w.file(s));
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("convert failed on the picture");
            break;
        }
    }
    reportPixels(state, sample(s));
}

}  // namespace

// Wall time here as well, so that these figures and convert's are taken by the same clock and can
// be divided.
BENCHMARK_CAPTURE(BM_LoadMemory, screenshot_rle8_4096, Sample::ScreenshotRle8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadMemory, photo_rle8_4096, Sample::PhotoRle8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadMemory, pairs_rle8_4096, Sample::PairsRle8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadMemory, noise_rle8_4096, Sample::NoiseRle8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadMemory, screenshot_rgb8_4096, Sample::ScreenshotRgb8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadMemory, screenshot_rle4_4096, Sample::ScreenshotRle4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadMemory, photo_rle4_4096, Sample::PhotoRle4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadMemory, pairs_rle4_4096, Sample::PairsRle4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The work happens in a child process, whose CPU time is not charged to this one; only wall time
// shows it.
BENCHMARK_CAPTURE(BM_ImageMagickConvert, screenshot_rle8_4096, Sample::ScreenshotRle8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ImageMagickConvert, photo_rle8_4096, Sample::PhotoRle8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Process start and configuration alone: a 1 x 1 picture.
BENCHMARK_CAPTURE(BM_ImageMagickConvert, startup_1x1, Sample::Tiny)->Unit(benchmark::kMillisecond)->UseRealTime();
