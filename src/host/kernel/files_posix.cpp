// POSIX files for our kernel. Names are UTF-8 paths.
#if !defined(_WIN32)
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zkinternal.h"

namespace zk::platform {

namespace {
// The bits of #184's flags: the access in the low two bits, then create and truncate.
constexpr int32_t kAccessMask = 0x3;
constexpr int32_t kWriteOnly = 0x1;
constexpr int32_t kReadWrite = 0x2;
constexpr int32_t kCreate = 0x100;
constexpr int32_t kTruncate = 0x200;
}  // namespace

intptr_t openFile(ZkFileName name, int32_t flags, int32_t /*mode*/) {
    int access = flags & kAccessMask;
    int oflags = O_CLOEXEC;
    if (access == kWriteOnly)
        oflags |= O_WRONLY;
    else if (access == kReadWrite)
        oflags |= O_RDWR;
    else
        oflags |= O_RDONLY;
    // Access 0 and 3 both open read-only, and then the create and truncate bits are ignored: 0x100
    // just reads, 0x101 creates or empties the file, and 0x201 empties an existing file but fails
    // on a missing one.
    bool writing = access == kWriteOnly || access == kReadWrite;
    // Creating for writing starts the file afresh, so that no stale tail survives a save.
    if (writing && (flags & kCreate)) oflags |= O_CREAT | O_TRUNC;
    if (writing && (flags & kTruncate)) oflags |= O_TRUNC;
    int fd;
    // A signal can interrupt open before it finishes, which is no failure of the file, so the call
    // is repeated.
    do {
        fd = ::open(static_cast<const char*>(name), oflags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kNoFile;
    struct stat st;
    // POSIX lets a directory be opened for reading, so success alone does not prove there is a
    // file to read.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return kNoFile;
    }
    return fd;
}

// Not repeated on EINTR: on Linux the descriptor is already released, and a second close could hit
// one just given to another thread.
bool closeFile(intptr_t file) { return ::close(static_cast<int>(file)) == 0; }

uint32_t readFile(intptr_t file, void* buffer, uint32_t count) {
    auto* p = static_cast<char*>(buffer);
    uint32_t done = 0;
    // One read may return less than asked, so 100 bytes may come as 60 and then 40. The end of the
    // file or an error stops the loop, and the bytes gathered so far are still reported.
    while (done < count) {
        ssize_t n = ::read(static_cast<int>(file), p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

uint32_t writeFile(intptr_t file, const void* buffer, uint32_t count) {
    auto* p = static_cast<const char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::write(static_cast<int>(file), p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        // Stopping on zero as well as on an error keeps a write that makes no progress from
        // looping forever.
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
