// Shared by our kernel's own sources: the live counters, the per-operation call
// counts, the instrumentation gate (log and fault injection) and the platform
// layer that each operating system provides in its own file.
#ifndef ZKINTERNAL_H
#define ZKINTERNAL_H

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "zkhost.h"
#include "zkservices.h"
#include "zkinstrument.h"

namespace zk {

struct Counters {
    std::atomic<int64_t> openFiles{0};
    std::atomic<int64_t> liveBlocks{0};
    std::atomic<int64_t> liveBitmaps{0};
    std::atomic<int64_t> liveDCs{0};
    std::atomic<int64_t> screenDCs{0};
    std::atomic<int64_t> badReleases{0};
    // Bytes of live tracked blocks and bitmap pixel stores, with their
    // high-water marks since the last zkHostResetMemoryPeaks.
    std::atomic<int64_t> trackedBytes{0};
    std::atomic<int64_t> bitmapBytes{0};
    std::atomic<int64_t> peakTracked{0};
    std::atomic<int64_t> peakBitmap{0};
    std::atomic<int64_t> peakTotal{0};
};
Counters& counters();

// Raises `peak` to at least `value`.
inline void raisePeak(std::atomic<int64_t>& peak, int64_t value) {
    int64_t seen = peak.load(std::memory_order_relaxed);
    while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}
// Accounts `delta` bytes of tracked blocks (bitmap == false) or pixel stores.
inline void accountBytes(int64_t delta, bool bitmap) {
    Counters& c = counters();
    auto& mine = bitmap ? c.bitmapBytes : c.trackedBytes;
    int64_t now = mine.fetch_add(delta, std::memory_order_relaxed) + delta;
    if (delta <= 0) return;
    raisePeak(bitmap ? c.peakBitmap : c.peakTracked, now);
    raisePeak(c.peakTotal, c.trackedBytes.load(std::memory_order_relaxed) +
                               c.bitmapBytes.load(std::memory_order_relaxed));
}

inline void badRelease() { counters().badReleases.fetch_add(1, std::memory_order_relaxed); }

// True while a log or a fault is set; everything behind it is off the fast path.
extern std::atomic<bool> gInstrumented;

// Counts the call of `op` and, when instrumented, returns the fault that hits it.
std::optional<ZkFault> enterSlow(int32_t op, int64_t callNumber);
int64_t countCall(int32_t op);
inline std::optional<ZkFault> enter(int32_t op) {
    int64_t n = countCall(op);
    if (!gInstrumented.load(std::memory_order_relaxed)) return std::nullopt;
    return enterSlow(op, n);
}

// Appends a log entry when logging is on.
extern std::atomic<bool> gLogging;
void logSlow(int32_t op, std::initializer_list<int64_t> args, int64_t result,
             const char16_t* tag);
inline void log(int32_t op, std::initializer_list<int64_t> args, int64_t result,
                const char16_t* tag = nullptr) {
    if (gLogging.load(std::memory_order_relaxed)) logSlow(op, args, result, tag);
}
template <class T>
inline int64_t arg(T* p) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(p));
}

// A hold on a tracked block: the block's memory stays until the hold ends,
// even when its owner frees it first (the free is then counted as any other,
// and the memory goes when the hold does). A bitmap loaded from a file image
// in tracked memory reads the image in place through one, instead of a copy.
class TrackedHold {
public:
    TrackedHold() = default;
    TrackedHold(TrackedHold&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    TrackedHold& operator=(TrackedHold&& other) noexcept;
    TrackedHold(const TrackedHold&) = delete;
    TrackedHold& operator=(const TrackedHold&) = delete;
    ~TrackedHold() { release(); }
    explicit operator bool() const { return block_ != nullptr; }
    const uint8_t* data() const { return static_cast<const uint8_t*>(block_); }

private:
    friend TrackedHold holdTracked(const void* block, uint64_t bytes);
    explicit TrackedHold(void* block) : block_(block) {}
    void release();
    void* block_ = nullptr;
};
// A hold on the live tracked block that starts at `block` and has at least
// `bytes` bytes; empty when there is none.
TrackedHold holdTracked(const void* block, uint64_t bytes);

// UTF-16 tag to UTF-8, cut to fit `size` bytes with its NUL.
void tagToUtf8(const char16_t* tag, char* out, size_t size);

// The platform layer: one implementation per operating system
// (files_posix.cpp, dc_posix.cpp; the Windows build brings its own).
namespace platform {

// The bits of #184's flags: the access in the low two bits, then create and truncate.
constexpr int32_t kAccessMask = 0x3;
constexpr int32_t kWriteOnly = 0x1;
constexpr int32_t kReadWrite = 0x2;
constexpr int32_t kCreate = 0x100;
constexpr int32_t kTruncate = 0x200;
constexpr intptr_t kNoFile = -1;
// Flags and mode as #184 takes them (0/0x100 read; 0x102/0x80 write, create, truncate).
intptr_t openFile(ZkFileName name, int32_t flags, int32_t mode);
bool closeFile(intptr_t file);
// Loop until `count` bytes moved or end of file / error; the honest count.
uint32_t readFile(intptr_t file, void* buffer, uint32_t count);
uint32_t writeFile(intptr_t file, const void* buffer, uint32_t count);
// New position, or -1.
int64_t seekFile(intptr_t file, int64_t offset, int32_t origin);

// A context drawing into the bitmap held by `record`, or null.
ZkDC createBitmapDC(BitmapRecord* record);
void releaseBitmapDC(ZkDC dc);
// The process-wide screen context, created on first use and never freed.
ZkDC screenDC();

// Pixel memory of bitmaps, at least 64-byte aligned and zero-filled. Windows
// takes each block from a section of its own, so that a device context's DIB
// section can share the pixels; elsewhere large blocks are fresh mappings
// (zero pages, huge pages where the system offers them) and small ones
// aligned heap memory.
void* allocPixels(size_t bytes);
void freePixels(void* pixels);
}  // namespace platform

// Large zero-filled 64-byte aligned blocks straight from the system, for
// tracked blocks and pixel stores: a fresh mapping costs no clearing pass of
// our own and, where the system has them, is backed by huge pages, so that
// filling it takes a fraction of the page faults. Null when the system has
// no such memory or `bytes` is below kLargeBlock; give back with freeLarge.
constexpr size_t kLargeBlock = size_t{4} << 20;
void* allocLarge(size_t bytes);
void freeLarge(void* block);
// True when `block` came from allocLarge.
bool isLarge(const void* block);

// While one lives, the files this thread opens for writing gather their
// writes, kGatheredWrite bytes a system call: a save writes a row at a time,
// and rows that straddle pages cost the system twice the work of whole
// pages. A gathered write the system then refuses is counted by
// lostWrites() (this thread's count), which the owner must check after the
// files are closed: a failure at the close reaches no one else.
constexpr uint32_t kGatheredWrite = 256 * 1024;
class GatherWrites {
public:
    GatherWrites();
    ~GatherWrites();
    GatherWrites(const GatherWrites&) = delete;
    GatherWrites& operator=(const GatherWrites&) = delete;
};
uint64_t lostWrites();

// DC registry kept by dc.cpp for zkHostDCBitmap / zkHostDCKind.
void registerDC(ZkDC dc, int kind, BitmapRecord* record);

// zkHostCreateFileView, taking the prefix's bytes instead of copying them:
// a picture the host layer made is read from where it was made.
ZkFileName createFileView(ZkFileName path, std::vector<uint8_t>&& prefix, int64_t fileOffset);

}  // namespace zk

#endif
