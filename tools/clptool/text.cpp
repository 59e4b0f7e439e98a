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
#include "textcodec.h"

namespace clptool {

namespace {

// Long name, short letter (0 for none), and whether the option takes a value.
const OptionRule kTextOptions[] = {
    {"entry", 0, true}, {"crlf", 0, false}, {"no-clobber", 'n', false}, {"module", 0, true}, {"help", 'h', false}};

int refuse(const std::string& name, const std::string& reason) {
    std::fprintf(stderr, "clptool: %s: %s\n", name.c_str(), reason.c_str());
    return EXIT_REFUSED;
}

}  // namespace

int commandText(const std::vector<std::string>& args, const std::filesystem::path&) {
    ParsedArgs p = parseArgs(args, kTextOptions);
    if (helpAsked(p, "text")) return EXIT_OK;
    auto usage = [](const std::string& text) { return usageError("text", text); };
    if (!p.error.empty()) return usage(p.error);
    if (p.positional.empty() || p.positional.size() > 2) return usage("takes FILE and, optionally, OUT");
    // -1 stands for no --entry given, since 0 is a valid index.
    long wanted = -1;
    if (const std::string* entry = p.value("entry")) {
        auto n = parseNumber(*entry, 0, 65534);
        if (!n) return usage("--entry takes a directory index from 0 to 65534, not '" + *entry + "'");
        wanted = *n;
    }
    const std::filesystem::path input = platform::pathFromUtf8(p.positional[0]);
    const std::string name = p.positional[0];
    std::filesystem::path output;
    // An OUT of - is the standard output, where the text is all there is.
    if (p.positional.size() == 2 && p.positional[1] != "-") {
        output = platform::pathFromUtf8(p.positional[1]);
        // Checked before anything is read or written, as writing the text would destroy the
        // clipboard file it comes from.
        if (sameFile(input, output)) return refuse(p.positional[1], "is the input file; not overwritten");
    }

    const Directory dir = readDirectory(input);
    if (std::string why = directoryRefusal(dir, input); !why.empty()) return refuse(name, why);
    const DirectoryEntry* chosen = nullptr;
    if (wanted >= 0) {
        // Indexes count from 0: with 3 entries, 2 is the last one and 3 is refused.
        if (static_cast<size_t>(wanted) >= dir.entries.size())
            return refuse(name, "no entry " + std::to_string(wanted) + " (the directory has " +
                                    std::to_string(dir.entries.size()) + ")");
        chosen = &dir.entries[static_cast<size_t>(wanted)];
        if (!textEncodingOf(chosen->format))
            return refuse(name, entryLabel(*chosen) + " is not a text entry (CF_TEXT, CF_OEMTEXT or CF_UNICODETEXT)");
    } else {
        // The first text entry in directory order wins, whatever its encoding: for formats 2, 1,
        // 13 the entry of format 1 is taken, not the Unicode one.
        for (const DirectoryEntry& e : dir.entries)
            if (textEncodingOf(e.format)) {
                chosen = &e;
                break;
            }
        if (!chosen) return refuse(name, "no text entry (CF_TEXT, CF_OEMTEXT or CF_UNICODETEXT)");
    }

    Payload payload = readPayload(input, *chosen, dir.fileSize);
    if (!payload.error.empty()) return refuse(name + ": " + entryLabel(*chosen), payload.error);
    // The encoding can be dereferenced unchecked, because both ways of choosing an entry accept
    // only formats that have one.
    const std::string text = textToUtf8(payload.bytes, *textEncodingOf(chosen->format), p.has("crlf"));

    if (output.empty()) {
#if defined(_WIN32)
        // In text mode the C runtime would write each LF as CR LF, and so a pair kept by --crlf as
        // CR CR LF.
        _setmode(_fileno(stdout), _O_BINARY);  // the text's own line ends, not the console's
#endif
        // Cleared so that an error left by an earlier call is not reported as this write's.
        errno = 0;
        // fwrite may only fill the buffer; a full disk or closed pipe can first show at the flush,
        // so both are tested.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
            return refuse("standard output", "cannot write: " + platform::lastErrorText());
        return EXIT_OK;
    }
    OutputRules rules;
    rules.noClobber = p.has("no-clobber");
    bool skipped = false;
    if (std::string why = writeWholeFile(output, text, rules, &skipped); !why.empty()) {
        std::fprintf(stderr, "clptool: %s\n", why.c_str());
        return EXIT_REFUSED;
    }
    // A file kept because of --no-clobber is no failure: the notice goes to stderr and the exit
    // code is still EXIT_OK.
    if (skipped) {
        std::fputs(skippedOutput(p.positional[1]).err.c_str(), stderr);
        return EXIT_OK;
    }
    // Printed only when the text went to a file, so it never mixes with text on stdout. The size
    // is that of the converted text, not of the entry.
    std::printf("%s: %s -> %s (%zu bytes of UTF-8)\n", name.c_str(), entryLabel(*chosen).c_str(),
                p.positional[1].c_str(), text.size());
    return EXIT_OK;
}

}  // namespace clptool
