// Our kernel's instrumentation as the tests and fuzzers use it, without
// GoogleTest: what a piece of work left held (files, tracked blocks, bitmaps,
// bitmap contexts, releases of what was not held), and scopes for the
// operation log and for fault injection. KernelAudit and the scopes of
// clptest.h, the fault sweep and the fuzz targets' Accounting are built on it.
#ifndef KERNELAUDIT_H
#define KERNELAUDIT_H

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "zkinstrument.h"

namespace kernelaudit {

inline ZkCounts liveNow() {
    ZkCounts c{};
    zkGetCounts(&c);
    return c;
}

// One line for each count that moved since `start`, the first live blocks
// named; empty when everything is as it was. `where`, when given, goes into
// each line. The screen context (#320) is the kernel's and is not counted.
inline std::vector<std::string> heldSince(const ZkCounts& start, const std::string& where = "") {
    const ZkCounts c = liveNow();
    const std::string at = where.empty() ? "" : " (" + where + ")";
    const struct {
        const char* what;
        int64_t before, after;
    } items[] = {
        {"open files", start.openFiles, c.openFiles},
        {"tracked blocks", start.liveBlocks, c.liveBlocks},
        {"bitmaps", start.liveBitmaps, c.liveBitmaps},
        {"bitmap device contexts", start.liveDCs, c.liveDCs},
    };
    std::vector<std::string> lines;
    for (const auto& i : items) {
        if (i.after == i.before) continue;
        std::ostringstream msg;
        msg << i.what << at << ": " << i.after - i.before
            << (i.after > i.before ? " still held" : " given back more than taken");
        if (&i == &items[1] && i.after > i.before) {
            std::vector<ZkBlockInfo> live(static_cast<size_t>(zkHostLiveBlocks(nullptr, 0)) + 8);
            const int64_t n = zkHostLiveBlocks(live.data(), static_cast<int64_t>(live.size()));
            msg << "; live blocks:";
            for (int64_t k = 0; k < n && k < static_cast<int64_t>(live.size()) && k < 10; ++k)
                msg << " [" << live[k].bytes << " bytes, line " << live[k].line << ", " << live[k].tag << "]";
        }
        lines.push_back(msg.str());
    }
    if (c.badReleases != start.badReleases)
        lines.push_back("bad releases" + at + ": " + std::to_string(c.badReleases - start.badReleases) +
                        " releases of unknown or already released resources");
    return lines;
}

// The operations logged so far.
inline std::vector<ZkLogEntry> loggedOps() {
    std::vector<ZkLogEntry> out;
    const int64_t n = zkLogSize();
    out.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        ZkLogEntry e{};
        if (zkLogEntry(i, &e)) out.push_back(e);
    }
    return out;
}

// Logging on for the scope; the log is cleared on construction and destruction.
class OpLog {
public:
    OpLog() {
        zkSetLogging(0);
        zkClearLog();
        zkSetLogging(1);
    }
    ~OpLog() {
        zkSetLogging(0);
        zkClearLog();
    }
    OpLog(const OpLog&) = delete;
    OpLog& operator=(const OpLog&) = delete;

    std::vector<ZkLogEntry> entries() const { return loggedOps(); }
    std::vector<int32_t> ops() const {  // operation numbers in call order
        std::vector<int32_t> out;
        for (const ZkLogEntry& e : entries()) out.push_back(e.op);
        return out;
    }
    std::vector<ZkLogEntry> of(int32_t op) const {  // the entries of one operation
        std::vector<ZkLogEntry> out;
        for (const ZkLogEntry& e : entries())
            if (e.op == op) out.push_back(e);
        return out;
    }
};

// Faults cleared on construction and destruction.
class FaultScope {
public:
    FaultScope() { zkClearFaults(); }
    ~FaultScope() { zkClearFaults(); }
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;

    void add(int32_t op, int64_t nth, int64_t shortBy = 0, int32_t status = 0) {
        const ZkFault f{op, nth, shortBy, status};
        zkInjectFault(&f);
    }
};

}  // namespace kernelaudit

#endif
