// Exit codes, and the words with which the tool explains a status.
#ifndef CLPTOOL_MESSAGES_H
#define CLPTOOL_MESSAGES_H

#include <cstdint>
#include <string>

namespace clptool {

enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_REFUSED = 1,   // some input was refused
    EXIT_USAGE = 2,
    EXIT_INTERNAL = 3,  // module not loadable, out of memory, anything unexpected
};

// Where a status came from: the words differ (a bad format from the probe
// means another thing than one from the kernel's decoder during the load).
enum class Stage { Probe, Load, Save };

// What went wrong with one input, in words, plus the exit code it earns.
struct Refusal {
    std::string reason;  // e.g. "not a clipboard file", with the status name under --verbose
    int exitCode = EXIT_REFUSED;
};

// How much a command says on stderr besides its refusals: -q only those,
// -v also the filter's status names. Set once, before any work starts.
enum class Verbosity { Quiet, Normal, Verbose };
void setVerbosity(Verbosity v);
// Status lines ("x.clp -> x.png"), notes, summaries and progress: not under -q.
bool statusShown();

// Whether messages end with the status name ("... (CLP_BAD_FORMAT)"): for
// --verbose and --json, never otherwise. Set once, before any work starts.
void showStatusNames(bool show);
// " (CLP_BAD_FORMAT)" when names are shown, else nothing.
std::string statusSuffix(int32_t status);

// Words for a filter status. `magicOk` tells a wrong first word from a
// directory without a bitmap or text entry (both are CLP_BAD_FORMAT).
Refusal refusalFor(int32_t status, Stage stage, bool magicOk = true);

// The status name ("CLP_BAD_FORMAT"), or "status N" for a value not of the filter's.
std::string statusName(int32_t status);
// Short words alone ("truncated file"), without the name.
std::string statusWords(int32_t status, Stage stage, bool magicOk = true);

}  // namespace clptool

#endif
