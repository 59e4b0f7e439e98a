// The fault sweep: a call is run once clean to count the kernel operations
// that can fail, then once for every one of those calls with that call
// failing. Every faulted run must return a status of the filter's table (or
// the injected status, passed on unchanged), must fail wherever the fault
// really took something away, must stop at the failure (after the failing
// operation only releases follow, and no row is delivered or fetched), and
// must leave nothing held.
#ifndef FAULTSWEEP_H
#define FAULTSWEEP_H

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "clpstatus.h"
#include "clptest.h"
#include "zkinstrument.h"

namespace faultsweep {

// The injected status (zkinstrument.h).
constexpr int32_t kInjected = ZK_INJECTED_STATUS;

struct FailingOp {
    int32_t op;
    const char* name;
    int64_t shortBy;  // reads and writes move this many bytes fewer
    int32_t status;   // returned by the operations that return a status
};

inline const std::vector<FailingOp>& failingOps() {
    static const std::vector<FailingOp> ops = {
        {ZK_OP_TRACKED_ALLOC, "alloc", 0, 0}, {ZK_OP_OPEN, "open", 0, 0},
        {ZK_OP_READ, "read", 1, 0},           {ZK_OP_WRITE, "write", 1, 0},
        {ZK_OP_CREATE_BITMAP, "createbitmap", 0, kInjected},
        {ZK_OP_FILL_BITMAP, "fill", 0, kInjected},
        {ZK_OP_BITMAP_DC, "bitmapdc", 0, 0},  {ZK_OP_COPY_ROW, "copyrow", 0, kInjected},
        {ZK_OP_SCREEN_DC, "screendc", 0, 0},
    };
    return ops;
}

// The call counts of the failing operations at one moment.
using Counts = std::array<int64_t, 9>;
inline Counts countsNow() {
    Counts c{};
    for (size_t i = 0; i < c.size(); ++i) c[i] = zkOpCount(failingOps()[i].op);
    return c;
}

// What one run of a call gives the sweep.
struct Outcome {
    int32_t status = 0;
    std::vector<ZkLogEntry> log;  // the kernel operations, in call order
    std::vector<Counts> events;   // at each row delivered (load) or fetched (save)
};

// Runs the filter call once; it checks its own accounting (KernelAudit).
using Call = std::function<Outcome()>;

// The operations logged so far in this scope (for Outcome::log).
inline std::vector<ZkLogEntry> loggedOps() {
    std::vector<ZkLogEntry> out;
    for (int64_t i = 0, n = zkLogSize(); i < n; ++i) {
        ZkLogEntry e{};
        if (zkLogEntry(i, &e)) out.push_back(e);
    }
    return out;
}

inline bool isRelease(int32_t op) {
    return op == ZK_OP_TRACKED_FREE || op == ZK_OP_CLOSE || op == ZK_OP_FREE_BITMAP ||
           op == ZK_OP_RELEASE_DC || op == ZK_OP_END_ROWS;
}

inline std::string opName(int32_t op) {
    for (const FailingOp& f : failingOps())
        if (f.op == op) return "#" + std::to_string(op) + " " + f.name;
    return "#" + std::to_string(op);
}

// Sweeps every call of `failing.op` that the clean run makes. Returns how many
// faulted runs were made.
inline int sweep(const Call& call, const FailingOp& failing, size_t opIndex) {
    Outcome clean;
    {
        clptest::FaultScope faults;
        clptest::OpLog log;
        clean = call();
    }
    EXPECT_EQ(clean.status, CLP_OK) << "the clean run fails";
    std::vector<ZkLogEntry> calls;
    for (const ZkLogEntry& e : clean.log)
        if (e.op == failing.op) calls.push_back(e);

    for (size_t k = 0; k < calls.size(); ++k) {
        const int64_t nth = static_cast<int64_t>(k) + 1;
        SCOPED_TRACE(opName(failing.op) + " call " + std::to_string(nth) + " of " +
                     std::to_string(calls.size()) + " failing");
        Outcome r;
        {
            clptest::FaultScope faults;
            faults.add(failing.op, nth, failing.shortBy, failing.status);
            clptest::OpLog log;
            r = call();
        }
        EXPECT_TRUE(clpIsKnownStatus(r.status) || (failing.status != 0 && r.status == failing.status))
            << "status " << r.status;

        // A read or write of nothing cannot come up short, and the screen
        // context's metrics are the text layer's: neither need end the call.
        const ZkLogEntry& planned = calls[k];
        bool takesSomething = failing.op != ZK_OP_SCREEN_DC;
        if ((failing.op == ZK_OP_READ || failing.op == ZK_OP_WRITE) && planned.args[2] == 0)
            takesSomething = false;
        if (takesSomething) {
            EXPECT_NE(r.status, CLP_OK) << "the failure was not reported";
        }
        if (r.status == CLP_OK) continue;

        // Find the failing call in this run's log; behind it only releases.
        int64_t seen = 0;
        size_t at = r.log.size();
        for (size_t i = 0; i < r.log.size(); ++i)
            if (r.log[i].op == failing.op && ++seen == nth) {
                at = i;
                break;
            }
        EXPECT_LT(at, r.log.size()) << "the faulted run never made the failing call";
        for (size_t i = at + 1; i < r.log.size(); ++i)
            EXPECT_TRUE(isRelease(r.log[i].op))
                << opName(r.log[i].op) << " called after the failure (log entry " << i << ")";
        for (size_t e = 0; e < r.events.size(); ++e)
            EXPECT_LT(r.events[e][opIndex], nth) << "row event " << e << " after the failure";
    }
    return static_cast<int>(calls.size());
}

}  // namespace faultsweep

#endif
