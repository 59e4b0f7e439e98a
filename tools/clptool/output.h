// What the commands share: help and usage errors, the worker count, the
// module to use, which inputs go to which outputs, running the plan, and
// writing an output file whole or not at all.
#ifndef CLPTOOL_OUTPUT_H
#define CLPTOOL_OUTPUT_H

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "batch.h"
#include "cli.h"
#include "imageio.h"
#include "messages.h"
#include "module.h"

namespace clptool {

// One input refused: "clptool: NAME: REASON" on stderr, with its exit code.
Outcome refused(const std::string& name, const std::string& reason, int code = EXIT_REFUSED);

// Prints the help of `command` ("info", "decode", "encode") when the
// arguments parse and ask for it; true when it did.
bool helpAsked(const ParsedArgs& args, const char* command);

// A usage error of `command`: the reason, then where help is, on stderr.
// Returns EXIT_USAGE.
int usageError(const char* command, const std::string& reason);

// -j N / --jobs N (1 to 1024), else the default worker count. False with
// `error` set for a bad count.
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
};

// "decode" or "encode": IN OUT, or -o DIR FILE... with -j N.
bool planBatch(const ParsedArgs& args, const std::string& command, BatchPlan& plan);

// Runs `job` for every input; in batch mode ends with a summary on stderr.
int runPlan(const BatchPlan& plan, const char* verbing, const char* verbed,
            const std::function<Outcome(size_t)>& job);

// Writes the image to a scratch name beside `output` and renames it into
// place, so that a failed write never leaves half a file under the real name.
IoResult writeImageFile(const ImageView& image, const std::filesystem::path& output, ImageKind kind,
                        int pngLevel);

// Renames a complete scratch file into place (removing it when that fails).
IoResult commitPartial(const std::filesystem::path& partial, const std::filesystem::path& output);

// A scratch name beside `output`, unique within this process.
std::filesystem::path partialName(const std::filesystem::path& output);

}  // namespace clptool

#endif
