// End-to-end: clptool in pipelines. "-" is the standard input and output;
// binary output never goes to a terminal; the stopping signals remove every
// temporary file and end the process with 128 + N; a reader that goes away
// costs the results on stdout, never the conversions.
#include "harness.h"

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace clptooltest {
namespace {

struct Piped {
    int code = -1;
    Bytes out;
    std::string err;
};

// Runs clptool with `input` through a pipe on its standard input and its
// standard output through another.
Piped runPiped(const std::vector<std::string>& args, const Bytes& input, const fs::path& tmp) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_t pid = startTool(args, in[0], out[1], err[1], tmp);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    std::thread feed([&] {
        std::signal(SIGPIPE, SIG_IGN);
        for (size_t done = 0; done < input.size();) {
            ssize_t n = write(in[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(in[1]);
    });
    Piped r;
    std::thread errors([&] {
        Bytes e = readAll(err[0]);
        r.err.assign(e.begin(), e.end());
    });
    r.out = readAll(out[0]);
    feed.join();
    errors.join();
    close(out[0]);
    close(err[0]);
    r.code = waitFor(pid);
    return r;
}

Bytes sampleClp(int width = 21, int height = 13) {
    return clipboardOf(makePicture(width, height, testPalette(16)), 8, testPalette(16));
}

bool emptyFolder(const fs::path& dir) { return fs::is_empty(dir); }

// Waits until a file appears in `dir` (the process is then mid-way).
bool somethingIn(const fs::path& dir) {
    for (int i = 0; i < 1000; ++i) {
        if (!fs::is_empty(dir)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// "-" reads the standard input and writes the standard output, byte for
// byte what the same command writes with files; no copy is left behind.
TEST(ToolStreams, DashIsTheStandardStreams) {
    TempDir dir, tmp;
    const fs::path clp = dir.write("in.clp", sampleClp());
    ASSERT_EQ(clptool({"decode", clp.string(), (dir / "want.bmp").string()}).code, 0);
    ASSERT_EQ(clptool({"encode", (dir / "want.bmp").string(), (dir / "want.clp").string()}).code, 0);
    ASSERT_EQ(clptool({"thumbnail", "-s", "8", clp.string(), (dir / "want-thumb.png").string()}).code, 0);
    const Bytes thumb = readBytes(dir / "want-thumb.png");
    const Bytes bmp = readBytes(dir / "want.bmp");
    const Bytes encoded = readBytes(dir / "want.clp");
    // The standard output by another name, as /dev/stdout is one: a link of
    // our own, so that a fault replaces nothing of the system's.
    const fs::path stdoutLink = dir / "stdout";
    fs::create_symlink("/proc/self/fd/1", stdoutLink);
    struct Case {
        std::vector<std::string> args;
        Bytes input;
        Bytes out;              // the whole standard output, when binary
        const char* words;      // else words in it
    } cases[] = {
        {{"decode", "--format", "bmp", "-", "-"}, sampleClp(), bmp, nullptr},
        {{"decode", "-", (dir / "fromstdin.bmp").string()}, sampleClp(), {}, nullptr},
        {{"decode", "--format=bmp", clp.string(), "-"}, {}, bmp, nullptr},
        {{"encode", "-", "-"}, bmp, encoded, nullptr},
        {{"encode", "--format", "clp", (dir / "want.bmp").string(), "-"}, {}, encoded, nullptr},
        // No status line in among the bytes; --format names the kind.
        {{"decode", "--format", "bmp", clp.string(), stdoutLink.string()}, {}, bmp, nullptr},
        {{"encode", "--format", "clp", (dir / "want.bmp").string(), stdoutLink.string()}, {}, encoded, nullptr},
        {{"info", "-"}, sampleClp(), {}, "standard input: 21 x 13, 8 bits per pixel"},
        {{"thumbnail", "-s", "8", "-", "-"}, sampleClp(), thumb, nullptr},
        {{"thumbnail", "-s", "8", clp.string(), stdoutLink.string()}, {}, thumb, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        Piped r = runPiped(c.args, c.input, tmp.path());
        EXPECT_EQ(r.code, 0) << r.err;
        if (c.words)
            EXPECT_NE(std::string(r.out.begin(), r.out.end()).find(c.words), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.out, c.out) << r.err;
        EXPECT_TRUE(emptyFolder(tmp.path()));
    }
    EXPECT_EQ(readBytes(dir / "fromstdin.bmp"), bmp);
    // What a pipe held is blamed as data only when it is the data.
    Piped junk = runPiped({"encode", "-", (dir / "x.clp").string()}, {'h', 'i'}, tmp.path());
    EXPECT_EQ(junk.code, 1);
    EXPECT_NE(junk.err.find("clptool: standard input: not an image clptool reads"), std::string::npos) << junk.err;
    // The hint names what the user typed, not the private copy.
    EXPECT_NE(junk.err.find("'convert - png:- | clptool encode - OUT.clp'"), std::string::npos) << junk.err;
}

// An input with nothing in it (a step before failed) is said to be empty,
// not blamed as damaged data, whatever the command.
TEST(ToolStreams, NothingToReadIsSaidSo) {
    TempDir dir, tmp;
    const fs::path empty = dir.write("empty.clp", {});
    const std::string out = (dir / "out").string();
    struct Case {
        std::vector<std::string> args;
        std::string words;
    } cases[] = {
        {{"info", "-"}, "standard input: refused: empty: nothing was read from it"},
        {{"decode", "-", out + ".png"}, "clptool: standard input: empty: nothing was read from it"},
        {{"encode", "-", out + ".clp"}, "clptool: standard input: empty: nothing was read from it"},
        {{"decode", empty.string(), out + ".png"}, "clptool: " + empty.string() + ": empty file"},
        {{"info", "/dev/null"}, "/dev/null: refused: empty: nothing was read from it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        Piped r = runPiped(c.args, {}, tmp.path());
        EXPECT_EQ(r.code, 1) << r.err;
        const std::string said = r.err + std::string(r.out.begin(), r.out.end());
        EXPECT_NE(said.find(c.words), std::string::npos) << said;
        EXPECT_TRUE(emptyFolder(tmp.path()));
    }
    EXPECT_FALSE(fs::exists(out + ".png"));
    EXPECT_FALSE(fs::exists(out + ".clp"));
}

// A stream that goes on and on and is no clipboard file or image is judged
// by its first bytes: its copy never grows past them (here the file-size
// limit would stop a copy of 16 MB).
TEST(ToolStreams, AnEndlessStreamCostsNoDisk) {
    if (!fs::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
    TempDir dir, tmp;
    struct Case {
        std::vector<std::string> args;
        const char* words;
    } cases[] = {
        {{"info", "/dev/zero"}, "not a clipboard file"},
        {{"decode", "/dev/zero", (dir / "out.png").string()}, "not a clipboard file"},
        {{"encode", "-", (dir / "out.clp").string()}, "not an image clptool reads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        int zero = open("/dev/zero", O_RDONLY), err[2];
        ASSERT_EQ(pipe(err), 0);
        pid_t pid = startProgram(toolPath(), c.args, zero, err[1], err[1], tmp.path(), [] {
            const rlimit cap{16u << 20, 16u << 20};
            setrlimit(RLIMIT_FSIZE, &cap);
            std::signal(SIGXFSZ, SIG_IGN);
        });
        close(err[1]);
        const Bytes said = readAll(err[0]);
        close(err[0]);
        close(zero);
        const std::string text(said.begin(), said.end());
        EXPECT_EQ(waitFor(pid), 1) << text;
        EXPECT_NE(text.find(c.words), std::string::npos) << text;
        EXPECT_TRUE(emptyFolder(tmp.path()));
    }
    EXPECT_TRUE(emptyFolder(dir.path()));
}

// A clipboard file followed by a stream that never ends is copied as far as
// its entries reach and no further. The file-size limit would stop a copy of 16 MB.
TEST(ToolStreams, AClipboardFileWithAnEndlessTailIsCopiedOnlyAsFarAsItsEntries) {
    TempDir dir, tmp;
    const Picture p = makePicture(21, 13, testPalette(16));
    const Bytes clp = clipboardOf(p, 8, testPalette(16));
    struct Case {
        std::vector<std::string> args;
        const char* out;  // the picture decoded, or null
        const char* words;  // the thumbnailer says nothing of what it left
    } cases[] = {
        {{"info", "-"}, nullptr, "the rest was not read"},
        {{"decode", "-", (dir / "out.bmp").string()}, "out.bmp", "the rest was not read"},
        {{"thumbnail", "-s", "16", "-", (dir / "thumb.png").string()}, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = startProgram(toolPath(), c.args, in[0], out[1], out[1], tmp.path(), [] {
            const rlimit cap{16u << 20, 16u << 20};
            setrlimit(RLIMIT_FSIZE, &cap);
            std::signal(SIGXFSZ, SIG_IGN);
        });
        close(in[0]);
        close(out[1]);
        std::thread feed([&] {
            std::signal(SIGPIPE, SIG_IGN);
            const Bytes zeros(1 << 16, 0);
            bool open = write(in[1], clp.data(), clp.size()) == static_cast<ssize_t>(clp.size());
            // Until the reader goes (a gigabyte at most, should it never).
            for (int i = 0; open && i < (1 << 14); ++i) open = write(in[1], zeros.data(), zeros.size()) > 0;
            close(in[1]);
        });
        const Bytes said = readAll(out[0]);
        close(out[0]);
        const int code = waitFor(pid);
        feed.join();
        const std::string text(said.begin(), said.end());
        EXPECT_EQ(code, 0) << text;
        EXPECT_NE(text.find(c.words), std::string::npos) << text;
        if (c.out) {
            EXPECT_EQ(firstDifference(readImageFile(dir / c.out), p.rgb), "");
        }
        EXPECT_TRUE(emptyFolder(tmp.path()));
    }
    EXPECT_TRUE(fs::exists(dir / "thumb.png"));
}

// -n leaves alone a file that appears while the output is being made: here
// after encode has looked (its copy of the standard input is begun), before
// the picture arrives. What was written there stays, and clptool says so.
TEST(ToolStreams, NoClobberLeavesAFileMadeDuringTheRun) {
    TempDir dir, tmp;
    const Picture p = makePicture(21, 13, testPalette(16));
    const Bytes bmp = clptest::bmpFileOf(dibPayloadOf(p, 8, testPalette(16)), 40 + 4 * 16);
    const fs::path out = dir / "x.clp";
    int in[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = startTool({"encode", "-n", "-", out.string()}, in[0], err[1], err[1], tmp.path());
    close(in[0]);
    close(err[1]);
    ASSERT_TRUE(somethingIn(tmp.path()));
    writeBytes(out, Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's', '\n'});
    ASSERT_EQ(write(in[1], bmp.data(), bmp.size()), static_cast<ssize_t>(bmp.size()));
    close(in[1]);
    const Bytes said = readAll(err[0]);
    close(err[0]);
    const std::string text(said.begin(), said.end());
    EXPECT_EQ(waitFor(pid), 0) << text;
    EXPECT_NE(text.find(out.string() + ": exists; skipped (--no-clobber)"), std::string::npos) << text;
    EXPECT_EQ(slurp(out), "precious\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// Of several -n runs racing to one output exactly one writes it; the others
// say they left it.
TEST(ToolStreams, NoClobberRacersWriteOnce) {
    TempDir dir;
    const Picture p = makePicture(900, 700, testPalette(256));
    const fs::path in = dir.write("in.clp", clipboardOf(p, 8, testPalette(256)));
    const fs::path out = dir / "out.bmp";
    constexpr int kRacers = 8;
    std::vector<std::pair<pid_t, int>> runs;
    for (int i = 0; i < kRacers; ++i) {
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        runs.emplace_back(startTool({"decode", "-n", in.string(), out.string()}, -1, err[1], err[1], dir.path()),
                          err[0]);
        close(err[1]);
    }
    int wrote = 0, left = 0;
    for (auto [pid, fd] : runs) {
        const Bytes said = readAll(fd);
        close(fd);
        const std::string text(said.begin(), said.end());
        EXPECT_EQ(waitFor(pid), 0) << text;
        wrote += text.find(" -> ") != std::string::npos;
        left += text.find("exists; skipped") != std::string::npos;
    }
    EXPECT_EQ(wrote, 1);
    EXPECT_EQ(left, kRacers - 1);
    EXPECT_EQ(firstDifference(readImageFile(out), p.rgb), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);  // in and out
}

// Binary output is not poured onto a terminal.
TEST(ToolStreams, NoBinaryOnATerminal) {
    TempDir dir;
    const fs::path clp = dir.write("in.clp", sampleClp());
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    fs::create_symlink("/proc/self/fd/1", dir / "stdout");
    for (const char* command : {"decode", "encode", "thumbnail"}) {
        for (const fs::path& out : {fs::path("-"), dir / "stdout"}) {
            SCOPED_TRACE(std::string(command) + " " + out.string());
            std::vector<std::string> args = {command, clp.string(), out.string()};
            if (command[0] != 't') args.insert(args.begin() + 1, {"--format", command[0] == 'd' ? "bmp" : "clp"});
            pid_t pid = startTool(args, terminal, terminal, err[1], dir.path());
            EXPECT_EQ(waitFor(pid), 2);
        }
    }
    close(err[1]);
    Bytes e = readAll(err[0]);
    EXPECT_NE(std::string(e.begin(), e.end()).find("terminal"), std::string::npos);
    close(err[0]);
    close(terminal);
    close(master);
}

// A stopping signal while a temporary file exists: it is removed, and the
// exit status is 128 + the signal's number.
TEST(ToolStreams, SignalsLeaveNoTemporaryFiles) {
    TempDir dir;
    // Larger than a pipe holds, so that writing it out blocks.
    const fs::path big = dir.write("big.clp", sampleClp(400, 300));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool stdinPipe;  // else the standard output is a pipe nobody reads
    } cases[] = {
        {"reading the standard input", {"encode", "-", (dir / "out.clp").string()}, true},
        {"writing the standard output", {"decode", "--format", "bmp", big.string(), "-"}, false},
    };
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(signal));
            TempDir tmp;
            int pipeEnds[2];
            ASSERT_EQ(pipe(pipeEnds), 0);
            int devnull = open("/dev/null", O_RDWR);
            pid_t pid = c.stdinPipe ? startTool(c.args, pipeEnds[0], devnull, devnull, tmp.path())
                                    : startTool(c.args, devnull, pipeEnds[1], devnull, tmp.path());
            ASSERT_TRUE(somethingIn(tmp.path())) << "no temporary file appeared";
            kill(pid, signal);
            EXPECT_EQ(waitFor(pid), 128 + signal);
            EXPECT_TRUE(emptyFolder(tmp.path()));
            EXPECT_FALSE(fs::exists(dir / "out.clp"));
            close(pipeEnds[0]);
            close(pipeEnds[1]);
            close(devnull);
        }
    }
}

// The reader of the results goes away: the batch goes on and reports on
// stderr; binary output to it fails with the system's reason; info, whose
// report is all it makes, stops with a word.
TEST(ToolStreams, AClosedPipeStopsNothingSilently) {
    TempDir dir, tmp;
    std::vector<std::string> batch = {"decode", "--format", "bmp", "-o", (dir / "out").string()};
    for (int i = 0; i < 3; ++i) batch.push_back(dir.write("f" + std::to_string(i) + ".clp", sampleClp()).string());
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* words;
    } cases[] = {
        {batch, 0, "decoded 3 of 3 files"},
        {{"decode", "--format", "bmp", batch.back(), "-"}, 1, "clptool: standard output: cannot write: Broken pipe"},
        // info makes nothing but its report: it stops.
        {{"info", batch[5], batch[6], batch[7]}, 1, "clptool: standard output: cannot write: Broken pipe; stopped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        int out[2], err[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        close(out[0]);
        int devnull = open("/dev/null", O_RDONLY);
        pid_t pid = startTool(c.args, devnull, out[1], err[1], tmp.path());
        close(out[1]);
        close(err[1]);
        Bytes e = readAll(err[0]);
        close(err[0]);
        close(devnull);
        EXPECT_EQ(waitFor(pid), c.code);
        EXPECT_NE(std::string(e.begin(), e.end()).find(c.words), std::string::npos)
            << std::string(e.begin(), e.end());
        EXPECT_TRUE(emptyFolder(tmp.path()));
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(dir / "out" / ("f" + std::to_string(i) + ".bmp")));
}

}  // namespace
}  // namespace clptooltest

#endif
