/*
 * Builds JSON text by appending to strings. quoteUtf8 decodes its input into code points while
 * quoteBytes takes each byte as one, and both hand them to escapeCodePoint, which alone decides
 * what is escaped. Object::raw quotes its keys the same way and gathers the members in body_.
 */
#include "json.h"

#include <cstdio>

#include "textcodec.h"

namespace clptool::json {

namespace {

void escapeCodePoint(std::string& out, uint32_t cp) {
    switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        out += buf;
        return;
    }
    appendUtf8(out, cp);
}

// Decodes one UTF-8 sequence at `i`; returns 0xFFFD (consuming one byte) when invalid.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The shift keeps the lead byte's payload bits: C3 A9 gives 0xC3 & 0x1F = 3, then 3 << 6 |
    // 0x29 = 0xE9.
    uint32_t cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 that three bytes must
    // reach.
    const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<size_t>(len);
    return cp;
}

}  // namespace

std::string quoteUtf8(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) escapeCodePoint(out, nextCodePoint(text, i));
    out += '"';
    return out;
}

std::string quoteBytes(std::string_view bytes) {
    std::string out = "\"";
    for (char c : bytes) escapeCodePoint(out, static_cast<uint8_t>(c));
    out += '"';
    return out;
}

// The value goes in verbatim, so it must already be valid JSON. A repeated key is appended again,
// not replaced.
Object& Object::raw(std::string_view key, std::string_view value) {
    if (!body_.empty()) body_ += ',';
    body_ += quoteUtf8(key);
    body_ += ':';
    body_ += value;
    return *this;
}

}  // namespace clptool::json
