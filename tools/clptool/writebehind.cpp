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
    }
    changed_.notify_all();
    thread_.join();
}

void WriteBehind::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return busy_ || quit_; });
        if (!busy_) return;  // quit with nothing left to write
        // The buffer is this thread's until busy_ is cleared.
        const uint8_t* bytes = pending_.data();
        const size_t size = pendingBytes_;
        const bool skip = failed_;
        lock.unlock();
        const bool ok = skip || write_(bytes, size);
        lock.lock();
        if (!ok) failed_ = true;
        busy_ = false;
        changed_.notify_all();
    }
}

bool WriteBehind::hand(std::vector<uint8_t>& buffer, size_t used) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    if (failed_) return false;
    // Same sizes both ways: the buffer given back is the one last written.
    if (pending_.size() != buffer.size()) pending_.resize(buffer.size());
    pending_.swap(buffer);
    pendingBytes_ = used;
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
    return true;
}

bool WriteBehind::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    return !failed_;
}

}  // namespace clptool
