// Fault sweeps over the load paths: uncompressed bitmaps at every depth, bit
// fields, RLE8, RLE4, text, and a file of several entries. Each fixture is
// loaded once clean, then once per failing call of every kernel operation
// that can fail (see faultsweep.h for what each faulted run must show).
#include <cstring>
#include <string>
#include <vector>

#include "clptest.h"
#include "faultsweep_gtest.h"
#include "zkinstrument.h"

using namespace clptest;
using faultsweep::Outcome;

namespace {

struct LoadFixture {
    std::string name;
    Bytes file;
    int32_t width, height, bitsPerPixel;  // the target
};

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Dib plainDib(int32_t w, int32_t h, uint16_t bpp) {
    Dib d;
    d.width = w;
    d.height = h;
    d.bitsPerPixel = bpp;
    if (bpp <= 8) d.palette = greyPalette(1 << bpp);
    d.pixels = pattern(size_t{strideOf(w, bpp)} * static_cast<size_t>(h), static_cast<uint8_t>(bpp));
    return d;
}

Bytes single(const Dib& d) { return buildClipboardFile({Entry{CF_DIB, "DIB Bitmap", dibPayload(d), {}, {}}}); }

// 8 x 4 RLE8: runs, an absolute run with its pad byte, a delta, the ends.
const Bytes kRle8 = {4, 1, 0, 3, 9, 8, 7, 7, 1, 2, 0, 0, 8, 5, 0, 0, 0, 2, 2, 1,
                     2, 6, 0, 0, 0, 4, 1, 2, 3, 4, 2, 9, 0, 1};
// 8 x 3 RLE4.
const Bytes kRle4 = {4, 0x12, 0, 4, 0x34, 0x56, 0, 0, 8, 0xAB, 0, 0,
                     0, 2, 3, 0, 0, 3, 0x78, 0x90, 2, 0xCC, 0, 1};

Dib rleDib(uint16_t bpp, int32_t w, int32_t h, const Bytes& stream) {
    Dib d;
    d.width = w;
    d.height = h;
    d.bitsPerPixel = bpp;
    d.compression = bpp == 8 ? 1 : 2;
    d.palette = greyPalette(1 << bpp);
    d.pixels = stream;
    return d;
}

std::vector<LoadFixture> fixtures() {
    std::vector<LoadFixture> f;
    for (uint16_t bpp : {1, 4, 8, 16, 24})
        f.push_back({"dib" + std::to_string(bpp), single(plainDib(13, 3, bpp)), 13, 3, bpp});
    Dib used = plainDib(9, 2, 8);
    used.clrUsed = 16;
    used.palette = greyPalette(256);
    f.push_back({"dib8_clrused16", single(used), 9, 2, 8});
    Dib fields = plainDib(7, 2, 16);
    fields.compression = 3;
    fields.palette = Bytes{0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
    f.push_back({"dib16_bitfields", single(fields), 7, 2, 16});
    f.push_back({"rle8", single(rleDib(8, 8, 4, kRle8)), 8, 4, 8});
    f.push_back({"rle4", single(rleDib(4, 8, 3, kRle4)), 8, 3, 4});

    // Text: the target is the probe's size for it.
    Bytes hello{'H', 'e', 'l', 'l', 'o', '\r', '\n', 'A', '\r', '\n'};
    Bytes text = buildClipboardFile({Entry{CF_TEXT, "", hello, {}, {}}});
    TempFile probeFile(text);
    ProbeResult p = probe(probeFile);
    f.push_back({"text", text, p.description.width, p.description.height, 1});

    // Several entries into one 1-bit target of the text's size: formats that
    // are skipped, a text, two bitmaps whose rows fit that target.
    Bytes ab{'a', 'b', '\n', 'c', 'd'};
    TempFile abFile(buildClipboardFile({Entry{CF_TEXT, "", ab, {}, {}}}));
    ProbeResult q = probe(abFile);
    int32_t w = q.description.width, h = q.description.height;
    Dib first = plainDib(w, 2, 1), second = plainDib(w, 3, 1);
    f.push_back({"several",
                 buildClipboardFile({Entry{2, "Bitmap", Bytes{1, 2, 3}, {}, {}}, Entry{CF_TEXT, "Text", ab, {}, {}},
                                     Entry{CF_DIB, "DIB Bitmap", dibPayload(first), {}, {}},
                                     Entry{3, "Picture", Bytes{9}, {}, {}},
                                     Entry{CF_DIB, "DIB Bitmap", dibPayload(second), {}, {}}}),
                 w, h, 1});
    return f;
}

const std::vector<LoadFixture>& allFixtures() {
    static const std::vector<LoadFixture> f = fixtures();
    return f;
}

struct Recorder {
    Outcome* outcome;
    int32_t bytesPerLine;
};

int32_t recordRow(ZkOpaque userData, BitmapRecord*, const uint8_t* row, uint32_t, int32_t, int32_t,
                  ZkOpaque) {
    auto* r = reinterpret_cast<Recorder*>(static_cast<uintptr_t>(userData));
    r->outcome->events.push_back(faultsweep::countsNow());
    // The row must be whole: the sanitizers watch this read.
    volatile uint8_t sink = 0;
    for (int32_t i = 0; i < r->bytesPerLine; ++i) sink = sink + row[i];
    return CLP_OK;
}

Outcome loadOnce(const LoadFixture& fx, const TempFile& file) {
    Outcome out;
    LoadTarget target(fx.width, fx.height, fx.bitsPerPixel);
    LoadRequest* request = target.request(&file);
    Recorder recorder{&out, target.bitmap()->bytesPerLine};
    request->rowSink = recordRow;
    request->userData = static_cast<ZkOpaque>(reinterpret_cast<uintptr_t>(&recorder));
    out.status = fltLoad(request);
    return out;
}

class LoadSweep : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(LoadSweep, EveryFailureIsReportedAndReleased) {
    const LoadFixture& fx = allFixtures()[std::get<0>(GetParam())];
    const size_t opIndex = std::get<1>(GetParam());
    TempFile file(fx.file);
    faultsweep::Expect expect;
    expect.name = fx.name;
    faultsweep::sweepInTest([&] { return loadOnce(fx, file); }, expect, faultsweep::failingOps()[opIndex]);
}

// Every path makes some failing calls at all: a sweep that faults nothing
// proves nothing.
TEST(LoadSweepCoverage, EveryFixtureAllocatesReadsAndOpens) {
    for (const LoadFixture& fx : allFixtures()) {
        TempFile file(fx.file);
        FaultScope counts;
        KernelAudit audit;
        Outcome clean = loadOnce(fx, file);
        audit.expectBalanced(fx.name);
        EXPECT_EQ(clean.status, CLP_OK) << fx.name;
        EXPECT_GE(zkOpCount(ZK_OP_TRACKED_ALLOC), 2) << fx.name;
        EXPECT_GE(zkOpCount(ZK_OP_READ), 3) << fx.name;
        EXPECT_EQ(zkOpCount(ZK_OP_OPEN), 1) << fx.name;
        EXPECT_FALSE(clean.events.empty()) << fx.name << " delivers no row";
    }
}

std::string sweepName(const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
    return allFixtures()[std::get<0>(info.param)].name + "_" +
           faultsweep::failingOps()[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Paths, LoadSweep,
                         ::testing::Combine(::testing::Range<size_t>(0, allFixtures().size()),
                                            ::testing::Range<size_t>(0, faultsweep::failingOps().size())),
                         sweepName);

}  // namespace
