/*
 * Decides how an output is written and then puts it in place. prepare() comes first and settles a
 * mode from what the name leads to; writePath() then gives the writer a temporary file, or the
 * user's own path when writing through; commit() renames or copies the temporary file to its
 * target. Workers can share one LazyFolder, which makes the folder on demand, and a FileSet tells
 * prepare() which existing files are inputs.
 */
#include "outputfile.h"

#include "platform.h"

namespace clptool {

IoResult cannotWrite(const std::error_code& error) {
    IoResult r;
    r.error = "cannot write: " + error.message();
    r.output = true;
    return r;
}

namespace {

IoResult outputRefused(std::string why) {
    IoResult r;
    r.error = std::move(why);
    r.output = true;
    return r;
}

}  // namespace

// The lock lets one worker make the folder while the others wait. A failure is not remembered, so
// the next output tries again.
std::error_code LazyFolder::ensure() {
    std::lock_guard<std::mutex> g(lock_);
    if (made_) return {};
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    // An error does not count if the folder is there after all, for instance because another
    // process made it meanwhile.
    if (ec && !std::filesystem::is_directory(path_)) return ec;
    made_ = true;
    return {};
}

void FileSet::add(const std::filesystem::path& path) {
    uint64_t device = 0, file = 0;
    if (platform::fileIdentity(path, device, file)) ids_.emplace(device, file);
}

// Compares device and file number, not spelling, so a hard link or another relative path to an
// input is recognised too.
bool FileSet::contains(const std::filesystem::path& path) const {
    uint64_t device = 0, file = 0;
    return platform::fileIdentity(path, device, file) && ids_.count({device, file}) != 0;
}

bool isStdioName(const std::filesystem::path& path) { return path == "-"; }

IoResult OutputFile::prepare(const std::filesystem::path& path, const OutputRules& rules, bool& skipped) {
    skipped = false;
    path_ = path;
    folder_ = rules.folder;
    noClobber_ = rules.noClobber;
    sync_ = rules.sync;
    if (isStdioName(path)) {
        mode_ = Mode::Stdout;
        return {};
    }
    platform::Target t = platform::resolveTarget(path);
    if (t.error) return cannotWrite(t.error);
    resolved_ = t.resolved;
    exists_ = t.kind != platform::TargetKind::Missing;
    switch (t.kind) {
    case platform::TargetKind::Directory: return outputRefused("cannot write: it is a directory");
    case platform::TargetKind::Regular:
    case platform::TargetKind::Missing:
        mode_ = t.openFileView ? Mode::Through : Mode::Replace;
        if (mode_ == Mode::Replace && rules.intoEmptyFile && t.kind == platform::TargetKind::Regular) {
            std::error_code ec;
            // Written whole into a private temporary first, then copied in:
            // a failed load leaves the factory's file as it was.
            if (std::filesystem::file_size(resolved_, ec) == 0 && !ec) mode_ = Mode::Spool;
        }
        break;
    case platform::TargetKind::Other: mode_ = Mode::Through; break;
    }
    // A pipe cannot seek, so a seeking writer gets a temporary file, which commit() copies to the
    // target.
    if (mode_ == Mode::Through && rules.writerSeeks) mode_ = Mode::Spool;
    // /dev/stdout and its kin: a status line there would land in the file.
    sharesStdout_ = mode_ != Mode::Replace && platform::isStandardOutput(path);
    if (exists_ && rules.inputs && rules.inputs->contains(path))
        return outputRefused(rules.singleInput ? "is the input file; not overwritten"
                                               : "is one of the inputs; not overwritten");
    // Applies to regular files alone: /dev/null exists too, but writing to it replaces nothing.
    if (exists_ && rules.noClobber && t.kind == platform::TargetKind::Regular) {
        skipped = true;
        return {};
    }
    return {};
}

std::filesystem::path OutputFile::writePath(IoResult& failure) {
    if (mode_ == Mode::Through) return path_;
    // A second call gives the same temporary file, not a new one.
    if (temp_.made()) return temp_.writerName();
    std::error_code error;
    if (mode_ == Mode::Replace) {
        if (folder_) error = folder_->ensure();
        // The temporary file lies beside the target because a rename cannot cross file systems. A
        // bare name such as x.png has no parent, hence the current folder.
        std::filesystem::path folder = resolved_.parent_path();
        if (folder.empty()) folder = ".";
        // A new file gets the permission bits the umask leaves; one that
        // replaces another takes that one's, and is private until it has.
        if (!error) error = temp_.create(folder, exists_ ? 0600 : 0666);
        if (!error && exists_) temp_.takeOwnerAndMode(resolved_);
    } else {
        error = temp_.create(platform::tempFolder(), 0600);
    }
    if (error) {
        failure = cannotWrite(error);
        return {};
    }
    return temp_.writerName();
}

IoResult OutputFile::commit() {
    std::error_code error;
    bool existed = false;
    switch (mode_) {
    case Mode::Through: return {};
    case Mode::Replace: error = temp_.renameOver(resolved_, !noClobber_, sync_, &existed); break;
    case Mode::Spool: error = platform::copyInto(temp_.path(), path_); break;
    case Mode::Stdout: error = platform::copyInto(temp_.path(), {}); break;
    }
    // Runs after a failed rename or copy as well, so that no temporary file is left behind.
    temp_.remove();
    if (existed) {
        IoResult r;
        r.error = "exists; skipped (--no-clobber)";
        r.output = true;
        r.skipped = true;
        return r;
    }
    if (error) return cannotWrite(error);
    return {};
}

}  // namespace clptool
