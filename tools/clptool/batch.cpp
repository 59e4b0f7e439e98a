/*
 * Runs numbered jobs on a pool of threads and shows their outcomes in index order, whatever order
 * they finish in. Threads draw indices from an atomic counter and store each outcome under a
 * mutex; the thread that fills the next slot due prints it and any ready ones after it, and adds
 * them to the summary. Results for standard output pass through one function, which falls silent
 * for the rest of the process after its first failed write.
 */
#include "batch.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "messages.h"
#include "platform.h"

namespace clptool {

// With 16 processors but an affinity mask of 2, the answer is 2. An unknown count arrives as 0 and
// becomes 1.
unsigned defaultWorkers() {
    unsigned n = std::thread::hardware_concurrency();
#if defined(__linux__)
    // Under taskset or a container's CPU set, only those processors count.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return n ? n : 1;
}

namespace {
// Set once and not reset here; atomic because it can be read without runBatch's mutex.
std::atomic<bool> lost{false};
std::atomic<bool> onlyResults{false};
}  // namespace

bool resultsLost() { return lost; }
void resultsAreTheWork() { onlyResults = true; }

// Flushing each time brings a write error out now, while it can still be reported, instead of
// leaving the text in the buffer.
void printResults(const std::string& text) {
    if (text.empty() || lost) return;
    errno = 0;
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        lost = true;
        std::fprintf(stderr, "clptool: standard output: cannot write: %s; %s\n", platform::lastErrorText().c_str(),
                     onlyResults ? "stopped" : "results are no longer shown, the work goes on");
    }
}

// Several threads may be inside job at once, and nameOf is called outside the lock too, so both
// must tolerate concurrent calls.
BatchSummary runBatch(size_t count, unsigned workers, const std::function<Outcome(size_t)>& job,
                      const std::function<std::string(size_t)>& nameOf, const char* verb) {
    BatchSummary summary;
    summary.jobs = count;
    if (count == 0) return summary;
    // 8 workers for 3 jobs become 3, and 0 becomes 1.
    workers = std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(std::min<size_t>(count, 4096))));

    const bool progress = count > 1 && statusShown() && platform::stderrIsTerminal();
    std::mutex lock;
    std::vector<std::optional<Outcome>> done(count);
    size_t nextToPrint = 0;
    size_t finished = 0;
    std::atomic<size_t> nextJob{0};

    auto clearProgress = [&] {
        if (progress) std::fputs("\r\033[K", stderr);
    };
    // Redrawn at most ten times a second, and whenever a line was printed over it.
    auto lastDrawn = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // Call with the lock held once workers run: it reads finished and changes lastDrawn.
    auto showProgress = [&](bool force) {
        if (!progress || finished >= count) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && now - lastDrawn < std::chrono::milliseconds(100)) return;
        lastDrawn = now;
        std::fprintf(stderr, "\r%s %zu/%zu files...", verb, finished, count);
        std::fflush(stderr);
    };

    // Exceptions become outcomes here, since one leaving a thread's function would end the whole
    // program. The job itself runs before the lock is taken.
    auto runOne = [&](size_t i) {
        Outcome o;
        try {
            o = job(i);
        } catch (const std::bad_alloc&) {
            o = Outcome{EXIT_INTERNAL, "", "clptool: " + nameOf(i) + ": out of memory\n"};
        } catch (const std::exception& e) {
            o = Outcome{EXIT_INTERNAL, "", "clptool: " + nameOf(i) + ": internal error: " + e.what() + "\n"};
        } catch (...) {
            o = Outcome{EXIT_INTERNAL, "", "clptool: " + nameOf(i) + ": internal error\n"};
        }
        std::lock_guard<std::mutex> g(lock);
        done[i] = std::move(o);
        ++finished;
        bool cleared = false;
        // If job 2 finishes first, then 1, nothing is printed until 0 is done; that thread then
        // prints all three.
        while (nextToPrint < count && done[nextToPrint]) {
            Outcome& r = *done[nextToPrint];
            if (!cleared) {
                clearProgress();
                cleared = true;
            }
            std::fputs(r.err.c_str(), stderr);
            printResults(r.out);
            // The highest code wins: 0, 3 and 1 give 3.
            summary.exitCode = std::max(summary.exitCode, r.exitCode);
            summary.produced += r.produced;
            summary.skipped += r.skipped;
            if (r.exitCode == 0)
                ++summary.succeeded;
            else
                ++summary.failed;
            done[nextToPrint].reset();
            ++nextToPrint;
        }
        showProgress(cleared);
    };

    auto worker = [&] {
        for (;;) {
            size_t i = nextJob.fetch_add(1);
            if (i >= count) return;
            runOne(i);
        }
    };
    if (workers == 1) {
        worker();
    } else {
        std::vector<std::thread> pool;
        pool.reserve(workers);
        try {
            for (unsigned w = 0; w < workers; ++w) pool.emplace_back(worker);
        } catch (const std::exception&) {
            // Fewer threads than asked for: the ones we have share the work.
        }
        // If no thread could be started, the calling thread does all the jobs.
        if (pool.empty()) worker();
        for (auto& t : pool) t.join();
    }
    clearProgress();
    std::fflush(stderr);
    return summary;
}

}  // namespace clptool
