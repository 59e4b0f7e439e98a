// Our kernel's instrumentation, for tests, fuzzers and benchmarks only: live
// counts, the operation log, fault injection, memory figures and the module
// hook's record. A host never needs it; clptool does not include it.
#ifndef ZKINSTRUMENT_H
#define ZKINSTRUMENT_H

#include <cstdint>

#include "zkhost.h"

// ---------------------------------------------------------------------------
// Instrumentation for tests. Off unless a test turns it on; the live counts
// are always kept.

struct ZkCounts {
    int64_t openFiles;
    int64_t liveBlocks;
    int64_t liveBitmaps;
    int64_t liveDCs;       // #45 contexts not yet released
    int64_t screenDCs;     // #320 contexts handed out (never released by the filter)
    int64_t badReleases;   // frees/closes/releases of unknown or already-released things
};
ZK_HOST_API void zkGetCounts(ZkCounts* out);

// The tracked blocks still live, for naming leaks: fills up to `capacity`
// entries of `out` (which may be null) and returns how many blocks are live.
struct ZkBlockInfo {
    void* block;
    int64_t bytes;
    int32_t line;
    char tag[64];  // UTF-8 copy of the file tag
};
ZK_HOST_API int64_t zkHostLiveBlocks(ZkBlockInfo* out, int64_t capacity);

// Bytes the kernel holds for its callers: live tracked blocks and bitmap pixel
// stores, and their high-water marks since the last zkHostResetMemoryPeaks
// (for benchmarks: what a load or a save holds at its peak).
struct ZkMemoryFigures {
    int64_t trackedBytes;
    int64_t bitmapBytes;
    int64_t peakTrackedBytes;
    int64_t peakBitmapBytes;
    int64_t peakTotalBytes;  // of the sum of both
};
ZK_HOST_API void zkHostMemoryFigures(ZkMemoryFigures* out);
// The peaks restart from what is live now.
ZK_HOST_API void zkHostResetMemoryPeaks(void);

// Log of numbered operations, in call order.
struct ZkLogEntry {
    int32_t op;          // ZkOp number
    int32_t argCount;
    int64_t args[11];    // integer arguments; pointers as their address
    int64_t result;      // integer result, or the address returned
    char tag[64];        // UTF-8 copy of a source-file tag (#135, #137, #320), else empty
};
ZK_HOST_API void zkSetLogging(int enabled);
ZK_HOST_API void zkClearLog(void);
ZK_HOST_API int64_t zkLogSize(void);
ZK_HOST_API int zkLogEntry(int64_t index, ZkLogEntry* out);

// Fault injection. A fault hits the nth call (1-based, counted since the last
// zkClearFaults) of `op`, or every call when nth is 0:
//   #135 returns null; #184 returns -1; #45 and #320 return null;
//   #185 and #188 move `shortBy` fewer bytes than asked (never below 0);
//   #37, #61, #79 return `status`; #1402 returns `status`.
struct ZkFault {
    int32_t op;
    int64_t nth;
    int64_t shortBy;
    int32_t status;
};
ZK_HOST_API void zkInjectFault(const ZkFault* fault);
// The status the tests and fuzzers inject where a fault returns one: no
// routine of the filter returns it of its own, so a run that returns it has
// passed the injected failure on.
constexpr int32_t ZK_INJECTED_STATUS = -3;
ZK_HOST_API void zkClearFaults(void);  // also restarts the per-operation call counts
ZK_HOST_API int64_t zkOpCount(int32_t op);

// Fills every tracked block from #135 with the byte `value` (0 to 255) as
// it is handed out, so that a test sees bytes a caller never wrote; -1 (the
// default) leaves fresh blocks as the allocator gives them.
ZK_HOST_API void zkHostSetFreshBlockFill(int32_t value);

// The module that last announced itself through #1402, and the values it passed.
struct ZkModuleHookCall {
    void* entry;
    void* arg2;
    void* arg3;
    void* arg4;
    int64_t calls;
};
ZK_HOST_API void zkLastModuleHook(ZkModuleHookCall* out);
// Value #1402 returns when no fault is set (default 1).
ZK_HOST_API void zkSetModuleHookResult(intptr_t result);

#endif
