/*
 * Turns a command's parsed options into a plan of inputs and outputs, then runs it. planBatch
 * fills the BatchPlan and has to succeed before outputRules, which borrows from that plan, and
 * runPlan, which splits the threads and hands each input's index to the job. A usage error found
 * while planning is left as text in plan.error for the caller to print through usageError. What
 * happens to a single input is carried in an Outcome instead, such as those refused and
 * skippedOutput make.
 */
#include "commandsteps.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "commands.h"
#include "inputfile.h"
#include "messages.h"
#include "platform.h"
#include "zkhost.h"

namespace clptool {

IoResult writeImage(const ImageView& image, const std::filesystem::path& path, ImageKind kind, int pngLevel) {
    // Any kind but Bmp is written as PNG, Unknown included, so the kind has to be settled before
    // this.
    return kind == ImageKind::Bmp ? writeBmp(image, path) : writePng(image, path, pngLevel);
}

Outcome refused(const std::string& name, const std::string& reason, int code) {
    Outcome o;
    o.exitCode = code;
    o.err = "clptool: " + name + ": " + reason + "\n";
    return o;
}

Outcome skippedOutput(const std::string& name) {
    Outcome o;
    // Only the message depends on the verbosity; the skip is counted either way, for the summary.
    if (statusShown()) o.err = "clptool: " + name + ": exists; skipped (--no-clobber)\n";
    o.skipped = 1;
    return o;
}

OutputRules outputRules(BatchPlan& plan, const ParsedArgs& args, bool writerSeeks) {
    OutputRules rules;
    // Borrowed, as is the folder below: the plan must outlive the rules. Without -o the folder is
    // null.
    rules.inputs = &plan.inputIds;
    rules.singleInput = !plan.batch;
    rules.writerSeeks = writerSeeks;
    rules.noClobber = args.has("no-clobber");
    rules.sync = !args.has("no-sync");
    rules.folder = plan.folder.get();
    return rules;
}

bool helpAsked(const ParsedArgs& args, const char* command) {
    // A parse error wins over --help: this returns false and the caller goes on to report the
    // error.
    if (!args.error.empty() || !args.has("help")) return false;
    std::fputs(commandHelp(command).c_str(), stdout);
    return true;
}

int usageError(const char* command, const std::string& reason) {
    std::fprintf(stderr, "clptool %s: %s\n", command, reason.c_str());
    std::fprintf(stderr, "Try 'clptool %s --help'.\n", command);
    return EXIT_USAGE;
}

bool chooseVerbosity(const ParsedArgs& args, std::string& error) {
    if (args.has("quiet") && args.has("verbose")) {
        error = "-q and -v: choose one";
        return false;
    }
    setVerbosity(args.has("quiet") ? Verbosity::Quiet : args.has("verbose") ? Verbosity::Verbose : Verbosity::Normal);
    return true;
}

bool workerCount(const ParsedArgs& args, unsigned& workers, std::string& error) {
    workers = defaultWorkers();
    if (const std::string* jobs = args.value("jobs")) {
        auto n = parseNumber(*jobs, 1, 1024);
        if (!n) {
            error = "-j takes a worker count from 1 to 1024, not '" + *jobs + "'";
            return false;
        }
        workers = static_cast<unsigned>(*n);
    }
    return true;
}

bool loadChosenModule(const ParsedArgs& args, const std::filesystem::path& modulePath,
                      FilterModule& module) {
    std::string error;
    const std::string* chosen = args.value("module");
    // --module replaces the default path outright; when its module does not load, the default is
    // not tried.
    if (module.load(chosen ? platform::pathFromUtf8(*chosen) : modulePath, error)) return true;
    std::fprintf(stderr, "clptool: %s\n", error.c_str());
    return false;
}

namespace {

bool endsWithClp(const std::filesystem::path& path) {
    std::string ext = platform::pathToUtf8(path.extension());
    // Through unsigned char, because tolower is undefined for the negative values a plain char may
    // hold in a UTF-8 name.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".clp";
}

}  // namespace

bool planBatch(const ParsedArgs& args, const std::string& command, BatchPlan& plan) {
    const bool decode = command == "decode";
    if (!workerCount(args, plan.workers, plan.error)) return false;
    // For encode, clp is the one value accepted and sets nothing here, but its presence lets an
    // output without an extension through below.
    if (const std::string* format = args.value("format")) {
        if (decode && *format == "png")
            plan.kind = ImageKind::Png;
        else if (decode && *format == "bmp")
            plan.kind = ImageKind::Bmp;
        else if (decode || *format != "clp") {
            plan.error = std::string("--format takes ") + (decode ? "png or bmp" : "clp") + ", not '" + *format + "'";
            return false;
        }
    }
    const std::string* dir = args.value("output");
    if (!dir) {
        if (args.positional.size() != 2) {
            plan.error = args.positional.size() < 2
                             ? "needs an input and an output (or -o DIR FILE...)"
                             : "takes one input and one output; for many files use -o DIR FILE...";
            return false;
        }
        plan.inputs.push_back(platform::pathFromUtf8(args.positional[0]));
        plan.outputs.push_back(platform::pathFromUtf8(args.positional[1]));
        plan.inputIds.add(plan.inputs[0]);
        const bool toStdout = isStdioName(plan.outputs[0]);
        // Catches the standard output both by its stdio name and by a path that leads to it;
        // redirected output passes.
        if ((toStdout || platform::isStandardOutput(plan.outputs[0])) && platform::stdoutIsTerminal()) {
            plan.error = "will not write a binary image to a terminal; redirect the standard output";
            return false;
        }
        // There is no extension to check here: decode writes the kind --format gave, else the
        // plan's default, PNG.
        if (toStdout) return true;
        // --format names the kind of an output without an extension
        // (/dev/stdout, a pipe); one that has another is a slip of the hand.
        const bool formatNamesIt = args.has("format") && plan.outputs[0].extension().empty();
        // For encode, out.png is refused even with --format clp, since it has an extension of its
        // own; /dev/stdout with --format clp passes, and --force lets either through.
        if (!decode && !endsWithClp(plan.outputs[0]) && !args.has("force") && !formatNamesIt) {
            plan.error = "the output '" + args.positional[1] + "' does not end in .clp (--force writes it anyway)";
            return false;
        }
        if (decode) {
            ImageKind kind = imageKindOf(plan.outputs[0]);
            if (kind == ImageKind::Unknown && formatNamesIt) kind = plan.kind;
            if (kind == ImageKind::Unknown) {
                plan.error = "the output '" + args.positional[1] +
                             "' must end in .png or .bmp (one without an extension takes --format)";
                return false;
            }
            // Only a real extension can disagree here, as in --format png with out.bmp; a kind
            // borrowed from --format equals plan.kind already.
            if (args.has("format") && kind != plan.kind) {
                plan.error = "--format disagrees with the output's extension";
                return false;
            }
            plan.kind = kind;
        }
        return true;
    }

    plan.batch = true;
    plan.outputDir = platform::pathFromUtf8(*dir);
    if (args.positional.empty()) {
        plan.error = "-o " + *dir + " needs at least one input file";
        return false;
    }
    std::error_code ec;
    // A folder that does not exist yet passes, since LazyFolder makes it with the first file; only
    // something else in its place is an error.
    if (std::filesystem::exists(plan.outputDir, ec) && !std::filesystem::is_directory(plan.outputDir, ec)) {
        plan.error = "-o " + *dir + ": not a directory";
        return false;
    }
    plan.folder = std::make_unique<LazyFolder>(plan.outputDir);
    const std::string ext = decode ? imageKindExtension(plan.kind) : ".clp";
    std::set<std::filesystem::path> taken;
    for (const std::string& arg : args.positional) {
        auto input = platform::pathFromUtf8(arg);
        // All inputs are registered before any job runs, so an output can also be checked against
        // inputs later in the list.
        plan.inputIds.add(input);
        auto stem = isStdioName(input) ? std::filesystem::path("stdin") : input.stem();
        // A path ending in a slash has no file name, and so no stem.
        if (stem.empty()) stem = "out";
        // Joined as UTF-8 made a path again: a narrow string alone would be
        // taken in the ANSI code page on Windows.
        auto named = [&](const std::string& suffix) {
            return plan.outputDir / platform::pathFromUtf8(platform::pathToUtf8(stem) + suffix + ext);
        };
        auto output = named("");
        // Two inputs of the same name from different folders get -2, -3, ...
        for (int n = 2; taken.count(output); ++n) output = named("-" + std::to_string(n));
        // Numbered names are taken too: decoding a/x.clp, b/x.clp and c/x-2.clp to PNG gives
        // x.png, x-2.png and x-2-2.png.
        taken.insert(output);
        plan.inputs.push_back(std::move(input));
        plan.outputs.push_back(std::move(output));
    }
    return true;
}

unsigned shareThreads(unsigned threads, size_t files) {
    // With 0 threads the upper bound of the clamp below would lie under its lower one, which
    // std::clamp does not allow.
    threads = std::max(1u, threads);
    const unsigned atOnce = static_cast<unsigned>(std::clamp<size_t>(files, 1, threads));
    // The division rounds down, so the total stays within the limit: 8 threads and 3 files give 3
    // at once with 2 threads each, 4 threads and 10 files give 4 at once with 1 each, and a single
    // file gets all the threads. No files count as one, which keeps the divisor above zero.
    zkHostSetWorkerThreads(threads / atOnce);
    return atOnce;
}

int runPlan(const BatchPlan& plan, const char* verbing, const char* verbed,
            const std::function<Outcome(size_t)>& job) {
    // This sets the kernel's per-file thread count, so it comes before the first job starts.
    const unsigned atOnce = shareThreads(plan.workers, plan.batch ? plan.inputs.size() : 1);
    BatchSummary s = runBatch(
        plan.inputs.size(), atOnce, job,
        [&](size_t i) { return shownName(plan.inputs[i], false); }, verbing);
    if (plan.batch && statusShown()) {
        std::fprintf(stderr, "clptool: %s %zu of %zu files", verbed, s.succeeded, s.jobs);
        if (s.failed) std::fprintf(stderr, ", %zu refused", s.failed);
        // Counted apart from the files that succeeded, because one input can produce several
        // images with decode --all.
        std::fprintf(stderr, "; %d written to %s", s.produced, platform::pathToUtf8(plan.outputDir).c_str());
        if (s.skipped) std::fprintf(stderr, ", %d left as they were (--no-clobber)", s.skipped);
        std::fputc('\n', stderr);
    }
    return s.exitCode;
}

}  // namespace clptool
