// The fault sweep: a call is run once clean to count the kernel operations
// that can fail, then once for every one of those calls with that call
// failing. What each faulted run must show is the case's to say (Expect); by
// default it must return a status of the filter's table (or the injected
// status, passed on unchanged), must fail wherever the fault really took
// something away, must stop at the failure (after the failing operation only
// releases follow, and no row is delivered or fetched), and must leave
// nothing held.
//
// No GoogleTest here: the fuzz targets use the same checks on the one fault
// an input picks. faultsweep_gtest.h runs a sweep inside a test.
#ifndef FAULTSWEEP_H
#define FAULTSWEEP_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clpstatus.h"
#include "kernelaudit.h"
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

// Where `op` stands in failingOps(), or -1.
inline int failingIndex(int32_t op) {
    const std::vector<FailingOp>& ops = failingOps();
    for (size_t i = 0; i < ops.size(); ++i)
        if (ops[i].op == op) return static_cast<int>(i);
    return -1;
}

// Call `nth` (1-based) of `failing.op` failing.
inline ZkFault faultAt(const FailingOp& failing, int64_t nth) {
    return ZkFault{failing.op, nth, failing.shortBy, failing.status};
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
    std::vector<ZkLogEntry> log;  // the kernel operations, in call order (filled by run)
    std::vector<Counts> events;   // at each row delivered (load) or fetched (save)
    std::vector<std::string> held;  // what the run left held (kernelaudit.h; filled by run)
};

// Runs the filter call once. It opens no fault scope and no log of its own:
// run() sets both, takes the log afterwards and sees what was left held.
using Call = std::function<Outcome()>;

using kernelaudit::loggedOps;

inline bool isRelease(int32_t op) {
    return op == ZK_OP_TRACKED_FREE || op == ZK_OP_CLOSE || op == ZK_OP_FREE_BITMAP ||
           op == ZK_OP_RELEASE_DC || op == ZK_OP_END_ROWS;
}

inline std::string opName(int32_t op) {
    const int i = failingIndex(op);
    return "#" + std::to_string(op) + (i < 0 ? "" : std::string(" ") + failingOps()[i].name);
}

// What a case expects of its faulted runs.
struct Expect {
    std::string name;  // the case, in every report
    // Statuses a faulted run may return; the fault's own injected status is
    // allowed besides.
    std::function<bool(int32_t)> statusAllowed = clpIsKnownStatus;
    // The one status a run with this fault must return, where the case knows it
    // (it then stands instead of statusAllowed and mustFail).
    std::function<std::optional<int32_t>(const ZkFault&)> statusFor;
    // A fault that takes something away must fail the call.
    bool mustFail = true;
    // A failed run makes nothing but releases after the failing call, and no
    // row event (needs the run's log).
    bool stopsAtFailure = true;
    // Every file, block, bitmap and context taken is given back, once.
    bool leavesNothingHeld = true;
};

// Runs `call` once with `fault` set (none when null) and, when `log`, the
// kernel's operation log on; faults and log are cleared again afterwards.
inline Outcome run(const Call& call, const ZkFault* fault, bool log) {
    kernelaudit::FaultScope faults;
    if (fault) faults.add(fault->op, fault->nth, fault->shortBy, fault->status);
    std::optional<kernelaudit::OpLog> logged;
    if (log) logged.emplace();
    const ZkCounts start = kernelaudit::liveNow();
    Outcome out = call();
    if (log) out.log = loggedOps();
    out.held = kernelaudit::heldSince(start);
    return out;
}

// A read or write of nothing cannot come up short, and the screen context's
// metrics are the text layer's: neither need end the call. `planned` is the
// clean run's entry of the failing call, when known.
inline bool takesSomething(const ZkFault& fault, const ZkLogEntry* planned) {
    if (fault.op == ZK_OP_SCREEN_DC) return false;
    return !((fault.op == ZK_OP_READ || fault.op == ZK_OP_WRITE) && planned && planned->args[2] == 0);
}

inline std::string statusText(int32_t status) {
    return "status " + std::to_string(status) + " (" + clpStatusName(status) + ")";
}

// What a run with `fault` broke of the case's expectations, one line each.
inline std::vector<std::string> check(const Expect& expect, const ZkFault& fault, const ZkLogEntry* planned,
                                      const Outcome& r) {
    std::vector<std::string> problems;
    if (expect.leavesNothingHeld) problems = r.held;
    const std::string status = statusText(r.status);
    const std::optional<int32_t> exact = expect.statusFor ? expect.statusFor(fault) : std::nullopt;
    if (exact) {
        if (r.status != *exact) problems.push_back(status + ", not " + clpStatusName(*exact));
    } else {
        if (!expect.statusAllowed(r.status) && !(fault.status != 0 && r.status == fault.status))
            problems.push_back(status + " is not one this call may return");
        if (expect.mustFail && r.status == CLP_OK && takesSomething(fault, planned))
            problems.push_back("the failure was not reported");
    }
    if (!expect.stopsAtFailure || r.status == CLP_OK) return problems;

    // Find the failing call in this run's log; behind it only releases.
    int64_t seen = 0;
    size_t at = r.log.size();
    for (size_t i = 0; i < r.log.size(); ++i)
        if (r.log[i].op == fault.op && ++seen == fault.nth) {
            at = i;
            break;
        }
    if (at == r.log.size()) problems.push_back("the faulted run never made the failing call");
    for (size_t i = at + 1; i < r.log.size(); ++i)
        if (!isRelease(r.log[i].op))
            problems.push_back(opName(r.log[i].op) + " called after the failure (log entry " + std::to_string(i) +
                               ")");
    const int index = failingIndex(fault.op);
    for (size_t e = 0; index >= 0 && e < r.events.size(); ++e)
        if (r.events[e][static_cast<size_t>(index)] >= fault.nth)
            problems.push_back("row event " + std::to_string(e) + " after the failure");
    return problems;
}

// One run of a sweep: the clean run (nth 0) or call nth of `of` failing.
struct Step {
    const Expect& expect;
    const FailingOp& failing;
    int64_t nth;
    int64_t of;
};

inline std::string describe(const Step& s) {
    std::string where = s.expect.name.empty() ? "" : s.expect.name + ": ";
    if (s.nth == 0) return where + "the clean run before sweeping " + opName(s.failing.op);
    where += opName(s.failing.op) + " call " + std::to_string(s.nth) + " of " + std::to_string(s.of) + " failing";
    if ((s.failing.op == ZK_OP_READ || s.failing.op == ZK_OP_WRITE) && s.failing.shortBy != 0)
        where += " (short by " + std::to_string(s.failing.shortBy) + ")";
    return where;
}

// How a sweep tells its user what it finds: `around` wraps each run (a test
// names the step there for the call's own checks), `problem` gets each problem.
struct Report {
    std::function<void(const Step&, const std::function<void()>&)> around;
    std::function<void(const Step&, const std::string&)> problem;
};

// Sweeps every call of `failing.op` that the clean run makes. Returns how many
// faulted runs were made (none when the clean run fails).
inline int64_t sweep(const Call& call, const Expect& expect, const FailingOp& failing, const Report& report) {
    auto step = [&](const Step& s, const std::function<void()>& body) {
        if (report.around)
            report.around(s, body);
        else
            body();
    };
    Outcome clean;
    step(Step{expect, failing, 0, 0}, [&] { clean = run(call, nullptr, true); });
    if (expect.leavesNothingHeld)
        for (const std::string& p : clean.held) report.problem(Step{expect, failing, 0, 0}, p);
    if (clean.status != CLP_OK) {
        report.problem(Step{expect, failing, 0, 0}, "the clean run fails with " + statusText(clean.status));
        return 0;
    }
    std::vector<ZkLogEntry> planned;
    for (const ZkLogEntry& e : clean.log)
        if (e.op == failing.op) planned.push_back(e);

    const int64_t of = static_cast<int64_t>(planned.size());
    for (int64_t nth = 1; nth <= of; ++nth) {
        const Step s{expect, failing, nth, of};
        const ZkFault fault = faultAt(failing, nth);
        std::vector<std::string> problems;
        step(s, [&] { problems = check(expect, fault, &planned[static_cast<size_t>(nth - 1)], run(call, &fault, true)); });
        for (const std::string& p : problems) report.problem(s, p);
    }
    return of;
}

}  // namespace faultsweep

#endif
