// Win32 files for our kernel. Names are NUL-terminated UTF-16 (wchar_t) paths;
// handles are Win32 file handles.
#if defined(_WIN32)
#include <windows.h>

#include "zkinternal.h"

namespace zk::platform {

namespace {

HANDLE handleOf(intptr_t file) { return reinterpret_cast<HANDLE>(file); }

// ReadFile and WriteFile move at most a DWORD per call, which a uint32_t count fits.
template <class Op>
uint32_t loop(Op op, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        DWORD n = 0;
        if (!op(done, count - done, &n) || n == 0) break;
        done += n;
    }
    return done;
}
}  // namespace

intptr_t openFile(ZkFileName name, int32_t flags, int32_t /*mode*/) {
    int32_t access = flags & kAccessMask;
    bool writing = access == kWriteOnly || access == kReadWrite;
    DWORD desired = access == kWriteOnly   ? GENERIC_WRITE
                    : access == kReadWrite ? GENERIC_READ | GENERIC_WRITE
                                           : GENERIC_READ;
    // Creating for writing starts the file afresh, so that no stale tail survives a save.
    DWORD disposition = OPEN_EXISTING;
    if (writing && (flags & kCreate))
        disposition = CREATE_ALWAYS;
    else if (writing && (flags & kTruncate))
        disposition = TRUNCATE_EXISTING;
    HANDLE h = ::CreateFileW(static_cast<const wchar_t*>(name), desired,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kNoFile;
    // Directories cannot be opened this way without FILE_FLAG_BACKUP_SEMANTICS,
    // but a device or pipe name can: only plain disk files are files here.
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return kNoFile;
    }
    return reinterpret_cast<intptr_t>(h);
}

bool closeFile(intptr_t file) { return ::CloseHandle(handleOf(file)) != 0; }

uint32_t readFile(intptr_t file, void* buffer, uint32_t count) {
    auto* p = static_cast<char*>(buffer);
    return loop([&](uint32_t at, uint32_t want, DWORD* got) {
        return ::ReadFile(handleOf(file), p + at, want, got, nullptr) != 0;
    }, count);
}

uint32_t writeFile(intptr_t file, const void* buffer, uint32_t count) {
    auto* p = static_cast<const char*>(buffer);
    return loop([&](uint32_t at, uint32_t want, DWORD* got) {
        return ::WriteFile(handleOf(file), p + at, want, got, nullptr) != 0;
    }, count);
}

int64_t seekFile(intptr_t file, int64_t offset, int32_t origin) {
    DWORD method = origin == 1 ? FILE_CURRENT : origin == 2 ? FILE_END : FILE_BEGIN;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position;
    if (!::SetFilePointerEx(handleOf(file), distance, &position, method)) return -1;
    return position.QuadPart;
}

}  // namespace zk::platform
#endif
