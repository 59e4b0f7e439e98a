// clptool: converts clipboard files to and from PNG and BMP images through
// the clipboard-file filter module, with our kernel as the host.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli.h"
#include "batch.h"
#include "commands.h"
#include "messages.h"
#include "platform.h"
#include "tempfiles.h"

namespace {

int run(const std::vector<std::string>& argv) {
    using namespace clptool;
    // Each run starts from a new process's settings: the page in the browser
    // runs main again for every command, in one program.
    showStatusNames(false);
    setVerbosity(Verbosity::Normal);
    // Options before the command apply to all of it.
    static const OptionRule globals[] = {{"module", 0, true}, {"help", 'h', false}, {"version", 0, false}};
    size_t i = 1;
    std::vector<std::string> leading;
    while (i < argv.size() && argv[i].size() > 1 && argv[i][0] == '-') {
        leading.push_back(argv[i]);
        if (argv[i] == "--module" && i + 1 < argv.size()) leading.push_back(argv[++i]);
        ++i;
    }
    ParsedArgs g = parseArgs(leading, globals);
    if (!g.error.empty()) {
        std::fprintf(stderr, "clptool: %s\nTry 'clptool --help'.\n", g.error.c_str());
        return EXIT_USAGE;
    }
    if (g.has("version")) {
        std::fputs(versionText().c_str(), stdout);
        return EXIT_OK;
    }
    if (g.has("help")) {
        std::fputs(toolHelp().c_str(), stdout);
        return EXIT_OK;
    }
    if (i >= argv.size()) {
        // A short reminder; --help has the whole text.
        std::fputs("Usage: clptool COMMAND [OPTIONS] FILE...\n"
                   "Commands: info, decode, encode, text, extract, thumbnail, help\n"
                   "Try 'clptool --help' or 'clptool help COMMAND'.\n",
                   stderr);
        return EXIT_USAGE;
    }
    const std::string command = argv[i];
    const std::vector<std::string> rest(argv.begin() + static_cast<long>(i) + 1, argv.end());
    const std::filesystem::path module =
        g.has("module") ? platform::pathFromUtf8(*g.value("module")) : std::filesystem::path();

    if (command == "info") return commandInfo(rest, module);
    if (command == "decode") return commandDecode(rest, module);
    if (command == "encode") return commandEncode(rest, module);
    if (command == "text") return commandText(rest, module);
    if (command == "extract") return commandExtract(rest, module);
    if (command == "thumbnail") return commandThumbnail(rest, module);
    if (command == "help") {
        if (rest.empty()) {
            std::fputs(toolHelp().c_str(), stdout);
            return EXIT_OK;
        }
        std::string text = commandHelp(rest[0]);
        if (text.empty()) {
            std::fprintf(stderr, "clptool: no command '%s'\n", rest[0].c_str());
            return EXIT_USAGE;
        }
        std::fputs(text.c_str(), stdout);
        return EXIT_OK;
    }
    if (command == "version") {
        std::fputs(versionText().c_str(), stdout);
        return EXIT_OK;
    }
    std::fprintf(stderr, "clptool: no command '%s'\nTry 'clptool --help'.\n", command.c_str());
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before run, and so before a command can start a worker thread or make a temporary
    // file.
    clptool::removeTempFilesOnStop();
    try {
        int code = run(clptool::platform::utf8Arguments(argc, argv));
        // What is left to print goes the same way as every result.
        clptool::printResults("");
        // Buffered text may fail to be written only at this flush, on a full disk for example. The
        // failure turns a success into EXIT_REFUSED, but a code that already tells of trouble is
        // kept.
        if (std::fflush(stdout) != 0 && !clptool::resultsLost()) {
            std::fprintf(stderr, "clptool: standard output: cannot write: %s\n",
                         clptool::platform::lastErrorText().c_str());
            if (code == clptool::EXIT_OK) code = clptool::EXIT_REFUSED;
        }
        return code;
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, and printed from a fixed string, as
        // there may be no memory left to build a message.
        std::fputs("clptool: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "clptool: internal error: %s\n", e.what());
    } catch (...) {
        std::fputs("clptool: internal error\n", stderr);
    }
    return clptool::EXIT_INTERNAL;
}
