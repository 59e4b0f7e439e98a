// Worker counts and progress reports (see workers.h).
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "zkhost.h"

namespace zk {

namespace {
// Zero means no count was chosen, so workerThreads() goes on to the environment and the
// processors.
std::atomic<unsigned> chosenThreads{0};
}

unsigned workerThreads() {
    if (const unsigned chosen = chosenThreads.load(std::memory_order_relaxed)) return chosen;
    if (const char* text = std::getenv("ZORV_THREADS")) {
        const long n = std::strtol(text, nullptr, 10);
        // A value out of range is ignored, not clamped: "32", or text without digits (read as 0),
        // falls through to the processor count.
        if (n >= 1 && n <= 16) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
#if defined(__linux__)
    // Under taskset or a container's CPU set, only those processors count.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
#endif
    // hardware_concurrency() may return 0 when the count is unknown; the clamp makes that 1.
    return std::clamp(n, 1u, 16u);
}

namespace {

struct ProgressHandler {
    std::mutex mutex;
    ZkProgressFn fn = nullptr;
    void* context = nullptr;
};

ProgressHandler& handler() {
    static ProgressHandler h;
    return h;
}

}  // namespace

void reportProgress(const char* what, int64_t done, int64_t total) {
    ProgressHandler& h = handler();
    // Held while the handler runs, so reports arrive one at a time; a handler must not call back
    // into reportProgress or zkHostSetProgress, as the mutex is not recursive.
    std::lock_guard lock(h.mutex);
    if (h.fn) h.fn(h.context, what, done, total);
}

}  // namespace zk

ZK_HOST_API uint32_t zkHostWorkerThreads(void) { return zk::workerThreads(); }

ZK_HOST_API void zkHostSetWorkerThreads(uint32_t threads) {
    // 0 withdraws an earlier choice; 40 is stored as 16.
    zk::chosenThreads.store(threads ? std::clamp(threads, 1u, 16u) : 0, std::memory_order_relaxed);
}

ZK_HOST_API void zkHostSetProgress(ZkProgressFn fn, void* context) {
    zk::ProgressHandler& h = zk::handler();
    // Waits out a running report, and keeps one from pairing the new function with the old
    // context.
    std::lock_guard lock(h.mutex);
    h.fn = fn;
    h.context = context;
}
