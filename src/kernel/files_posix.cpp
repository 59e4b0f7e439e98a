// POSIX files for our kernel. Names are UTF-8 paths.
#if !defined(_WIN32)
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zkinternal.h"

namespace zk::platform {

intptr_t openFile(ZkFileName name, int32_t flags, int32_t /*mode*/) {
    int access = flags & kAccessMask;
    int oflags = O_CLOEXEC;
    if (access == kWriteOnly)
        oflags |= O_WRONLY;
    else if (access == kReadWrite)
        oflags |= O_RDWR;
    else
        oflags |= O_RDONLY;
    bool writing = access == kWriteOnly || access == kReadWrite;
    // Creating for writing starts the file afresh, so that no stale tail
    // survives a save. An empty file is left as it is: truncating one (as
    // O_TRUNC does) makes ext4 start writing the whole new contents back
    // when the file is closed, which costs a large save a tenth of its time.
    const bool truncate = writing && (flags & (kCreate | kTruncate));
    if (writing && (flags & kCreate)) oflags |= O_CREAT;
    int fd;
    do {
        fd = ::open(static_cast<const char*>(name), oflags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kNoFile;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) ||
        (truncate && S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return kNoFile;
    }
    return fd;
}

bool closeFile(intptr_t file) { return ::close(static_cast<int>(file)) == 0; }

namespace {

uint32_t readDirect(int fd, char* p, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// The system copies from the page cache with string moves that run at a
// quarter of their speed when the destination lies just past the source
// within a page (destination - file position mod 4096 in 1..63; measured:
// 2.2 against 8 GB/s). Such reads go through a bounce buffer placed half a
// page off, so that neither the system's copy nor ours meets that distance.
constexpr uint32_t kBounceFrom = 64 * 1024;  // smaller reads (rows) are not worth a seek
constexpr size_t kPage = 4096;
constexpr size_t kBounceChunk = size_t{1} << 20;

bool slowDistance(const char* p, int64_t position) {
    size_t d = (reinterpret_cast<uintptr_t>(p) - static_cast<uint64_t>(position)) & (kPage - 1);
    return d != 0 && d < 64;
}

struct BounceBuffer {
    char* data = nullptr;
    ~BounceBuffer() { ::operator delete(data, std::align_val_t{kPage}); }
};

uint32_t readBounced(int fd, char* p, uint32_t count, int64_t position) {
    thread_local BounceBuffer bounce;
    if (!bounce.data) {
        bounce.data = static_cast<char*>(
            ::operator new(kBounceChunk + kPage, std::align_val_t{kPage}, std::nothrow));
        if (!bounce.data) return readDirect(fd, p, count);
    }
    uint32_t done = 0;
    while (done < count) {
        const size_t at = (static_cast<uint64_t>(position) + done + kPage / 2) & (kPage - 1);
        const uint32_t want = static_cast<uint32_t>(std::min<size_t>(count - done, kBounceChunk));
        const uint32_t n = readDirect(fd, bounce.data + at, want);
        std::memcpy(p + done, bounce.data + at, n);
        done += n;
        if (n < want) break;
    }
    return done;
}

}  // namespace

uint32_t readFile(intptr_t file, void* buffer, uint32_t count) {
    auto* p = static_cast<char*>(buffer);
    const int fd = static_cast<int>(file);
    if (count >= kBounceFrom) {
        const off_t position = ::lseek(fd, 0, SEEK_CUR);
        if (position >= 0 && slowDistance(p, position)) return readBounced(fd, p, count, position);
    }
    return readDirect(fd, p, count);
}

uint32_t writeFile(intptr_t file, const void* buffer, uint32_t count) {
    auto* p = static_cast<const char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::write(static_cast<int>(file), p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

int64_t seekFile(intptr_t file, int64_t offset, int32_t origin) {
    int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    off_t r = ::lseek(static_cast<int>(file), static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

}  // namespace zk::platform
#endif
