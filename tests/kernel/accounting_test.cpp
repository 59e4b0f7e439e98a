// The accounting catches a call that does not give back what it took exactly
// once: a leaked block, a file left open, a double free, a bitmap freed twice.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "clptest.h"

namespace {

using clptest::Bytes;
using clptest::KernelAudit;
using clptest::TempFile;

constexpr ZkTag kTag = u"src/fileformats/c/clp/common/clp";

// Faulty callers, each with one mistake. What they fail to give back is also
// handed to the test, so that it can clean up after the check.
void leaksABlock(void** lost) { *lost = zkTrackedAlloc(10, 1, 777, kTag); }

void leavesAFileOpen(const TempFile& file, ZkFile* lost) {
    ZkFile h = zkOpenFile(file.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    uint8_t b[4];
    zkReadFile(h, b, 4);
    *lost = h;
}

void freesTwice() {
    void* p = zkTrackedAlloc(10, 1, __LINE__, kTag);
    zkTrackedFree(p, __LINE__, kTag);
    zkTrackedFree(p, __LINE__, kTag);
}

void freesABitmapTwice() {
    BitmapRecord r{};
    zkHostCreateBitmap(&r, 8, 8, 8, nullptr, 0, ROW_ORDER_BOTTOM_UP);
    zkFreeBitmap(&r);
    zkFreeBitmap(&r);
}

void keepsAContext(BitmapRecord* r, ZkDC* lost) { *lost = zkBitmapDC(r); }

void balancedCall(const TempFile& file) {
    ZkFile h = zkOpenFile(file.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    void* p = zkTrackedAlloc(4, 1, __LINE__, kTag);
    zkReadFile(h, p, 4);
    zkCloseFile(h);
    BitmapRecord r{};
    zkCreateBitmap(&r, BITMAP_RECORD_SIZE, 1, 8, 1, 1, 1, nullptr, 4, 0, 0);
    zkReleaseBitmapDC(zkBitmapDC(&r));
    zkScreenDC(0, __LINE__, kTag);  // the shared screen context is never given back
    zkFreeBitmap(&r);
    zkTrackedFree(p, __LINE__, kTag);
}

TEST(KernelAccounting, BalancedCallPasses) {
    TempFile file(Bytes{1, 2, 3, 4});
    KernelAudit audit;
    balancedCall(file);
    EXPECT_TRUE(audit.balanced());
    audit.expectBalanced("balanced call");
}

TEST(KernelAccounting, LeakedBlockIsCaughtAndNamed) {
    KernelAudit audit;
    void* lost = nullptr;
    leaksABlock(&lost);
    EXPECT_FALSE(audit.balanced());
    EXPECT_NONFATAL_FAILURE(audit.expectBalanced("leak"), "tracked blocks (leak): 1 still held");
    EXPECT_NONFATAL_FAILURE(audit.expectBalanced(), "line 777, src/fileformats/c/clp/common/clp]");
    zkTrackedFree(lost, __LINE__, kTag);
    audit.expectBalanced();
}

TEST(KernelAccounting, OpenFileIsCaught) {
    TempFile file(Bytes{1, 2, 3, 4});
    KernelAudit audit;
    ZkFile lost = ZK_INVALID_FILE;
    leavesAFileOpen(file, &lost);
    EXPECT_FALSE(audit.balanced());
    EXPECT_NONFATAL_FAILURE(audit.expectBalanced(), "open files: 1 still held");
    zkCloseFile(lost);
    audit.expectBalanced();
}

TEST(KernelAccounting, DoubleFreeIsCaught) {
    KernelAudit audit;
    freesTwice();
    EXPECT_FALSE(audit.balanced());
    EXPECT_NONFATAL_FAILURE(audit.expectBalanced(), "bad releases: 1");
    EXPECT_EQ(audit.now().liveBlocks, audit.start().liveBlocks);
}

TEST(KernelAccounting, DoubleBitmapFreeIsCaught) {
    KernelAudit audit;
    freesABitmapTwice();
    EXPECT_FALSE(audit.balanced());
    EXPECT_NONFATAL_FAILURE(audit.expectBalanced(), "bad releases: 1");
}

TEST(KernelAccounting, KeptContextIsCaught) {
    BitmapRecord r{};
    ASSERT_EQ(zkHostCreateBitmap(&r, 8, 1, 1, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_OK);
    KernelAudit audit;
    ZkDC lost = nullptr;
    keepsAContext(&r, &lost);
    EXPECT_NONFATAL_FAILURE(audit.expectBalanced(), "bitmap device contexts: 1 still held");
    zkReleaseBitmapDC(lost);
    audit.expectBalanced();
    zkHostFreeBitmap(&r);
}

}  // namespace
