#include "tempfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform.h"

namespace clptool {

namespace {

// Every temporary file alive, by slot. The stop takes the lock and keeps
// it: no file is made or renamed into place after it has begun.
struct Registry {
    std::mutex lock;
    std::map<int, std::filesystem::path> files;
    int next = 0;
    bool stopping = false;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every static destructor
    return *r;
}

[[noreturn]] void stop(int signal) {
    Registry& r = registry();
    r.lock.lock();
    r.stopping = true;
    for (const auto& f : r.files) {
        std::error_code ec;
        std::filesystem::remove(f.second, ec);
    }
    std::fflush(stderr);
    std::_Exit(128 + signal);
}

constexpr int kAttempts = 64;

}  // namespace

std::error_code TempFile::create(const std::filesystem::path& folder, unsigned mode) {
    remove();
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.stopping) return std::make_error_code(std::errc::interrupted);
    std::error_code error;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::filesystem::path candidate = folder / (".clptool-" + platform::randomName(12));
        platform::NewFile f = platform::createNew(candidate, mode);
        if (f.error == std::errc::file_exists) {
            error = f.error;
            continue;
        }
        if (f.error) return f.error;
        slot_ = r.next++;
        r.files.emplace(slot_, candidate);
        handle_ = f.handle;
        path_ = std::move(candidate);
        writerName_ = platform::writerName(path_, handle_);
        return {};
    }
    return error;
}

void TempFile::takeOwnerAndMode(const std::filesystem::path& existing) {
    if (handle_ != -1) platform::copyOwnerAndMode(handle_, existing);
}

std::error_code TempFile::renameOver(const std::filesystem::path& target, bool replace, bool sync, bool* existed) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.stopping || slot_ < 0) return std::make_error_code(std::errc::interrupted);
    // Another file put in its place would be renamed instead of ours.
    if (!platform::stillNames(path_, handle_)) return std::make_error_code(std::errc::file_exists);
    // Every writer has closed its own descriptor of the file; ours reaches
    // the same data.
    std::error_code error = sync ? platform::syncFile(handle_) : std::error_code{};
    platform::closeNew(handle_);
    handle_ = -1;
    if (!error)
        error = replace ? platform::replaceWith(path_, target) : platform::moveToNewName(path_, target);
    if (existed) *existed = !replace && error == std::errc::file_exists;
    if (!error && sync) platform::syncFolderOf(target);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    r.files.erase(slot_);
    slot_ = -1;
    return error;
}

void TempFile::remove() {
    if (slot_ < 0) return;
    // The clean-up after a failure must leave that failure's errno as it was.
    const int saved = errno;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // Only while the name is still ours: never what someone put in its place.
    const bool ours = handle_ == -1 || platform::stillNames(path_, handle_);
    platform::closeNew(handle_);
    handle_ = -1;
    std::error_code ignored;
    if (ours) std::filesystem::remove(path_, ignored);
    r.files.erase(slot_);
    slot_ = -1;
    errno = saved;
}

void removeTempFilesOnStop() { platform::onStopSignals(&stop); }

}  // namespace clptool
