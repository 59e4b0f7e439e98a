// text: a text entry of a clipboard file as UTF-8, to a file or stdout.
#include <cerrno>
#include <cstdio>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "cli.h"
#include "clpdir.h"
#include "commands.h"
#include "entrydata.h"
#include "messages.h"
#include "commandsteps.h"
#include "platform.h"
#include "zkembed.h"

namespace clptool {

namespace {

// Resolves the arguments to one text entry of the input, has zkEmbedReadText turn that entry into
// UTF-8, and writes the result to stdout or to a file. The directory is read first: it turns a
// --format name into an entry index and later supplies the label for the status line. The kernel's
// host layer then gets the path again, with that index or with leave to choose. Wrong arguments
// end in usageError, while a refused input or a failed write ends in EXIT_REFUSED.
const OptionRule kTextOptions[] = {{"entry", 0, true},       {"format", 0, true}, {"crlf", 0, false},
                                   {"no-clobber", 'n', false}, {"module", 0, true}, {"help", 'h', false},
                                   {"no-sync", 0, false},      {"quiet", 'q', false},
                                   {"verbose", 'v', false}};

int refuse(const std::string& name, const std::string& reason) {
    std::fprintf(stderr, "clptool: %s: %s\n", name.c_str(), reason.c_str());
    return EXIT_REFUSED;
}

// --format's names for the text formats, with the format number or name each takes.
struct TextFormatName {
    const char* name;
    uint16_t format;  // 0: the registered "HTML Format"
};
// Names are compared exactly, case included, and several may share one number. Since 0 marks the
// HTML entry, it can't stand for a numbered format here.
constexpr TextFormatName kTextFormats[] = {
    {"CF_UNICODETEXT", 13}, {"unicode", 13}, {"CF_TEXT", 1}, {"text", 1}, {"ansi", 1},
    {"CF_OEMTEXT", 7},      {"oem", 7},      {"html", 0},    {"HTML Format", 0},
};

// Owns the kernel's text, so every return after the read frees it. A copy would free the same
// pointer twice.
struct Text {
    ZkEmbedText* text = nullptr;
    ~Text() { zkEmbedFreeText(text); }
};

}  // namespace

int commandText(const std::vector<std::string>& args, const std::filesystem::path&) {
    ParsedArgs p = parseArgs(args, kTextOptions);
    if (helpAsked(p, "text")) return EXIT_OK;
    auto usage = [](const std::string& text) { return usageError("text", text); };
    if (!p.error.empty()) return usage(p.error);
    std::string badVerbosity;
    if (!chooseVerbosity(p, badVerbosity)) return usage(badVerbosity);
    if (p.positional.empty() || p.positional.size() > 2) return usage("takes FILE and, optionally, OUT");
    // -1 means no entry has been chosen; 0 is a valid index, so later tests use the sign.
    long wanted = -1;
    if (const std::string* entry = p.value("entry")) {
        auto n = parseNumber(*entry, 0, 65534);
        if (!n) return usage("--entry takes a directory index from 0 to 65534, not '" + *entry + "'");
        wanted = *n;
    }
    const TextFormatName* format = nullptr;
    if (const std::string* f = p.value("format")) {
        if (wanted >= 0) return usage("--entry and --format: choose one");
        for (const TextFormatName& t : kTextFormats)
            if (*f == t.name) format = &t;
        if (!format)
            return usage("--format takes CF_UNICODETEXT (unicode), CF_TEXT (text), CF_OEMTEXT (oem) or html, not '" +
                         *f + "'");
    }
    const std::filesystem::path input = platform::pathFromUtf8(p.positional[0]);
    const std::string name = p.positional[0];
    std::filesystem::path output;
    // An OUT of - is the standard output, where the text is all there is.
    if (p.positional.size() == 2 && p.positional[1] != "-") {
        output = platform::pathFromUtf8(p.positional[1]);
        // Checked before any write, because the output would otherwise replace the file being
        // read.
        if (sameFile(input, output)) return refuse(p.positional[1], "is the input file; not overwritten");
    }

    const Directory dir = readDirectory(input);
    if (std::string why = directoryRefusal(dir, input); !why.empty()) return refuse(name, why);
    if (format) {
        // The first match in directory order wins. A registered format's number (0xC000 and up) is
        // handed out at run time, so HTML is recognised by its name.
        for (const DirectoryEntry& e : dir.entries)
            if (format->format ? e.format == format->format : e.format >= 0xC000 && e.name == "HTML Format") {
                wanted = e.index;
                break;
            }
        // --entry and --format exclude each other, so a negative value here means that no entry
        // matched.
        if (wanted < 0) return refuse(name, std::string("no ") + (format->format ? formatNumberName(format->format) : "\"HTML Format\"") + " entry");
    }
    // The kernel's host layer chooses and reads the text, in the file's code pages.
    char error[512] = {};
    Text text;
    text.text = zkEmbedReadText(platform::pathToUtf8(input).c_str(), wanted >= 0 ? static_cast<int32_t>(wanted) : ZK_EMBED_TEXT_BEST,
                                p.has("crlf") ? ZK_EMBED_TEXT_CRLF : 0, error, sizeof error);
    if (!text.text) return refuse(name, error);
    ZkEmbedTextInfo info{};
    zkEmbedTextDescribe(text.text, &info);
    // The length comes from the description, so a NUL inside the text doesn't cut it short.
    const std::string utf8(zkEmbedTextUtf8(text.text), static_cast<size_t>(info.size));
    // The index comes from the read itself, so the label is right even when the host layer made
    // the choice.
    const DirectoryEntry& chosen = dir.entries.at(info.index);
    std::string label = entryLabel(chosen);
    // Reopens the label's closing bracket, which it must end with: "x)" becomes "x in code page
    // 1252)".
    if (info.format == 1 || info.format == 7) {
        label.pop_back();
        label += " in code page " + std::to_string(info.codePage) + ")";
    }

    if (output.empty()) {
#if defined(_WIN32)
        // In text mode Windows would write "\n" as "\r\n", and the "\r\n" of --crlf as "\r\r\n".
        _setmode(_fileno(stdout), _O_BINARY);  // the text's own line ends, not the console's
#endif
        errno = 0;
        // fwrite may only fill the buffer; a full disk can first show at the flush.
        if (std::fwrite(utf8.data(), 1, utf8.size(), stdout) != utf8.size() || std::fflush(stdout) != 0)
            return refuse("standard output", "cannot write: " + platform::lastErrorText());
        return EXIT_OK;
    }
    OutputRules rules;
    rules.noClobber = p.has("no-clobber");
    rules.sync = !p.has("no-sync");
    bool skipped = false;
    if (std::string why = writeWholeFile(output, utf8, rules, &skipped); !why.empty()) {
        std::fprintf(stderr, "clptool: %s\n", why.c_str());
        return EXIT_REFUSED;
    }
    // An output left alone under the rules is not a failure, but the status line must not claim it
    // was written.
    if (skipped) {
        std::fputs(skippedOutput(p.positional[1]).err.c_str(), stderr);
        return EXIT_OK;
    }
    if (statusShown())
        std::fprintf(stderr, "%s: %s -> %s (%zu bytes of UTF-8)\n", name.c_str(), label.c_str(),
                     p.positional[1].c_str(), utf8.size());
    return EXIT_OK;
}

}  // namespace clptool
