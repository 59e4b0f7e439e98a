// Registered image entries ("PNG", "JFIF", "GIF", ...): whole files of
// their own kind, decoded into packed DIBs for the filter to draw as CF_DIB.
#ifndef ZKCODECS_H
#define ZKCODECS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zk {

// Whether a registered format of this name holds an image file that this
// build decodes (the names today's programs register, case as they write it).
bool encodedImageName(const char* name);

// What a decode made: the DIB's size and depth.
struct DecodedImage {
    uint32_t width = 0, height = 0;
    int32_t bitsPerPixel = 0;  // 8 (indexed or grey), 24, or 32 (blue, green, red, alpha)
};

// The PNG, JPEG or GIF in `bytes` (told apart by their first bytes, not by
// the entry's name) as a bottom-up packed DIB with a 40-byte header (at 32
// bits a 108-byte V4 header whose masks name the alpha byte). Refused
// with `why` before anything is allocated for it when it has more than
// `maxPixels` pixels (0: no limit), rows past the kernel's bitmap limit, or
// more pixels than its bytes can code; libjpeg's work is bounded as
// clptool's JPEG input bounds it.
// Where the rows of a DIB made by makeDib lie; `lead` bytes are left free
// in front of it, for whoever holds it to fill.
struct DibRows {
    size_t lead = 0;
    size_t pixelsAt = 0;  // the bottom row
    uint64_t stride = 0;
    uint32_t height = 0;
    // Row `y` from the top.
    uint8_t* top(std::vector<uint8_t>& dib, uint64_t y) const { return dib.data() + pixelsAt + (height - 1 - y) * stride; }
};

// A bottom-up DIB of `width` x `height` at `bits` with `quads` (RGBQUADs),
// its rows zeroed, behind `rows.lead` free bytes: refused before the
// allocation when it is past `maxPixels` (0: none) or the kernel's bitmap
// limit, the refusal naming `kind`.
bool makeDib(uint64_t width, uint64_t height, int32_t bits, const std::vector<uint8_t>& quads, uint64_t maxPixels,
             const char* kind, std::vector<uint8_t>& dib, DibRows& rows, std::string& why);

// Whether this build draws CF_METAFILEPICT (through libwmf).
bool metafileDrawn();
// CF_METAFILEPICT entry `index` drawn on white at the size its placeable
// header gives at 96 pixels an inch (a larger one scaled to fit the canvas
// limit), as a 24-bit DIB behind `lead` free bytes.
bool dibOfMetafile(const char* path, uint32_t index, uint64_t maxPixels, size_t lead, std::vector<uint8_t>& dib,
                   DecodedImage& out, std::string& why);

// `lead` bytes are left free in front of the DIB in `dib`.
bool dibOfEncodedImage(const std::vector<uint8_t>& bytes, uint64_t maxPixels, size_t lead, std::vector<uint8_t>& dib,
                       DecodedImage& out, std::string& why);

}  // namespace zk

#endif
