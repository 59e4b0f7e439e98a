#include "writebehind.h"

#include <system_error>
#include <utility>

namespace clptool {

WriteBehind::WriteBehind(Write write) : write_(std::move(write)) {
    try {
        thread_ = std::thread(&WriteBehind::run, this);
    } catch (const std::system_error&) {
        // No thread: running() tells the caller to write for itself.
    }
}

WriteBehind::~WriteBehind() {
    if (!thread_.joinable()) return;
    {
        std::unique_lock lock(mutex_);
        quit_ = true;
        // Only drain() writes everything: ended, the thread writes the buffer
        // handed first, not one waiting behind it.
        if (count_ > 1) count_ = 1;
    }
    changed_.notify_all();
    thread_.join();
}

void WriteBehind::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return count_ > 0 || quit_; });
        if (count_ == 0) return;  // quit with nothing left to write
        // The slot is this thread's until it is counted off.
        const Pending& p = pending_[next_];
        const bool skip = failed_;
        lock.unlock();
        const bool ok = skip || write_(p.bytes.data(), p.used);
        lock.lock();
        if (!ok) failed_ = true;
        next_ ^= 1;
        --count_;
        changed_.notify_all();
    }
}

bool WriteBehind::hand(std::vector<uint8_t>& buffer, size_t used) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ < 2; });
    if (failed_) return false;
    // Same sizes both ways: the buffer given back is a written one or a new one.
    Pending& p = pending_[(next_ + count_) % 2];
    if (p.bytes.size() != buffer.size()) p.bytes.resize(buffer.size());
    p.bytes.swap(buffer);
    p.used = used;
    ++count_;
    lock.unlock();
    changed_.notify_all();
    return true;
}

bool WriteBehind::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ == 0; });
    return !failed_;
}

}  // namespace clptool
