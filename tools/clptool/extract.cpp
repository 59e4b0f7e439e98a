#include "clpdib.h"
#include "extract.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "clpbytes.h"
#include "commands.h"
#include "entrydata.h"
#include "inputlimits.h"
#include "messages.h"
#include "commandsteps.h"
#include "platform.h"
#include "textcodec.h"
#include "zkembed.h"

namespace clptool {

namespace {

enum class Kind { Bitmap, DeviceBitmap, Palette, Metafile, Text, Html, Rtf, Raw };

Kind kindOf(const DirectoryEntry& e) {
    if (e.format == 8 || e.format == 17) return Kind::Bitmap;  // CF_DIB, CF_DIBV5
    if (e.format == 2) return Kind::DeviceBitmap;             // CF_BITMAP, converted
    if (e.format == 9) return Kind::Palette;                  // CF_PALETTE, as a RIFF palette
    if (e.format == 3) return Kind::Metafile;                 // CF_METAFILEPICT, as a placeable .wmf
    if (isTextFormat(e.format)) return Kind::Text;
    if (e.format >= 0xC000 && e.name == "HTML Format") return Kind::Html;
    if (e.name == "Rich Text Format") return Kind::Rtf;
    return Kind::Raw;
}

// Letters, digits, '-', '_' and '.'; anything else one '_'.
std::string safeName(const std::string& raw) {
    // "My  Format!" becomes "My_Format": the second space adds nothing after the first '_', and
    // the one made from '!' is trimmed at the end. A leading '.' is dropped, so no name begins
    // with a dot. The result can be empty, which the caller must handle.
    std::string out;
    for (char c : raw) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || (c == '.' && !out.empty());
        if (keep) {
            out += c;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
        if (out.size() >= 48) break;
    }
    while (!out.empty() && (out.back() == '_' || out.back() == '.')) out.pop_back();
    return out;
}

// A packed DIB with the 14-byte file header that makes it a .bmp file. The
// pixels begin behind the header, its masks and its colour table; where the
// payload is too short for all of them and its uncompressed rows, the rows
// lie at its end, as the filter reads them (clpDibRowsOffset).
std::string bmpOfDib(const std::vector<uint8_t>& dib, std::string& error) {
    char why[256] = {};
    const int64_t rowsAt = zkEmbedDibRowsAt(dib.data(), dib.size(), why, sizeof why);
    if (rowsAt < 0) {
        error = why;
        return {};
    }
    const uint64_t offBits = 14 + static_cast<uint64_t>(rowsAt);
    // The payload's length came from a 32-bit field: 14 more still fit.
    uint8_t head[14] = {'B', 'M'};
    writeU32le(head + 2, static_cast<uint32_t>(14 + dib.size()));
    writeU32le(head + 10, static_cast<uint32_t>(offBits));
    std::string out(head, head + sizeof head);
    out.append(dib.begin(), dib.end());
    return out;
}

// A text entry as UTF-8, read by the kernel's host layer in the file's code
// pages; an HTML Format entry as the fragment its header names.
std::string textOf(const std::filesystem::path& input, const DirectoryEntry& e, bool crlf, std::string& error) {
    char why[512] = {};
    ZkEmbedText* text = zkEmbedReadText(platform::pathToUtf8(input).c_str(), static_cast<int32_t>(e.index),
                                        crlf ? ZK_EMBED_TEXT_CRLF : 0, why, sizeof why);
    if (!text) {
        error = withoutLabel(e, why);
        return {};
    }
    ZkEmbedTextInfo info{};
    zkEmbedTextDescribe(text, &info);
    std::string out(zkEmbedTextUtf8(text), static_cast<size_t>(info.size));
    zkEmbedFreeText(text);
    return out;
}

// A CF_BITMAP made into a DIB by the kernel's host layer, as a .bmp file.
std::string bmpOfDeviceBitmap(const std::filesystem::path& input, const DirectoryEntry& e, uint64_t maxPixels,
                              std::string& error) {
    char why[512] = {};
    ZkEmbedPicture* picture = zkEmbedReadPicture(platform::pathToUtf8(input).c_str(), e.index, maxPixels, why, sizeof why);
    if (!picture) {
        error = withoutLabel(e, why);
        return {};
    }
    ZkEmbedPictureInfo info{};
    zkEmbedPictureDescribe(picture, &info);
    const uint8_t* dib = zkEmbedPictureDib(picture);
    std::string out = bmpOfDib(std::vector<uint8_t>(dib, dib + info.dibSize), error);
    zkEmbedFreePicture(picture);
    return out;
}

// A CF_PALETTE's colours as RGBQUADs, read by the kernel's host layer: the
// count, or -1 with `error`.
int32_t paletteColours(const std::filesystem::path& input, const DirectoryEntry& e, uint8_t (&quads)[1024],
                       std::string& error) {
    char why[512] = {};
    const int32_t n = zkEmbedReadPalette(platform::pathToUtf8(input).c_str(), e.index, quads, why, sizeof why);
    if (n < 0) error = why;
    return n;
}

// A CF_PALETTE (a LOGPALETTE) as a RIFF palette file: "RIFF", its size,
// "PAL ", a "data" chunk holding the LOGPALETTE with its flags cleared.
std::string riffPalette(const std::filesystem::path& input, const DirectoryEntry& e, std::string& error) {
    uint8_t quads[1024];
    const int32_t n = paletteColours(input, e, quads, error);
    if (n < 0) return {};
    const uint32_t data = 4 + 4 * static_cast<uint32_t>(n);
    std::string out(20 + data, '\0');
    auto* b = reinterpret_cast<uint8_t*>(out.data());
    std::memcpy(b, "RIFF", 4);
    writeU32le(b + 4, 12 + data);
    std::memcpy(b + 8, "PAL data", 8);
    writeU32le(b + 16, data);
    writeU16le(b + 20, 0x300);
    writeU16le(b + 22, static_cast<uint16_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        b[24 + 4 * i] = quads[4 * i + 2];
        b[25 + 4 * i] = quads[4 * i + 1];
        b[26 + 4 * i] = quads[4 * i];
    }
    return out;
}

// A CF_PALETTE as a GIMP palette (.gpl): the header GIMP reads, then one
// "red green blue name" line a colour.
std::string gimpPalette(const std::filesystem::path& input, const DirectoryEntry& e, std::string& error) {
    uint8_t quads[1024];
    const int32_t n = paletteColours(input, e, quads, error);
    if (n < 0) return {};
    // The name is the file's and the entry's, in characters GIMP's one-line field keeps.
    std::string name = safeName(platform::pathToUtf8(input.filename()));
    std::string out = "GIMP Palette\nName: " + (name.empty() ? std::string("clipboard") : name) + " entry " +
                      std::to_string(e.index) + "\nColumns: 16\n#\n";
    char line[48];
    for (int32_t i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "%3u %3u %3u\tIndex %d\n", quads[4 * i + 2], quads[4 * i + 1], quads[4 * i], i);
        out += line;
    }
    return out;
}

// A CF_METAFILEPICT as the placeable metafile the kernel's host layer makes of it.
std::string placeableMetafile(const std::filesystem::path& input, const DirectoryEntry& e, std::string& error) {
    const std::string path = platform::pathToUtf8(input);
    char why[512] = {};
    uint64_t size = 0;
    std::string out;
    if (zkEmbedReadMetafile(path.c_str(), e.index, nullptr, 0, &size, why, sizeof why) == 0) {
        out.assign(static_cast<size_t>(size), '\0');
        if (zkEmbedReadMetafile(path.c_str(), e.index, reinterpret_cast<uint8_t*>(out.data()), size, &size, why,
                                sizeof why) == 0)
            return out;
    }
    error = withoutLabel(e, why);
    return {};
}

std::string untilNul(const std::vector<uint8_t>& bytes) {
    // Cuts off the terminator and whatever padding follows it. Bytes without a NUL are kept whole.
    size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0) ++n;
    return std::string(bytes.begin(), bytes.begin() + static_cast<long>(n));
}

const OptionRule kExtractOptions[] = {
    {"output", 'o', true}, {"crlf", 0, false}, {"no-clobber", 'n', false}, {"module", 0, true}, {"help", 'h', false},
    {"no-sync", 0, false}, {"quiet", 'q', false}, {"verbose", 'v', false}, {"max-pixels", 0, true},
    {"palette", 0, true}};


// The extension of an entry written as it is stored: registered image
// formats and CF_ENHMETAFILE are whole files of their own kind.
const char* ownExtension(const DirectoryEntry& e) {
    if (e.format == 14) return ".emf";  // CF_ENHMETAFILE
    if (e.format < 0xC000) return ".bin";
    const struct {
        const char* name;
        const char* ext;
    } registered[] = {{"PNG", ".png"}, {"image/png", ".png"}, {"JFIF", ".jpg"}, {"JPEG", ".jpg"},
                      {"image/jpeg", ".jpg"}, {"GIF", ".gif"}, {"image/gif", ".gif"}, {"image/bmp", ".bmp"},
                      {"image/svg+xml", ".svg"}};
    for (const auto& r : registered)
        if (e.name == r.name) return r.ext;
    return ".bin";
}

}  // namespace

std::string extractName(const DirectoryEntry& e, bool gimpPalette) {
    std::string name = formatNumberName(e.format);
    if (name == "private" || name == "registered" || name == "GDI object" || name == "unknown") {
        name = safeName(e.name);
        if (name.empty()) name = "format" + std::to_string(e.format);
    }
    const char* ext = ownExtension(e);
    switch (kindOf(e)) {
    case Kind::Bitmap:
    case Kind::DeviceBitmap: ext = ".bmp"; break;
    case Kind::Palette: ext = gimpPalette ? ".gpl" : ".pal"; break;
    case Kind::Metafile: ext = ".wmf"; break;
    case Kind::Text: ext = ".txt"; break;
    case Kind::Html: ext = ".html"; break;
    case Kind::Rtf: ext = ".rtf"; break;
    case Kind::Raw: break;
    }
    return std::to_string(e.index) + "-" + name + ext;
}

int commandExtract(const std::vector<std::string>& args, const std::filesystem::path&) {
    ParsedArgs p = parseArgs(args, kExtractOptions);
    if (helpAsked(p, "extract")) return EXIT_OK;
    auto usage = [](const std::string& text) { return usageError("extract", text); };
    if (!p.error.empty()) return usage(p.error);
    std::string badVerbosity;
    if (!chooseVerbosity(p, badVerbosity)) return usage(badVerbosity);
    const std::string* dirArg = p.value("output");
    if (!dirArg) return usage("needs -o DIR, the directory to write into");
    if (p.positional.size() != 1) return usage("takes one clipboard file");
    const std::string name = p.positional[0];
    const std::filesystem::path input = platform::pathFromUtf8(name);
    const std::filesystem::path outDir = platform::pathFromUtf8(*dirArg);
    uint64_t maxPixels = 0;
    std::string badLimit;
    if (!pixelLimitFrom(p, maxPixels, badLimit)) return usage(badLimit);
    // CF_PALETTE as a RIFF palette (Windows' own, the default) or GIMP's.
    const std::string* paletteArg = p.value("palette");
    if (paletteArg && *paletteArg != "riff" && *paletteArg != "gpl")
        return usage("--palette " + *paletteArg + ": not riff or gpl");
    const bool gpl = paletteArg && *paletteArg == "gpl";

    const Directory dir = readDirectory(input);
    if (std::string why = directoryRefusal(dir, input); !why.empty()) {
        std::fprintf(stderr, "clptool: %s: %s\n", name.c_str(), why.c_str());
        return EXIT_REFUSED;
    }
    std::error_code ec;
    if (std::filesystem::exists(outDir, ec) && !std::filesystem::is_directory(outDir, ec))
        return usage("-o " + *dirArg + ": not a directory");
    // Made with the first file written: a refused input leaves nothing behind.
    LazyFolder folder(outDir);
    int code = EXIT_OK;
    for (const DirectoryEntry& e : dir.entries) {
        const std::string what = name + ": " + entryLabel(e);
        auto fail = [&](const std::string& why) {
            std::fprintf(stderr, "clptool: %s: %s\n", what.c_str(), why.c_str());
            code = EXIT_REFUSED;
        };
        // The output's own failures name the output alone.
        auto failedWrite = [&](const std::string& why) {
            std::fprintf(stderr, "clptool: %s\n", why.c_str());
            code = EXIT_REFUSED;
        };
        Payload payload = readPayload(input, e);
        if (!payload.error.empty()) {
            fail(payload.error);
            continue;
        }
        std::string bytes, error;
        switch (kindOf(e)) {
        case Kind::Bitmap: bytes = bmpOfDib(payload.bytes, error); break;
        case Kind::DeviceBitmap: bytes = bmpOfDeviceBitmap(input, e, maxPixels, error); break;
        case Kind::Palette: bytes = gpl ? gimpPalette(input, e, error) : riffPalette(input, e, error); break;
        case Kind::Metafile: bytes = placeableMetafile(input, e, error); break;
        case Kind::Text:
        case Kind::Html: bytes = textOf(input, e, p.has("crlf"), error); break;
        case Kind::Rtf: bytes = untilNul(payload.bytes); break;
        case Kind::Raw: bytes.assign(payload.bytes.begin(), payload.bytes.end()); break;
        }
        if (!error.empty()) {
            fail(error);
            continue;
        }
        const std::filesystem::path out = outDir / extractName(e, gpl);
        if (sameFile(input, out)) {
            failedWrite(platform::pathToUtf8(out) + ": is the input file; not overwritten");
            continue;
        }
        OutputRules rules;
        rules.folder = &folder;
        rules.noClobber = p.has("no-clobber");
        rules.sync = !p.has("no-sync");
        bool skipped = false;
        if (std::string why = writeWholeFile(out, bytes, rules, &skipped); !why.empty()) {
            failedWrite(why);
            continue;
        }
        if (skipped) {
            std::fputs(skippedOutput(platform::pathToUtf8(out)).err.c_str(), stderr);
            continue;
        }
        if (statusShown())
            std::fprintf(stderr, "%s -> %s (%zu bytes)\n", what.c_str(), platform::pathToUtf8(out).c_str(), bytes.size());
    }
    return code;
}

}  // namespace clptool
