/*
 * Paints a self-overwriting percentage line on stderr from the steps reported through the zkhost
 * callback. The constructor registers the object itself as the callback's context, so the
 * destructor unregisters it before clearing the line and no later step can reach a dead object.
 */
#include "progress.h"

#include <cstdio>
#include <utility>

#include "platform.h"
#include "zkhost.h"

namespace clptool {

ProgressLine::ProgressLine(std::string name, bool enabled)
    : name_(std::move(name)), enabled_(enabled && platform::stderrIsTerminal()),
      start_(std::chrono::steady_clock::now()), lastDrawn_(start_) {
    if (enabled_) zkHostSetProgress(&ProgressLine::onStep, this);
}

ProgressLine::~ProgressLine() {
    if (!enabled_) return;
    zkHostSetProgress(nullptr, nullptr);
    clear();
}

void ProgressLine::onStep(void* context, const char* what, int64_t done, int64_t total) {
    static_cast<ProgressLine*>(context)->step(what, done, total);
}

void ProgressLine::step(const char* what, int64_t done, int64_t total) {
    // Testing total first also keeps the division below away from zero.
    if (total <= 0 || done >= total) {
        clear();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(1)) return;
    // At most ten redraws a second; the first draw does not wait for this.
    if (drawn_ && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
    lastDrawn_ = now;
    drawn_ = true;
    std::fprintf(stderr, "\r\033[Kclptool: %s: %s %d%%", name_.c_str(), what ? what : "working",
                 static_cast<int>(done * 100 / total));
    std::fflush(stderr);
}

void ProgressLine::clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace clptool
