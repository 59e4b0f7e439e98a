/*
 * Reads a colour from text, writes one back as text, and blends rows of BGRA pixels onto a colour.
 * Text is lowercased and looked up among the names first; only then is it read as hex digits. The
 * blend works in place and uses up the alpha it reads, so a row can go through it only once.
 */
#include "background.h"

#include <cctype>
#include <cstdio>

namespace clptool {

namespace {

struct Named {
    const char* name;
    Colour colour;
};

// The sixteen basic colours of HTML, with both spellings of grey.
constexpr Named kNames[] = {
    {"white", {0xFF, 0xFF, 0xFF}}, {"black", {0x00, 0x00, 0x00}},  {"red", {0xFF, 0x00, 0x00}},
    {"lime", {0x00, 0xFF, 0x00}},  {"blue", {0x00, 0x00, 0xFF}},   {"yellow", {0xFF, 0xFF, 0x00}},
    {"cyan", {0x00, 0xFF, 0xFF}},  {"aqua", {0x00, 0xFF, 0xFF}},   {"magenta", {0xFF, 0x00, 0xFF}},
    {"fuchsia", {0xFF, 0x00, 0xFF}}, {"silver", {0xC0, 0xC0, 0xC0}}, {"gray", {0x80, 0x80, 0x80}},
    {"grey", {0x80, 0x80, 0x80}},  {"maroon", {0x80, 0x00, 0x00}}, {"green", {0x00, 0x80, 0x00}},
    {"navy", {0x00, 0x00, 0x80}},  {"olive", {0x80, 0x80, 0x00}},  {"purple", {0x80, 0x00, 0x80}},
    {"teal", {0x00, 0x80, 0x80}},
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::optional<Colour> parseColour(const std::string& text) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Named& n : kNames)
        if (lower == n.name) return n.colour;
    // The length is tested before the first character is read, so empty text ends here.
    if ((lower.size() != 7 && lower.size() != 4) || lower[0] != '#') return std::nullopt;
    int digits[6];
    const size_t count = lower.size() - 1;
    for (size_t i = 0; i < count; ++i)
        if ((digits[i] = hexDigit(lower[i + 1])) < 0) return std::nullopt;
    auto channel = [&](size_t k) {
        // A single digit stands for itself doubled, which is times 17: "#F80" gives 15 * 17 = 255,
        // 8 * 17 = 136 and 0.
        return static_cast<uint8_t>(count == 6 ? digits[2 * k] * 16 + digits[2 * k + 1] : digits[k] * 17);
    };
    return Colour{channel(0), channel(1), channel(2)};
}

std::string colourText(const Colour& c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.red, c.green, c.blue);
    return buf;
}

bool flattenBgra(uint8_t* p, int64_t width, const Colour& bg) {
    bool any = false;
    for (int64_t x = 0; x < width; ++x, p += 4) {
        const unsigned a = p[3];
        if (a != 255) {
            any = true;
            // For example 200 at alpha 128 over 255 is (25600 + 32385 + 127) / 255 = 227.
            p[0] = over(p[0], a, bg.blue);
            p[1] = over(p[1], a, bg.green);
            p[2] = over(p[2], a, bg.red);
        }
        p[3] = 0;
    }
    return any;
}

}  // namespace clptool
