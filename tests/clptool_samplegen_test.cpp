// samplegen's command line: help, and unknown options refused before
// anything is written.
#include "clptool_harness.h"

namespace clptooltest {
namespace {

// Runs samplegen with `dir` as its working folder, so that whatever a
// mistaken argument would create lands there and shows.
ToolRun samplegenIn(const TempDir& dir, const std::vector<std::string>& args) {
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    ToolRun r = runProgram(programPath("samplegen"), args);
    fs::current_path(before);
    return r;
}

bool isEmpty(const TempDir& dir) { return fs::is_empty(dir.path()); }

TEST(Samplegen, HelpAndUsageErrorsWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* stream;  // "out" or "err"
        const char* words;
    } cases[] = {
        {{"--help"}, 0, "out", "usage: samplegen OUTDIR"},
        {{"-h"}, 0, "out", "usage: samplegen OUTDIR"},
        {{"out", "--help"}, 0, "out", "usage: samplegen OUTDIR"},
        {{}, 2, "err", "needs an output folder"},
        {{"--frob"}, 2, "err", "unknown option '--frob'"},
        {{"out", "-x"}, 2, "err", "unknown option '-x'"},
        {{"out", "--expected"}, 2, "err", "--expected needs a folder"},
        {{"out", "other"}, 2, "err", "one output folder only"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        TempDir dir;
        ToolRun r = samplegenIn(dir, c.args);
        EXPECT_EQ(r.code, c.code) << describe(r);
        const std::string& text = std::string(c.stream) == "out" ? r.out : r.err;
        EXPECT_NE(text.find(c.words), std::string::npos) << describe(r);
        EXPECT_TRUE(isEmpty(dir)) << "samplegen wrote into its working folder";
    }
}

// --expected may come first, and "--" lets the output folder start with a
// dash (the samples themselves are checked by the decode tests).
TEST(Samplegen, OptionsBeforeTheFolderAndAfterDoubleDash) {
    TempDir dir;
    ToolRun r = samplegenIn(dir, {"--expected", "expected", "--", "-out"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(readBytes(dir / "-out" / "mono-1.clp"), readBytes(sourceDir() / "samples" / "mono-1.clp"));
    EXPECT_TRUE(fs::exists(dir / "expected" / "mono-1.ppm"));
}

}  // namespace
}  // namespace clptooltest
