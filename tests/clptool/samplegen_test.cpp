// samplegen's command line: help, and unknown options refused before
// anything is written.
#include "harness.h"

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
    const SaysCase cases[] = {
        {{"--help"}, 0, "out", "usage: samplegen OUTDIR"},
        {{"-h"}, 0, "out", "usage: samplegen OUTDIR"},
        {{"out", "--help"}, 0, "out", "usage: samplegen OUTDIR"},
        {{}, 2, "err", "needs an output folder"},
        {{"--frob"}, 2, "err", "unknown option '--frob'"},
        {{"out", "-x"}, 2, "err", "unknown option '-x'"},
        {{"out", "--expected"}, 2, "err", "--expected needs a folder"},
        {{"out", "other"}, 2, "err", "one output folder only"},
    };
    for (const SaysCase& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        TempDir dir;
        expectSays(samplegenIn(dir, c.args), c);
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
