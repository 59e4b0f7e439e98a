/*
 * Sorts an argument list into option values and positionals in one left-to-right pass, looking up
 * each option in the caller's rules. The first usage error ends the pass, so a result with an
 * error set holds only what came before it. Option values stay text; parseNumber is the separate,
 * range-checked step from text to number.
 */
#include "cli.h"

#include <cerrno>
#include <cstdlib>

namespace clptool {

ParsedArgs parseArgs(std::span<const std::string> args, std::span<const OptionRule> rules) {
    ParsedArgs out;
    auto byLong = [&](const std::string& name) -> const OptionRule* {
        for (const auto& s : rules)
            if (name == s.name) return &s;
        return nullptr;
    };
    auto byShort = [&](char c) -> const OptionRule* {
        for (const auto& s : rules)
            if (s.shortName && s.shortName == c) return &s;
        return nullptr;
    };
    bool optionsDone = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty argument and a lone "-" are too short to be options and count as positional.
        if (optionsDone || a.size() < 2 || a[0] != '-') {
            out.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsDone = true;
            continue;
        }
        const OptionRule* rule = nullptr;
        std::optional<std::string> inlineValue;
        std::string shown;
        if (a[1] == '-') {
            std::string name = a.substr(2);
            // Only the first '=' splits: "--a=b=c" gives "b=c", and "--a=" gives an empty value,
            // which still counts as given.
            if (auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
            rule = byLong(name);
            shown = "--" + name;
        } else {
            rule = byShort(a[1]);
            shown = a.substr(0, 2);
            // Short flags cannot be bundled: "-xyz" is option x with the value "yz", an error if x
            // takes none.
            if (a.size() > 2) inlineValue = a.substr(2);
        }
        if (!rule) {
            out.error = "unknown option " + shown;
            return out;
        }
        if (rule->takesValue) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) {
                    out.error = "option " + shown + " needs a value";
                    return out;
                }
                // The next argument is taken whatever it looks like, even "--"; advancing i keeps
                // the loop from parsing it again.
                inlineValue = args[++i];
            }
            // Keyed by long name, so both spellings share one slot and the last one given wins.
            out.values[rule->name] = *inlineValue;
        } else {
            if (inlineValue) {
                out.error = "option " + shown + " takes no value";
                return out;
            }
            out.values[rule->name] = "";
        }
    }
    return out;
}

std::optional<long> parseNumber(const std::string& text, long lo, long hi) {
    // Eighteen digits always fit a 64-bit long. The digit check also refuses the signs and leading
    // blanks that strtol would accept.
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

}  // namespace clptool
