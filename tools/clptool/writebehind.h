// Writes that go to the system on a second thread: while one buffer is
// written, the caller fills the next, so that a large output costs the
// slower of making its bytes and writing them, not both.
#ifndef CLPTOOL_WRITEBEHIND_H
#define CLPTOOL_WRITEBEHIND_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace clptool {

class WriteBehind {
public:
    // Writes the bytes given, on the writer thread; false when the write
    // failed (whatever it wants to report it keeps itself: errno is the
    // writer thread's).
    using Write = std::function<bool(const uint8_t* bytes, size_t size)>;

    // Starts the thread; without one (the system has none to give) running()
    // is false and nothing may be handed.
    explicit WriteBehind(Write write);
    // Waits for the write under way and ends the thread: none outlives it.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    bool running() const { return thread_.joinable(); }
    // Hands the first `used` bytes of `buffer` to the thread and gives back
    // in `buffer` one free to fill, of the same size, once there is one: a
    // buffer may wait behind the one being written. False once a write has
    // failed.
    bool hand(std::vector<uint8_t>& buffer, size_t used);
    // Waits until everything handed is written; false if a write failed.
    bool drain();

private:
    void run();
    Write write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Buffers handed and not yet written, `count_` of them in turn from
    // `next_`, the first being written; a slot not counted holds a free one.
    // A second one waiting lets the thread go on at once when a write ends:
    // waking the caller to hand one over costs some tens of microseconds, a
    // good part of a buffer's write.
    struct Pending {
        std::vector<uint8_t> bytes;
        size_t used = 0;
    };
    Pending pending_[2];
    int next_ = 0;
    int count_ = 0;
    bool failed_ = false;
    bool quit_ = false;
    std::thread thread_;  // last: starts once the rest is made
};

}  // namespace clptool

#endif
