// How often one decode opens its input, counted by strace: the directory and
// every entry fact come from one open (which the probe shares), the load makes
// the other. A reader that takes the file apart again shows here as a third.
#include "harness.h"

namespace clptooltest {
namespace {

using clptest::Dib;
using clptest::Entry;

#if !defined(_WIN32)
// The opens of `input` by one clptool run with `args`, or nothing with
// `skip` set where strace cannot trace here.
std::optional<int> opensOf(const fs::path& input, const std::vector<std::string>& args, std::string& skip) {
    const char* path = std::getenv("PATH");
    std::optional<fs::path> strace;
    for (std::string_view rest = path ? path : ""; !strace;) {
        const size_t colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / "strace";
        if (fs::exists(candidate)) strace = candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (!strace) {
        skip = "strace is not installed (Debian package strace; scripts/setup.sh all installs it)";
        return std::nullopt;
    }
    TempDir logDir;
    const fs::path log = logDir / "trace";
    std::vector<std::string> traced = {"-f", "-qq", "-e", "trace=open,openat,openat2,creat", "-o", log.string(), "--",
                                       toolPath().string()};
    traced.insert(traced.end(), args.begin(), args.end());
    // LeakSanitizer cannot run under ptrace; the sanitize stage finds leaks elsewhere.
    RunLimits untraced;
    const char* asan = std::getenv("ASAN_OPTIONS");
    untraced.env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                                  "detect_leaks=0");
    ToolRun r = runProgram(*strace, traced, untraced);
    if (!fs::exists(log) || fs::file_size(log) == 0) {
        skip = "strace could not trace clptool here: " + r.err;
        return std::nullopt;
    }
    EXPECT_EQ(r.code, 0) << describe(r);
    const std::string quoted = "\"" + input.string() + "\"";
    std::istringstream lines(slurp(log));
    int opens = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(quoted) != std::string::npos) ++opens;
    return opens;
}
#endif

// The picture kinds decode takes through the filter: uncompressed and RLE
// DIBs, a text, a file whose DIB follows other entries, and one of many
// entries (a reader per entry would open it once an entry).
TEST(ToolOpens, DecodeOpensTheInputAtMostTwice) {
#if defined(_WIN32)
    GTEST_SKIP() << "strace counts the opens on Linux";
#else
    TempDir dir;
    auto palette = testPalette(16);
    Picture p = makePicture(7, 5, palette);
    std::vector<Entry> many;
    for (int k = 0; k < 40; ++k) many.push_back(Entry{CF_DIB, "", dibPayloadOf(p, 4, palette), {}, {}});
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"24-bit photo", sourceDir() / "samples" / "photo-24.clp"},
        {"RLE8", sourceDir() / "samples" / "picture-rle8.clp"},
        {"1 bit", sourceDir() / "samples" / "mono-1.clp"},
        {"text", sourceDir() / "samples" / "text.clp"},
        {"several entries", sourceDir() / "samples" / "several.clp"},
        {"40 DIB entries", dir.write("many.clp", clptest::buildClipboardFile(many))},
    };
    for (const auto& [what, sample] : cases) {
        // Under a plain name of ours, so that the trace names it one way only.
        const fs::path input = dir / "input.clp";
        fs::copy_file(sample, input, fs::copy_options::overwrite_existing);
        for (const char* ext : {".png", ".bmp"}) {
            if (std::string(ext) == ".png" && kImageExt != ".png") continue;  // a build without libpng
            std::string skip;
            const fs::path output = dir / (std::string("out") + ext);
            fs::remove(output);
            const std::optional<int> opens = opensOf(input, {"decode", input.string(), output.string()}, skip);
            if (!opens) GTEST_SKIP() << skip;
            EXPECT_LE(*opens, 2) << what << " to " << ext;
            EXPECT_GE(*opens, 1) << what << " to " << ext << ": the trace did not name the input";
            EXPECT_TRUE(fs::exists(output)) << what;
        }
    }
#endif
}

}  // namespace
}  // namespace clptooltest
