// Temporary files: made under names nobody can guess or plant in advance,
// and removed on every way out of the process, the stopping signals included.
#ifndef CLPTOOL_TEMPFILES_H
#define CLPTOOL_TEMPFILES_H

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace clptool {

class TempFile {
public:
    TempFile() = default;
    ~TempFile() { remove(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // A new empty file in `folder`, ".clptool-" and random letters: short
    // whatever the name it will become. `mode`: its permission bits.
    std::error_code create(const std::filesystem::path& folder, unsigned mode);
    // Gives it the owner, group and permission bits of `existing`.
    void takeOwnerAndMode(const std::filesystem::path& existing);

    bool made() const { return slot_ >= 0; }
    const std::filesystem::path& path() const { return path_; }
    // The name writers open it by (see platform::writerName).
    const std::filesystem::path& writerName() const { return writerName_; }

    // Renames it over `target`, in one step; it is then no longer ours to
    // remove. `replace` false: only where nothing has the name, in the same
    // step; `existed` is then set when something had it. `sync`: its data
    // reaches the disk before the rename, and the rename before the return,
    // so that a power cut leaves the old file or the new one, never a short one.
    std::error_code renameOver(const std::filesystem::path& target, bool replace = true, bool sync = true,
                               bool* existed = nullptr);
    void remove();

private:
    int slot_ = -1;
    intptr_t handle_ = -1;
    std::filesystem::path path_;
    std::filesystem::path writerName_;
};

// SIGINT, SIGTERM and SIGHUP remove every temporary file and end the
// process with 128 + the signal's number. Call once at start.
void removeTempFilesOnStop();

}  // namespace clptool

#endif
