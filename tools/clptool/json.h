// Just enough JSON for `info --json`: quoted strings and a small object builder.
#ifndef CLPTOOL_JSON_H
#define CLPTOOL_JSON_H

#include <cstdint>
#include <string>
#include <string_view>

namespace clptool::json {

// A quoted string from UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string quoteUtf8(std::string_view text);
// A quoted string from single-byte text (a format name): bytes above 0x7F
// are taken as Latin-1.
std::string quoteBytes(std::string_view bytes);

// Fields appended one after another: {"a":1,"b":"x"}.
class Object {
public:
    Object& raw(std::string_view key, std::string_view value);
    Object& str(std::string_view key, std::string_view utf8) { return raw(key, quoteUtf8(utf8)); }
    Object& num(std::string_view key, int64_t value) { return raw(key, std::to_string(value)); }
    Object& unum(std::string_view key, uint64_t value) { return raw(key, std::to_string(value)); }
    Object& boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
    std::string done() const { return "{" + body_ + "}"; }

private:
    std::string body_;
};

}  // namespace clptool::json

#endif
