// Command-line parsing: options anywhere among the arguments, "--name value",
// "--name=value", "-x value" and "-xvalue", and "--" to end the options.
#ifndef CLPTOOL_CLI_H
#define CLPTOOL_CLI_H

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace clptool {

struct OptionRule {
    const char* name;      // long name, without dashes
    char shortName;        // 0 when none
    bool takesValue;
};

struct ParsedArgs {
    std::map<std::string, std::string> values;  // by long name; flags map to ""
    std::vector<std::string> positional;
    std::string error;  // a usage error, empty when the arguments parse

    bool has(const std::string& name) const { return values.count(name) != 0; }
    const std::string* value(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
};

ParsedArgs parseArgs(std::span<const std::string> args, std::span<const OptionRule> rules);

// A whole decimal number in [lo, hi], or nothing.
std::optional<long> parseNumber(const std::string& text, long lo, long hi);

}  // namespace clptool

#endif
