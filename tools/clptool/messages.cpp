#include "messages.h"

#include "clpstatus.h"
#include "zorvkernel.h"

#include <atomic>

namespace clptool {

namespace {
std::atomic<bool> namesShown{false};
}

void showStatusNames(bool show) { namesShown = show; }
bool statusNamesShown() { return namesShown; }

std::string statusSuffix(int32_t status) { return namesShown ? " (" + statusName(status) + ")" : std::string(); }

std::string statusName(int32_t status) {
    if (clpIsKnownStatus(status)) return clpStatusName(status);
    return "status " + std::to_string(status);
}

std::string statusWords(int32_t status, Stage stage, bool magicOk) {
    switch (status) {
    case CLP_OK: return "success";
    case CLP_FAILURE:
        return stage == Stage::Save ? "the save failed" : "the filter could not draw the image";
    case CLP_NO_MEMORY: return "out of memory";
    case CLP_WRITE_FAILED: return "write failed";
    case CLP_READ_FAILED: return "truncated file";
    case CLP_NO_FILE_NAME: return "no file name";
    case CLP_BAD_FORMAT:
        if (stage == Stage::Probe) return magicOk ? "no bitmap or text entry" : "not a clipboard file";
        if (stage == Stage::Load) return "damaged bitmap data";
        return "unsupported image";
    case CLP_OPEN_FAILED: return "cannot open file";
    case CLP_CREATE_FAILED: return "cannot create output file";
    case CLP_BAD_COMPRESSION: return "unsupported compression";
    case CLP_BAD_BPP: return "unsupported bit depth";
    default: return "refused";
    }
}

Refusal refusalFor(int32_t status, Stage stage, bool magicOk) {
    Refusal r;
    r.reason = statusWords(status, stage, magicOk) + statusSuffix(status);
    // Memory that cannot be had is the machine's problem, not the file's.
    r.exitCode = status == CLP_NO_MEMORY ? EXIT_INTERNAL : EXIT_REFUSED;
    return r;
}

}  // namespace clptool
