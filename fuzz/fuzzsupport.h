// Shared by the fuzz targets: a per-process scratch directory with reusable
// file paths, checks on our kernel's accounting, the set of status codes a
// filter call may return, and a reader that takes fuzz input apart. Files are
// built with the testing library's core, clpfixture.h.
#ifndef CLPFUZZ_SUPPORT_H
#define CLPFUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clpfixture.h"
#include "clpstatus.h"
#include "zkhost.h"
#include "zkinstrument.h"
#include "zorvkernel.h"

namespace clpfuzz {

using clptest::Bytes;

// Prints the message with the input's context and aborts, so that libFuzzer
// records the input as a crash and the replay program fails.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
#define CLPFUZZ_CHECK(cond, ...)          \
    do {                                  \
        if (!(cond)) ::clpfuzz::fail(__VA_ARGS__); \
    } while (0)

// A file of this process's scratch directory (created on first use, removed
// at exit). The same name gives the same path every time.
const std::string& scratchPath(const char* name);
void writeFile(const std::string& path, const uint8_t* data, size_t size);
using clptest::readFile;

// Once per process: keeps decoded and created bitmaps small enough for fast runs.
void initKernel();

// Snapshot of the kernel's live counts; check() aborts when anything taken
// since the snapshot is still held or something was released twice. The
// screen context (#320) is the kernel's and is not counted.
class Accounting {
public:
    Accounting();
    void check(const char* where) const;

private:
    ZkCounts start_{};
};

// Takes bytes off the front of the input; past the end every read gives 0.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    size_t left() const { return n_; }
    const uint8_t* rest() const { return p_; }
    // Up to `count` bytes, fewer at the end of the input.
    Bytes take(size_t count);

private:
    const uint8_t* p_;
    size_t n_;
};

}  // namespace clpfuzz

extern "C" {
int32_t fltInfo(InfoRequest* request);
int32_t fltLoad(LoadRequest* request);
int32_t fltSave(SaveRequest* request);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
}

#endif
