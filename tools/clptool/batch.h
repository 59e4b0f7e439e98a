// Running one job per input file on a pool of workers. Each job's lines are
// printed in input order as soon as every earlier job has finished, with a
// progress line on stderr while it is a terminal.
#ifndef CLPTOOL_BATCH_H
#define CLPTOOL_BATCH_H

#include <functional>
#include <string>

namespace clptool {

// What one job reports: its exit code (see messages.h), the lines for stdout
// (results) and for stderr (refusals), each ending in a newline.
struct Outcome {
    int exitCode = 0;
    std::string out;
    std::string err;
    int produced = 0;  // output files written
};

struct BatchSummary {
    size_t jobs = 0;
    size_t succeeded = 0;
    size_t failed = 0;
    int produced = 0;
    int exitCode = 0;  // the worst of all jobs
};

// Runs job(0) .. job(count-1) on `workers` threads (at least 1). Exceptions
// from a job become an internal error of that job alone.
BatchSummary runBatch(size_t count, unsigned workers, const std::function<Outcome(size_t)>& job,
                      const std::function<std::string(size_t)>& nameOf, const char* verb);

// The default worker count: the machine's cores.
unsigned defaultWorkers();

}  // namespace clptool

#endif
