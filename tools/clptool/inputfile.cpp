/*
 * Regular files, directories and missing names keep their own path, while the standard input,
 * pipes and devices are streamed in 1 MiB chunks into temp_. The first chunk is written before its
 * opening bytes are judged, so a mismatch ends the copy without an error and leaves that chunk for
 * the reader. path() switches to the copy once open has set spooled_, so ask for it after open
 * succeeds.
 */
#include "inputfile.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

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
            // A failed file_size sets ec and does not count as empty: the file then goes on under
            // its own name.
            empty_ = std::filesystem::file_size(path, ec) == 0 && !ec;
            return empty_ ? IoResult{"empty file"} : IoResult{};
        }
    }
    using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
    // The standard input gets a deleter that does nothing, so it stays open after the copy. The
    // unary plus turns the lambda into a plain function pointer, the type both arms share.
    FilePtr in(stdinput ? platform::binaryStdin() : platform::openFile(path, "rb"),
               stdinput ? +[](std::FILE*) { return 0; } : &std::fclose);
    if (!in) return {"cannot open: " + platform::lastErrorText()};
    if (std::error_code e = temp_.create(platform::tempFolder(), 0600))
        return {"cannot make a temporary copy: " + e.message()};
    FilePtr out(platform::openFile(temp_.writerName(), "wb"), &std::fclose);
    if (!out) return {"cannot make a temporary copy: " + platform::lastErrorText()};
    std::vector<char> buffer(size_t{1} << 20);
    uint64_t total = 0;
    for (;;) {
        errno = 0;
        size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (n == 0) {
            if (std::ferror(in.get())) return {"cannot read: " + platform::lastErrorText()};
            break;
        }
        // Taken before n is added, since total is zero only ahead of the first chunk.
        const bool first = total == 0;
        total += n;
        // Tested before the write: exactly 4 GiB passes, and the chunk that crosses it never
        // reaches the disk.
        if (total > kMaxSpooled) return {"more than 4 GiB of input; not read further"};
        if (std::fwrite(buffer.data(), 1, n, out.get()) != n)
            return {"cannot make a temporary copy: " + platform::lastErrorText()};
        if (first && !startsAs(expect, reinterpret_cast<const uint8_t*>(buffer.data()), n)) break;
    }
    // Closing flushes the last buffered bytes, so a full disk may show only here. release() keeps
    // the deleter from closing the stream twice.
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
