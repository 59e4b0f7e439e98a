// Transparency flattened onto a background colour: the save depths of a
// clipboard file (1, 4, 8, 24 bits) hold no alpha.
#ifndef CLPTOOL_BACKGROUND_H
#define CLPTOOL_BACKGROUND_H

#include <cstdint>
#include <optional>
#include <string>

namespace clptool {

struct Colour {
    uint8_t red = 0xFF, green = 0xFF, blue = 0xFF;  // white unless told otherwise
    bool operator==(const Colour& o) const { return red == o.red && green == o.green && blue == o.blue; }
};

// "white", "black" and the other basic colour names, "#RRGGBB" or "#RGB";
// case ignored. Nothing for anything else.
std::optional<Colour> parseColour(const std::string& text);

// "#RRGGBB"
std::string colourText(const Colour& c);

// A channel `value` of opacity `alpha` (255 opaque) over `background`, rounded.
inline uint8_t over(unsigned value, unsigned alpha, unsigned background) {
    return static_cast<uint8_t>((value * alpha + background * (255 - alpha) + 127) / 255);
}

// `width` BGRA pixels over the background into BGR0 (the fourth byte 0), in
// place; true when any pixel was not opaque.
bool flattenBgra(uint8_t* pixels, int64_t width, const Colour& background);

}  // namespace clptool

#endif
