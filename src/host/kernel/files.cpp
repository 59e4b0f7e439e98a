// File operations (#184, #183, #185, #187, #188) over the platform layer. Handles
// are small positive numbers naming slots of a fixed table; the read and write
// path finds its native file with one atomic load and takes no lock.
#include <algorithm>
#include <atomic>

#include "zkinternal.h"

namespace {

constexpr int kSlots = 4096;
// Zero cannot mark an empty slot, since on POSIX 0 is a valid descriptor; the most negative value
// is one that open never returns.
constexpr intptr_t kFree = INTPTR_MIN;

struct Table {
    std::atomic<intptr_t> slots[kSlots];
    Table() {
        for (auto& s : slots) s.store(kFree, std::memory_order_relaxed);
    }
};
Table& table() {
    // Built on first use, and C++ makes that first call thread-safe, so every slot holds kFree
    // before anyone can look at it.
    static Table t;
    return t;
}

intptr_t native(ZkFile file) {
    // Handle 1 is slot 0 and handle 4096 is slot 4095; anything outside that range gets the same
    // answer as an empty slot.
    if (file < 1 || file > kSlots) return kFree;
    return table().slots[file - 1].load(std::memory_order_acquire);
}

ZkFile insert(intptr_t nativeFile) {
    Table& t = table();
    for (int i = 0; i < kSlots; ++i) {
        // Set anew for each slot, because a failed exchange overwrites it with the value it found.
        // The plain load first skips taken slots cheaply; the exchange decides when two openers
        // want the same one.
        intptr_t expected = kFree;
        if (t.slots[i].load(std::memory_order_relaxed) == kFree &&
            t.slots[i].compare_exchange_strong(expected, nativeFile, std::memory_order_acq_rel))
            return i + 1;
    }
    return ZK_INVALID_FILE;
}

uint32_t shortened(uint32_t count, const std::optional<ZkFault>& fault) {
    if (!fault) return count;
    // Worked in 64 bits and floored at zero: a count of 100 with shortBy 30 gives 70, with shortBy
    // 200 gives 0, and a negative shortBy leaves 100.
    int64_t n = static_cast<int64_t>(count) - std::max<int64_t>(fault->shortBy, 0);
    return static_cast<uint32_t>(std::max<int64_t>(n, 0));
}

}  // namespace

using namespace zk;

ZK_API ZkFile zkOpenFile(ZkFileName name, int32_t flags, int32_t mode) {
    auto fault = enter(ZK_OP_OPEN);
    ZkFile handle = ZK_INVALID_FILE;
    if (!fault && name) {
        intptr_t f = platform::openFile(name, flags, mode);
        if (f != platform::kNoFile) {
            handle = insert(f);
            // With all slots taken nobody could ever name the native file, so it is closed here
            // rather than leaked.
            if (handle == ZK_INVALID_FILE)
                platform::closeFile(f);
            else
                counters().openFiles.fetch_add(1, std::memory_order_relaxed);
        }
    }
    log(ZK_OP_OPEN, {arg(name), flags, mode}, handle);
    return handle;
}

// Returns 0 when closed, -1 for a handle that is not open.
ZK_API int32_t zkCloseFile(ZkFile file) {
    enter(ZK_OP_CLOSE);
    intptr_t f = kFree;
    // Taking the value and freeing the slot is one atomic step, so of two closes of the same
    // handle only one gets the native file and the other is counted as a bad release.
    if (file >= 1 && file <= kSlots) f = table().slots[file - 1].exchange(kFree);
    int32_t result = -1;
    if (f == kFree) {
        badRelease();
    } else {
        counters().openFiles.fetch_sub(1, std::memory_order_relaxed);
        // A failed native close also gives -1, but the slot is already free by then, so the handle
        // must not be closed again.
        result = platform::closeFile(f) ? 0 : -1;
    }
    log(ZK_OP_CLOSE, {file}, result);
    return result;
}

ZK_API uint32_t zkReadFile(ZkFile file, void* buffer, uint32_t count) {
    auto fault = enter(ZK_OP_READ);
    intptr_t f = native(file);
    uint32_t n = 0;
    // A fault shortens the request itself, so the file position moves only by what was really
    // read. A bad handle or null buffer gives 0, just as the end of the file does.
    if (f != kFree && buffer) n = platform::readFile(f, buffer, shortened(count, fault));
    log(ZK_OP_READ, {file, arg(buffer), count}, n);
    return n;
}

ZK_API uint32_t zkWriteFile(ZkFile file, const void* buffer, uint32_t count) {
    auto fault = enter(ZK_OP_WRITE);
    intptr_t f = native(file);
    uint32_t n = 0;
    if (f != kFree && buffer) n = platform::writeFile(f, buffer, shortened(count, fault));
    log(ZK_OP_WRITE, {file, arg(buffer), count}, n);
    return n;
}

// Origin 0 is the start of the file, 1 the current position, 2 the end.
ZK_API int64_t zkSeekFile(ZkFile file, int64_t offset, int32_t origin) {
    enter(ZK_OP_SEEK);
    intptr_t f = native(file);
    int64_t position = -1;
    // Other origins are refused here because the POSIX seekFile would take them for the start of
    // the file.
    if (f != kFree && origin >= 0 && origin <= 2) position = platform::seekFile(f, offset, origin);
    log(ZK_OP_SEEK, {file, offset, origin}, position);
    return position;
}
