#include "messages.h"

#include "clpstatus.h"
#include "zkembed.h"
#include "zorvkernel.h"

#include <atomic>

namespace clptool {

namespace {
std::atomic<bool> namesShown{false};
std::atomic<bool> statusLines{true};
}

void setVerbosity(Verbosity v) {
    statusLines = v != Verbosity::Quiet;
    namesShown = namesShown || v == Verbosity::Verbose;
}

bool statusShown() { return statusLines; }

void showStatusNames(bool show) { namesShown = show; }

std::string statusSuffix(int32_t status) { return namesShown ? " (" + statusName(status) + ")" : std::string(); }

std::string statusName(int32_t status) {
    if (clpIsKnownStatus(status)) return clpStatusName(status);
    return "status " + std::to_string(status);
}

std::string statusWords(int32_t status, Stage stage, bool magicOk) {
    // The kernel keeps the words, so that every host (Python too) says the same.
    const int32_t where = stage == Stage::Probe  ? ZK_EMBED_PROBE
                          : stage == Stage::Load ? ZK_EMBED_LOAD
                                                 : ZK_EMBED_SAVE;
    return zkEmbedStatusWords(status, where, magicOk ? 1 : 0);
}

Refusal refusalFor(int32_t status, Stage stage, bool magicOk) {
    Refusal r;
    r.reason = statusWords(status, stage, magicOk) + statusSuffix(status);
    // Memory that cannot be had is the machine's problem, not the file's.
    r.exitCode = status == CLP_NO_MEMORY ? EXIT_INTERNAL : EXIT_REFUSED;
    return r;
}

}  // namespace clptool
