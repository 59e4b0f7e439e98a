// Our kernel's files: the flags the filter passes, honest counts for short
// reads and writes, absolute seeks, and unknown handles failing softly.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <thread>

#include "clptest.h"

namespace {

using clptest::Bytes;
using clptest::KernelAudit;
using clptest::TempFile;

Bytes iota(size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t{1});
    return b;
}

ZkFile openRead(const TempFile& f) {
    return zkOpenFile(f.name(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
}
ZkFile openWrite(const TempFile& f) {
    return zkOpenFile(f.name(), ZK_OPEN_WRITE_FLAGS, ZK_OPEN_WRITE_MODE);
}

TEST(KernelFiles, ReadsReportWhatTheFileHeld) {
    KernelAudit audit;
    TempFile file(iota(10));
    ZkFile h = openRead(file);
    ASSERT_GT(h, 0);
    Bytes buffer(100, 0xEE);
    EXPECT_EQ(zkReadFile(h, buffer.data(), 4), 4u);
    EXPECT_EQ(buffer[0], 1);
    // Asked for more than is left: the honest rest, then nothing at the end.
    EXPECT_EQ(zkReadFile(h, buffer.data(), 100), 6u);
    EXPECT_EQ(buffer[0], 5);
    EXPECT_EQ(buffer[6], 0xEE);
    EXPECT_EQ(zkReadFile(h, buffer.data(), 100), 0u);
    // Seeks are absolute from the start (origin 0); 1 and 2 work too.
    EXPECT_EQ(zkSeekFile(h, 8, 0), 8);
    EXPECT_EQ(zkReadFile(h, buffer.data(), 4), 2u);
    EXPECT_EQ(buffer[0], 9);
    EXPECT_EQ(zkSeekFile(h, -3, 2), 7);
    EXPECT_EQ(zkSeekFile(h, 1, 1), 8);
    EXPECT_EQ(zkSeekFile(h, -1, 0), -1);
    // Past the end: the seek succeeds and the read comes up empty.
    EXPECT_EQ(zkSeekFile(h, 1000, 0), 1000);
    EXPECT_EQ(zkReadFile(h, buffer.data(), 1), 0u);
    EXPECT_EQ(zkCloseFile(h), 0);
    audit.expectBalanced();
}

TEST(KernelFiles, WriteModeCreatesAndTruncates) {
    KernelAudit audit;
    TempFile file;  // nothing there yet
    EXPECT_EQ(openRead(file), ZK_INVALID_FILE);
    ZkFile h = openWrite(file);
    ASSERT_GT(h, 0);
    Bytes data = iota(300);
    EXPECT_EQ(zkWriteFile(h, data.data(), 300), 300u);
    // The save patches a length in place: seek back, write 4 bytes.
    EXPECT_EQ(zkSeekFile(h, 6, 0), 6);
    const uint8_t patch[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(zkWriteFile(h, patch, 4), 4u);
    zkCloseFile(h);
    Bytes expected = data;
    std::copy(patch, patch + 4, expected.begin() + 6);
    EXPECT_EQ(file.read(), expected);

    // Opening an existing file for writing starts it afresh.
    h = openWrite(file);
    ASSERT_GT(h, 0);
    EXPECT_EQ(zkWriteFile(h, data.data(), 5), 5u);
    zkCloseFile(h);
    EXPECT_EQ(file.read(), Bytes(data.begin(), data.begin() + 5));
    audit.expectBalanced();
}

#if !defined(_WIN32)
TEST(KernelFiles, WritesReportWhatTheDeviceTook) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    KernelAudit audit;
    ZkFile h = zkOpenFile("/dev/full", ZK_OPEN_WRITE_FLAGS, ZK_OPEN_WRITE_MODE);
    ASSERT_GT(h, 0);
    Bytes data = iota(64);
    EXPECT_EQ(zkWriteFile(h, data.data(), 64), 0u);
    zkCloseFile(h);
    audit.expectBalanced();
}
#endif

TEST(KernelFiles, OpenFailuresGiveMinusOne) {
    KernelAudit audit;
    TempFile file(Bytes{1, 2, 3});
    EXPECT_EQ(zkOpenFile(nullptr, ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE), ZK_INVALID_FILE);
    // A directory is no file to read.
    // Native paths: what #184 takes on this platform (UTF-16 on Windows).
    std::filesystem::path dir = std::filesystem::path(file.path()).parent_path();
    EXPECT_EQ(zkOpenFile(dir.c_str(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE), ZK_INVALID_FILE);
    std::filesystem::path missing = dir / "no" / "such" / "file.clp";
    EXPECT_EQ(zkOpenFile(missing.c_str(), ZK_OPEN_WRITE_FLAGS, ZK_OPEN_WRITE_MODE),
              ZK_INVALID_FILE);
    audit.expectBalanced();
}

TEST(KernelFiles, UnknownHandlesFailSoftly) {
    KernelAudit audit;
    uint8_t buffer[8] = {};
    for (ZkFile h : {ZkFile{-1}, ZkFile{0}, ZkFile{4000}, ZkFile{1} << 40}) {
        EXPECT_EQ(zkReadFile(h, buffer, 8), 0u) << h;
        EXPECT_EQ(zkWriteFile(h, buffer, 8), 0u) << h;
        EXPECT_EQ(zkSeekFile(h, 0, 0), -1) << h;
    }
    EXPECT_TRUE(audit.balanced());

    TempFile file(Bytes{1});
    ZkFile h = openRead(file);
    ASSERT_GT(h, 0);
    EXPECT_EQ(zkCloseFile(h), 0);
    EXPECT_EQ(zkCloseFile(h), -1);  // twice
    EXPECT_EQ(zkReadFile(h, buffer, 1), 0u);
    EXPECT_EQ(zkCloseFile(12345), -1);
    EXPECT_EQ(audit.now().badReleases, audit.start().badReleases + 2);
    EXPECT_EQ(audit.now().openFiles, audit.start().openFiles);
}

// clptool runs workers on threads: each sees only its own file's bytes.
TEST(KernelFiles, ThreadsKeepTheirOwnHandles) {
    KernelAudit audit;
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<TempFile>> files;
    for (int t = 0; t < kThreads; ++t)
        files.push_back(std::make_unique<TempFile>(Bytes(4096, static_cast<uint8_t>(t))));
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                ZkFile h = openRead(*files[t]);
                uint8_t buffer[4096];
                if (h <= 0 || zkReadFile(h, buffer, sizeof buffer) != sizeof buffer ||
                    buffer[4095] != t)
                    ++wrong[t];
                zkCloseFile(h);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    audit.expectBalanced();
}

}  // namespace

namespace {

// A view reads as its own bytes, then the file's from the given offset: across
// the seam, after seeks in both parts, in small reads (through the read-ahead)
// and large ones; it cannot be written, and its name stops opening once released.
TEST(KernelFileViews, ReadAsPrefixThenTheFileFromAnOffset) {
    KernelAudit audit;
    const Bytes content = iota(200000);  // byte i holds (i + 1) mod 256
    TempFile file(content);
    const Bytes prefix = {0xA0, 0xA1, 0xA2};
    for (int64_t from : {int64_t{0}, int64_t{5}, int64_t{150000}}) {
        SCOPED_TRACE(from);
        ZkFileName view = zkHostCreateFileView(file.name(), prefix.data(), 3, from);
        ASSERT_NE(view, nullptr);
        auto expected = [&](int64_t at) { return at < 3 ? prefix[at] : content[static_cast<size_t>(at - 3 + from)]; };
        ZkFile h = zkOpenFile(view, ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
        ASSERT_GT(h, 0);
        Bytes got(8);
        ASSERT_EQ(zkReadFile(h, got.data(), 5), 5u);  // across the seam
        for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], expected(i)) << i;
        // 100, 50 and 16000 lie inside what the read at 39 read ahead, forward and back.
        for (int64_t at : {int64_t{40}, int64_t{1}, int64_t{30000}, int64_t{39}, int64_t{100}, int64_t{50},
                           int64_t{16000}}) {
            ASSERT_EQ(zkSeekFile(h, at, 0), at);
            ASSERT_EQ(zkReadFile(h, got.data(), 4), 4u);
            for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], expected(at + i)) << at + i;
        }
        // One large read to the end: the honest rest.
        const int64_t size = 3 + static_cast<int64_t>(content.size()) - from;
        Bytes big(static_cast<size_t>(size) + 10);
        ASSERT_EQ(zkSeekFile(h, 0, 0), 0);
        ASSERT_EQ(zkReadFile(h, big.data(), static_cast<uint32_t>(big.size())), static_cast<uint32_t>(size));
        EXPECT_EQ(big[2], prefix[2]);
        EXPECT_EQ(big[static_cast<size_t>(size) - 1], content.back());
        EXPECT_EQ(zkSeekFile(h, 0, 2), size);
        EXPECT_EQ(zkSeekFile(h, -1, 0), -1);
        EXPECT_EQ(zkWriteFile(h, prefix.data(), 3), 0u);
        EXPECT_EQ(zkCloseFile(h), 0);
        EXPECT_EQ(zkOpenFile(view, ZK_OPEN_WRITE_FLAGS, ZK_OPEN_WRITE_MODE), ZK_INVALID_FILE);
        zkHostReleaseFileView(view);
    }
    EXPECT_EQ(file.read(), content);  // the file itself is untouched
    EXPECT_EQ(zkHostCreateFileView(file.name(), prefix.data(), 3, -1), nullptr);
    audit.expectBalanced();
}

// Positions near the top of the 64-bit range: the file part of a view starts
// wherever the host says, and a seek may go anywhere; mapping the position
// back to the file must refuse, not wrap (the sanitizer build sees a wrap).
TEST(KernelFileViews, PositionsAtTheTopOfTheRangeReadNothing) {
    KernelAudit audit;
    TempFile file(iota(64));
    const Bytes prefix = {0xA0, 0xA1, 0xA2};
    ZkFileName view = zkHostCreateFileView(file.name(), prefix.data(), 3, INT64_MAX - 10);
    ASSERT_NE(view, nullptr);
    ZkFile h = zkOpenFile(view, ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    ASSERT_GT(h, 0);
    Bytes got(4);
    ASSERT_EQ(zkSeekFile(h, INT64_MAX - 1, 0), INT64_MAX - 1);
    EXPECT_EQ(zkReadFile(h, got.data(), 4), 0u);
    EXPECT_EQ(zkSeekFile(h, 2, 1), -1);  // past INT64_MAX
    EXPECT_EQ(zkSeekFile(h, INT64_MIN, 1), -1);
    ASSERT_EQ(zkSeekFile(h, 1, 0), 1);
    EXPECT_EQ(zkReadFile(h, got.data(), 2), 2u);  // the prefix still reads
    EXPECT_EQ(got[0], prefix[1]);
    EXPECT_EQ(zkCloseFile(h), 0);
    zkHostReleaseFileView(view);
    audit.expectBalanced();
}

// An entry view is a one-entry clipboard file: header with a count of 1, the
// slot, then the file from the slot's offset; a payload that starts inside the
// rewritten header and slot is moved behind them and read from where it lies.
TEST(KernelFileViews, EntryViewIsAFileOfThatEntryAlone) {
    KernelAudit audit;
    const Bytes content = iota(400);
    TempFile file(content);
    const struct {
        int32_t offset;
        int32_t viewOffset;  // the offset the view's slot holds
        int64_t fileFrom;    // where the file's bytes follow the 93 rewritten ones
    } cases[] = {{200, 200, 93}, {93, 93, 93}, {10, 93, 10}, {0, 93, 0}, {-5, -5, 93}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        Bytes slot(CLP_FORMAT_ENTRY_SIZE, 0x55);
        clptest::putU32(slot, 6, static_cast<uint32_t>(c.offset));
        ZkFileName view = zkHostCreateEntryView(file.name(), slot.data());
        ASSERT_NE(view, nullptr);
        ZkFile h = zkOpenFile(view, ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
        ASSERT_GT(h, 0);
        Bytes got(200);
        ASSERT_EQ(zkReadFile(h, got.data(), 200), 200u);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x50, 0xC3, 1, 0}));
        Bytes wantSlot = slot;
        clptest::putU32(wantSlot, 6, static_cast<uint32_t>(c.viewOffset));
        EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 93), wantSlot);
        for (size_t i = 93; i < got.size(); ++i)
            ASSERT_EQ(got[i], content[static_cast<size_t>(c.fileFrom) + i - 93]) << i;
        EXPECT_EQ(zkCloseFile(h), 0);
        zkHostReleaseFileView(view);
    }
    EXPECT_EQ(zkHostCreateEntryView(file.name(), nullptr), nullptr);
    audit.expectBalanced();
}

}  // namespace
