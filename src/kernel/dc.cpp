// Device contexts (#45, #52, #320): the counts, faults and log, and a registry
// that tells the text layer which bitmap a context draws into. The contexts
// themselves come from the platform layer.
#include <mutex>
#include <unordered_map>

#include "zkbitmaps.h"
#include "zkinternal.h"

namespace {

// Keeps one process-wide map from context handle to kind and bitmap record, guarded by a mutex.
// zkBitmapDC makes a platform context, enters it as kind 1 and counts it live; zkReleaseBitmapDC
// accepts kind 1 alone and undoes both steps. The shared screen context is entered once as kind 2.
// The two host queries at the end read the same map.
struct DCInfo {
    int kind;
    BitmapRecord* record;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<ZkDC, DCInfo> dcs;
};
Registry& registry() {
    static Registry r;
    return r;
}

bool remember(ZkDC dc, int kind, BitmapRecord* record) {
    Registry& r = registry();
    // Locking and inserting can both throw, so a failure becomes false here and no exception
    // reaches the API callers.
    try {
        std::lock_guard lock(r.mutex);
        r.dcs[dc] = DCInfo{kind, record};
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

using namespace zk;

namespace zk {
void registerDC(ZkDC dc, int kind, BitmapRecord* record) { remember(dc, kind, record); }
}  // namespace zk

ZK_API ZkDC zkBitmapDC(BitmapRecord* record) {
    auto fault = enter(ZK_OP_BITMAP_DC);
    ZkDC dc = nullptr;
    if (!fault && bitmapValid(record)) {
        dc = platform::createBitmapDC(record);
        // A context that cannot be entered in the map could never be released through
        // zkReleaseBitmapDC, so it is given back at once.
        if (dc && !remember(dc, 1, record)) {
            platform::releaseBitmapDC(dc);
            dc = nullptr;
        }
        if (dc) counters().liveDCs.fetch_add(1, std::memory_order_relaxed);
    }
    log(ZK_OP_BITMAP_DC, {arg(record)}, arg(dc));
    return dc;
}

// Returns 1 when released, 0 for a context that is not a live #45 context.
ZK_API int32_t zkReleaseBitmapDC(ZkDC dc) {
    enter(ZK_OP_RELEASE_DC);
    bool known = false;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.dcs.find(dc);
        if (dc && it != r.dcs.end() && it->second.kind == 1) {
            // The entry goes under the lock and before the platform release: a second release
            // finds nothing, and a new context that reuses the handle value cannot lose its own
            // entry.
            r.dcs.erase(it);
            known = true;
        }
    }
    if (known) {
        platform::releaseBitmapDC(dc);
        counters().liveDCs.fetch_sub(1, std::memory_order_relaxed);
    } else {
        badRelease();
    }
    log(ZK_OP_RELEASE_DC, {arg(dc)}, known ? 1 : 0);
    return known ? 1 : 0;
}

ZK_API ZkDC zkScreenDC(int32_t zero, int32_t line, ZkTag file) {
    auto fault = enter(ZK_OP_SCREEN_DC);
    ZkDC dc = nullptr;
    if (!fault) {
        // The static initialiser runs once even when threads race here, and its result holds for
        // the process.
        static const bool registered = [] {
            ZkDC s = platform::screenDC();
            return s && remember(s, 2, nullptr);
        }();
        if (registered) dc = platform::screenDC();
        if (dc) counters().screenDCs.fetch_add(1, std::memory_order_relaxed);
    }
    log(ZK_OP_SCREEN_DC, {zero, line, arg(file)}, arg(dc), file);
    return dc;
}

// Null means either an unknown handle or a context without a bitmap, such as the screen;
// zkHostDCKind tells them apart, with 0 for unknown.
ZK_HOST_API BitmapRecord* zkHostDCBitmap(ZkDC dc) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.dcs.find(dc);
    return it == r.dcs.end() ? nullptr : it->second.record;
}

ZK_HOST_API int zkHostDCKind(ZkDC dc) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.dcs.find(dc);
    return it == r.dcs.end() ? 0 : it->second.kind;
}
