// End-to-end: many files at once (-o DIR, -j N), the exit codes, help and
// version, and the module loading.
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <random>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#endif

namespace clptooltest {
namespace {

using clptest::Entry;

// Splits the tool's output into lines. A final newline adds no empty element and empty text gives
// an empty vector, so the size of the result is the number of lines printed.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// One bad file among good ones: the others are all converted, the bad one
// is named with its reason, results come in input order, the exit code is 1.
TEST(ToolBatch, DecodeOneBadFileAmongGoodOnes) {
    TempDir dir;
    auto palette = testPalette(16);
    std::vector<std::string> inputs;
    for (int i = 0; i < 6; ++i) {
        if (i == 2) {
            inputs.push_back(dir.write("bad.clp", Bytes{0x50, 0xC3, 9, 0, 1, 2}).string());
            continue;
        }
        Picture p = makePicture(5 + i, 3 + i, palette);
        inputs.push_back(dir.write("good" + std::to_string(i) + ".clp", clipboardOf(p, 4, palette)).string());
    }
    inputs.push_back((sourceDir() / "samples/text.clp").string());
    const fs::path out = dir / "out";
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        std::vector<std::string> args = {"decode", "--format", kImageFormat, "-j", jobs, "-o", out.string()};
        args.insert(args.end(), inputs.begin(), inputs.end());
        ToolRun r = clptool(args);
        EXPECT_EQ(r.code, 1) << describe(r);
        // Nothing on stdout; a status line for each file written, in input order, on stderr.
        EXPECT_EQ(r.out, "");
        std::vector<std::string> results;
        for (const std::string& line : lines(r.err))
            if (line.find(" -> ") != std::string::npos) results.push_back(line);
        ASSERT_EQ(results.size(), 6u) << r.err;
        size_t k = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (i == 2) continue;
            EXPECT_EQ(results[k++].rfind(inputs[i] + " -> ", 0), 0u) << r.err;
        }
        for (int i : {0, 1, 3, 4, 5}) EXPECT_TRUE(fs::exists(out / ("good" + std::to_string(i) + kImageExt)));
        EXPECT_TRUE(fs::exists(out / ("text" + kImageExt)));
        EXPECT_FALSE(fs::exists(out / ("bad" + kImageExt)));
        EXPECT_NE(r.err.find("clptool: " + inputs[2] + ": truncated file"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("CLP_"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("decoded 6 of 7 files, 1 refused"), std::string::npos) << r.err;
        // Nothing half-written is left beside the outputs.
        for (const auto& e : fs::directory_iterator(out))
            EXPECT_EQ(e.path().extension(), kImageExt) << e.path();
        fs::remove_all(out);
    }
}

TEST(ToolBatch, EncodeManyAndBmpOutput) {
    TempDir dir;
    auto palette = testPalette(2);
    Picture p = makePicture(6, 4, palette);
    Bytes clp = clipboardOf(p, 1, palette);
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    // Same name in two folders: the second output gets a number.
    auto one = dir.write("a/pic.clp", clp), two = dir.write("b/pic.clp", clp);
    ToolRun dec = clptool({"decode", "--format", "bmp", "-o", (dir / "bmps").string(), one.string(), two.string()});
    ASSERT_EQ(dec.code, 0) << describe(dec);
    EXPECT_EQ(firstDifference(readBmpFile(dir / "bmps/pic.bmp"), p.rgb), "");
    EXPECT_EQ(firstDifference(readBmpFile(dir / "bmps/pic-2.bmp"), p.rgb), "");

    auto junk = dir.write("junk.bmp", Bytes{'B', 'M', 1, 2, 3});
    ToolRun enc = clptool({"encode", "--bpp", "8", "-o", (dir / "clps").string(), (dir / "bmps/pic.bmp").string(),
                           junk.string(), (dir / "bmps/pic-2.bmp").string()});
    EXPECT_EQ(enc.code, 1) << describe(enc);
    EXPECT_TRUE(fs::exists(dir / "clps/pic.clp"));
    EXPECT_TRUE(fs::exists(dir / "clps/pic-2.clp"));
    EXPECT_FALSE(fs::exists(dir / "clps/junk.clp"));
    EXPECT_NE(enc.err.find(junk.string() + ": damaged BMP"), std::string::npos) << enc.err;
    EXPECT_NE(enc.err.find("encoded 2 of 3 files, 1 refused"), std::string::npos) << enc.err;
    EXPECT_EQ(enc.out, "");
    EXPECT_EQ(std::count(enc.err.begin(), enc.err.end(), '>'), 2) << enc.err;
}

// What a command says and where: results (info's report, text, `-` outputs)
// alone on stdout; status lines on stderr, gone under -q, as they are for
// every command; -v names the filter's statuses; -q with -v is a usage error.
TEST(ToolMessages, StatusLinesOnStderrQuietAndVerboseOnEveryCommand) {
    TempDir dir;
    const std::string sample = (sourceDir() / "samples/several.clp").string();
    const std::string image = (dir / ("x" + kImageExt)).string();
    ToolRun made = clptool({"decode", sample, image});
    ASSERT_EQ(made.code, 0) << describe(made);
    struct Case {
        std::vector<std::string> args;
        const char* status;  // words of the status line; null where there is none
    } cases[] = {
        {{"decode", sample, (dir / ("d" + kImageExt)).string()}, " -> "},
        {{"decode", "--all", sample, (dir / ("all" + kImageExt)).string()}, "entry 4 (CF_DIB) -> "},
        {{"decode", "--format", kImageFormat, "-o", (dir / "many").string(), sample}, "decoded 1 of 1 files"},
        {{"encode", image, (dir / "e.clp").string()}, " -> "},
        {{"text", sample, (dir / "t.txt").string()}, "bytes of UTF-8"},
        {{"extract", sample, "-o", (dir / "parts").string()}, "3-CF_TEXT.txt"},
        {{"thumbnail", sample, (dir / "thumb.png").string()}, nullptr},
    };
    for (const Case& c : cases) {
        if (c.args[0] == "thumbnail" && kImageExt != ".png") continue;  // thumbnails are PNGs
        for (const char* level : {"", "-q", "-v"}) {
            std::vector<std::string> args = c.args;
            if (*level) args.insert(args.begin() + 1, level);
            SCOPED_TRACE(shownArgs(args));
            ToolRun r = clptool(args);
            EXPECT_EQ(r.code, 0) << describe(r);
            EXPECT_EQ(r.out, "");
            if (std::string(level) == "-q" || !c.status)
                EXPECT_EQ(r.err, "");
            else
                EXPECT_NE(r.err.find(c.status), std::string::npos) << describe(r);
        }
        std::vector<std::string> both = c.args;
        both.insert(both.begin() + 1, {"-q", "-v"});
        expectSays(clptool(both), {both, 2, "err", "-q and -v: choose one"});
    }
    // Refusals are said under -q too; -v adds the status's name.
    const std::string bad = dir.write("bad.clp", Bytes{'X', 'Y', 1, 0}).string();
    const SaysCase refusals[] = {
        {{"decode", "-v", bad, image}, 1, "err", "(CLP_BAD_FORMAT)"},
        {{"decode", "-q", bad, image}, 1, "err", "not a clipboard file"},
        {{"info", "-q", sample}, 0, "out", "CF_TEXT"},
    };
    for (const SaysCase& c : refusals) {
        SCOPED_TRACE(shownArgs(c.args));
        expectSays(clptool(c.args), c);
    }
}

#if !defined(_WIN32)
// -j N is the whole run's thread count: files at once times each file's own
// threads (the PNG writer's deflate, colour reduction) stay within N. Its CPU
// time can then never pass N times the run's wall-clock time; before, -j 1
// took 3 cores and more through the PNG writer (0.19 s of CPU in 0.06 s for
// this picture). Checked on a picture large enough that every one of those
// threads has work: grainy gradients, which deflate works on (pure noise it
// stores at once).
TEST(ToolJobs, TheCountBoundsEveryThreadOfTheRun) {
    TempDir dir;
    std::mt19937 noise(7);
    clptest::Dib dib;
    dib.width = 3072;
    dib.height = 2048;
    dib.bitsPerPixel = 24;
    dib.pixels.reserve(size_t{3072} * 2048 * 3);
    for (int y = 0; y < dib.height; ++y)
        for (int x = 0; x < dib.width; ++x) {
            const int grain = static_cast<int>(noise() >> 28);
            for (int v : {x / 4, y / 4, (x + y) / 8}) dib.pixels.push_back(static_cast<uint8_t>(v + grain));
        }
    const Bytes file = clptest::buildClipboardFile({Entry{CF_DIB, "", clptest::dibPayload(dib), {}, {}}});
    std::vector<std::string> inputs;
    for (int i = 0; i < 4; ++i) inputs.push_back(dir.write("n" + std::to_string(i) + ".clp", file).string());
    struct Case {
        unsigned jobs;
        std::vector<std::string> args;
    } cases[] = {
        {1, {"decode", "-q", "-j", "1", inputs[0], (dir / "one.png").string()}},
        {1, {"decode", "-q", "-j", "1", "-o", (dir / "j1").string(), inputs[0], inputs[1]}},
        {2, {"decode", "-q", "-j", "2", "-o", (dir / "j2").string(), inputs[0], inputs[1], inputs[2], inputs[3]}},
        {3, {"decode", "-q", "-j", "3", inputs[0], (dir / "three.png").string()}},
        {1, {"encode", "-q", "-j", "1", "--bpp", "8", (dir / "one.png").string(), (dir / "e.clp").string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        std::fflush(nullptr);
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            std::vector<std::string> copies(c.args);
            std::string prog = toolPath().string();
            std::vector<char*> argv{prog.data()};
            for (auto& a : copies) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        rusage use{};
        ASSERT_EQ(wait4(pid, &status, 0, &use), pid);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const double cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
        // A little room for the clock's grain and for the start of the process.
        EXPECT_LE(cpu, wall * c.jobs * 1.05 + 0.02) << cpu << " s of CPU in " << wall << " s";
    }
}
#endif

// Every exit code, with the message that goes with it.
TEST(ToolExitCodes, UsageInternalAndSuccess) {
    TempDir dir;
    const std::string sample = (sourceDir() / "samples/mono-1.clp").string();
    const std::string png = (dir / ("x" + kImageExt)).string();
#if defined(_WIN32)
    const std::string kernel = (binDir() / "ZorvKernel.dll").string();
#else
    const std::string kernel = (binDir() / "libzorvkernel.so").string();
#endif
    const SaysCase cases[] = {
        {{"--help"}, 0, "out", "Usage: clptool"},
        {{"help", "decode"}, 0, "out", "Usage: clptool decode"},
        {{"info", "--help"}, 0, "out", "Usage: clptool info"},
        {{"decode", "-h"}, 0, "out", "--all"},
        {{"encode", "--help"}, 0, "out", "--rle"},
        {{"--version"}, 0, "out", "clptool "},
        {{"info", sample}, 0, "out", "128 x 96, 1 bit per pixel"},
        {{"decode", sample, png}, 0, "err", " -> "},
        {{}, 2, "err", "Usage: clptool"},
        {{"convert", sample}, 2, "err", "no command 'convert'"},
        {{"--frob"}, 2, "err", "unknown option --frob"},
        {{"info"}, 2, "err", "needs at least one file"},
        {{"decode", sample}, 2, "err", "needs an input and an output"},
        {{"decode", sample, (dir / "x.gif").string()}, 2, "err", "must end in .png or .bmp"},
        {{"decode", sample, png, "extra"}, 2, "err", "for many files use -o DIR"},
        {{"decode", "-j", "0", "-o", dir.path().string(), sample}, 2, "err", "-j takes a worker count"},
        {{"decode", "--level", "10", sample, png}, 2, "err", "--level takes 0 to 9"},
        {{"decode", "--format", "gif", "-o", dir.path().string(), sample}, 2, "err", "--format takes png or bmp"},
        {{"decode", "-o", dir.path().string()}, 2, "err", "needs at least one input"},
        {{"info", sample, "--jobs"}, 2, "err", "needs a value"},
        {{"--module", (dir / "nothing.so").string(), "info", sample}, 3, "err", "not found"},
        {{"info", "--module", kernel, sample}, 3, "err", "lacks the export fltInfo"},
        {{"--module", sample, "decode", sample, png}, 3, "err", "cannot load filter module"},
    };
    for (const SaysCase& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        expectSays(clptool(c.args), c);
    }
}

// The default module is the one beside the executable; naming it explicitly
// gives the same result.
TEST(ToolModule, DefaultIsBesideTheExecutable) {
#if defined(_WIN32)
    const fs::path module = binDir() / "clp.dll";
#else
    const fs::path module = binDir() / "clp.so";
#endif
    const std::string sample = (sourceDir() / "samples/several.clp").string();
    ToolRun byDefault = clptool({"info", "--json", sample});
    ToolRun named = clptool({"--module", module.string(), "info", "--json", sample});
    // Checked first, since two failed runs could both print nothing and then compare equal.
    ASSERT_EQ(byDefault.code, 0) << describe(byDefault);
    EXPECT_EQ(byDefault.out, named.out);
}

}  // namespace
}  // namespace clptooltest
