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
    // in `buffer` one free to fill, of the same size, once the write before
    // is done. False once a write has failed, this one or an earlier one.
    bool hand(std::vector<uint8_t>& buffer, size_t used);
    // Waits until everything handed is written; false if a write failed.
    bool drain();

private:
    void run();
    Write write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> pending_;  // the buffer being written, then the free one
    size_t pendingBytes_ = 0;
    bool busy_ = false;
    bool failed_ = false;
    bool quit_ = false;
    std::thread thread_;  // last: starts once the rest is made
};

}  // namespace clptool

#endif
