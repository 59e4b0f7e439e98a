// End-to-end: what clptool's exit status means. Usage errors alone exit 2;
// a file refused or not written 1; what is not the user's doing (memory, a
// module not found) 3, with where the module was looked for.
#include "harness.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace clptooltest {
namespace {

Bytes sampleClp() { return clipboardOf(makePicture(21, 13, testPalette(16)), 8, testPalette(16)); }

TEST(ToolExitCodes, OnlyUsageErrorsExitTwo) {
    TempDir dir;
    const fs::path clp = dir.write("in.clp", sampleClp());
    const fs::path file = dir.write("file", {'x'});
    std::vector<SaysCase> cases = {
        {{"decode", "--bogus", clp.string(), "x.png"}, 2, "err", "unknown option --bogus"},
        {{"decode", clp.string(), (dir / "x.txt").string()}, 2, "err", "must end in .png or .bmp"},
        {{"decode", "-o", file.string(), clp.string()}, 2, "err", "not a directory"},
        {{"encode", "--format", "png", clp.string(), "-"}, 2, "err", "--format takes clp"},
        // Not usage: the output cannot be made.
        {{"decode", clp.string(), (file / "x.bmp").string()}, 1, "err", "x.bmp: cannot write: "},
    };
#if !defined(_WIN32)
    // A folder nobody may make, not even root: the files are refused, the
    // command line was right.
    cases.push_back({{"decode", "-o", "/proc/clptool-no-such-folder", clp.string()}, 1, "err", ": cannot write: "});
#endif
    for (const SaysCase& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        expectSays(clptool(c.args), c);
    }
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)

// Memory the machine does not have is no fault of the file: exit 3, said
// once, on the load of a clipboard file and on the read of an image alike.
TEST(ToolExitCodes, OutOfMemoryExitsThree) {
    TempDir dir;
    // 48 MB of pixels from a few hundred KB of RLE8: 12 000 000 x 4 at 8
    // bits. Rows this long cost memory a row at a time (a PNG of rows of
    // 8000 is made a band of rows at a time, and would fit).
    const int width = 8000, height = 6000;
    const int rleWidth = 12000000, rleHeight = 4;
    Bytes rle;
    for (int y = 0; y < rleHeight; ++y) {
        for (int left = rleWidth; left > 0; left -= 255) rle.insert(rle.end(), {uint8_t(std::min(left, 255)), 0});
        rle.insert(rle.end(), {0, 0});
    }
    rle.insert(rle.end(), {0, 1});
    clptest::Dib dib;
    dib.width = rleWidth;
    dib.height = rleHeight;
    dib.bitsPerPixel = 8;
    dib.compression = 1;
    dib.palette = clptest::greyPalette(256);
    dib.pixels = rle;
    const fs::path big = dir.write("big.clp", clptest::buildClipboardFile(
                                                   {clptest::Entry{CF_DIB, "DIB Bitmap", clptest::dibPayload(dib), {}, {}}}));
    std::vector<std::vector<std::string>> commands = {{"decode", big.string(), (dir / "big.png").string()}};
#if defined(CLP_HAVE_PNG)
    std::vector<Bytes> rows(height, Bytes(width, 0));
    writePngFile(dir / "big.png", width, height, PNG_COLOR_TYPE_GRAY, 8, {}, rows);
    commands.push_back({"encode", (dir / "big.png").string(), (dir / "big2.clp").string()});
#endif
    for (const auto& args : commands) {
        SCOPED_TRACE(shownArgs(args));
        TempDir tmp;
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        int devnull = open("/dev/null", O_RDONLY);
        pid_t pid = startProgram(toolPath(), args, devnull, devnull, out[1], tmp.path(), [] {
            const rlimit cap{40u << 20, 40u << 20};
            setrlimit(RLIMIT_AS, &cap);
        });
        close(out[1]);
        Bytes err = readAll(out[0]);
        close(out[0]);
        close(devnull);
        const std::string text(err.begin(), err.end());
        EXPECT_EQ(waitFor(pid), 3) << text;
        EXPECT_NE(text.find("out of memory"), std::string::npos) << text;
    }
}

#endif

#if !defined(_WIN32)

// A copy of clptool without the module beside it says where it looked; a
// link to it finds the module beside the file it leads to.
TEST(ToolExitCodes, TheModuleIsFoundFromTheExecutable) {
    TempDir copy, linked;
    const fs::path clp = copy.write("in.clp", sampleClp());
    fs::copy_file(toolPath(), copy / "clptool");
    // The kernel under its SONAME, the name the loader asks for.
    fs::copy_file(binDir() / "libzorvkernel.so.1", copy / "libzorvkernel.so.1");
    fs::permissions(copy / "clptool", fs::perms::owner_all);
    ToolRun lost = runProgram(copy / "clptool", {"info", clp.string()});
    EXPECT_EQ(lost.code, 3) << describe(lost);
    const std::string installed = (copy.path() / CLP_MODULE_RELDIR).lexically_normal().string();
    EXPECT_NE(lost.err.find("cannot find the filter module clp.so; looked in " + copy.path().string() + ", " +
                            installed),
              std::string::npos)
        << lost.err;

    fs::create_symlink(toolPath(), linked / "clptool");
    ToolRun found = runProgram(linked / "clptool", {"info", clp.string()});
    EXPECT_EQ(found.code, 0) << describe(found);
}

#endif

}  // namespace
}  // namespace clptooltest
