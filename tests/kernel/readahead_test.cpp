// Our kernel reads ahead on handles opened for reading: whatever mix of small
// and large reads and seeks a caller makes, every count, byte and position is
// what the file itself gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "clptest.h"
#include "zkinstrument.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using clptest::Bytes;
using clptest::KernelAudit;
using clptest::TempFile;

Bytes noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

// A seeded walk of reads (tiny, row-sized, larger than the read-ahead) and
// seeks (all three origins, inside and outside what was read ahead, before
// the start and past the end), checked step by step against the bytes.
TEST(KernelReadAhead, EveryReadAndSeekMatchesTheFile) {
    KernelAudit audit;
    const Bytes bytes = noise(700 * 1024 + 123, 7);
    TempFile file(bytes);
    const int64_t size = static_cast<int64_t>(bytes.size());
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        ZkFile h = zkOpenFile(file.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
        ASSERT_GT(h, 0);
        int64_t at = 0;
        Bytes buffer(400 * 1024);
        for (int step = 0; step < 400; ++step) {
            SCOPED_TRACE(step);
            const int kind = static_cast<int>(rng() % 10);
            if (kind < 6) {
                static const uint32_t sizes[] = {1, 3, 40, 89, 1024, 4096, 8192, 65535, 65536, 300000};
                const uint32_t want = kind < 5 ? sizes[rng() % 8] : sizes[8 + rng() % 2];
                const int64_t left = std::max<int64_t>(0, size - at);
                const uint32_t expect = static_cast<uint32_t>(std::min<int64_t>(want, left));
                ASSERT_EQ(zkReadFile(h, buffer.data(), want), expect) << "at " << at;
                ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + expect, bytes.begin() + at));
                at += expect;
            } else {
                const int32_t origin = static_cast<int32_t>(rng() % 3);
                const int64_t base = origin == 0 ? 0 : origin == 1 ? at : size;
                // Mostly near where the caller stands, sometimes anywhere or out of range.
                int64_t target = rng() % 4 == 0 ? static_cast<int64_t>(rng() % (size + 5000)) - 100
                                                : at + static_cast<int64_t>(rng() % 20000) - 10000;
                const int64_t offset = target - base;
                const int64_t expect = target < 0 ? -1 : target;
                ASSERT_EQ(zkSeekFile(h, offset, origin), expect) << "origin " << origin << " offset " << offset;
                if (expect >= 0) at = target;
            }
        }
        EXPECT_EQ(zkCloseFile(h), 0);
    }
    audit.expectBalanced();
}

// A handle opened for reading and writing reads no further than asked, so a
// write lands where the caller stands.
TEST(KernelReadAhead, WritesLandWhereTheCallerStands) {
    KernelAudit audit;
    Bytes bytes = noise(100000, 3);
    TempFile file(bytes);
    ZkFile h = zkOpenFile(file.name(), 0x2, ZK_OPEN_READ_MODE);  // read and write
    ASSERT_GT(h, 0);
    Bytes buffer(100);
    ASSERT_EQ(zkReadFile(h, buffer.data(), 100), 100u);
    const uint8_t patch[3] = {0xA1, 0xA2, 0xA3};
    ASSERT_EQ(zkWriteFile(h, patch, 3), 3u);
    ASSERT_EQ(zkReadFile(h, buffer.data(), 10), 10u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 10, bytes.begin() + 103));
    EXPECT_EQ(zkSeekFile(h, 0, 1), 113);
    EXPECT_EQ(zkCloseFile(h), 0);
    std::copy(patch, patch + 3, bytes.begin() + 100);
    EXPECT_EQ(file.read(), bytes);

    // On a read-only handle the write fails and the reads go on undisturbed.
    h = zkOpenFile(file.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    ASSERT_GT(h, 0);
    ASSERT_EQ(zkReadFile(h, buffer.data(), 50), 50u);
    EXPECT_EQ(zkWriteFile(h, patch, 3), 0u);
    ASSERT_EQ(zkReadFile(h, buffer.data(), 50), 50u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 50, bytes.begin() + 50));
    EXPECT_EQ(zkCloseFile(h), 0);
    audit.expectBalanced();
}

// A short count injected on a read moves the position by what was moved.
TEST(KernelReadAhead, InjectedShortReadsStayExact) {
    KernelAudit audit;
    const Bytes bytes = noise(20000, 5);
    TempFile file(bytes);
    ZkFile h = zkOpenFile(file.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    ASSERT_GT(h, 0);
    Bytes buffer(1000);
    {
        clptest::FaultScope faults;
        ZkFault f{ZK_OP_READ, 2, 300, 0};
        zkInjectFault(&f);
        ASSERT_EQ(zkReadFile(h, buffer.data(), 1000), 1000u);
        ASSERT_EQ(zkReadFile(h, buffer.data(), 1000), 700u);
    }
    EXPECT_EQ(zkSeekFile(h, 0, 1), 1700);
    ASSERT_EQ(zkReadFile(h, buffer.data(), 10), 10u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 10, bytes.begin() + 1700));
    EXPECT_EQ(zkCloseFile(h), 0);
    audit.expectBalanced();
}

#if !defined(_WIN32)
// A pipe is never read ahead of the caller: a small read returns what it
// asked for while the writer still holds the pipe open.
TEST(KernelReadAhead, PipesAreReadNoFurtherThanAsked) {
    TempFile fifo(".fifo");
    ASSERT_EQ(::mkfifo(fifo.path().c_str(), 0600), 0);
    std::atomic<bool> gotFirst{false};
    std::atomic<bool> writerWaitedOut{false};
    std::thread writer([&] {
        int fd = ::open(fifo.path().c_str(), O_WRONLY);
        if (fd < 0) return;
        (void)!::write(fd, "abcd", 4);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!gotFirst && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        writerWaitedOut = !gotFirst;
        (void)!::write(fd, "efgh", 4);
        ::close(fd);
    });
    ZkFile h = zkOpenFile(fifo.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    ASSERT_GT(h, 0);
    char buffer[4] = {};
    EXPECT_EQ(zkReadFile(h, buffer, 4), 4u);
    gotFirst = true;
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(zkReadFile(h, buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "efgh");
    zkCloseFile(h);
    writer.join();
    EXPECT_FALSE(writerWaitedOut);
}
#endif

}  // namespace
