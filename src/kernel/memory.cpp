// Tracked memory (#135, #137): 64-byte aligned blocks, each registered with the
// line and file tag of the place that took it, so that a leak or a second free
// shows in the counts instead of corrupting the heap.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "clpchecked.h"
#include "zkinternal.h"

namespace {

// Tracked blocks live in a registry keyed by their start address, and its mutex guards the records
// but not the contents of the blocks. Allocation takes memory from the system or the aligned heap,
// registers it and then counts it; freeing looks the address up before touching any memory. A hold
// keeps the memory of a block after its owner has freed it, so the block leaves the counts at the
// free but the registry only when the last hold goes. The host functions at the end report on this
// state.
constexpr std::align_val_t kAlign{64};
constexpr int64_t kMaxBlock = int64_t{1} << 40;  // larger requests are refused outright

// A record is live until its owner frees it. Without holds it is then erased at once; with holds
// it stays, marked freed, until they reach 0.
struct Block {
    int64_t bytes;
    int32_t line;
    bool large;  // from zk::allocLarge
    char tag[64];
    int32_t holds = 0;  // zk::TrackedHold on it
    bool freed = false;  // freed by its owner while held: no longer live, memory kept
};

// Memory must go back the way it came: the flag stored at allocation picks the path, and the
// aligned delete needs the same alignment as the aligned new.
void giveBack(void* p, bool large) {
    if (large)
        zk::freeLarge(p);
    else
        ::operator delete(p, kAlign);
}

struct Registry {
    std::mutex mutex;
    std::unordered_map<void*, Block> blocks;
};
Registry& registry() {
    static Registry r;
    return r;
}

std::atomic<int32_t> freshFill{-1};

void* allocate(int64_t count, int64_t elementSize, int32_t line, ZkTag file) {
    int64_t bytes = 0;
    if (count < 0 || elementSize < 0 || !clpMulS64(count, elementSize, &bytes) || bytes > kMaxBlock)
        return nullptr;
    // Matters where size_t has 32 bits: a size under kMaxBlock could still be cut short by the
    // casts below.
    if (static_cast<uint64_t>(bytes) > SIZE_MAX) return nullptr;
    // Large blocks (a whole RLE payload) come straight from the system; a
    // request for nothing still gets a block of its own, so that it can be freed.
    void* p = zk::allocLarge(static_cast<size_t>(bytes));
    const bool large = p != nullptr;
    if (!p) p = ::operator new(static_cast<size_t>(bytes == 0 ? 1 : bytes), kAlign, std::nothrow);
    if (!p) return nullptr;
    Block b{bytes, line, large, {}, 0, false};
    zk::tagToUtf8(file, b.tag, sizeof b.tag);
    Registry& r = registry();
    try {
        std::lock_guard lock(r.mutex);
        r.blocks.emplace(p, b);
    } catch (...) {
        // An unregistered block could never be freed through zkTrackedFree, so a failed
        // registration gives the memory back and fails the request. Nothing has been counted yet.
        giveBack(p, large);
        return nullptr;
    }
    zk::counters().liveBlocks.fetch_add(1, std::memory_order_relaxed);
    zk::accountBytes(bytes, false);
    const int32_t fill = freshFill.load(std::memory_order_relaxed);
    // Only the bytes asked for are filled, so a request for nothing is left alone, although one
    // byte was taken for it.
    if (fill >= 0) std::memset(p, fill, static_cast<size_t>(bytes));
    return p;
}

}  // namespace

using namespace zk;

ZK_API void* zkTrackedAlloc(int64_t count, int64_t elementSize, int32_t line, ZkTag file) {
    auto fault = enter(ZK_OP_TRACKED_ALLOC);
    void* p = fault ? nullptr : allocate(count, elementSize, line, file);
    log(ZK_OP_TRACKED_ALLOC, {count, elementSize, line, arg(file)}, arg(p), file);
    return p;
}

ZK_API void zkTrackedFree(void* block, int32_t line, ZkTag file) {
    // The fault this may return is ignored, so a free cannot be made to fail.
    enter(ZK_OP_TRACKED_FREE);
    log(ZK_OP_TRACKED_FREE, {arg(block), line, arg(file)}, 0, file);
    if (!block) return;  // like free(NULL): nothing to give back
    Registry& r = registry();
    bool known = false;
    bool held = false;
    Block b{};
    {
        std::lock_guard lock(r.mutex);
        auto it = r.blocks.find(block);
        // A record marked freed counts as unknown, so a second free is reported as a bad release
        // even while holds keep the memory.
        if (it != r.blocks.end() && !it->second.freed) {
            known = true;
            b = it->second;
            held = b.holds > 0;
            if (held)
                it->second.freed = true;  // the last hold gives it back
            else
                r.blocks.erase(it);
        }
    }
    if (!known) {
        badRelease();
        return;
    }
    counters().liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    accountBytes(-b.bytes, false);
    // The record was erased before the memory goes back. In the other order, another thread could
    // be given the same address while the old record still stood.
    if (!held) giveBack(block, b.large);
}

namespace zk {

// The address must be the start of a live block with at least the given size: asking for 101 bytes
// of a 100-byte block yields an empty hold. Each hold that is granted adds one to the count that
// release takes off.
TrackedHold holdTracked(const void* block, uint64_t bytes) {
    if (!block) return {};
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.blocks.find(const_cast<void*>(block));
    if (it == r.blocks.end() || it->second.freed || static_cast<uint64_t>(it->second.bytes) < bytes) return {};
    ++it->second.holds;
    return TrackedHold(it->first);
}

TrackedHold& TrackedHold::operator=(TrackedHold&& other) noexcept {
    // Assigning a hold to itself would otherwise release it and might free the block.
    if (this != &other) {
        release();
        block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
}

void TrackedHold::release() {
    if (!block_) return;
    void* block = std::exchange(block_, nullptr);
    Registry& r = registry();
    bool large = false;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.blocks.find(block);
        // The decrement is part of the test, so the order counts. With two holds on a freed block,
        // the first release goes from 2 to 1 and returns, the second reaches 0 and goes on. If the
        // owner has not freed the block, it stays registered with 0 holds.
        if (it == r.blocks.end() || --it->second.holds > 0 || !it->second.freed) return;
        large = it->second.large;
        r.blocks.erase(it);
    }
    // The counts are not touched here, because zkTrackedFree already took the block out of them.
    giveBack(block, large);
}

}  // namespace zk

// A value outside 0 to 255 turns filling off. Blocks already handed out keep their contents.
ZK_HOST_API void zkHostSetFreshBlockFill(int32_t value) {
    freshFill.store(value >= 0 && value <= 255 ? value : -1, std::memory_order_relaxed);
}

// Returns the number of live blocks even when fewer fit: with 5 live and a capacity of 3, three
// are written and 5 comes back. A null out just counts. The order is that of the hash map.
ZK_HOST_API int64_t zkHostLiveBlocks(ZkBlockInfo* out, int64_t capacity) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    int64_t n = 0;
    for (const auto& [p, b] : r.blocks) {
        if (b.freed) continue;
        if (out && n < capacity) {
            ZkBlockInfo& i = out[n];
            i.block = p;
            i.bytes = b.bytes;
            i.line = b.line;
            // Copies as much as the outgoing field holds, which must therefore not exceed the 64
            // bytes of the record's tag.
            std::memcpy(i.tag, b.tag, sizeof i.tag);
        }
        ++n;
    }
    return n;
}

ZK_HOST_API void zkHostMemoryFigures(ZkMemoryFigures* out) {
    if (!out) return;
    Counters& c = counters();
    out->trackedBytes = c.trackedBytes.load(std::memory_order_relaxed);
    out->bitmapBytes = c.bitmapBytes.load(std::memory_order_relaxed);
    out->peakTrackedBytes = c.peakTracked.load(std::memory_order_relaxed);
    out->peakBitmapBytes = c.peakBitmap.load(std::memory_order_relaxed);
    out->peakTotalBytes = c.peakTotal.load(std::memory_order_relaxed);
}

// Peaks restart from present use rather than 0, since live blocks still count: 300 tracked and 700
// bitmap bytes give a total peak of 1000.
ZK_HOST_API void zkHostResetMemoryPeaks(void) {
    Counters& c = counters();
    int64_t tracked = c.trackedBytes.load(std::memory_order_relaxed);
    int64_t bitmap = c.bitmapBytes.load(std::memory_order_relaxed);
    c.peakTracked.store(tracked, std::memory_order_relaxed);
    c.peakBitmap.store(bitmap, std::memory_order_relaxed);
    c.peakTotal.store(tracked + bitmap, std::memory_order_relaxed);
}
