// End-to-end: many files at once (-o DIR, -j N), the exit codes, help and
// version, and the module loading.
#include "harness.h"

#include <algorithm>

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
        // The bad file takes index 2, so inputs[i] still pairs with good<i>.clp for every other i,
        // and good files lie on both sides of it.
        if (i == 2) {
            inputs.push_back(dir.write("bad.clp", Bytes{0x50, 0xC3, 9, 0, 1, 2}).string());
            continue;
        }
        // Each picture gets its own size, from (5, 3) at i = 0 to (10, 8) at i = 5, so the workers
        // have unequal jobs.
        Picture p = makePicture(5 + i, 3 + i, palette);
        inputs.push_back(dir.write("good" + std::to_string(i) + ".clp", clipboardOf(p, 4, palette)).string());
    }
    // The seventh input comes from the source tree. Its output takes the stem "text", which is
    // checked apart from the numbered ones.
    inputs.push_back((sourceDir() / "samples/text.clp").string());
    const fs::path out = dir / "out";
    // The same run with one worker and with four: the order of the results must not depend on
    // which worker finishes first.
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        std::vector<std::string> args = {"decode", "--format", kImageFormat, "-j", jobs, "-o", out.string()};
        args.insert(args.end(), inputs.begin(), inputs.end());
        ToolRun r = clptool(args);
        EXPECT_EQ(r.code, 1) << describe(r);
        std::vector<std::string> results = lines(r.out);
        // Seven inputs, one refused: six result lines. This must be an ASSERT, because the loop
        // below indexes results without a further check.
        ASSERT_EQ(results.size(), 6u) << r.out;
        size_t k = 0;
        // k counts result lines and i counts inputs. The refused file has no line, so k stays
        // behind by one after it: inputs[3] is matched against results[2].
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (i == 2) continue;
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // output path after the arrow is left open.
            EXPECT_EQ(results[k++].rfind(inputs[i] + " -> ", 0), 0u) << r.out;
        }
        for (int i : {0, 1, 3, 4, 5}) EXPECT_TRUE(fs::exists(out / ("good" + std::to_string(i) + kImageExt)));
        EXPECT_TRUE(fs::exists(out / ("text" + kImageExt)));
        EXPECT_FALSE(fs::exists(out / ("bad" + kImageExt)));
        EXPECT_NE(r.err.find("clptool: " + inputs[2] + ": truncated file"), std::string::npos) << r.err;
        // The reason must be given in words; a raw status name from the library must not reach the
        // user.
        EXPECT_EQ(r.err.find("CLP_"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("decoded 6 of 7 files, 1 refused"), std::string::npos) << r.err;
        // Nothing half-written is left beside the outputs.
        for (const auto& e : fs::directory_iterator(out))
            EXPECT_EQ(e.path().extension(), kImageExt) << e.path();
        // Without this the second pass would find the first pass's files and its existence checks
        // would prove nothing. It also makes the tool create the directory itself each time.
        fs::remove_all(out);
    }
}

TEST(ToolBatch, EncodeManyAndBmpOutput) {
    TempDir dir;
    auto palette = testPalette(2);
    Picture p = makePicture(6, 4, palette);
    // Both folders get the same bytes, so the two outputs can be compared with one expected
    // picture.
    Bytes clp = clipboardOf(p, 1, palette);
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    // Same name in two folders: the second output gets a number.
    auto one = dir.write("a/pic.clp", clp), two = dir.write("b/pic.clp", clp);
    ToolRun dec = clptool({"decode", "--format", "bmp", "-o", (dir / "bmps").string(), one.string(), two.string()});
    // The encode step below reads these BMP files, so there is no point in going on when decoding
    // failed.
    ASSERT_EQ(dec.code, 0) << describe(dec);
    EXPECT_EQ(firstDifference(readBmpFile(dir / "bmps/pic.bmp"), p.rgb), "");
    EXPECT_EQ(firstDifference(readBmpFile(dir / "bmps/pic-2.bmp"), p.rgb), "");

    // Given between the two good files, so that pic-2.clp proves the work went on after a refusal.
    auto junk = dir.write("junk.bmp", Bytes{'B', 'M', 1, 2, 3});
    ToolRun enc = clptool({"encode", "--bpp", "8", "-o", (dir / "clps").string(), (dir / "bmps/pic.bmp").string(),
                           junk.string(), (dir / "bmps/pic-2.bmp").string()});
    EXPECT_EQ(enc.code, 1) << describe(enc);
    EXPECT_TRUE(fs::exists(dir / "clps/pic.clp"));
    EXPECT_TRUE(fs::exists(dir / "clps/pic-2.clp"));
    EXPECT_FALSE(fs::exists(dir / "clps/junk.clp"));
    EXPECT_NE(enc.err.find(junk.string() + ": damaged BMP"), std::string::npos) << enc.err;
    EXPECT_NE(enc.err.find("encoded 2 of 3 files, 1 refused"), std::string::npos) << enc.err;
    // Standard output carries one line for each converted file only; the refusal appears in the
    // error stream alone.
    EXPECT_EQ(lines(enc.out).size(), 2u) << enc.out;
}

// Every exit code, with the message that goes with it.
TEST(ToolExitCodes, UsageInternalAndSuccess) {
    TempDir dir;
    const std::string sample = (sourceDir() / "samples/mono-1.clp").string();
    // The extension follows kImageExt, so despite the variable's name this need not be a PNG file.
    const std::string png = (dir / ("x" + kImageExt)).string();
#if defined(_WIN32)
    const std::string kernel = (binDir() / "ZorvKernel.dll").string();
#else
    // A real shared library without the filter's exports: it loads, so the run gets as far as the
    // export lookup. The sample passed as a module further down fails earlier, at loading.
    const std::string kernel = (binDir() / "libzorvkernel.so").string();
#endif
    // Each row gives the arguments, the exit code, the stream to look in and a piece of text
    // expected there. Code 2 is a usage error and 3 a module that cannot be used; code 1, for
    // refused files, is covered by the batch tests above.
    const SaysCase cases[] = {
        {{"--help"}, 0, "out", "Usage: clptool"},
        {{"help", "decode"}, 0, "out", "Usage: clptool decode"},
        {{"info", "--help"}, 0, "out", "Usage: clptool info"},
        {{"decode", "-h"}, 0, "out", "--all"},
        {{"encode", "--help"}, 0, "out", "--rle"},
        {{"--version"}, 0, "out", "clptool "},
        {{"info", sample}, 0, "out", "128 x 96, 1 bit per pixel"},
        {{"decode", sample, png}, 0, "out", " -> "},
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
        // The rows share one assertion, so the trace is what tells which command line failed.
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
