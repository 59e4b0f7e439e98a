// Clipboard files with one bitmap entry, for the probe and load tests: rows
// of numbered pixels, the CF_DIB entry, and the file around it.
#ifndef LOAD_FIXTURE_H
#define LOAD_FIXTURE_H

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "clptest.h"

namespace loadtest {

using clptest::Bytes;
using clptest::Entry;

// `rows` stored rows of `stride` bytes; byte i of row r is seed + 16r + i.
inline Bytes pixelRows(int rows, uint32_t stride, uint8_t seed) {
    Bytes b;
    for (int r = 0; r < rows; ++r)
        for (uint32_t i = 0; i < stride; ++i) b.push_back(static_cast<uint8_t>(seed + 16 * r + i));
    return b;
}

// A CF_DIB directory entry holding `payload`; `length` overrides the stored length.
inline Entry dibEntry(Bytes payload, std::optional<uint32_t> length = std::nullopt) {
    Entry e;
    e.format = CF_DIB;
    e.name = "DIB Bitmap";
    e.payload = std::move(payload);
    e.length = length;
    return e;
}

inline Bytes fileOf(const std::vector<Entry>& entries,
                    std::optional<uint16_t> count = std::nullopt) {
    return clptest::buildClipboardFile(entries, count);
}

// A payload behind a 12-byte BITMAPCOREHEADER: RGBTRIPLE colour table, pixels.
inline Bytes corePayload(uint16_t width, uint16_t height, uint16_t bits, const Bytes& triples,
                         const Bytes& pixels) {
    clptest::Dib d;
    d.headerSize = 12;
    d.width = width;
    d.height = height;
    d.bitsPerPixel = bits;
    d.palette = triples;
    d.pixels = pixels;
    return clptest::dibPayload(d);
}

// A file whose only entry is a CF_DIB with `payload` (which then lands at
// byte 93).
inline Bytes fileWith(const Bytes& payload, std::optional<uint32_t> length = std::nullopt) {
    return fileOf({dibEntry(payload, length)});
}

}  // namespace loadtest

#endif
