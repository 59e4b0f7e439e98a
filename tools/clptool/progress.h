// A progress line on stderr for long work inside our kernel's services (colour
// reduction of large pictures): drawn once the work has taken a second, only
// while stderr is a terminal, and cleared when the work ends.
#ifndef CLPTOOL_PROGRESS_H
#define CLPTOOL_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

namespace clptool {

class ProgressLine {
public:
    // Shows nothing unless `enabled`; `name` is the input the work is for.
    ProgressLine(std::string name, bool enabled);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

private:
    static void onStep(void* context, const char* what, int64_t done, int64_t total);
    void step(const char* what, int64_t done, int64_t total);
    void clear();

    std::string name_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, lastDrawn_;
};

}  // namespace clptool

#endif
