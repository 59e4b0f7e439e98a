// Large blocks straight from the system (see zkinternal.h), and on POSIX the
// pixel memory of bitmaps. A 64 MiB picture filled through 4 KiB pages takes
// 16384 page faults, which cost more than the copying itself; a huge-page
// mapping takes 32, and a fresh mapping needs no clearing pass of ours.
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "zkinternal.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

// Under AddressSanitizer every block stays on the heap, where overruns are caught.
#if defined(__SANITIZE_ADDRESS__)
#define ZK_LARGE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_LARGE_BLOCKS 0
#endif
#endif
#ifndef ZK_LARGE_BLOCKS
#define ZK_LARGE_BLOCKS 1
#endif

namespace {

struct Mapping {
    void* base;
    size_t length;
};

struct Mappings {
    std::mutex mutex;
    std::unordered_map<const void*, Mapping> byBlock;
};
Mappings& mappings() {
    static Mappings m;
    return m;
}

#if !defined(_WIN32)
constexpr size_t kHugePage = size_t{2} << 20;
#endif

void release(const Mapping& m) {
#if defined(_WIN32)
    ::VirtualFree(m.base, 0, MEM_RELEASE);
#else
    ::munmap(m.base, m.length);
#endif
}

}  // namespace

namespace zk {

void* allocLarge(size_t bytes) {
    if (!ZK_LARGE_BLOCKS || bytes < kLargeBlock) return nullptr;
    Mapping m{};
    void* block = nullptr;
#if defined(_WIN32)
    // Committed pages read as zeros and start on the 64 KiB allocation granularity.
    m.base = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!m.base) return nullptr;
    m.length = bytes;
    block = m.base;
#else
    if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
    const size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // Map one huge page more and keep the aligned part, so that the block
    // can be backed by huge pages from its first byte.
    const size_t mapped = length + kHugePage;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    uintptr_t end = start + mapped;
    if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    m.base = reinterpret_cast<void*>(aligned);
    m.length = length;
#if defined(MADV_HUGEPAGE)
    ::madvise(m.base, m.length, MADV_HUGEPAGE);
#endif
    block = m.base;
#endif
    try {
        Mappings& all = mappings();
        std::lock_guard lock(all.mutex);
        all.byBlock.emplace(block, m);
    } catch (...) {
        release(m);
        return nullptr;
    }
    return block;
}

void freeLarge(void* block) {
    if (!block) return;
    Mapping m{};
    {
        Mappings& all = mappings();
        std::lock_guard lock(all.mutex);
        auto it = all.byBlock.find(block);
        if (it == all.byBlock.end()) return;
        m = it->second;
        all.byBlock.erase(it);
    }
    release(m);
}

bool isLarge(const void* block) {
    if (!ZK_LARGE_BLOCKS || !block) return false;
    Mappings& all = mappings();
    std::lock_guard lock(all.mutex);
    return all.byBlock.count(block) != 0;
}

#if !defined(_WIN32)
namespace platform {

void* allocPixels(size_t bytes) {
    if (void* p = allocLarge(bytes)) return p;
    void* p = ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t{64}, std::nothrow);
    if (p) std::memset(p, 0, bytes);
    return p;
}

void freePixels(void* pixels) {
    if (!pixels) return;
    if (isLarge(pixels)) {
        freeLarge(pixels);
        return;
    }
    ::operator delete(pixels, std::align_val_t{64});
}

}  // namespace platform
#endif

}  // namespace zk
