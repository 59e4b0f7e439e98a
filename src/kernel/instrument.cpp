// Counts, the operation log, fault injection and the module hook. The counts are
// always kept; the log and the faults sit behind a relaxed flag so that the
// kernel's fast paths pay one load for them when nothing is set.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "zkinternal.h"

namespace zk {

// Operation codes are mapped through one table to slots of an atomic call counter, and the number
// countCall returns is what enterSlow compares with the injected faults. The faults and the log
// entries share one mutex, while the flags beside them are atomics that can be read without it.
// Host functions set up faults and logging and read back copies of the results, so no caller holds
// a reference into the guarded lists. The module hook keeps its own mutex and passes through the
// same fault and log steps as the operations it sits among.
Counters& counters() {
    static Counters c;
    return c;
}

// True while at least one fault is set; logging does not raise it.
std::atomic<bool> gInstrumented{false};
std::atomic<bool> gLogging{false};

namespace {

// The position of a code here is its slot in gCalls. A code missing from the table is not counted:
// countCall and zkOpCount answer 0 for it.
constexpr int32_t kOps[] = {
    ZK_OP_CREATE_BITMAP, ZK_OP_BITMAP_DC,   ZK_OP_RELEASE_DC,    ZK_OP_FILL_BITMAP,
    ZK_OP_FREE_BITMAP,   ZK_OP_COPY_ROW,    ZK_OP_TRACKED_ALLOC, ZK_OP_TRACKED_FREE,
    ZK_OP_CLOSE,         ZK_OP_OPEN,        ZK_OP_READ,          ZK_OP_SEEK,
    ZK_OP_WRITE,         ZK_OP_SET_PALETTE, ZK_OP_SCREEN_DC,     ZK_OP_BEGIN_ROWS,
    ZK_OP_END_ROWS,      ZK_OP_MODULE_HOOK,
};
constexpr int kOpCount = sizeof(kOps) / sizeof(kOps[0]);

int opIndex(int32_t op) {
    for (int i = 0; i < kOpCount; ++i)
        if (kOps[i] == op) return i;
    return -1;
}

std::atomic<int64_t> gCalls[kOpCount];

struct Instrumentation {
    std::mutex mutex;
    std::vector<ZkFault> faults;
    std::vector<ZkLogEntry> log;
};
Instrumentation& state() {
    static Instrumentation s;
    return s;
}

// Must follow every change to the fault list. Relaxed order is enough because the flag only says
// whether looking is worthwhile; the list itself is read under the mutex.
void updateGate(Instrumentation& s) {  // caller holds s.mutex
    gInstrumented.store(!s.faults.empty(), std::memory_order_relaxed);
}

// The mutex guards the record of the last call; the result is atomic and is set and read without
// it.
struct ModuleHook {
    std::mutex mutex;
    ZkModuleHookCall last{};
    std::atomic<intptr_t> result{1};
};
ModuleHook& hook() {
    static ModuleHook h;
    return h;
}

}  // namespace

// Numbers start at 1, since fetch_add returns the old value: the first call gets 1, which a fault
// with nth 1 matches.
int64_t countCall(int32_t op) {
    int i = opIndex(op);
    if (i < 0) return 0;
    return gCalls[i].fetch_add(1, std::memory_order_relaxed) + 1;
}

// The first match in order of injection wins, and nth 0 matches every call of the operation. The
// fault is returned as a copy, so it outlives a later zkClearFaults.
std::optional<ZkFault> enterSlow(int32_t op, int64_t callNumber) {
    Instrumentation& s = state();
    std::lock_guard lock(s.mutex);
    for (const ZkFault& f : s.faults)
        if (f.op == op && (f.nth == 0 || f.nth == callNumber)) return f;
    return std::nullopt;
}

void tagToUtf8(const char16_t* tag, char* out, size_t size) {
    if (size == 0) return;
    size_t n = 0;
    auto put = [&](const char* bytes, size_t len) {
        // Keeps one byte for the terminator and refuses a character that would not fit whole. With
        // 64 bytes, 21 characters of three bytes fill 63 and the next one ends the text, so no
        // sequence is cut in half.
        if (n + len >= size) return false;
        std::memcpy(out + n, bytes, len);
        n += len;
        return true;
    };
    for (const char16_t* p = tag; p && *p; ++p) {
        uint32_t c = *p;
        // Looking at p[1] is within the string, because *p is not the terminator. The pair D83D
        // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra step skips its second half.
        if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c < 0xE000) {
            // Half a pair on its own has no UTF-8 form, so the replacement character stands in.
            c = 0xFFFD;
        }
        char b[4];
        size_t len;
        if (c < 0x80) {
            b[0] = static_cast<char>(c);
            len = 1;
        } else if (c < 0x800) {
            b[0] = static_cast<char>(0xC0 | (c >> 6));
            b[1] = static_cast<char>(0x80 | (c & 0x3F));
            len = 2;
        } else if (c < 0x10000) {
            b[0] = static_cast<char>(0xE0 | (c >> 12));
            b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            b[2] = static_cast<char>(0x80 | (c & 0x3F));
            len = 3;
        } else {
            b[0] = static_cast<char>(0xF0 | (c >> 18));
            b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            b[3] = static_cast<char>(0x80 | (c & 0x3F));
            len = 4;
        }
        if (!put(b, len)) break;
    }
    out[n] = '\0';
}

void logSlow(int32_t op, std::initializer_list<int64_t> args, int64_t result,
             const char16_t* tag) {
    ZkLogEntry e{};
    e.op = op;
    for (int64_t a : args) {
        // An entry takes eleven arguments; further ones are dropped.
        if (e.argCount == 11) break;
        e.args[e.argCount++] = a;
    }
    e.result = result;
    if (tag) tagToUtf8(tag, e.tag, sizeof e.tag);
    Instrumentation& s = state();
    std::lock_guard lock(s.mutex);
    // Asked again under the mutex that zkSetLogging also takes, so no entry is added once a call
    // switching logging off has returned.
    if (!gLogging.load(std::memory_order_relaxed)) return;
    try {
        s.log.push_back(e);
    } catch (...) {
        // A log that cannot grow drops the entry rather than failing the operation.
    }
}

}  // namespace zk

using namespace zk;

// The counters are loaded one after another, so figures taken while other threads work need not
// belong to the same moment.
ZK_HOST_API void zkGetCounts(ZkCounts* out) {
    if (!out) return;
    Counters& c = counters();
    out->openFiles = c.openFiles.load();
    out->liveBlocks = c.liveBlocks.load();
    out->liveBitmaps = c.liveBitmaps.load();
    out->liveDCs = c.liveDCs.load();
    out->screenDCs = c.screenDCs.load();
    out->badReleases = c.badReleases.load();
}

ZK_HOST_API void zkSetLogging(int enabled) {
    Instrumentation& s = state();
    std::lock_guard lock(s.mutex);
    gLogging.store(enabled != 0, std::memory_order_relaxed);
}

ZK_HOST_API void zkClearLog(void) {
    Instrumentation& s = state();
    std::lock_guard lock(s.mutex);
    s.log.clear();
}

ZK_HOST_API int64_t zkLogSize(void) {
    Instrumentation& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<int64_t>(s.log.size());
}

// Returns 0 and leaves out untouched for an index past the end, which can also happen when the log
// is cleared after zkLogSize was asked.
ZK_HOST_API int zkLogEntry(int64_t index, ZkLogEntry* out) {
    Instrumentation& s = state();
    std::lock_guard lock(s.mutex);
    if (!out || index < 0 || index >= static_cast<int64_t>(s.log.size())) return 0;
    *out = s.log[static_cast<size_t>(index)];
    return 1;
}

ZK_HOST_API void zkInjectFault(const ZkFault* fault) {
    if (!fault) return;
    Instrumentation& s = state();
    std::lock_guard lock(s.mutex);
    try {
        s.faults.push_back(*fault);
    } catch (...) {
        // The list is unchanged when it cannot grow, so the flag still agrees with it.
        return;
    }
    updateGate(s);
}

ZK_HOST_API void zkClearFaults(void) {
    Instrumentation& s = state();
    std::lock_guard lock(s.mutex);
    s.faults.clear();
    // Call numbers start over too, so the next countCall for an operation returns 1 again.
    for (auto& c : gCalls) c.store(0);
    updateGate(s);
}

ZK_HOST_API int64_t zkOpCount(int32_t op) {
    int i = opIndex(op);
    return i < 0 ? 0 : gCalls[i].load();
}

ZK_HOST_API void zkLastModuleHook(ZkModuleHookCall* out) {
    if (!out) return;
    ModuleHook& h = hook();
    std::lock_guard lock(h.mutex);
    *out = h.last;
}

ZK_HOST_API void zkSetModuleHookResult(intptr_t result) { hook().result.store(result); }

// #1402: remembers the module that announced itself.
ZK_API intptr_t zkModuleHook(void* entry, void* arg2, void* arg3, void* arg4) {
    auto fault = enter(ZK_OP_MODULE_HOOK);
    ModuleHook& h = hook();
    {
        std::lock_guard lock(h.mutex);
        h.last.entry = entry;
        h.last.arg2 = arg2;
        h.last.arg3 = arg3;
        h.last.arg4 = arg4;
        ++h.last.calls;
    }
    // A fault replaces only the returned value; the call has already been remembered and counted
    // above.
    intptr_t result = fault ? static_cast<intptr_t>(fault->status) : h.result.load();
    log(ZK_OP_MODULE_HOOK, {arg(entry), arg(arg2), arg(arg3), arg(arg4)},
        static_cast<int64_t>(result));
    return result;
}
