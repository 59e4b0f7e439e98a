// The writer thread of large outputs: buffers handed go out whole and in
// turn, one may wait behind the write under way without holding the caller,
// a failed write ends the handing, and ending the thread writes no buffer
// waiting behind another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "writebehind.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What reached the "system"; a write waits while `held`, and write number
// `failAt` (from 0) fails.
struct Sink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> writes;
    bool held = false;
    int failAt = -1;

    bool write(const uint8_t* bytes, size_t size) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !held; });
        writes.emplace_back(bytes, bytes + size);
        return static_cast<int>(writes.size()) - 1 != failAt;
    }
    void hold(bool on) {
        {
            std::lock_guard lock(mutex);
            held = on;
        }
        changed.notify_all();
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return writes.size();
    }
};

// Lets the writes go after `delay`, should the test not do it first.
class Release {
public:
    Release(Sink& sink, std::chrono::milliseconds delay)
        : thread_([this, &sink, delay] {
              std::unique_lock lock(mutex_);
              fired_ = !done_cv_.wait_for(lock, delay, [&] { return done_; });
              lock.unlock();
              sink.hold(false);
          }) {}
    ~Release() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    bool fired() {
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// The whole buffer is filled with the buffer's number, so that a buffer given
// back while still waiting to be written shows as a write with other bytes.
void fillAndHand(clptool::WriteBehind& behind, Bytes& buffer, int number, size_t used, std::vector<Bytes>& handed,
                 bool expected = true) {
    std::fill(buffer.begin(), buffer.end(), static_cast<uint8_t>(number));
    handed.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    EXPECT_EQ(behind.hand(buffer, used), expected) << "buffer " << number;
    EXPECT_EQ(buffer.size(), 64u) << "buffer " << number;
}

TEST(WriteBehind, BuffersGoOutWholeAndInTurnOneWaitingBehindTheWriteUnderWay) {
    Sink sink;
    sink.hold(true);
    std::vector<Bytes> handed;
    {
        clptool::WriteBehind behind([&](const uint8_t* b, size_t n) { return sink.write(b, n); });
        ASSERT_TRUE(behind.running());
        Bytes buffer(64);
        {
            Release safety(sink, std::chrono::seconds(5));
            fillAndHand(behind, buffer, 1, 10, handed);
            fillAndHand(behind, buffer, 2, 64, handed);  // waits behind the first, which is held
            EXPECT_FALSE(safety.fired()) << "the caller waited for the write under way";
            EXPECT_EQ(sink.count(), 0u);
        }
        for (int i = 3; i <= 9; ++i) fillAndHand(behind, buffer, i, static_cast<size_t>(5 * i), handed);
        EXPECT_TRUE(behind.drain());
        EXPECT_EQ(sink.count(), handed.size());
    }
    EXPECT_EQ(sink.writes, handed);
}

TEST(WriteBehind, AFailedWriteEndsTheHandingAndNothingAfterItIsWritten) {
    Sink sink;
    sink.failAt = 1;
    std::vector<Bytes> handed;
    clptool::WriteBehind behind([&](const uint8_t* b, size_t n) { return sink.write(b, n); });
    ASSERT_TRUE(behind.running());
    Bytes buffer(64);
    bool refused = false;
    for (int i = 1; i <= 6 && !refused; ++i) {
        std::fill(buffer.begin(), buffer.end(), static_cast<uint8_t>(i));
        refused = !behind.hand(buffer, 64);
        if (!refused) handed.emplace_back(buffer.size(), static_cast<uint8_t>(i));
    }
    // Two may wait behind the failing write; the next hand sees the failure.
    EXPECT_TRUE(refused);
    EXPECT_FALSE(behind.drain());
    ASSERT_EQ(sink.count(), 2u);
    EXPECT_EQ(sink.writes[0], Bytes(64, 1));
    EXPECT_EQ(sink.writes[1], Bytes(64, 2));
    EXPECT_FALSE(behind.hand(buffer, 64));
}

// An output given up (a failure elsewhere) ends the thread without draining:
// the buffer handed first is written, the one waiting behind it is not.
TEST(WriteBehind, EndedWithTwoHandedWritesOnlyTheFirst) {
    Sink sink;
    sink.hold(true);
    std::vector<Bytes> handed;
    std::thread later;
    {
        clptool::WriteBehind behind([&](const uint8_t* b, size_t n) { return sink.write(b, n); });
        ASSERT_TRUE(behind.running());
        Bytes buffer(64);
        // The held write goes only once the end has begun.
        later = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sink.hold(false);
        });
        fillAndHand(behind, buffer, 1, 64, handed);
        fillAndHand(behind, buffer, 2, 64, handed);
    }
    later.join();
    ASSERT_EQ(sink.count(), 1u);
    EXPECT_EQ(sink.writes[0], handed[0]);
}

}  // namespace
