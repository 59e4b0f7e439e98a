/*
 * Gives the fuzz targets temporary files, a way to abort with a message, a bitmap limit set once
 * per process, and a byte reader that stops at the end of its input. The directory and its paths
 * live in one static object, made on first use and removed by its destructor at a normal exit;
 * fail() aborts, so the files then stay behind. An Accounting object takes its snapshot when
 * constructed and has to be created right before the calls it judges.
 */
#include "fuzzsupport.h"
#include "kernelaudit.h"
#include "zkinstrument.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace clpfuzz {

namespace {

struct Scratch {
    std::filesystem::path dir;
    std::map<std::string, std::string> paths;
    ~Scratch() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

Scratch& scratch() {
    static Scratch s;
    if (s.dir.empty()) {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / "clpfuzz.XXXXXX").string();
        if (!mkdtemp(pattern.data())) fail("cannot make a scratch directory under %s", base.c_str());
        s.dir = pattern;
    }
    return s;
}

}  // namespace

void fail(const char* format, ...) {
    std::fprintf(stderr, "clpfuzz check failed: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

const std::string& scratchPath(const char* name) {
    Scratch& s = scratch();
    auto it = s.paths.find(name);
    // References into a std::map stay valid as entries are added, so callers may keep the returned
    // path.
    if (it == s.paths.end()) it = s.paths.emplace(name, (s.dir / name).string()).first;
    return it->second;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot write %s", path.c_str());
    if (size && std::fwrite(data, 1, size, f) != size) fail("short write to %s", path.c_str());
    std::fclose(f);
}

void initKernel() {
    static std::once_flag once;
    std::call_once(once, [] { zkHostSetBitmapLimit(uint64_t{2} << 20); });
}

Accounting::Accounting() : start_(kernelaudit::liveNow()) {}

void Accounting::check(const char* where) const {
    const std::vector<std::string> held = kernelaudit::heldSince(start_);
    if (!held.empty()) fail("%s: %s", where, held.front().c_str());
}

uint8_t Reader::u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
}
uint16_t Reader::u16() {
    // Read in a statement of its own because the operands of | have no fixed order; bytes 0x34,
    // 0x12 give 0x1234.
    uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
}
uint32_t Reader::u32() {
    uint32_t lo = u16();
    return lo | (static_cast<uint32_t>(u16()) << 16);
}
Bytes Reader::take(size_t count) {
    size_t k = count < n_ ? count : n_;
    Bytes out(p_, p_ + k);
    p_ += k;
    n_ -= k;
    return out;
}

}  // namespace clpfuzz
