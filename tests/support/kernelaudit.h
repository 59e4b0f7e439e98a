// What a piece of work left held of our kernel's accounting: files, tracked
// blocks, bitmaps, bitmap contexts, and releases of what was not held. No
// GoogleTest here: KernelAudit (clptest.h), the fault sweep and the fuzz
// targets' Accounting report these lines each in their own way.
#ifndef KERNELAUDIT_H
#define KERNELAUDIT_H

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

}  // namespace kernelaudit

#endif
