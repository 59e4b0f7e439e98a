// Fault sweeps over the save paths: uncompressed at 1, 4, 8 and 24 bits per
// pixel and RLE8, from sources of both row orders. Each save runs once clean,
// then once per failing call of every kernel operation that can fail (see
// faultsweep.h). The save services are our kernel's, wrapped so that the
// sweep also sees every row fetched, and that releaseSource comes exactly once
// and last.
#include <string>
#include <vector>

#include "clptest.h"
#include "faultsweep_gtest.h"
#include "zkservices.h"
#include "zkinstrument.h"

using namespace clptest;
using faultsweep::Outcome;

namespace {

// The depth of the bitmap that saveOnce builds is sourceBpp, and bpp is the depth the save asks
// for. Where the two differ, as 24 and 1 in "bpp1", the rows must change depth on their way to the
// file.
struct SaveFixture {
    std::string name;
    int32_t sourceBpp, bpp, formatId, rowOrder, width, height;
};

// Test parameters are indices into this table, so the sweep and sweepName agree on which fixture a
// number means. A new entry gets its sweeps without further changes, because the suite's range is
// taken from size().
const std::vector<SaveFixture>& allFixtures() {
    static const std::vector<SaveFixture> f = {
        {"bpp1", 24, 1, 0, ROW_ORDER_BOTTOM_UP, 13, 5},
        {"bpp4", 24, 4, 0, ROW_ORDER_BOTTOM_UP, 13, 5},
        {"bpp8", 8, 8, 0, ROW_ORDER_BOTTOM_UP, 13, 5},
        {"bpp8_from24", 24, 8, 0, ROW_ORDER_TOP_DOWN, 13, 5},
        {"bpp24", 24, 24, 0, ROW_ORDER_TOP_DOWN, 13, 5},
        {"rle8", 8, 8, CLP_RLE_FORMAT_ID, ROW_ORDER_BOTTOM_UP, 21, 6},
        {"rle8_topdown_from24", 24, 8, CLP_RLE_FORMAT_ID, ROW_ORDER_TOP_DOWN, 21, 6},
        {"rle8_empty", 8, 8, CLP_RLE_FORMAT_ID, ROW_ORDER_BOTTOM_UP, 9, 0},
    };
    return f;
}

// What the wrapped services saw during one save.
struct Services {
    Outcome* outcome = nullptr;
    int prepares = 0, releases = 0, rowsAfterRelease = 0;
    // Stays -1 when release is not called, which no log size can equal, so the comparison in
    // saveOnce fails in that case too.
    int64_t logAtRelease = -1;
};
// Set just around fltSave. The wrappers dereference it unchecked, so it must be in place before
// the driver can call them.
Services* gServices = nullptr;  // the services carry no user pointer

int32_t prepare(BitmapRecord* source, BitmapRecord** prepared, int32_t bpp, uint32_t* flags,
                uint8_t** rowBuffer, int32_t one, ZkOpaque r1, ZkOpaque r2, uint8_t** palette) {
    ++gServices->prepares;
    return zkPrepareSource(source, prepared, bpp, flags, rowBuffer, one, r1, r2, palette);
}

int32_t release(BitmapRecord* source, BitmapRecord** prepared, uint32_t* flags, uint8_t** rowBuffer,
                uint8_t** palette) {
    ++gServices->releases;
    int32_t status = zkReleaseSource(source, prepared, flags, rowBuffer, palette);
    // Read after the real release has run, so that its own kernel operations fall before the mark
    // and just the later ones are held against the driver.
    gServices->logAtRelease = zkLogSize();
    return status;
}

int32_t sourceRow(BitmapRecord* source, BitmapRecord* prepared, uint8_t* rowBuffer, int32_t index,
                  int32_t count, uint32_t flags, ZkOpaque r1, ZkOpaque r2, uint8_t* palette) {
    if (gServices->releases) ++gServices->rowsAfterRelease;
    // The snapshot is taken before the fetch, so a row that is then refused still leaves an event.
    gServices->outcome->events.push_back(faultsweep::countsNow());
    return zkGetSourceRow(source, prepared, rowBuffer, index, count, flags, r1, r2, palette);
}

Outcome saveOnce(const SaveFixture& fx, const TempFile& out) {
    Outcome result;
    Bytes palette = greyPalette(256);
    BitmapRecord source{};
    EXPECT_EQ(zkHostCreateBitmap(&source, fx.width, fx.height, fx.sourceBpp, palette.data(),
                                 fx.sourceBpp <= 8 ? 1 << fx.sourceBpp : 0, fx.rowOrder),
              CLP_OK);
    // Every fifth byte is 0x40 and the others step by 31, modulo 256: row 1 begins 64, 38, 69,
    // 100, 131, 64. The loop runs over bytesPerLine, so padding bytes are filled as well.
    for (int32_t y = 0; y < fx.height; ++y) {
        uint8_t* row = zkHostBitmapRow(&source, y);
        for (int32_t x = 0; x < source.bytesPerLine; ++x)
            row[x] = static_cast<uint8_t>(x % 5 == 0 ? 0x40 : x * 31 + y * 7);
    }
    source.xResolution = 2835;
    source.yResolution = 2835;

    Services services;
    services.outcome = &result;
    gServices = &services;
    SaveRequest request = saveRequest(out, &source, fx.bpp, fx.formatId);
    request.prepareSource = prepare;
    request.releaseSource = release;
    request.getSourceRow = sourceRow;
    result.status = fltSave(&request);
    gServices = nullptr;
    // These are EXPECTs because an ASSERT cannot be used in a function that returns a value; the
    // bitmap below is freed whatever they find.
    EXPECT_EQ(services.prepares, 1) << fx.name;
    EXPECT_EQ(services.releases, 1) << fx.name << ": releaseSource calls";
    EXPECT_EQ(services.rowsAfterRelease, 0) << fx.name << ": rows fetched after releaseSource";
    // Must stay ahead of zkHostFreeBitmap, so that freeing the test's own bitmap cannot be taken
    // for work of the driver.
    EXPECT_EQ(services.logAtRelease, zkLogSize())
        << fx.name << ": kernel operations after releaseSource";
    zkHostFreeBitmap(&source);
    return result;
}

// The pair is an index into allFixtures() and an index into failingOps().
class SaveSweep : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(SaveSweep, EveryFailureIsReportedAndReleased) {
    const SaveFixture& fx = allFixtures()[std::get<0>(GetParam())];
    const size_t opIndex = std::get<1>(GetParam());
    TempFile out(".clp");
    faultsweep::Expect expect;
    expect.name = fx.name;
    // The lambda is run again for each fault and saves to the same path each time.
    faultsweep::sweepInTest([&] { return saveOnce(fx, out); }, expect, faultsweep::failingOps()[opIndex]);
}

TEST(SaveSweepCoverage, EverySaveOpensWritesAndFetchesItsRows) {
    for (const SaveFixture& fx : allFixtures()) {
        TempFile out(".clp");
        FaultScope counts;
        KernelAudit audit;
        Outcome clean = saveOnce(fx, out);
        audit.expectBalanced(fx.name);
        EXPECT_EQ(clean.status, CLP_OK) << fx.name;
        EXPECT_EQ(zkOpCount(ZK_OP_OPEN), 1) << fx.name;
        // Three writes come before any colour table: file header, entry and bitmap header. With
        // one write per row, "bpp24" needs at least 3 + 5 = 8.
        EXPECT_GE(zkOpCount(ZK_OP_WRITE), 3 + fx.height) << fx.name;
        EXPECT_EQ(clean.events.size(), static_cast<size_t>(fx.height)) << fx.name;
        if (fx.formatId == CLP_RLE_FORMAT_ID) {
            EXPECT_GE(zkOpCount(ZK_OP_TRACKED_ALLOC), 1) << fx.name;
        }
    }
}

// Joins fixture and operation, as in "bpp1_" plus the operation's name. Test names must be unique
// within the suite, so fixture names must be too.
std::string sweepName(const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
    return allFixtures()[std::get<0>(info.param)].name + "_" +
           faultsweep::failingOps()[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Paths, SaveSweep,
                         ::testing::Combine(::testing::Range<size_t>(0, allFixtures().size()),
                                            ::testing::Range<size_t>(0, faultsweep::failingOps().size())),
                         sweepName);

}  // namespace
