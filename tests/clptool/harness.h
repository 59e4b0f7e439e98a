// Independent on purpose: reads clptool's output back with readers of its own
// (PNG through libpng, BMP and PPM by hand), not with clptool's writers' code.
// Runs the real clptool from the end-to-end tests. Header-only, shared by the
// clptool test programs.
#ifndef CLPTOOL_HARNESS_H
#define CLPTOOL_HARNESS_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if defined(CLP_HAVE_PNG)
#include <png.h>
#endif

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "clptest.h"

namespace clptooltest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline fs::path binDir() { return fs::path(CLP_BIN_DIR); }
inline fs::path sourceDir() { return fs::path(CLP_SOURCE_DIR); }

// The exit statuses a damaged input may end with (tests/clptool/damaged_exits.txt,
// which scripts/tool-hostile.sh reads too).
inline std::set<int> damagedInputExits() {
    std::ifstream in(sourceDir() / "tests" / "clptool" / "damaged_exits.txt");
    std::set<int> codes;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        for (int code; words >> code;) codes.insert(code);
    }
    return codes;
}

// One of our programs in the build's bin directory.
inline fs::path programPath(const std::string& name) {
#if defined(_WIN32)
    return binDir() / (name + ".exe");
#else
    return binDir() / name;
#endif
}
inline fs::path toolPath() { return programPath("clptool"); }

struct ToolRun {
    int code = -1;       // exit code; -1 when it did not exit normally
    bool crashed = false;
    std::string out;
    std::string err;
};

inline Bytes readBytes(const fs::path& p) { return clptest::readFile(p); }

inline std::string slurp(const fs::path& p) {
    const Bytes b = readBytes(p);
    return std::string(b.begin(), b.end());
}

inline void writeBytes(const fs::path& p, const Bytes& b) {
    EXPECT_TRUE(clptest::writeFile(p, b)) << "cannot write " << p;
}

// A fresh directory, removed with everything in it.
using clptest::TempDir;

#if defined(_WIN32)
// One argument quoted the way the C runtime splits a command line again:
// backslashes are literal except before a quote, where they are doubled.
inline std::wstring quotedArgument(const std::wstring& a) {
    std::wstring q = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        q.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        q += c;
    }
    q.append(backslashes * 2, L'\\');
    return q + L"\"";
}
#endif

// Caps and environment for one run (POSIX only: the Windows build runs
// without them). A cap is a guard against runaway work, not a measurement.
struct RunLimits {
    uint64_t addressSpace = 0;  // bytes of address space (RLIMIT_AS); 0 for none
    unsigned cpuSeconds = 0;    // RLIMIT_CPU; 0 for none
    std::vector<std::pair<std::string, std::string>> env;  // set in the child
};

// A cap on a run's memory, for tests of files that claim huge work. Under
// AddressSanitizer the address space is the sanitizer's, so its own limit on
// resident memory stands in.
inline RunLimits capped(uint64_t bytes, std::vector<std::pair<std::string, std::string>> env = {}) {
    RunLimits l;
    l.cpuSeconds = 120;
    l.env = std::move(env);
#if defined(__SANITIZE_ADDRESS__)
    const char* asan = std::getenv("ASAN_OPTIONS");
    l.env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                           "hard_rss_limit_mb=" + std::to_string(bytes / (uint64_t{1} << 20) + 512));
#else
    l.addressSpace = bytes;
#endif
    return l;
}

// Runs a program with `args`, stdout and stderr caught in files.
inline ToolRun runProgram(const fs::path& program, const std::vector<std::string>& args,
                          const RunLimits& limits = {}) {
    ToolRun r;
    if (!fs::exists(program)) {
        ADD_FAILURE() << program << " is missing: build it first (cmake --build builds it with the tests)";
        return r;
    }
    TempDir io;
    const fs::path outFile = io / "stdout", errFile = io / "stderr";
#if defined(_WIN32)
    (void)limits;  // caps and the child's environment are POSIX's; tests that need them skip here
    // Started directly, not through cmd.exe: one process fewer, no shell
    // quoting, and none of cmd's "not recognised" failures under load.
    std::wstring commandLine = quotedArgument(program.wstring());
    for (const auto& a : args) commandLine += L" " + quotedArgument(fs::path(a).wstring());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto openForChild = [&](const fs::path& p, bool writing) {
        return CreateFileW(p.wstring().c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, writing ? CREATE_ALWAYS : OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE in = openForChild("NUL", false), out = openForChild(outFile, true), err = openForChild(errFile, true);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    const bool started = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                         CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &si, &pi);
    for (HANDLE h : {in, out, err})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!started) {
        ADD_FAILURE() << "cannot run " << program << " (error " << GetLastError() << ")";
        return r;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(pi.hProcess, &exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // An unhandled exception ends a process with its NTSTATUS (0xC0000005 ...).
    if (exitCode >= 0xC0000000u) {
        r.crashed = true;
    } else {
        r.code = static_cast<int>(exitCode);
    }
#else
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& [name, value] : limits.env) setenv(name.c_str(), value.c_str(), 1);
        if (limits.addressSpace) {
            rlimit cap{limits.addressSpace, limits.addressSpace};
            if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(126);
        }
        if (limits.cpuSeconds) {
            rlimit cap{limits.cpuSeconds, limits.cpuSeconds};
            if (setrlimit(RLIMIT_CPU, &cap) != 0) _exit(126);
        }
        std::vector<char*> argv;
        std::string prog = program.string();
        argv.push_back(prog.data());
        std::vector<std::string> copies(args);
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "cannot run " << program;
        return r;
    }
    if (WIFEXITED(status)) {
        r.code = WEXITSTATUS(status);
    } else {
        r.crashed = true;
    }
#endif
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    return r;
}

inline ToolRun clptool(const std::vector<std::string>& args, const RunLimits& limits = {}) {
    return runProgram(toolPath(), args, limits);
}

#if !defined(_WIN32)
// Starts `program` with its standard streams on the given descriptors and
// its temporary files in `tmp`; `inChild` runs in the child before it
// starts (limits, ...). The caller waits with waitFor.
inline pid_t startProgram(const fs::path& program, const std::vector<std::string>& args, int in, int out, int err,
                          const fs::path& tmp, const std::function<void()>& inChild = {}) {
    std::fflush(nullptr);
    const std::string prog = program.string();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd = 3; fd < 256; ++fd) close(fd);
        setenv("TMPDIR", tmp.c_str(), 1);
        std::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (inChild) inChild();
        std::vector<std::string> copies(args);
        std::vector<char*> argv{const_cast<char*>(prog.c_str())};
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

inline pid_t startTool(const std::vector<std::string>& args, int in, int out, int err, const fs::path& tmp) {
    return startProgram(toolPath(), args, in, out, err, tmp);
}

// The exit code, or -N when signal N ended the process.
inline int waitFor(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Everything until the end of the stream.
inline Bytes readAll(int fd) {
    Bytes out;
    uint8_t buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
    return out;
}
#endif

inline std::string describe(const ToolRun& r) {
    return "exit " + std::to_string(r.code) + (r.crashed ? " (crashed)" : "") + "\n--- stdout:\n" + r.out +
           "--- stderr:\n" + r.err;
}

// The system's words for a missing folder on a path, as messages give them.
#if defined(_WIN32)
inline const std::string kNoSuchFolder = "Path not found";
#else
inline const std::string kNoSuchFolder = "No such file or directory";
#endif

// A command line and what the program should answer: the exit code, and
// words that stand in its stdout ("out") or stderr ("err").
struct SaysCase {
    std::vector<std::string> args;
    int code;
    const char* stream;
    const char* words;
};

// The arguments of a case, for its trace.
inline std::string shownArgs(const std::vector<std::string>& args) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    return shown;
}

inline void expectSays(const ToolRun& r, const SaysCase& c) {
    EXPECT_EQ(r.code, c.code) << describe(r);
    const std::string& text = std::string(c.stream) == "out" ? r.out : r.err;
    EXPECT_NE(text.find(c.words), std::string::npos) << describe(r);
}

// An image as the tests compare it: RGB, top row first.
struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> px;  // 3 bytes a pixel
    const uint8_t* at(int x, int y) const { return &px[static_cast<size_t>((y * width + x) * 3)]; }
    bool operator==(const Rgb& o) const { return width == o.width && height == o.height && px == o.px; }
};

// The first pixel at which two images differ, in words (empty when equal).
inline std::string firstDifference(const Rgb& got, const Rgb& want) {
    if (got.width != want.width || got.height != want.height)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + " instead of " +
               std::to_string(want.width) + "x" + std::to_string(want.height);
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            const uint8_t *a = got.at(x, y), *b = want.at(x, y);
            if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) {
                char buf[160];
                std::snprintf(buf, sizeof buf, "pixel (%d,%d) from the top is %d,%d,%d instead of %d,%d,%d", x, y,
                              a[0], a[1], a[2], b[0], b[1], b[2]);
                return buf;
            }
        }
    return {};
}

// The image kind every build of clptool writes: PNG where it has libpng.
#if defined(CLP_HAVE_PNG)
inline const std::string kImageExt = ".png";
inline const std::string kImageFormat = "png";
#else
inline const std::string kImageExt = ".bmp";
inline const std::string kImageFormat = "bmp";
#endif

// What the PNG header says, with the pixels expanded to RGB (RGBA where
// asked for: alpha 255 where the file has none).
struct PngImage {
    Rgb rgb;
    int bitDepth = 0;
    int colourType = -1;
    int paletteEntries = 0;
};

#if defined(CLP_HAVE_PNG)
inline bool readPngFile(const fs::path& path, PngImage& out, std::string& error, bool rgba = false) {
    std::FILE* f = std::fopen(path.string().c_str(), "rb");
    if (!f) {
        error = "cannot open " + path.string();
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // The buffers live on the heap: after a longjmp only locals that did not
    // change since setjmp may be used.
    auto pixels = std::make_unique<std::vector<uint8_t>>();
    auto rows = std::make_unique<std::vector<png_bytep>>();
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        error = "libpng refused " + path.string();
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    out.rgb.width = static_cast<int>(png_get_image_width(png, info));
    out.rgb.height = static_cast<int>(png_get_image_height(png, info));
    out.bitDepth = png_get_bit_depth(png, info);
    out.colourType = png_get_color_type(png, info);
    if (out.colourType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp plte = nullptr;
        int n = 0;
        png_get_PLTE(png, info, &plte, &n);
        out.paletteEntries = n;
    }
    png_set_expand(png);
    png_set_strip_16(png);
    if (rgba) {
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    } else {
        png_set_strip_alpha(png);
    }
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    pixels->resize(rowBytes * static_cast<size_t>(out.rgb.height));
    rows->resize(static_cast<size_t>(out.rgb.height));
    for (int y = 0; y < out.rgb.height; ++y) (*rows)[static_cast<size_t>(y)] = pixels->data() + rowBytes * y;
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    out.rgb.px.assign(pixels->begin(), pixels->end());
    return true;
}

// What a test PNG may carry beside its rows.
struct PngExtras {
    bool interlaced = false;
    std::vector<uint8_t> paletteAlpha;        // tRNS of a palette image
    std::optional<png_color_16> transparent;  // tRNS of a grey or RGB image
    uint32_t pixelsPerMeter = 0;              // pHYs, when not 0
    std::vector<uint8_t> iccProfile;          // iCCP, when not empty
    int filters = 0;                          // png_set_filter's mask, when not 0
    size_t idatBytes = 0;                     // the IDAT chunks' size, when not 0
};

// Writes a PNG of any colour type for the encode tests.
inline void writePngFile(const fs::path& path, int width, int height, int colourType, int bitDepth,
                         const std::vector<png_color>& palette, const std::vector<Bytes>& rows,
                         const PngExtras& extras = {}) {
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        FAIL() << "libpng could not write " << path;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bitDepth,
                 colourType, extras.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!extras.paletteAlpha.empty())
        png_set_tRNS(png, info, extras.paletteAlpha.data(), static_cast<int>(extras.paletteAlpha.size()), nullptr);
    if (extras.transparent) png_set_tRNS(png, info, nullptr, 0, &*extras.transparent);
    if (extras.pixelsPerMeter)
        png_set_pHYs(png, info, extras.pixelsPerMeter, extras.pixelsPerMeter, PNG_RESOLUTION_METER);
    if (!extras.iccProfile.empty())
        png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, extras.iccProfile.data(),
                     static_cast<png_uint_32>(extras.iccProfile.size()));
    if (extras.filters) png_set_filter(png, PNG_FILTER_TYPE_BASE, extras.filters);
    if (extras.idatBytes) png_set_compression_buffer_size(png, extras.idatBytes);
    png_write_info(png, info);
    const int passes = extras.interlaced ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass)
        for (const Bytes& row : rows) png_write_row(png, const_cast<png_bytep>(row.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}
#endif

// Reads a PNG, or fails the test (skips it in a build without libpng).
#if defined(CLP_HAVE_PNG)
#define CLPTOOL_READ_PNG(path, image)                              \
    do {                                                           \
        std::string pngError_;                                     \
        ASSERT_TRUE(::clptooltest::readPngFile(path, image, pngError_)) << pngError_; \
    } while (0)
#define CLPTOOL_NEED_PNG() (void)0
#else
#define CLPTOOL_READ_PNG(path, image) GTEST_SKIP() << "built without libpng"
#define CLPTOOL_NEED_PNG() GTEST_SKIP() << "built without libpng"
#endif

// A binary PPM (P6, maxval 255), as samplegen writes the expected pictures.
inline Rgb readPpm(const fs::path& path) {
    Rgb out;
    std::string s = slurp(path);
    std::istringstream in(s);
    std::string magic;
    int maxval = 0;
    in >> magic >> out.width >> out.height >> maxval;
    in.get();
    const size_t n = static_cast<size_t>(out.width) * out.height * 3;
    const size_t at = static_cast<size_t>(in.tellg());
    if (magic == "P6" && maxval == 255 && at + n <= s.size())
        out.px.assign(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + n));
    return out;
}

inline uint32_t u32At(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint16_t u16At(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// An uncompressed BMP (1, 4, 8, 16 (5-5-5) or 24 bits) expanded to RGB; also tells the depth.
inline Rgb readBmpFile(const fs::path& path, int* bitsOut = nullptr) {
    Rgb out;
    Bytes b = readBytes(path);
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return out;
    const uint32_t off = u32At(b, 10), hs = u32At(b, 14);
    const int32_t w = static_cast<int32_t>(u32At(b, 18)), h = static_cast<int32_t>(u32At(b, 22));
    const int bits = u16At(b, 28);
    if (bitsOut) *bitsOut = bits;
    const bool topDown = h < 0;
    const int rows = topDown ? -h : h;
    const size_t stride = clptest::strideOf(w, bits);
    if (off + stride * rows > b.size()) return out;
    const size_t pal = 14 + hs;
    out.width = w;
    out.height = rows;
    out.px.resize(static_cast<size_t>(w) * rows * 3);
    for (int y = 0; y < rows; ++y) {
        const uint8_t* row = b.data() + off + stride * static_cast<size_t>(topDown ? y : rows - 1 - y);
        for (int x = 0; x < w; ++x) {
            uint8_t* d = &out.px[static_cast<size_t>((y * w + x) * 3)];
            if (bits == 24) {
                d[0] = row[3 * x + 2];
                d[1] = row[3 * x + 1];
                d[2] = row[3 * x];
            } else if (bits == 16) {
                const unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
                const unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, bl = v & 31;
                d[0] = static_cast<uint8_t>((r << 3) | (r >> 2));
                d[1] = static_cast<uint8_t>((g << 3) | (g >> 2));
                d[2] = static_cast<uint8_t>((bl << 3) | (bl >> 2));
            } else {
                const size_t bit = static_cast<size_t>(x) * bits;
                const unsigned i = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                d[0] = b[pal + 4 * i + 2];
                d[1] = b[pal + 4 * i + 1];
                d[2] = b[pal + 4 * i];
            }
        }
    }
    return out;
}

// An output image read back by its extension: PNG through libpng, BMP by hand.
inline Rgb readImageFile(const fs::path& path) {
#if defined(CLP_HAVE_PNG)
    if (path.extension() == ".png") {
        PngImage image;
        std::string error;
        EXPECT_TRUE(readPngFile(path, image, error)) << error;
        return image.rgb;
    }
#endif
    Rgb image = readBmpFile(path);
    EXPECT_GT(image.width, 0) << "cannot read " << path;
    return image;
}

// A DIB fixture from an RGB picture: the colour table lists `palette`
// (RGB triples) and the pixels are indices into it; 24 bits when empty.
struct Picture {
    int width;
    int height;
    std::vector<uint8_t> index;  // top row first; for 24 bits unused
    Rgb rgb;                     // the picture itself
};

// Rows of a picture as a DIB stores them: the bottom row first, or with
// `topDown` the top row first. 1, 4 and 8 bits hold `p.index`, 16 bits
// 5-5-5, 24 and 32 bits blue, green, red (and a zero byte).
inline Bytes packRows(const Picture& p, int bits, bool topDown = false) {
    const uint32_t stride = clptest::strideOf(p.width, bits);
    Bytes out;
    for (int i = 0; i < p.height; ++i) {
        const int y = topDown ? i : p.height - 1 - i;
        Bytes row(stride, 0);
        for (int x = 0; x < p.width; ++x) {
            if (bits <= 8) {  // an indexed picture need not have its colours
                const unsigned v = p.index[static_cast<size_t>(y * p.width + x)];
                const size_t bit = static_cast<size_t>(x) * bits;
                row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | (v << (8 - bits - bit % 8)));
                continue;
            }
            const uint8_t* c = p.rgb.at(x, y);
            if (bits == 16) {
                const unsigned v = ((c[0] >> 3) << 10) | ((c[1] >> 3) << 5) | (c[2] >> 3);
                row[2 * x] = static_cast<uint8_t>(v);
                row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
            } else {
                row[bits / 8 * x] = c[2];
                row[bits / 8 * x + 1] = c[1];
                row[bits / 8 * x + 2] = c[0];
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

inline Bytes quads(const std::vector<std::array<uint8_t, 3>>& palette) {
    Bytes out;
    for (const auto& c : palette) out.insert(out.end(), {c[2], c[1], c[0], 0});
    return out;
}

// A picture of `colours` colours whose top and bottom differ, so that a flip shows:
// each pixel's index depends on x and y, and the top-left pixel is colour 1.
inline Picture makePicture(int width, int height, const std::vector<std::array<uint8_t, 3>>& palette) {
    Picture p{width, height, {}, {}};
    p.rgb.width = width;
    p.rgb.height = height;
    const int n = static_cast<int>(palette.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int i = (y == 0 && x == 0) ? 1 % n : (x / 3 + y * 2 + (x * y) % 5) % n;
            p.index.push_back(static_cast<uint8_t>(i));
            p.rgb.px.insert(p.rgb.px.end(), palette[static_cast<size_t>(i)].begin(), palette[static_cast<size_t>(i)].end());
        }
    return p;
}

inline std::vector<std::array<uint8_t, 3>> testPalette(int n) {
    std::vector<std::array<uint8_t, 3>> out;
    for (int i = 0; i < n; ++i)
        out.push_back({static_cast<uint8_t>(i * 37 + 11), static_cast<uint8_t>(255 - i * 23),
                       static_cast<uint8_t>((i * 91) & 0xFF)});
    return out;
}

// The colour table of a picture at `bits`: `palette` as RGBQUADs, padded
// to the full 2^bits entries; none above 8 bits.
inline Bytes paletteTable(std::vector<std::array<uint8_t, 3>> palette, int bits) {
    if (bits > 8) return {};
    palette.resize(size_t{1} << bits, {0, 0, 0});
    return quads(palette);
}

// `p` as a DIB of `bits` bits per pixel, bottom-up, or top-down (the top
// row first, a negative height).
inline clptest::Dib dibOf(const Picture& p, int bits, const std::vector<std::array<uint8_t, 3>>& palette,
                          bool topDown = false) {
    clptest::Dib dib;
    dib.width = p.width;
    dib.height = topDown ? -p.height : p.height;
    dib.bitsPerPixel = static_cast<uint16_t>(bits);
    dib.palette = paletteTable(palette, bits);
    dib.pixels = packRows(p, bits, topDown);
    return dib;
}

// The picture as a packed DIB (1, 4, 8 or 24 bits), and the same stored top-down.
inline Bytes dibPayloadOf(const Picture& p, int bits, const std::vector<std::array<uint8_t, 3>>& palette) {
    return clptest::dibPayload(dibOf(p, bits, palette));
}
inline Bytes topDownPayloadOf(const Picture& p, int bits, const std::vector<std::array<uint8_t, 3>>& palette) {
    return clptest::dibPayload(dibOf(p, bits, palette, true));
}

// A clipboard file whose only entry is that DIB.
inline Bytes clipboardOf(const Picture& p, int bits, const std::vector<std::array<uint8_t, 3>>& palette) {
    return clptest::buildClipboardFile({clptest::Entry{CF_DIB, "DIB Bitmap", dibPayloadOf(p, bits, palette), {}, {}}});
}

}  // namespace clptooltest

#endif
