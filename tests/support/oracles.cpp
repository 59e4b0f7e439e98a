// Outside decoders run through a POSIX shell (the Windows build has gdi32 as
// its oracle instead and runs none), and the judgement over every decoder's
// reading, which is the same everywhere (see oracles.h).
#include "oracles.h"

#include <cstdlib>

#if !defined(_WIN32)

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "bmpreference.h"
#include "hosttools.h"

namespace clptest {
namespace {

namespace fs = std::filesystem;

OracleBytes slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return OracleBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first line a command prints, or nothing when it fails.
std::optional<std::string> firstLine(const std::string& command) {
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return std::nullopt;
    char buf[512];
    std::string line;
    if (fgets(buf, sizeof buf, p)) line = buf;
    while (fgets(buf, sizeof buf, p)) {
    }
    const int status = pclose(p);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (status != 0 || line.empty()) return std::nullopt;
    return line;
}

// Pillow may belong to the system's interpreter rather than the first
// python3 on PATH.
std::optional<std::string> pillowPython() {
    std::vector<std::string> candidates;
    if (auto p = findOnPath("python3")) candidates.push_back(*p);
    candidates.push_back("/usr/bin/python3");
    for (const std::string& c : candidates)
        if (fs::exists(c) && firstLine(shellQuote(c) + " -c 'import PIL; print(PIL.__version__)'")) return c;
    return std::nullopt;
}

std::optional<std::string> imageMagickTool() {
    for (const char* n : {"convert-im6.q16", "convert-im6", "magick", "convert"})
        if (auto p = findOnPath(n)) return p;
    return std::nullopt;
}

struct Found {
    std::string program;  // what to run
    std::string name;     // name and version
};

std::optional<Found> locate(OutsideDecoder which) {
    switch (which) {
    case OutsideDecoder::ImageMagick: {
        auto tool = imageMagickTool();
        if (!tool) return std::nullopt;
        // "Version: ImageMagick 6.9.11-60 Q16 x86_64 ..."
        std::string v = firstLine(shellQuote(*tool) + " -version").value_or("ImageMagick (version unknown)");
        if (v.rfind("Version: ", 0) == 0) v.erase(0, 9);
        if (auto sp = v.find(' ', v.find(' ') + 1); sp != std::string::npos) v.resize(sp);
        return Found{*tool, v};
    }
    case OutsideDecoder::GraphicsMagick: {
        auto tool = findOnPath("gm");
        if (!tool) return std::nullopt;
        // "GraphicsMagick 1.3.40 2023-01-14 Q16 http://..."
        std::string v = firstLine(shellQuote(*tool) + " version").value_or("GraphicsMagick (version unknown)");
        if (auto sp = v.find(' ', v.find(' ') + 1); sp != std::string::npos) v.resize(sp);
        return Found{*tool, v};
    }
    case OutsideDecoder::Pillow: {
        auto python = pillowPython();
        if (!python) return std::nullopt;
        return Found{*python,
                     "Pillow " + firstLine(shellQuote(*python) + " -c 'import PIL; print(PIL.__version__)'").value_or("?")};
    }
    }
    return std::nullopt;
}

// Each decoder is looked up once a process.
const std::optional<Found>& located(OutsideDecoder which) {
    static std::mutex m;
    static std::map<OutsideDecoder, std::optional<Found>> cache;
    std::lock_guard<std::mutex> lock(m);
    auto it = cache.find(which);
    if (it == cache.end()) it = cache.emplace(which, locate(which)).first;
    return it->second;
}

const char* plainName(OutsideDecoder which) {
    switch (which) {
    case OutsideDecoder::ImageMagick: return "ImageMagick";
    case OutsideDecoder::GraphicsMagick: return "GraphicsMagick";
    case OutsideDecoder::Pillow: return "Pillow";
    }
    return "?";
}

}  // namespace

std::optional<std::string> outsideDecoderName(OutsideDecoder which) {
    const auto& f = located(which);
    if (!f) return std::nullopt;
    return f->name;
}

OracleReading readWith(OutsideDecoder which, const fs::path& file, int channels, const fs::path& scratch) {
    OracleReading r;
    const auto& f = located(which);
    if (!f) {
        r.decoder = plainName(which);
        r.why = "not installed";
        return r;
    }
    r.decoder = f->name;
    const std::string tag = plainName(which);
    const fs::path out = scratch / (tag + ".raw"), err = scratch / (tag + ".err");
    std::error_code ec;
    fs::remove(out, ec);
    const std::string format = channels == 4 ? "rgba:" : "rgb:";
    std::string cmd;
    switch (which) {
    case OutsideDecoder::ImageMagick:
        cmd = shellQuote(f->program) + " " + shellQuote(file.string()) + " -depth 8 " + shellQuote(format + out.string());
        break;
    case OutsideDecoder::GraphicsMagick:
        cmd = shellQuote(f->program) + " convert " + shellQuote(file.string()) + " -depth 8 " +
              shellQuote(format + out.string());
        break;
    case OutsideDecoder::Pillow: {
        const std::string script = std::string("import sys; from PIL import Image; im = Image.open(sys.argv[1]); ") +
                                   "open(sys.argv[2], 'wb').write(im.convert('" + (channels == 4 ? "RGBA" : "RGB") +
                                   "').tobytes())";
        cmd = shellQuote(f->program) + " -c " + shellQuote(script) + " " + shellQuote(file.string()) + " " +
              shellQuote(out.string());
        break;
    }
    }
    const int status = std::system((cmd + " 2>" + shellQuote(err.string())).c_str());
    const OracleBytes e = slurp(err);
    r.why.assign(e.begin(), e.end());
    // The first of its messages says why; of a Python traceback, the last.
    if (r.why.rfind("Traceback", 0) == 0) {
        while (!r.why.empty() && r.why.back() == '\n') r.why.pop_back();
        r.why.erase(0, r.why.rfind('\n') + 1);
    } else {
        r.why = r.why.substr(0, r.why.find('\n'));
    }
    // A decoder may write the picture it got and still report a damaged
    // stream; only a picture of no size, or none at all, is a refusal.
    if (fs::exists(out) && fs::file_size(out, ec) > 0) {
        r.pixels = slurp(out);
    } else if (r.why.empty()) {
        r.why = "exit status " + std::to_string(status) + ", no picture";
    }
    return r;
}

std::vector<OracleReading> readWithEveryDecoder(const OracleBytes& bytes, const fs::path& file, int channels,
                                                const fs::path& scratch, bool askPillow) {
    std::vector<OracleReading> readings;
    OracleReading reference{"our reference decoder", std::nullopt, ""};
    if (auto pic = referenceDecodeBmp(bytes)) {
        reference.pixels.emplace();
        for (size_t i = 0; i < pic->rgba.size(); i += 4)
            reference.pixels->insert(reference.pixels->end(), pic->rgba.begin() + static_cast<std::ptrdiff_t>(i),
                                     pic->rgba.begin() + static_cast<std::ptrdiff_t>(i + static_cast<size_t>(channels)));
    } else {
        reference.why = "not a file it reads";
    }
    readings.push_back(std::move(reference));
    for (OutsideDecoder o : {OutsideDecoder::ImageMagick, OutsideDecoder::GraphicsMagick, OutsideDecoder::Pillow})
        if (o != OutsideDecoder::Pillow || askPillow) readings.push_back(readWith(o, file, channels, scratch));
    return readings;
}

std::string outsideDecoderVersions() {
    std::string s;
    for (OutsideDecoder d : {OutsideDecoder::ImageMagick, OutsideDecoder::GraphicsMagick, OutsideDecoder::Pillow}) {
        if (!s.empty()) s += ", ";
        s += outsideDecoderName(d).value_or(std::string(plainName(d)) + " not installed");
    }
    return s;
}

}  // namespace clptest

#endif

namespace clptest {

Judgement judgePixels(const OracleBytes& ours, const std::vector<OracleReading>& readings, int channels,
                      int32_t width, int tolerance) {
    struct Verdict {
        const OracleReading* reading;
        bool read;
        bool same;
        std::string difference;
    };
    std::vector<Verdict> verdicts;
    size_t agreeing = 0, read = 0;
    for (const OracleReading& r : readings) {
        Verdict v{&r, r.pixels.has_value(), false, {}};
        if (v.read) {
            ++read;
            const OracleBytes& theirs = *r.pixels;
            if (theirs.size() != ours.size()) {
                v.difference = std::to_string(theirs.size()) + " bytes of pixels, ours " + std::to_string(ours.size());
            } else {
                size_t mismatches = 0;
                for (size_t i = 0; i < ours.size(); ++i) {
                    if (std::abs(int{ours[i]} - int{theirs[i]}) <= tolerance) continue;
                    if (mismatches++ == 0) {
                        const size_t pixel = i / static_cast<size_t>(channels);
                        const size_t w = width > 0 ? static_cast<size_t>(width) : 1;
                        v.difference = "first at x " + std::to_string(pixel % w) + ", y " + std::to_string(pixel / w) +
                                       " (top row 0), channel " + std::to_string(i % static_cast<size_t>(channels)) +
                                       ": ours " + std::to_string(ours[i]) + ", theirs " + std::to_string(theirs[i]);
                    }
                }
                if (mismatches) v.difference = std::to_string(mismatches) + " channels differ, " + v.difference;
                v.same = mismatches == 0;
            }
            agreeing += v.same;
        }
        verdicts.push_back(std::move(v));
    }
    Judgement j;
    j.agreed = read > 0;
    if (read == 0) j.report += "no decoder could read the file\n";
    for (const Verdict& v : verdicts) {
        const std::string& who = v.reading->decoder;
        if (!v.read) {
            j.report += who + ": could not read it (" + v.reading->why + ")\n";
        } else if (v.same) {
            j.report += who + ": agrees\n";
        } else if (agreeing >= 2) {
            j.report += who + ": misreads it, " + std::to_string(agreeing) + " others agree with us (" + v.difference + ")\n";
        } else {
            j.agreed = false;
            j.report += who + ": DISAGREES (" + v.difference + ")" +
                        (v.reading->why.empty() ? "" : "; it said: " + v.reading->why) + "\n";
        }
    }
    return j;
}

}  // namespace clptest
