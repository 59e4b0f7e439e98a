// Tracked memory: aligned blocks, refused sizes, and a registry that turns a
// double or foreign free into a count instead of heap damage.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "clptest.h"
#include "zkinstrument.h"

namespace {

using clptest::KernelAudit;

// The tag is a UTF-16 literal, yet ZkBlockInfo gives it back as narrow text, which is why the last
// test compares it with a plain string.
constexpr ZkTag kTag = u"src/fileformats/c/clp/common/clptools";

TEST(KernelMemory, BlocksAreAlignedWritableAndDistinct) {
    KernelAudit audit;
    std::set<void*> seen;
    std::vector<void*> blocks;
    // Zero must still yield a block of its own, and most of the other sizes are not multiples of
    // 64, so the alignment cannot come from the size asked for.
    for (int64_t bytes : {0, 1, 3, 89, 4096, 100000}) {
        void* p = zkTrackedAlloc(bytes, 1, __LINE__, kTag);
        ASSERT_NE(p, nullptr) << bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << bytes;
        // The blocks stay held until after the loop, so a repeated address would mean two live
        // blocks sharing memory.
        EXPECT_TRUE(seen.insert(p).second) << "block handed out twice";
        std::memset(p, 0x5A, static_cast<size_t>(bytes));
        blocks.push_back(p);
    }
    EXPECT_EQ(audit.now().liveBlocks, audit.start().liveBlocks + 6);
    for (void* p : blocks) zkTrackedFree(p, __LINE__, kTag);
    audit.expectBalanced();
}

TEST(KernelMemory, RefusesSizesThatCannotBeMeant) {
    KernelAudit audit;
    // 2^32 times 2^32 is 2^64, which wraps to 0 in 64 bits; without an overflow check it would
    // pass for an empty request.
    struct Case {
        int64_t count, size;
    } cases[] = {
        {-1, 1},
        {1, -1},
        {INT64_MAX, 2},                      // product overflows
        {int64_t{1} << 32, int64_t{1} << 32},  // product overflows
        {(int64_t{1} << 40) + 1, 1},         // above the limit
        {int64_t{1} << 21, int64_t{1} << 20},  // 2^41
    };
    for (const Case& c : cases)
        EXPECT_EQ(zkTrackedAlloc(c.count, c.size, __LINE__, kTag), nullptr)
            << c.count << " x " << c.size;
    audit.expectBalanced();
}

TEST(KernelMemory, BadFreesAreCountedNotFatal) {
    KernelAudit audit;
    void* p = zkTrackedAlloc(16, 4, __LINE__, kTag);
    ASSERT_NE(p, nullptr);
    zkTrackedFree(p, __LINE__, kTag);
    zkTrackedFree(p, __LINE__, kTag);  // twice
    int local = 0;
    zkTrackedFree(&local, __LINE__, kTag);  // never ours
    zkTrackedFree(nullptr, __LINE__, kTag);  // nothing to give back
    ZkCounts now = audit.now();
    // Of the four frees above, two count as bad: the second free of p and the address of local.
    // Freeing null adds nothing.
    EXPECT_EQ(now.badReleases, audit.start().badReleases + 2);
    EXPECT_EQ(now.liveBlocks, audit.start().liveBlocks);
}

TEST(KernelMemory, LiveBlocksNameTheirPlace) {
    // A made-up line number, 4242, makes the record recognisable; 7 times 3 gives the 21 bytes
    // expected below.
    void* p = zkTrackedAlloc(7, 3, 4242, kTag);
    ASSERT_NE(p, nullptr);
    // With no buffer the call just returns the count, which sizes the vector for the second call;
    // no tracked block is allocated in between.
    std::vector<ZkBlockInfo> live(static_cast<size_t>(zkHostLiveBlocks(nullptr, 0)));
    zkHostLiveBlocks(live.data(), static_cast<int64_t>(live.size()));
    bool found = false;
    for (const ZkBlockInfo& b : live) {
        if (b.block != p) continue;
        found = true;
        EXPECT_EQ(b.bytes, 21);
        EXPECT_EQ(b.line, 4242);
        EXPECT_STREQ(b.tag, "src/fileformats/c/clp/common/clptools");
    }
    EXPECT_TRUE(found);
    zkTrackedFree(p, __LINE__, kTag);
}

}  // namespace
