// File operations (#184, #183, #185, #187, #188) over the platform layer. Handles
// are small positive numbers naming slots of a fixed table.
//
// Small reads on a handle opened for reading go through a read-ahead buffer
// of its own: the uncompressed load reads one row per call, and a system call
// per row costs more than the copy. Counts stay honest (a read comes up short
// only where the file ends or the system fails), and seeks land exactly where
// they would without the buffer.
//
// A file view (zkHostCreateFileView) is opened like a file and reads as one:
// a few bytes of its own in front, then the real file from a given offset.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "clpbytes.h"
#include "clpchecked.h"
#include "zkinternal.h"

namespace {

constexpr int kSlots = 4096;
constexpr intptr_t kFree = INTPTR_MIN;

// Reads below this go through the read-ahead; larger ones straight to the file.
constexpr uint32_t kSmallRead = 64 * 1024;
// The largest refill. Kept within the processor's cache, where the second copy is cheap.
constexpr uint32_t kChunk = 256 * 1024;
// A handle's first refill; each one after it doubles, up to kChunk. A file
// opened for its header and one directory entry (each entry of --all, through
// a view) reads a few pages, not a whole chunk.
constexpr uint32_t kFirstRefill = 16 * 1024;
constexpr size_t kPage = 4096;
constexpr int64_t kUnknown = -1;

struct ReadAhead {
    // Unread bytes are data[begin, end); data[start, end) is what the last
    // refill read, ending at the native position.
    char* data = nullptr;
    uint32_t start = 0;
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t refill = kFirstRefill;  // the next refill's size
    bool unseekable = false;  // a pipe or terminal: never read ahead of the caller
    ~ReadAhead() { ::operator delete(data, std::align_val_t{kPage}); }
};

// A file name as #184 takes it on this platform.
#if defined(_WIN32)
using ZkNameChar = wchar_t;
#else
using ZkNameChar = char;
#endif

// What a view shows: `prefix`, then the real file from `fileOffset` on.
struct FileView {
    std::basic_string<ZkNameChar> path;  // the real file, as #184 takes it
    std::basic_string<ZkNameChar> name;  // the view's own name, whose address is its handle
    std::vector<uint8_t> prefix;
    int64_t fileOffset = 0;
};

struct Views {
    std::mutex mutex;
    std::unordered_map<const void*, std::shared_ptr<const FileView>> byName;
};
Views& views() {
    static Views v;
    return v;
}

std::shared_ptr<const FileView> viewNamed(ZkFileName name) {
    Views& v = views();
    std::lock_guard lock(v.mutex);
    auto it = v.byName.find(name);
    return it == v.byName.end() ? nullptr : it->second;
}

// Writes held for one system call (see zk::GatherWrites).
struct Gathered {
    std::unique_ptr<char[]> data;
    uint32_t used = 0;
    bool failed = false;  // a flush the system refused: every later write fails
};
thread_local int tGathering = 0;
thread_local uint64_t tLostWrites = 0;

struct Slot {
    std::atomic<intptr_t> native{kFree};
    std::mutex mutex;               // one operation at a time on a handle
    bool readOnly = false;
    int64_t position = kUnknown;    // the native file's position, when known
    ReadAhead* ahead = nullptr;
    std::shared_ptr<const FileView> view;  // set when the handle is a view
    int64_t viewPosition = 0;               // the caller's position in the view
    std::unique_ptr<Gathered> gathered;     // set on a handle that gathers its writes
};

struct Table {
    Slot slots[kSlots];
};
Table& table() {
    static Table t;
    return t;
}

Slot* slotOf(ZkFile file) {
    if (file < 1 || file > kSlots) return nullptr;
    return &table().slots[file - 1];
}

ZkFile insert(intptr_t nativeFile, bool readOnly, std::shared_ptr<const FileView> view = nullptr) {
    Table& t = table();
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = t.slots[i];
        if (s.native.load(std::memory_order_relaxed) != kFree) continue;
        std::lock_guard lock(s.mutex);
        intptr_t expected = kFree;
        if (s.native.compare_exchange_strong(expected, nativeFile, std::memory_order_acq_rel)) {
            s.readOnly = readOnly;
            s.position = kUnknown;  // learnt, with whether the file seeks, at the first small read
            s.view = std::move(view);
            s.viewPosition = 0;
            return i + 1;
        }
    }
    return ZK_INVALID_FILE;
}

uint32_t shortened(uint32_t count, const std::optional<ZkFault>& fault) {
    if (!fault) return count;
    int64_t n = static_cast<int64_t>(count) - std::max<int64_t>(fault->shortBy, 0);
    return static_cast<uint32_t>(std::max<int64_t>(n, 0));
}

// Writes what the handle gathered; false, counted and remembered when the
// system takes less.
bool flushGathered(Slot& s, intptr_t f) {
    Gathered* g = s.gathered.get();
    if (!g || g->used == 0) return !g || !g->failed;
    const uint32_t n = zk::platform::writeFile(f, g->data.get(), g->used);
    if (n == g->used) {
        g->used = 0;
        return true;
    }
    g->failed = true;
    g->used = 0;
    s.position = kUnknown;
    ++tLostWrites;
    return false;
}

// A write gathered with those before it, or written straight after them
// when it would fill the buffer alone.
uint32_t gatherWrite(Slot& s, intptr_t f, const void* bytes, uint32_t count) {
    Gathered& g = *s.gathered;
    if (count > zk::kGatheredWrite - g.used && !flushGathered(s, f)) return 0;
    if (g.failed) return 0;
    if (count >= zk::kGatheredWrite) return zk::platform::writeFile(f, bytes, count);
    std::memcpy(g.data.get() + g.used, bytes, count);
    g.used += count;
    return count;
}

uint32_t buffered(const Slot& s) { return s.ahead ? s.ahead->end - s.ahead->begin : 0; }

// Moves the native position back to where the caller stands and forgets what
// was read ahead. False (nothing changed) when the system refuses the seek.
bool dropReadAhead(Slot& s, intptr_t f) {
    const uint32_t unread = buffered(s);
    if (unread) {
        const int64_t at = zk::platform::seekFile(f, -static_cast<int64_t>(unread), 1);
        if (at < 0) return false;
        s.position = at;
    }
    if (s.ahead) s.ahead->start = s.ahead->begin = s.ahead->end = 0;
    return true;
}

uint32_t nativeRead(Slot& s, intptr_t f, char* to, uint32_t count) {
    const uint32_t n = zk::platform::readFile(f, to, count);
    if (s.position != kUnknown) s.position += n;
    return n;
}

uint32_t readThrough(Slot& s, intptr_t f, char* p, uint32_t count) {
    uint32_t done = 0;
    if (ReadAhead* a = s.ahead; a && a->end > a->begin) {
        done = std::min(count, a->end - a->begin);
        std::memcpy(p, a->data + a->begin, done);
        a->begin += done;
    }
    if (done == count) return done;
    const uint32_t rest = count - done;
    if (!s.readOnly || rest >= kSmallRead) {
        // What was read ahead no longer ends at the native position.
        if (s.ahead) s.ahead->start = s.ahead->begin = s.ahead->end = 0;
        return done + nativeRead(s, f, p + done, rest);
    }

    if (!s.ahead) {
        s.ahead = new (std::nothrow) ReadAhead;
        if (s.ahead) {
            s.ahead->data = static_cast<char*>(
                ::operator new(kChunk + kPage, std::align_val_t{kPage}, std::nothrow));
            if (!s.ahead->data) {
                delete s.ahead;
                s.ahead = nullptr;
            }
        }
    }
    ReadAhead* a = s.ahead;
    if (a && !a->unseekable && s.position == kUnknown) {
        s.position = zk::platform::seekFile(f, 0, 1);
        a->unseekable = s.position < 0;
        if (a->unseekable) s.position = kUnknown;
    }
    if (!a || a->unseekable) return done + nativeRead(s, f, p + done, rest);

    // The refill lands at the page offset of its file position, so that the
    // system copies page to page.
    const uint32_t at = static_cast<uint32_t>(static_cast<uint64_t>(s.position) & (kPage - 1));
    // Never less than the read asks for (below kSmallRead, within a chunk).
    const uint32_t n = nativeRead(s, f, a->data + at, std::max(a->refill, rest));
    a->refill = std::min(kChunk, a->refill * 2);
    a->start = a->begin = at;
    a->end = at + n;
    const uint32_t take = std::min(rest, n);
    std::memcpy(p + done, a->data + a->begin, take);
    a->begin += take;
    return done + take;
}

// A read from a view: its own bytes first, then the file's, through the
// read-ahead as on any handle, once the native file stands where the view's
// position maps to.
uint32_t viewRead(Slot& s, intptr_t f, char* p, uint32_t count) {
    const FileView& v = *s.view;
    const auto prefixSize = static_cast<int64_t>(v.prefix.size());
    uint32_t done = 0;
    if (s.viewPosition < prefixSize) {
        done = static_cast<uint32_t>(std::min<int64_t>(count, prefixSize - s.viewPosition));
        std::memcpy(p, v.prefix.data() + s.viewPosition, done);
        s.viewPosition += done;
    }
    if (done == count) return done;
    // A seek may have put the position anywhere up to INT64_MAX.
    int64_t native = 0;
    if (!clpAddS64(s.viewPosition - prefixSize, v.fileOffset, &native)) return done;
    const int64_t here = s.position == kUnknown ? -1 : s.position - buffered(s);
    if (here != native) {
        ReadAhead* a = s.ahead;
        // A position inside what was read ahead needs no system call, as on any handle.
        const int64_t from = a && s.position != kUnknown ? s.position - (a->end - a->start) : -1;
        if (a && a->end > a->start && from >= 0 && native >= from && native <= s.position) {
            a->begin = a->start + static_cast<uint32_t>(native - from);
        } else {
            const int64_t at = zk::platform::seekFile(f, native, 0);
            if (a) a->start = a->begin = a->end = 0;
            s.position = at < 0 ? kUnknown : at;
            if (at != native) return done;
        }
    }
    const uint32_t n = readThrough(s, f, p + done, count - done);
    s.viewPosition += n;
    return done + n;
}

int64_t viewSeek(Slot& s, intptr_t f, int64_t offset, int32_t origin) {
    const FileView& v = *s.view;
    const auto prefixSize = static_cast<int64_t>(v.prefix.size());
    int64_t base = 0;
    if (origin == 1) base = s.viewPosition;
    if (origin == 2) {
        const int64_t end = zk::platform::seekFile(f, 0, 2);
        if (s.ahead) s.ahead->start = s.ahead->begin = s.ahead->end = 0;
        s.position = end < 0 ? kUnknown : end;
        if (end < 0) return -1;
        base = prefixSize + std::max<int64_t>(end - v.fileOffset, 0);
    }
    int64_t to = 0;
    if (!clpAddS64(base, offset, &to) || to < 0) return -1;
    s.viewPosition = to;
    return s.viewPosition;
}

}  // namespace

using namespace zk;

ZK_HOST_API ZkFileName zkHostCreateFileView(ZkFileName path, const void* prefix, uint32_t prefixSize,
                                           int64_t fileOffset) {
    if (!path || (!prefix && prefixSize)) return nullptr;
    try {
        const auto* bytes = static_cast<const uint8_t*>(prefix);
        return zk::createFileView(path, std::vector<uint8_t>(bytes, bytes + prefixSize), fileOffset);
    } catch (...) {
        return nullptr;
    }
}

ZkFileName zk::createFileView(ZkFileName path, std::vector<uint8_t>&& prefix, int64_t fileOffset) {
    if (!path || fileOffset < 0 || prefix.size() > UINT32_MAX) return nullptr;
    try {
        auto view = std::make_shared<FileView>();
        view->path = static_cast<const ZkNameChar*>(path);
        const std::string label = "<view>";
        view->name.assign(label.begin(), label.end());
        view->prefix = std::move(prefix);
        view->fileOffset = fileOffset;
        const void* name = view->name.c_str();
        Views& v = views();
        std::lock_guard lock(v.mutex);
        v.byName.emplace(name, std::move(view));
        return name;
    } catch (...) {
        return nullptr;
    }
}

ZK_HOST_API ZkFileName zkHostCreateEntryView(ZkFileName path, const void* slot) {
    if (!slot) return nullptr;
    constexpr uint32_t kHead = CLP_FILE_HEADER_SIZE + CLP_FORMAT_ENTRY_SIZE;
    uint8_t head[kHead] = {};
    writeU16le(head, CLP_FILE_MAGIC);
    writeU16le(head + 2, 1);
    std::memcpy(head + CLP_FILE_HEADER_SIZE, slot, CLP_FORMAT_ENTRY_SIZE);
    uint8_t* offsetField = head + CLP_FILE_HEADER_SIZE + 6;
    const int32_t offset = readS32le(offsetField);
    int64_t from = kHead;
    if (offset >= 0 && offset < static_cast<int32_t>(kHead)) {
        writeU32le(offsetField, kHead);
        from = offset;
    }
    return zkHostCreateFileView(path, head, kHead, from);
}

ZK_HOST_API void zkHostReleaseFileView(ZkFileName view) {
    Views& v = views();
    std::lock_guard lock(v.mutex);
    v.byName.erase(view);
}

ZK_API ZkFile zkOpenFile(ZkFileName name, int32_t flags, int32_t mode) {
    auto fault = enter(ZK_OP_OPEN);
    ZkFile handle = ZK_INVALID_FILE;
    if (!fault && name) {
        // A view opens its real file, and for reading only.
        auto view = viewNamed(name);
        const bool refused = view && (flags & platform::kAccessMask) != 0;
        intptr_t f = refused ? platform::kNoFile
                             : platform::openFile(view ? view->path.c_str() : name, view ? 0 : flags, mode);
        if (f != platform::kNoFile) {
            const bool writing = (flags & 0x3) != 0 && !view;
            handle = insert(f, !writing, std::move(view));
            if (handle == ZK_INVALID_FILE) {
                platform::closeFile(f);
            } else {
                counters().openFiles.fetch_add(1, std::memory_order_relaxed);
                if (writing && tGathering > 0) {
                    Slot& s = *slotOf(handle);
                    std::lock_guard lock(s.mutex);
                    auto g = std::unique_ptr<Gathered>(new (std::nothrow) Gathered);
                    if (g) g->data.reset(new (std::nothrow) char[zk::kGatheredWrite]);
                    if (g && g->data) s.gathered = std::move(g);
                }
            }
        }
    }
    log(ZK_OP_OPEN, {arg(name), flags, mode}, handle);
    return handle;
}

// Returns 0 when closed, -1 for a handle that is not open.
ZK_API int32_t zkCloseFile(ZkFile file) {
    enter(ZK_OP_CLOSE);
    intptr_t f = kFree;
    bool closeFailed = false;
    if (Slot* s = slotOf(file)) {
        std::lock_guard lock(s->mutex);
        f = s->native.load(std::memory_order_acquire);
        const bool flushed = f == kFree || flushGathered(*s, f);
        f = s->native.exchange(kFree);
        if (f != kFree) {
            if (!flushed) closeFailed = true;
            s->gathered.reset();
            delete s->ahead;
            s->ahead = nullptr;
            s->position = kUnknown;
            s->view.reset();
        }
    }
    int32_t result = -1;
    if (f == kFree) {
        badRelease();
    } else {
        counters().openFiles.fetch_sub(1, std::memory_order_relaxed);
        result = platform::closeFile(f) && !closeFailed ? 0 : -1;
    }
    log(ZK_OP_CLOSE, {file}, result);
    return result;
}

ZK_API uint32_t zkReadFile(ZkFile file, void* buffer, uint32_t count) {
    auto fault = enter(ZK_OP_READ);
    uint32_t n = 0;
    if (Slot* s = slotOf(file); s && buffer) {
        std::lock_guard lock(s->mutex);
        intptr_t f = s->native.load(std::memory_order_acquire);
        if (f != kFree && flushGathered(*s, f))
            n = s->view ? viewRead(*s, f, static_cast<char*>(buffer), shortened(count, fault))
                        : readThrough(*s, f, static_cast<char*>(buffer), shortened(count, fault));
    }
    log(ZK_OP_READ, {file, arg(buffer), count}, n);
    return n;
}

ZK_API uint32_t zkWriteFile(ZkFile file, const void* buffer, uint32_t count) {
    auto fault = enter(ZK_OP_WRITE);
    uint32_t n = 0;
    if (Slot* s = slotOf(file); s && buffer) {
        std::lock_guard lock(s->mutex);
        intptr_t f = s->native.load(std::memory_order_acquire);
        // A write goes where the caller stands, not past what was read ahead.
        if (f != kFree && !s->view && dropReadAhead(*s, f)) {
            const uint32_t want = shortened(count, fault);
            n = s->gathered ? gatherWrite(*s, f, buffer, want) : platform::writeFile(f, buffer, want);
            if (s->position != kUnknown) s->position += n;
        }
    }
    log(ZK_OP_WRITE, {file, arg(buffer), count}, n);
    return n;
}

// Origin 0 is the start of the file, 1 the current position, 2 the end.
ZK_API int64_t zkSeekFile(ZkFile file, int64_t offset, int32_t origin) {
    enter(ZK_OP_SEEK);
    int64_t position = -1;
    if (Slot* s = slotOf(file); s && origin >= 0 && origin <= 2) {
        std::lock_guard lock(s->mutex);
        intptr_t f = s->native.load(std::memory_order_acquire);
        if (f != kFree && s->view) {
            position = viewSeek(*s, f, offset, origin);
        } else if (f != kFree && flushGathered(*s, f)) {
            ReadAhead* a = s->ahead;
            const uint32_t unread = buffered(*s);
            // A target inside what was read ahead needs no system call.
            if (a && a->end > a->start && s->position != kUnknown && origin != 2) {
                const int64_t here = s->position - unread;
                const int64_t from = s->position - (a->end - a->start);
                int64_t target = -1;
                if (origin == 0) target = offset;
                else if (offset >= -(here - from) && offset <= s->position - here) target = here + offset;
                if (target >= from && target <= s->position) {
                    a->begin = a->start + static_cast<uint32_t>(target - from);
                    position = target;
                }
            }
            // So far back that no file reaches it: the system would refuse it too.
            // (What is unread never passes kChunk, so offset - unread cannot wrap.)
            const bool hopeless = origin == 1 && offset < INT64_MIN + int64_t{kChunk};
            if (position < 0 && !hopeless) {
                // The native position runs ahead of the caller's by what is unread.
                const int64_t native = origin == 1 ? offset - unread : offset;
                position = platform::seekFile(f, native, origin);
                if (position >= 0) {
                    if (a) a->start = a->begin = a->end = 0;
                    s->position = position;
                }
            }
        }
    }
    log(ZK_OP_SEEK, {file, offset, origin}, position);
    return position;
}

namespace zk {
GatherWrites::GatherWrites() { ++tGathering; }
GatherWrites::~GatherWrites() { --tGathering; }
uint64_t lostWrites() { return tLostWrites; }
}  // namespace zk
