// End-to-end: where clptool's outputs go. It never replaces its input, a
// device, a link (it writes through it), or anything at a temporary name;
// a failed write leaves the old file whole and names the output with the
// system's reason.
#include "harness.h"

#if !defined(_WIN32)
#include "hosttools.h"  // POSIX: programs on PATH
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#endif

namespace clptooltest {
namespace {

Bytes sampleClp() { return clipboardOf(makePicture(21, 13, testPalette(16)), 8, testPalette(16)); }

// A BMP image to encode, written by the tool from a clipboard file.
fs::path sampleBmp(const TempDir& dir, const std::string& name) {
    const fs::path clp = dir.write(name + ".source.clp", sampleClp());
    const fs::path bmp = dir / name;
    ToolRun r = clptool({"decode", clp.string(), bmp.string() + ".bmp"});
    EXPECT_EQ(r.code, 0) << describe(r);
    fs::rename(bmp.string() + ".bmp", bmp);
    fs::remove(clp);
    return bmp;
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

#if !defined(_WIN32)
// A file that replaces another reaches the disk before the rename, and the
// rename before clptool ends (fsync of the new file, then of its folder), so
// that a power cut leaves the old file or the new one; --no-sync waits for
// neither. Seen through strace, where the machine lets it trace.
TEST(ToolOutputs, AReplacedFileReachesTheDiskFirst) {
    const auto strace = clptest::findOnPath("strace");
    if (!strace) GTEST_SKIP() << "no strace on PATH";
    TempDir dir;
    const fs::path probe = dir / "probe.log";
    if (std::system((clptest::shellQuote(*strace) + " -o " + clptest::shellQuote(probe.string()) +
                     " true >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const fs::path clp = dir.write("in.clp", sampleClp());
    const fs::path bmp = sampleBmp(dir, "in.bmp");
    const struct {
        std::vector<std::string> args;
        const char* output;
    } cases[] = {
        {{"encode", bmp.string(), (dir / "x.clp").string()}, "x.clp"},
        {{"decode", clp.string(), (dir / "x.png").string()}, "x.png"},
        {{"decode", "--no-sync", clp.string(), (dir / "x.png").string()}, "x.png"},
        {{"encode", "--no-sync", bmp.string(), (dir / "x.clp").string()}, "x.clp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        writeBytes(dir / c.output, Bytes{'o', 'l', 'd'});
        const fs::path log = dir / "trace.log";
        // LeakSanitizer cannot work under a tracer.
        std::string command = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 " + clptest::shellQuote(*strace) + " -f -e trace=fsync,fdatasync,rename,renameat,renameat2 -o " +
                              clptest::shellQuote(log.string()) + " " + clptest::shellQuote(toolPath().string());
        for (const std::string& a : c.args) command += " " + clptest::shellQuote(a);
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0);
        // The calls in order: the syncs around the rename onto the output.
        std::vector<std::string> calls;
        std::istringstream lines(slurp(log));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos)
                calls.push_back("sync");
            else if (line.find("rename") != std::string::npos && line.find(c.output) != std::string::npos)
                calls.push_back("rename");
        }
        const bool synced = std::find(c.args.begin(), c.args.end(), "--no-sync") == c.args.end();
        const std::vector<std::string> want =
            synced ? std::vector<std::string>{"sync", "rename", "sync"} : std::vector<std::string>{"rename"};
        EXPECT_EQ(calls, want) << slurp(log);
        EXPECT_NE(slurp(dir / c.output), "old");
    }
}
#endif

// An output that is the input, by any name, is refused before anything is
// written: the input keeps every byte.
TEST(ToolOutputs, TheInputIsNeverTheOutput) {
    TempDir dir;
    const fs::path image = sampleBmp(dir, "picture.clp");  // a BMP, whatever its name says
    const Bytes before = readBytes(image);
    struct Case {
        const char* name;
        std::function<fs::path()> other;  // another name for the input
    } cases[] = {
        {"same name", [&] { return image; }},
        {"through ./", [&] { return dir.path() / "." / image.filename(); }},
#if !defined(_WIN32)
        {"a symbolic link", [&] {
             fs::create_symlink(image, dir / "link.clp");
             return dir / "link.clp";
         }},
        {"a hard link", [&] {
             fs::create_hard_link(image, dir / "hard.clp");
             return dir / "hard.clp";
         }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = c.other();
        ToolRun r = clptool({"encode", image.string(), output.string()});
        EXPECT_EQ(r.code, 1) << describe(r);
        EXPECT_NE(r.err.find(output.string() + ": is the input file; not overwritten"), std::string::npos) << r.err;
        EXPECT_EQ(readBytes(image), before);
    }
    // decode of a clipboard file onto itself (named .bmp) the same way.
    const fs::path clp = dir.write("pic.bmp", sampleClp());
    ToolRun d = clptool({"decode", clp.string(), clp.string()});
    EXPECT_EQ(d.code, 1) << describe(d);
    EXPECT_EQ(readBytes(clp), sampleClp());
}

// encode writes clipboard files: an output named otherwise is a slip of the
// hand, written only with --force.
TEST(ToolOutputs, EncodeOutputsEndInClp) {
    TempDir dir;
    const fs::path image = sampleBmp(dir, "in.bmp");
    const SaysCase cases[] = {
        {{"encode", image.string(), (dir / "out.png").string()}, 2, "err", "does not end in .clp"},
        {{"encode", image.string(), (dir / "out").string()}, 2, "err", "does not end in .clp"},
        {{"encode", image.string(), (dir / "UPPER.CLP").string()}, 0, "err", "UPPER.CLP ("},
        {{"encode", "--force", image.string(), (dir / "forced.png").string()}, 0, "err", "forced.png ("},
        // --format names the kind of a name without an extension, not of one with another.
        {{"encode", "--format", "clp", image.string(), (dir / "noext").string()}, 0, "err", "noext ("},
        {{"encode", "--format", "clp", image.string(), (dir / "out.png").string()}, 2, "err", "does not end in .clp"},
    };
    for (const SaysCase& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        expectSays(clptool(c.args), c);
    }
    EXPECT_FALSE(fs::exists(dir / "out.png"));
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_TRUE(fs::exists(dir / "forced.png"));
}

// The temporary name fits beside any final name, up to the longest a folder
// takes, and none is left behind.
TEST(ToolOutputs, LongestNamesAndNothingLeftBehind) {
    TempDir dir;
    const fs::path clp = dir.write("in.clp", sampleClp());
    const fs::path out = dir / "out";
    fs::create_directory(out);
    for (size_t length : {size_t{200}, size_t{244}, size_t{255}}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".bmp";
        ToolRun r = clptool({"decode", clp.string(), (out / name).string()});
        EXPECT_EQ(r.code, 0) << describe(r);
        EXPECT_TRUE(fs::exists(out / name));
        const std::string clpName = std::string(length - 4, 'c') + ".clp";
        ToolRun e = clptool({"encode", (out / name).string(), (out / clpName).string()});
        EXPECT_EQ(e.code, 0) << describe(e);
        fs::remove(out / name);
        fs::remove(out / clpName);
        EXPECT_TRUE(namesIn(out).empty());
    }
}

// In a batch, an output that is one of the run's own inputs is refused for
// that file alone; -n leaves existing files; -o DIR is made only with its
// first file.
TEST(ToolOutputs, BatchRules) {
    TempDir dir;
    const fs::path d = dir / "d";
    fs::create_directory(d);
    // A clipboard file under an image's name: the first input's output.
    const fs::path disguised = d / ("a" + kImageExt), a = d / "a.clp";
    writeBytes(disguised, sampleClp());
    writeBytes(a, sampleClp());
    ToolRun own = clptool({"decode", "--format", kImageFormat, "-o", d.string(), a.string(), disguised.string()});
    EXPECT_EQ(own.code, 1) << describe(own);
    EXPECT_NE(own.err.find(disguised.string() + ": is one of the inputs; not overwritten"), std::string::npos)
        << own.err;
    EXPECT_EQ(readBytes(disguised), sampleClp());
    EXPECT_TRUE(fs::exists(d / ("a-2" + kImageExt)));  // the other file went on

    writeBytes(d / ("b" + kImageExt), {'k', 'e', 'e', 'p'});
    const fs::path b = dir.write("b.clp", sampleClp()), c = dir.write("c.clp", sampleClp());
    ToolRun keep = clptool({"decode", "-n", "--format", kImageFormat, "-o", d.string(), b.string(), c.string()});
    EXPECT_EQ(keep.code, 0) << describe(keep);
    EXPECT_NE(keep.err.find("exists; skipped (--no-clobber)"), std::string::npos) << keep.err;
    EXPECT_NE(keep.err.find("1 written to " + d.string() + ", 1 left as they were (--no-clobber)"), std::string::npos)
        << keep.err;
    EXPECT_EQ(readBytes(d / ("b" + kImageExt)), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::exists(d / ("c" + kImageExt)));

    const fs::path never = dir / "never";
    ToolRun refused = clptool({"decode", "--format", kImageFormat, "-o", never.string(),
                               dir.write("junk.clp", {1, 2, 3}).string(), (dir / "absent.clp").string()});
    EXPECT_EQ(refused.code, 1) << describe(refused);
    EXPECT_FALSE(fs::exists(never));
}

#if !defined(_WIN32)

mode_t modeOf(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A link is written through, the link kept; a replaced file keeps its
// permission bits; a new one gets those the umask leaves.
TEST(ToolOutputs, LinksAndPermissionBits) {
    TempDir dir;
    const fs::path clp = dir.write("in.clp", sampleClp());
    fs::create_directory(dir / "real");

    writeBytes(dir / "real" / "old.bmp", {'o', 'l', 'd'});
    fs::create_symlink("real/old.bmp", dir / "link.bmp");
    ASSERT_EQ(clptool({"decode", clp.string(), (dir / "link.bmp").string()}).code, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "link.bmp"));
    EXPECT_EQ(readBmpFile(dir / "real" / "old.bmp").width, 21);

    // A link to a name not there yet makes that name.
    fs::create_symlink("real/new.bmp", dir / "dangling.bmp");
    ASSERT_EQ(clptool({"decode", clp.string(), (dir / "dangling.bmp").string()}).code, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.bmp"));
    EXPECT_EQ(readBmpFile(dir / "real" / "new.bmp").width, 21);

    writeBytes(dir / "private.bmp", {'x'});
    ::chmod((dir / "private.bmp").c_str(), 0640);
    // Root may give the new file the old one's owner and group, and must.
    const bool root = ::geteuid() == 0 && ::chown((dir / "private.bmp").c_str(), 65534, 65534) == 0;
    ASSERT_EQ(clptool({"decode", clp.string(), (dir / "private.bmp").string()}).code, 0);
    EXPECT_EQ(modeOf(dir / "private.bmp") & 07777, 0640u);
    if (root) {
        struct stat st;
        ASSERT_EQ(::stat((dir / "private.bmp").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }

    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_EQ(clptool({"decode", clp.string(), (dir / "fresh.bmp").string()}).code, 0);
    EXPECT_EQ(modeOf(dir / "fresh.bmp") & 07777, 0666u & ~mask);
    // Only what was asked for is there: no temporary file of any run.
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{"dangling.bmp", "fresh.bmp", "in.clp", "link.bmp", "private.bmp", "real"}));
}

// Devices and pipes are written into, never replaced by a file.
TEST(ToolOutputs, DevicesAndPipesAreWrittenThrough) {
    TempDir dir;
    const fs::path clp = dir.write("in.clp", sampleClp());
    const fs::path image = sampleBmp(dir, "in.bmp");
    struct Case {
        const char* command;
        fs::path input;
        std::string ext;
        uint8_t firstByte;
    } cases[] = {{"decode", clp, ".bmp", 'B'}, {"encode", image, ".clp", 0x50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const fs::path null = dir / ("null" + c.ext);
        fs::create_symlink("/dev/null", null);
        ToolRun r = clptool({c.command, c.input.string(), null.string()});
        EXPECT_EQ(r.code, 0) << describe(r);
        EXPECT_TRUE(fs::is_symlink(null));
        EXPECT_TRUE(fs::is_character_file("/dev/null"));

        const fs::path fifo = dir / ("pipe" + c.ext);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Bytes got;
        std::thread reader([&] { got = readBytes(fifo); });
        r = clptool({c.command, c.input.string(), fifo.string()});
        // Lets the reader go should the tool never have opened the pipe.
        if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
        reader.join();
        EXPECT_EQ(r.code, 0) << describe(r);
        EXPECT_TRUE(fs::is_fifo(fifo));
        ASSERT_GE(got.size(), 54u);
        EXPECT_EQ(got[0], c.firstByte);
    }
}

// A full device: the output named, with the system's reason; nothing left.
TEST(ToolOutputs, FullDiskSaysSo) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    const fs::path clp = dir.write("in.clp", sampleClp());
    fs::create_symlink("/dev/full", dir / "full.bmp");
    const fs::path image = sampleBmp(dir, "in.bmp");
    const std::vector<std::string> commands[] = {
        {"decode", clp.string(), (dir / "full.bmp").string()},
        {"encode", "--force", image.string(), "/dev/full"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(shownArgs(args));
        ToolRun r = clptool(args);
        EXPECT_EQ(r.code, 1) << describe(r);
        EXPECT_NE(r.err.find(": cannot write: No space left on device\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
    }
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"full.bmp", "in.bmp", "in.clp"}));
}

// clptool run with its files limited to `cap` bytes (SIGXFSZ ignored, so
// that the write fails with EFBIG): the exit code and what it said on stderr.
std::pair<int, std::string> runWithFileSizeLimit(const std::vector<std::string>& args, rlim_t cap,
                                                 const fs::path& tmp) {
    int err[2];
    if (pipe(err) != 0) return {-1, "no pipe"};
    int devnull = open("/dev/null", O_RDWR);
    pid_t pid = startProgram(toolPath(), args, devnull, devnull, err[1], tmp, [cap] {
        const rlimit limit{cap, cap};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_IGN);
    });
    close(err[1]);
    const Bytes e = readAll(err[0]);
    close(err[0]);
    close(devnull);
    const int code = waitFor(pid);
    return {code, std::string(e.begin(), e.end())};
}

// A write that fails half-way (here a file-size limit, as a full disk
// would): the file it was to replace keeps every byte, no temporary file
// is left, and the message names the output with the system's reason.
TEST(ToolOutputs, AFailedWriteLeavesTheOldFileWhole) {
    TempDir dir, tmp;
    const fs::path clp = dir.write("in.clp", clipboardOf(makePicture(200, 150, testPalette(16)), 8, testPalette(16)));
    const fs::path image = sampleBmp(dir, "in.bmp");
    const Bytes old(100, 'o');
    writeBytes(dir / "old.bmp", old);
    writeBytes(dir / "old.clp", old);
    const std::vector<std::string> commands[] = {
        {"decode", clp.string(), (dir / "old.bmp").string()},
        {"encode", image.string(), (dir / "old.clp").string()},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(shownArgs(args));
        const auto [code, text] = runWithFileSizeLimit(args, 1000, tmp.path());
        EXPECT_EQ(code, 1) << text;
        EXPECT_NE(text.find("clptool: " + args.back() + ": cannot write: File too large\n"), std::string::npos) << text;
    }
    EXPECT_EQ(readBytes(dir / "old.bmp"), old);
    EXPECT_EQ(readBytes(dir / "old.clp"), old);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"in.bmp", "in.clp", "old.bmp", "old.clp"}));
    EXPECT_TRUE(namesIn(tmp.path()).empty());
}

// A large BMP goes out on a second thread while the next rows come. A write
// that fails there, in the first buffer, a middle one or the last (written
// at the end), ends the decode as a failure on the one thread does: the
// system's reason under the output's name, the old file whole, nothing left.
TEST(ToolOutputs, AFailedWriteOnTheWriterThreadLeavesTheOldFileWhole) {
    TempDir dir, tmp;
    const fs::path clp = dir.write("in.clp", clipboardOf(makePicture(2048, 1100, testPalette(16)), 8, testPalette(16)));
    const Bytes old(100, 'o');
    const fs::path out = dir / "old.bmp";
    // The file is 2 253 878 bytes, written 256 KiB at a time.
    for (const rlim_t cap : {rlim_t{1000}, rlim_t{1536} << 10, rlim_t{2200000}}) {
        SCOPED_TRACE("file size limit " + std::to_string(cap));
        writeBytes(out, old);
        const auto [code, text] = runWithFileSizeLimit({"decode", clp.string(), out.string()}, cap, tmp.path());
        EXPECT_EQ(code, 1) << text;
        EXPECT_EQ(text, "clptool: " + out.string() + ": cannot write: File too large\n");
        EXPECT_EQ(readBytes(out), old);
        EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"in.clp", "old.bmp"}));
        EXPECT_TRUE(namesIn(tmp.path()).empty());
    }
}

#endif

}  // namespace
}  // namespace clptooltest
