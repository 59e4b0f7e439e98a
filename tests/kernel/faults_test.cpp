// Fault injection and the operation log: each fault hits exactly the call it
// names (or every call), with the effect it promises, and the log shows the
// calls in order with their arguments.
#include <gtest/gtest.h>

#include <cstring>

#include "clptest.h"
#include "zkinstrument.h"

namespace {

using clptest::Bytes;
using clptest::FaultScope;
using clptest::KernelAudit;
using clptest::OpLog;
using clptest::TempFile;

// Faults are set per kind of kernel call, the calls are then made directly, and their results, the
// call counts and the log are compared with what was set. A fault names an operation, which call
// to hit counted from 1 (0 hits every call), an amount to hold back, and a status to return. An
// audit beside the faults checks that a refused call leaves nothing held. The tag is the UTF-16
// text handed to the tracked calls, and the log gives it back as narrow text.
constexpr ZkTag kTag = u"src/fileformats/c/clp/common/clptools";

TEST(KernelFaults, NthAllocationFailsAlone) {
    FaultScope faults;
    faults.add(ZK_OP_TRACKED_ALLOC, 3);
    KernelAudit audit;
    std::vector<void*> got;
    for (int i = 0; i < 5; ++i) got.push_back(zkTrackedAlloc(8, 1, __LINE__, kTag));
    EXPECT_NE(got[0], nullptr);
    EXPECT_NE(got[1], nullptr);
    EXPECT_EQ(got[2], nullptr);
    EXPECT_NE(got[3], nullptr);
    EXPECT_NE(got[4], nullptr);
    // The refused third call is counted too: the count is of calls made, not of blocks handed out.
    EXPECT_EQ(zkOpCount(ZK_OP_TRACKED_ALLOC), 5);
    // The null from the refused call is freed along with the rest. It counts as a call, hence 5
    // frees, yet does not upset the balance of the 4 real blocks.
    for (void* p : got) zkTrackedFree(p, __LINE__, kTag);
    EXPECT_EQ(zkOpCount(ZK_OP_TRACKED_FREE), 5);
    audit.expectBalanced();
}

TEST(KernelFaults, EveryCallWhenNthIsZeroUntilCleared) {
    FaultScope faults;
    faults.add(ZK_OP_TRACKED_ALLOC, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(zkTrackedAlloc(8, 1, __LINE__, kTag), nullptr);
    // Clearing drops the fault and the count together, so the next allocation works and is number
    // 1, not number 4.
    zkClearFaults();
    EXPECT_EQ(zkOpCount(ZK_OP_TRACKED_ALLOC), 0);  // counts restart with the faults
    void* p = zkTrackedAlloc(8, 1, __LINE__, kTag);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(zkOpCount(ZK_OP_TRACKED_ALLOC), 1);
    zkTrackedFree(p, __LINE__, kTag);
}

TEST(KernelFaults, ShortReadsAndWritesMoveFewerBytes) {
    TempFile file(Bytes(100, 0x42));
    KernelAudit audit;
    FaultScope faults;
    // The amount is taken off what was asked for: the second read asks for 10 and gets 10 - 7 = 3.
    // For the third, 10 - 1000 stops at 0.
    faults.add(ZK_OP_READ, 2, 7);
    faults.add(ZK_OP_READ, 3, 1000);  // never below zero
    ZkFile h = zkOpenFile(file.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    ASSERT_GT(h, 0);
    uint8_t buffer[100];
    EXPECT_EQ(zkReadFile(h, buffer, 10), 10u);
    EXPECT_EQ(zkReadFile(h, buffer, 10), 3u);
    EXPECT_EQ(zkReadFile(h, buffer, 10), 0u);
    // The file moved only by what was read: 13 bytes so far.
    EXPECT_EQ(zkReadFile(h, buffer, 100), 87u);
    zkCloseFile(h);

    TempFile out;
    // The read faults are still set, but operations are counted apart and do not disturb the
    // writes. All writes lose 3 bytes: 10 becomes 7 and 4 becomes 1, which makes the 8 bytes found
    // in the file.
    faults.add(ZK_OP_WRITE, 0, 3);
    h = zkOpenFile(out.name(), ZK_OPEN_WRITE_FLAGS, ZK_OPEN_WRITE_MODE);
    ASSERT_GT(h, 0);
    EXPECT_EQ(zkWriteFile(h, buffer, 10), 7u);
    EXPECT_EQ(zkWriteFile(h, buffer, 4), 1u);
    zkCloseFile(h);
    EXPECT_EQ(out.read().size(), 8u);
    audit.expectBalanced();
}

TEST(KernelFaults, OpenAndContextsGiveNothing) {
    TempFile file(Bytes{1});
    KernelAudit audit;
    FaultScope faults;
    // Just the first open fails, so the same call made again must succeed, while the two context
    // faults hit every call.
    faults.add(ZK_OP_OPEN, 1);
    faults.add(ZK_OP_BITMAP_DC, 0);
    faults.add(ZK_OP_SCREEN_DC, 0);
    EXPECT_EQ(zkOpenFile(file.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE), ZK_INVALID_FILE);
    ZkFile h = zkOpenFile(file.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    EXPECT_GT(h, 0);
    zkCloseFile(h);
    BitmapRecord r{};
    ASSERT_EQ(zkHostCreateBitmap(&r, 8, 1, 1, nullptr, 0, ROW_ORDER_BOTTOM_UP), CLP_OK);
    EXPECT_EQ(zkBitmapDC(&r), nullptr);
    EXPECT_EQ(zkScreenDC(0, __LINE__, kTag), nullptr);
    // A refused screen context must not be counted as held, as no one could release it.
    EXPECT_EQ(audit.now().screenDCs, audit.start().screenDCs);
    zkHostFreeBitmap(&r);
    audit.expectBalanced();
}

TEST(KernelFaults, BitmapOperationsReturnTheChosenStatus) {
    KernelAudit audit;
    FaultScope faults;
    // The amount has no meaning for these operations and is passed as 0, to reach the status
    // behind it. The odd values -1234 and -7 show that the status comes back unchanged.
    faults.add(ZK_OP_CREATE_BITMAP, 1, 0, CLP_NO_MEMORY);
    faults.add(ZK_OP_FILL_BITMAP, 1, 0, -1234);
    faults.add(ZK_OP_COPY_ROW, 2, 0, -7);
    BitmapRecord r{};
    EXPECT_EQ(zkCreateBitmap(&r, BITMAP_RECORD_SIZE, 1, 8, 2, 1, 1, nullptr, 4, 0, 0), CLP_NO_MEMORY);
    // The refused creation must leave the record unusable and nothing held, which is why the
    // balance is checked here as well as at the end. The same call then succeeds, since the fault
    // was for the first one.
    EXPECT_FALSE(zkHostBitmapValid(&r));
    EXPECT_TRUE(audit.balanced());
    ASSERT_EQ(zkCreateBitmap(&r, BITMAP_RECORD_SIZE, 1, 8, 2, 1, 1, nullptr, 4, 0, 0), CLP_OK);
    EXPECT_EQ(zkFillBitmap(&r, 0x00FFFFFF), -1234);
    EXPECT_EQ(zkFillBitmap(&r, 0x00FFFFFF), CLP_OK);
    uint8_t buffer[4];
    // A copied row returns its byte count, 4 here, so a fault's negative status cannot be mistaken
    // for a length.
    EXPECT_EQ(zkCopyRow(&r, buffer, 0, 4), 4);
    EXPECT_EQ(zkCopyRow(&r, buffer, 0, 4), -7);
    EXPECT_EQ(zkCopyRow(&r, buffer, 0, 4), 4);
    zkFreeBitmap(&r);
    audit.expectBalanced();
}

TEST(KernelFaults, LogShowsCallsInOrderWithArguments) {
    TempFile file(Bytes(16, 9));
    OpLog log;
    ZkFile h = zkOpenFile(file.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    // Fixed numbers stand in for __LINE__ in this test, so the expected arguments below hold
    // wherever the code moves.
    void* p = zkTrackedAlloc(4, 2, 321, kTag);
    EXPECT_EQ(zkSeekFile(h, 6, 0), 6);
    EXPECT_EQ(zkReadFile(h, p, 8), 8u);
    zkTrackedFree(p, 322, kTag);
    zkCloseFile(h);
    ZkDC screen = zkScreenDC(0, 323, kTag);

    EXPECT_EQ(log.ops(), (std::vector<int32_t>{ZK_OP_OPEN, ZK_OP_TRACKED_ALLOC, ZK_OP_SEEK,
                                               ZK_OP_READ, ZK_OP_TRACKED_FREE, ZK_OP_CLOSE,
                                               ZK_OP_SCREEN_DC}));
    auto e = log.entries();
    ASSERT_EQ(e.size(), 7u);
    // The log keeps the address of the name, not its text, so the comparison is of pointers and
    // needs the file object alive.
    EXPECT_EQ(e[0].args[0], reinterpret_cast<intptr_t>(file.name()));
    EXPECT_EQ(e[0].args[1], ZK_OPEN_READ_FLAGS);
    EXPECT_EQ(e[0].args[2], ZK_OPEN_READ_MODE);
    EXPECT_EQ(e[0].result, h);
    // Opening takes no tag, and the entry shows that as an empty text.
    EXPECT_EQ(e[0].tag[0], '\0');
    EXPECT_EQ(e[1].argCount, 4);
    EXPECT_EQ((std::vector<int64_t>{e[1].args[0], e[1].args[1], e[1].args[2]}),
              (std::vector<int64_t>{4, 2, 321}));
    EXPECT_EQ(e[1].result, reinterpret_cast<intptr_t>(p));
    EXPECT_STREQ(e[1].tag, "src/fileformats/c/clp/common/clptools");
    EXPECT_EQ((std::vector<int64_t>{e[2].args[0], e[2].args[1], e[2].args[2], e[2].result}),
              (std::vector<int64_t>{h, 6, 0, 6}));
    // The third argument is the number of bytes asked for and the result is what was read. From
    // position 6 of 16 there are 10 left, so both are 8.
    EXPECT_EQ((std::vector<int64_t>{e[3].args[2], e[3].result}), (std::vector<int64_t>{8, 8}));
    EXPECT_EQ(e[4].args[0], reinterpret_cast<intptr_t>(p));
    EXPECT_EQ(e[4].args[1], 322);
    EXPECT_STREQ(e[4].tag, "src/fileformats/c/clp/common/clptools");
    EXPECT_EQ(e[6].args[1], 323);
    EXPECT_EQ(e[6].result, reinterpret_cast<intptr_t>(screen));
    EXPECT_STREQ(e[6].tag, "src/fileformats/c/clp/common/clptools");
    EXPECT_EQ(log.of(ZK_OP_READ).size(), 1u);
}

TEST(KernelFaults, LogIsOffUnlessAsked) {
    // The log is shared by the tests of one process, so entries left by an earlier one are dropped
    // first. A size of 0 then shows that the two calls went unrecorded.
    zkClearLog();
    void* p = zkTrackedAlloc(1, 1, __LINE__, kTag);
    zkTrackedFree(p, __LINE__, kTag);
    EXPECT_EQ(zkLogSize(), 0);
}

}  // namespace
