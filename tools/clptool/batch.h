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
    int skipped = 0;   // existing outputs --no-clobber left alone
};

struct BatchSummary {
    size_t jobs = 0;
    size_t succeeded = 0;
    size_t failed = 0;
    int produced = 0;
    int skipped = 0;
    int exitCode = 0;  // the worst of all jobs
};

// Runs job(0) .. job(count-1) on `workers` threads (at least 1). Exceptions
// from a job become an internal error of that job alone.
BatchSummary runBatch(size_t count, unsigned workers, const std::function<Outcome(size_t)>& job,
                      const std::function<std::string(size_t)>& nameOf, const char* verb);

// Results go to stdout. Once a write there fails (its reader went away, a
// full disk), they are dropped with one line on stderr and the work goes
// on: a closed pipe never stops a batch half-way without a word.
void printResults(const std::string& text);
bool resultsLost();
// For commands whose results are all they make (info): once they cannot be
// written the work stops instead, and the line says so.
void resultsAreTheWork();

// The default worker count: the processors this process may run on.
unsigned defaultWorkers();

}  // namespace clptool

#endif
