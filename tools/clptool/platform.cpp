/*
 * Gives the rest of the tool one set of file, console and signal functions, written once for
 * Windows and once for POSIX systems, with path, error and naming helpers shared at the end. For
 * an output, resolveTarget() tells what a name leads to, createNew() claims a temporary name and
 * returns an open handle to it, and replaceWith(), moveToNewName() or copyInto() delivers the
 * finished file. Failures are read from errno or GetLastError(), so the code must be fetched
 * before another call can change it.
 */
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <climits>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace clptool::platform {

#if defined(_WIN32)

const char* moduleFileName() { return "clp.dll"; }


// GetModuleFileNameW cuts a long path and returns the full buffer size, so a result equal to the
// size means too small. A path of 300 characters fills the first 260, then fits when the buffer
// has grown to 520.
std::filesystem::path executableDir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::filesystem::path(buffer).parent_path();
}

// A length of -1 makes the count include the closing zero: "abc" gives n = 4 and a string of 3,
// and the second call writes its zero onto the string's own terminator.
static std::string narrow(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

static UINT consoleCodePage = 0;
static void restoreConsole() { SetConsoleOutputCP(consoleCodePage); }

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    // Everything clptool prints is UTF-8: a console shows it as such while
    // clptool runs (and gets its own code page back after), whatever the
    // code page it had; pipes and files get the bytes.
    if (consoleCodePage == 0 && (_isatty(_fileno(stdout)) || _isatty(_fileno(stderr)))) {
        consoleCodePage = GetConsoleOutputCP();
        if (consoleCodePage != 0 && consoleCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) std::atexit(restoreConsole);
    }
    std::vector<std::string> out;
    int count = 0;
    // The wide command line is read because argv holds the arguments in the system's code page,
    // where some characters may already be lost. argv serves as the fallback when the split fails.
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide) {
        for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
        LocalFree(wide);
        return out;
    }
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

std::FILE* openFile(const std::filesystem::path& path, const char* mode) {
    std::wstring wmode(mode, mode + std::strlen(mode));
    return _wfopen(path.c_str(), wmode.c_str());
}

std::FILE* openOutput(const std::filesystem::path& path) { return openFile(path, "wb"); }
void reserveOutput(std::FILE*, uint64_t) {}
// UINT64_MAX stands for no known limit.
uint64_t addressSpaceLeft() { return UINT64_MAX; }

bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
// No name of the file system leads to the standard output here but "-".
bool isStandardOutput(const std::filesystem::path&) { return false; }
unsigned long processId() { return static_cast<unsigned long>(_getpid()); }

// The default argument is evaluated anew at each call, so windowsError() has to follow the failed
// call directly, before CloseHandle or the like sets another code.
static std::error_code windowsError(DWORD code = GetLastError()) {
    return std::error_code(static_cast<int>(code), std::system_category());
}

Target resolveTarget(const std::filesystem::path& path) {
    Target t;
    t.resolved = path;
    // Asks for no access rights, which is enough to query the file and works on one that others
    // hold open. FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // A missing parent folder counts as a missing file too, since the folder may be made
        // later, just before the first write.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            t.kind = TargetKind::Missing;
        else
            t.error = windowsError(code);
        return t;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        t.kind = TargetKind::Other;
    } else {
        BY_HANDLE_FILE_INFORMATION info{};
        GetFileInformationByHandle(h, &info);
        t.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? TargetKind::Directory : TargetKind::Regular;
    }
    CloseHandle(h);
    return t;
}

// The share flags allow the writer to open the same name, and the file to be renamed or deleted,
// while this handle is still open. The mode has no use here.
NewFile createNew(const std::filesystem::path& path, unsigned /*mode*/) {
    NewFile f;
    // CREATE_NEW fails on any name already there, links included.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        f.error = windowsError();
    else
        f.handle = reinterpret_cast<intptr_t>(h);
    return f;
}

void closeNew(intptr_t handle) {
    if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

std::filesystem::path writerName(const std::filesystem::path& path, intptr_t) { return path; }
bool stillNames(const std::filesystem::path&, intptr_t) { return true; }
// ReplaceFileW keeps the replaced file's attributes and security.
void copyOwnerAndMode(intptr_t, const std::filesystem::path&) {}

std::error_code replaceWith(const std::filesystem::path& from, const std::filesystem::path& to) {
    // ReplaceFileW needs an existing target, so for a new name it fails and the plain move below
    // does the work. If both fail, the move's error is the one reported.
    if (ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
        return {};
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    return windowsError();
}

std::error_code syncFile(intptr_t handle) {
    if (FlushFileBuffers(reinterpret_cast<HANDLE>(handle))) return {};
    return windowsError();
}

// NTFS journals its names: a rename is durable once made.
void syncFolderOf(const std::filesystem::path&) {}

std::error_code moveToNewName(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a name already there.
    if (MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
    const DWORD code = GetLastError();
    // Both codes become errc::file_exists, which is also what EEXIST compares equal to in the
    // POSIX half.
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
    return windowsError(code);
}

bool fileIdentity(const std::filesystem::path& path, uint64_t& device, uint64_t& file) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    device = info.dwVolumeSerialNumber;
    // Joins two 32-bit halves into one number: high 1 and low 2 give 0x100000002.
    file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return ok;
}

std::error_code copyInto(const std::filesystem::path& file, const std::filesystem::path& to) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(openFile(file, "rb"), &std::fclose);
    if (!in) return lastError();
    // An empty `to` means the standard output. A named target has to exist already, as
    // OPEN_EXISTING creates nothing.
    if (!to.empty()) {
        HANDLE h = CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return windowsError();
        std::vector<char> buffer(size_t{1} << 20);
        std::error_code error;
        for (size_t n; !error && (n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0;) {
            DWORD written = 0;
            if (!WriteFile(h, buffer.data(), static_cast<DWORD>(n), &written, nullptr) || written != n)
                error = windowsError();
        }
        CloseHandle(h);
        return error;
    }
    // Text still in the stdio buffer has to leave before the direct writes below, or it would come
    // out after them. Binary mode keeps each line feed byte from becoming CR LF, which would ruin
    // an image.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<char> buffer(size_t{1} << 20);
    for (;;) {
        size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (n == 0) return std::ferror(in.get()) ? lastError() : std::error_code{};
        // _write may take part of the block, so the loop goes on from where it stopped.
        for (size_t done = 0; done < n;) {
            int w = _write(_fileno(stdout), buffer.data() + done, static_cast<unsigned>(n - done));
            if (w <= 0) return lastError();
            done += static_cast<size_t>(w);
        }
    }
}

std::FILE* binaryStdin() {
    // In text mode CR LF would shrink to LF and a 0x1A byte would end the input early.
    _setmode(_fileno(stdin), _O_BINARY);
    return stdin;
}

static void (*stopHandler)(int) = nullptr;
// Windows calls this on a thread of its own, so the stop handler runs beside the workers.
// Returning TRUE reports the event as handled; logoff and shutdown events are passed on with
// FALSE.
static BOOL WINAPI consoleStop(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT: stopHandler(2); return TRUE;        // SIGINT
    case CTRL_BREAK_EVENT: stopHandler(21); return TRUE;   // SIGBREAK
    case CTRL_CLOSE_EVENT: stopHandler(1); return TRUE;    // as SIGHUP
    default: return FALSE;
    }
}

void onStopSignals(void (*onStop)(int signal)) {
    // Set before the registration, because consoleStop() calls the pointer without a check and may
    // run at once.
    stopHandler = onStop;
    SetConsoleCtrlHandler(consoleStop, TRUE);
}

#else

const char* moduleFileName() { return "clp.so"; }


// The link leads to the real executable even when the tool was started through a symbolic link.
// Without a readable /proc the result is empty, meaning the location is unknown.
std::filesystem::path executableDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path();
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

std::FILE* openFile(const std::filesystem::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

// Bytes the process may still map under RLIMIT_AS. The first field of statm is the mapped size in
// pages: 25,000 pages of 4096 bytes make 102,400,000, so a limit of 200,000,000 leaves 97,600,000.
// Usage at or over the limit gives 0 instead of wrapping around, and no limit, or none that can be
// measured, gives UINT64_MAX.
uint64_t addressSpaceLeft() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return UINT64_MAX;
    unsigned long long pages = 0;
    const bool read = std::fscanf(f, "%llu", &pages) == 1;
    std::fclose(f);
    if (!read) return UINT64_MAX;
    const uint64_t used = static_cast<uint64_t>(pages) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return used >= limit.rlim_cur ? 0 : static_cast<uint64_t>(limit.rlim_cur) - used;
}

// Returns null with errno telling why. O_TRUNC is left out so that the truncation is a step of its
// own, taken for a regular file that has content.
std::FILE* openOutput(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    // What "wb" would truncate, and only that; a file we cannot look at is
    // not written into unknown.
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    if (!known || (S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd, 0) != 0)) {
        // close() may change errno, and the caller reads the reason for the null from it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    // fdopen does not truncate, whatever the mode says. On success the stream owns the descriptor,
    // and fclose closes both.
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return f;
}

// Sets disk blocks aside before a large write. FALLOC_FL_KEEP_SIZE leaves the visible size alone,
// so an output shorter than `bytes` does not end in zeros. The upper bound keeps the cast to off_t
// from turning negative.
void reserveOutput(std::FILE* file, uint64_t bytes) {
#if defined(__linux__)
    const int fd = ::fileno(file);
    struct stat st;
    if (fd < 0 || bytes == 0 || bytes > static_cast<uint64_t>(INT64_MAX) || ::fstat(fd, &st) != 0 ||
        !S_ISREG(st.st_mode))
        return;
    // A failed reservation must not show up later as the reason of some other error.
    const int saved = errno;
    // Whatever fails here (a file system without it, no room) the writes meet again.
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
    errno = saved;
#else
    (void)file;
    (void)bytes;
#endif
}

bool stderrIsTerminal() { return isatty(fileno(stderr)) != 0; }
bool stdoutIsTerminal() { return isatty(fileno(stdout)) != 0; }

bool isStandardOutput(const std::filesystem::path& path) {
    struct stat a, b;
    return ::stat(path.c_str(), &a) == 0 && ::fstat(STDOUT_FILENO, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}
unsigned long processId() { return static_cast<unsigned long>(getpid()); }

namespace {

// Searching backwards from position 0 tests that one position, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Names whose links the system makes up for open files: what they reach
// is no name of the file system to be replaced.
bool inOpenFileView(const std::string& name) {
    return startsWith(name, "/proc/") || startsWith(name, "/dev/fd/") || name == "/dev/stdout" ||
           name == "/dev/stderr";
}

TargetKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return TargetKind::Regular;
    if (S_ISDIR(mode)) return TargetKind::Directory;
    return TargetKind::Other;
}

}  // namespace

// Follows links one at a time, so that the last name is known even when nothing exists there yet,
// and so that a chain leading into the open-file view is noticed on the way. With out ->
// /dev/stdout the second round stops at /dev/stdout and `resolved` is the path as given; with
// /tmp/a -> new.png and no such file, `resolved` is /tmp/new.png.
Target resolveTarget(const std::filesystem::path& path) {
    Target t;
    std::filesystem::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        if (inOpenFileView(p.string())) {
            struct stat st;
            t.openFileView = true;
            t.resolved = path;
            // stat goes through the made-up link to the open file itself, so a redirected
            // /dev/stdout counts as regular and a terminal as Other.
            if (::stat(path.c_str(), &st) == 0)
                t.kind = kindOf(st.st_mode);
            else if (errno != ENOENT)
                t.error = lastError();
            return t;
        }
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            t.resolved = p;
            if (errno != ENOENT) t.error = lastError();
            return t;  // a new name, or a link to one
        }
        if (!S_ISLNK(st.st_mode)) {
            t.resolved = p;
            t.kind = kindOf(st.st_mode);
            return t;
        }
        char buffer[PATH_MAX];
        // readlink adds no closing zero, so the length comes from n alone.
        ssize_t n = ::readlink(p.c_str(), buffer, sizeof buffer - 1);
        if (n < 0) {
            t.error = lastError();
            return t;
        }
        std::filesystem::path next(std::string(buffer, static_cast<size_t>(n)));
        // A relative link counts from the folder that holds it: /a/b -> c/d leads to /a/c/d.
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    // Reached after forty links, which also ends a circle of links, with the error the system
    // itself uses for one.
    t.error = std::error_code(ELOOP, std::generic_category());
    return t;
}

NewFile createNew(const std::filesystem::path& path, unsigned mode) {
    NewFile f;
    int fd;
    do {
        // O_EXCL makes the name this call's own: a file or link already there, even a dangling
        // link, gives EEXIST and is not opened. The umask still takes its bits from `mode`.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        f.error = lastError();
    else
        f.handle = fd;
    return f;
}

void closeNew(intptr_t handle) {
    // Descriptor 0 is valid, so a negative value alone means there is nothing to close.
    if (handle >= 0) ::close(static_cast<int>(handle));
}

std::filesystem::path writerName(const std::filesystem::path& path, intptr_t handle) {
    // Opening the descriptor's own entry reaches this very file even if
    // someone renames another into its place meanwhile.
    std::filesystem::path own = "/proc/self/fd/" + std::to_string(handle);
    // The entry is used after both sides prove to be the same file; on a system without such a
    // /proc the plain path is returned.
    struct stat a, b;
    if (::stat(own.c_str(), &a) == 0 && ::fstat(static_cast<int>(handle), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        return own;
    return path;
}

// lstat does not follow links, so a symbolic link put under the name does not pass for the file,
// even one that leads to it.
bool stillNames(const std::filesystem::path& path, intptr_t handle) {
    struct stat a, b;
    return ::lstat(path.c_str(), &a) == 0 && ::fstat(static_cast<int>(handle), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

void copyOwnerAndMode(intptr_t handle, const std::filesystem::path& existing) {
    struct stat st;
    if (::stat(existing.c_str(), &st) != 0) return;
    const int fd = static_cast<int>(handle);
    mode_t mode = st.st_mode & 07777;
    struct stat mine;
    // The owner is set before the mode, because chown may clear the set-id bits that fchmod then
    // restores. If chown fails and the owner or group really differs, a mode of 04755 is applied
    // as 0755.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::fstat(fd, &mine) == 0 &&
        (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid))
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);  // never grant them to another owner
    (void)::fchmod(fd, mode);
}

// rename switches the name in one step: whoever opens it finds the old file or the complete new
// one. Both paths have to be on the same file system, otherwise it fails with EXDEV.
std::error_code replaceWith(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
    return {};
}

// Waits until the file's contents have reached the disk. The name is stored in the folder, which
// syncFolderOf() takes care of.
std::error_code syncFile(intptr_t handle) {
    int r;
    do {
        r = ::fsync(static_cast<int>(handle));
    } while (r != 0 && errno == EINTR);
    return r == 0 ? std::error_code{} : lastError();
}

// A rename changes the folder, so without this step a power loss could bring the old name back
// although the file itself was synced. Failures are passed over and errno is put back.
void syncFolderOf(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const int saved = errno;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // Some file systems refuse a folder's fsync (EINVAL): nothing more can be done there.
        (void)::fsync(fd);
        ::close(fd);
    }
    errno = saved;
}

std::error_code moveToNewName(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // These three codes mean that the kernel or the file system lacks the flag, so another way is
    // tried. Any other code is final, EEXIST for a taken name among them.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return lastError();
#endif
    // Where the file system cannot rename so: a second name fails on one
    // already there, as the rename cannot; then the temporary name goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
        (void)::unlink(from.c_str());
        return {};
    }
    if (errno == EEXIST) return lastError();
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return lastError();
    // No links either (FAT): the narrow window of a look before the rename.
    struct stat st;
    // lstat also finds a dangling link, which counts as a taken name here.
    if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
    return replaceWith(from, to);
}

// stat follows links, so a symbolic link has the identity of the file it leads to. On failure both
// numbers are left as they were.
bool fileIdentity(const std::filesystem::path& path, uint64_t& device, uint64_t& file) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    device = static_cast<uint64_t>(st.st_dev);
    file = static_cast<uint64_t>(st.st_ino);
    return true;
}

// Copies in blocks of 1 MiB to an existing target, or to the standard output when `to` is empty,
// and stops at the first error. What was written before the error stays written.
std::error_code copyInto(const std::filesystem::path& file, const std::filesystem::path& to) {
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return lastError();
    int out = STDOUT_FILENO;
    if (!to.empty()) {
        // No O_CREAT: only what is there already is written into.
        do {
            out = ::open(to.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        } while (out < 0 && errno == EINTR);
        if (out < 0) {
            std::error_code error = lastError();
            ::close(in);
            return error;
        }
    }
    // Text printed earlier waits in the stdio buffer and has to go out before the direct writes,
    // or the order would be reversed.
    std::fflush(stdout);
    std::vector<char> buffer(size_t{1} << 20);
    std::error_code error;
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = lastError();
        if (n <= 0) break;
        // A pipe may take 65,536 of 1,048,576 bytes; the next round then starts at byte 65,536. An
        // interrupted write is repeated from the same place.
        for (ssize_t done = 0; done < n && !error;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) error = lastError();
            else done += w;
        }
        if (error) break;
    }
    ::close(in);
    // Some file systems report a failed write no sooner than at close, so its result counts,
    // unless an earlier error is already held. The standard output stays open for what is printed
    // later.
    if (out != STDOUT_FILENO && ::close(out) != 0 && !error) error = lastError();
    return error;
}

std::FILE* binaryStdin() { return stdin; }

#if defined(__EMSCRIPTEN__)
// The browser sends no signals, and the program there has no threads.
void onStopSignals(void (*)(int signal)) {}
#else
void onStopSignals(void (*onStop)(int signal)) {
    // A reader that goes away makes a write fail with EPIPE, which the tool
    // reports; the signal would kill it mid-batch without a word.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Blocked here, inherited by every thread started later, and taken by one
    // thread that may lock and remove files, which a handler may not.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The detached thread waits for as long as the process lives, so onStop runs beside the
    // workers and has to lock what it shares with them. It may be called again for a later signal
    // if it returns.
    std::thread([set, onStop] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) == 0) onStop(signal);
        }
    }).detach();
}
#endif

#endif

// The char8_t string marks the text as UTF-8; from a plain string Windows would read it in the
// system's code page.
std::filesystem::path pathFromUtf8(std::string_view text) {
    std::u8string u8(text.begin(), text.end());
    return std::filesystem::path(u8);
}

std::string pathToUtf8(const std::filesystem::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::string lastErrorText() {
    int code = errno;
    return code ? std::error_code(code, std::generic_category()).message() : "unknown error";
}

std::error_code lastError() {
    // An errno of 0 becomes EIO, because an error_code of 0 would read as success and hide the
    // failure.
    int code = errno;
    return std::error_code(code ? code : EIO, std::generic_category());
}

std::filesystem::path tempFolder() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    // Without a usable temporary folder the current one serves.
    return ec ? std::filesystem::path(".") : dir;
}

std::string randomName(size_t length) {
    static std::atomic<uint64_t> counter{0};
    // One generator a thread, seeded once from the system's device: a run
    // of thousands of outputs (--all) pays for the device and the seeding
    // once, not once a file.
    thread_local std::mt19937_64 mix = [] {
        uint64_t seed = 0;
        try {
            std::random_device device;
            seed = (static_cast<uint64_t>(device()) << 32) ^ device();
        } catch (const std::exception&) {
        }
        // Mixed with what differs between processes, threads and calls, in
        // case the device is a fixed sequence (some C runtimes).
        seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // The process number goes into the upper bits, away from the fast-changing low bits of the
        // clock.
        seed ^= static_cast<uint64_t>(processId()) << 40;
        // The counter rises with each seeding, so two threads that start on the same clock tick
        // still add different amounts.
        seed += 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
        return std::mt19937_64(seed);
    }();
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // With 36 characters to choose from, a length of 8 gives about 2.8 million million names. A
    // clash is unlikely but possible, so a file under such a name still needs createNew(), which
    // fails on a taken one. Leaving out capitals keeps the names distinct where case is ignored.
    for (size_t i = 0; i < length; ++i) out += letters[mix() % 36];
    return out;
}

}  // namespace clptool::platform
