#include "inputfile.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "clpdir.h"
#include "outputfile.h"
#include "platform.h"

namespace clptool {

std::string shownName(const std::filesystem::path& path, bool output) {
    if (isStdioName(path)) return output ? "standard output" : "standard input";
    return platform::pathToUtf8(path);
}

namespace {

bool startsAs(Expect expect, const uint8_t* s, size_t n) {
    switch (expect) {
    case Expect::Anything: return true;
    // 0xC350, and the Windows NT kinds 0xC351 and 0xC352, which the readers name.
    case Expect::ClipboardFile: return n >= 2 && s[1] == 0xC3 && s[0] >= 0x50 && s[0] <= 0x52;
    case Expect::Image: return knownImageStart(s, n);
    }
    return true;
}

// The end of what the copy `path` references: its directory and every
// entry's payload (a load reads nothing of a payload past its length).
// `final` is set once the whole directory is in, so that nothing not yet
// copied can move the end.
uint64_t referencedEnd(const std::filesystem::path& path, bool& final) {
    const Directory dir = readDirectory(path);
    final = dir.headerComplete && dir.complete;
    uint64_t end = 4 + uint64_t{89} * dir.formatCount;
    for (const DirectoryEntry& e : dir.entries)
        if (e.offset >= 0 && e.length >= 0)  // the filter refuses others, reading nothing
            end = std::max(end, static_cast<uint64_t>(e.offset) + static_cast<uint64_t>(e.length));
    return end;
}

}  // namespace

IoResult InputFile::open(const std::filesystem::path& path, Expect expect) {
    path_ = path;
    const bool stdinput = isStdioName(path);
    if (!stdinput) {
        // Files, and names that are no file at all, go to the filter as they
        // are: it says what is wrong with them.
        std::error_code ec;
        auto status = std::filesystem::status(path, ec);
        if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return {};
        // Nothing to read is no damaged data: often a step before failed.
        if (std::filesystem::is_regular_file(status)) {
            empty_ = std::filesystem::file_size(path, ec) == 0 && !ec;
            return empty_ ? IoResult{"empty file"} : IoResult{};
        }
    }
    using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
    FilePtr in(stdinput ? platform::binaryStdin() : platform::openFile(path, "rb"),
               stdinput ? +[](std::FILE*) { return 0; } : &std::fclose);
    if (!in) return {"cannot open: " + platform::lastErrorText()};
    if (std::error_code e = temp_.create(platform::tempFolder(), 0600))
        return {"cannot make a temporary copy: " + e.message()};
    FilePtr out(platform::openFile(temp_.writerName(), "wb"), &std::fclose);
    if (!out) return {"cannot make a temporary copy: " + platform::lastErrorText()};
    std::vector<char> buffer(size_t{1} << 20);
    uint64_t total = 0;
    bool bounded = false;  // a clipboard file: copied to what its entries reference
    bool final = false;
    uint64_t end = 0;
    for (;;) {
        errno = 0;
        size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (n == 0) {
            if (std::ferror(in.get())) return {"cannot read: " + platform::lastErrorText()};
            break;
        }
        const bool first = total == 0;
        total += n;
        if (total > kMaxSpooled) return {"more than 4 GiB of input; not read further"};
        if (std::fwrite(buffer.data(), 1, n, out.get()) != n)
            return {"cannot make a temporary copy: " + platform::lastErrorText()};
        const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
        if (first && !startsAs(expect, bytes, n)) break;
        if (first && expect == Expect::ClipboardFile && n >= 2 && bytes[0] == 0x50 && bytes[1] == 0xC3) bounded = true;
        if (!bounded) continue;
        if (!final) {
            if (std::fflush(out.get()) != 0) return {"cannot make a temporary copy: " + platform::lastErrorText()};
            end = referencedEnd(temp_.path(), final);
        }
        if (final && total >= end) {
            // Whether the stream goes on: one byte more says so.
            if (total > end || std::fgetc(in.get()) != EOF)
                note_ = "the stream goes on past byte " + std::to_string(end) +
                        ", as far as its entries reach; the rest was not read";
            break;
        }
    }
    if (std::fclose(out.release()) != 0)
        return {"cannot make a temporary copy: " + platform::lastErrorText()};
    if (total == 0) {
        empty_ = true;
        return {"empty: nothing was read from it"};
    }
    spooled_ = true;
    return {};
}

}  // namespace clptool
