// What the commands share: help and usage errors, the worker count, the
// module to use, which inputs go to which outputs, running the plan, and
// writing an output file whole or not at all.
#ifndef CLPTOOL_COMMANDSTEPS_H
#define CLPTOOL_COMMANDSTEPS_H

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "cli.h"
#include "imageio.h"
#include "messages.h"
#include "module.h"
#include "outputfile.h"

namespace clptool {

// One input refused: "clptool: NAME: REASON" on stderr, with its exit code.
Outcome refused(const std::string& name, const std::string& reason, int code = EXIT_REFUSED);
// An output --no-clobber leaves alone.
Outcome skippedOutput(const std::string& name);

// Prints the help of `command` ("info", "decode", "encode") when the
// arguments parse and ask for it; true when it did.
bool helpAsked(const ParsedArgs& args, const char* command);

// -q / --quiet and -v / --verbose, the same on every command: false with
// `error` set when both are given.
bool chooseVerbosity(const ParsedArgs& args, std::string& error);

// A usage error of `command`: the reason, then where help is, on stderr.
// Returns EXIT_USAGE.
int usageError(const char* command, const std::string& reason);

// -j N / --jobs N (1 to 1024), else the default worker count: the threads
// the whole run may keep busy. False with `error` set for a bad count.
bool workerCount(const ParsedArgs& args, unsigned& workers, std::string& error);

// Loads the module that --module names, else `modulePath`; false after saying
// why on stderr (the caller's EXIT_INTERNAL).
bool loadChosenModule(const ParsedArgs& args, const std::filesystem::path& modulePath,
                      FilterModule& module);

struct BatchPlan {
    std::vector<std::filesystem::path> inputs;
    std::vector<std::filesystem::path> outputs;
    std::filesystem::path outputDir;  // with -o
    ImageKind kind = ImageKind::Png;  // decode's output kind
    unsigned workers = 1;
    bool batch = false;  // -o DIR FILE... rather than IN OUT
    std::string error;   // a usage error
    FileSet inputIds;    // what no output may replace
    std::unique_ptr<LazyFolder> folder;  // -o DIR, made with its first file
};

// What the outputs of `plan` may replace, and how (see OutputRules).
OutputRules outputRules(BatchPlan& plan, const ParsedArgs& args, bool writerSeeks);

// "decode" or "encode": IN OUT, or -o DIR FILE... with -j N.
bool planBatch(const ParsedArgs& args, const std::string& command, BatchPlan& plan);

// Splits `threads` between files: as many files at once as there are threads
// (or files), and each file's own work (the PNG writer, colour reduction)
// the rest, so that files x threads per file stay within `threads`. Tells
// the kernel the per-file count; returns the files at once.
unsigned shareThreads(unsigned threads, size_t files);

// Runs `job` for every input; in batch mode ends with a summary on stderr.
int runPlan(const BatchPlan& plan, const char* verbing, const char* verbed,
            const std::function<Outcome(size_t)>& job);

// Writes the image as PNG or BMP to `path` (an OutputFile's write path).
IoResult writeImage(const ImageView& image, const std::filesystem::path& path, ImageKind kind, int pngLevel);

}  // namespace clptool

#endif
