// Helpers of the text tests: text payloads, the picture that the delivered
// 1-bit rows make, and the ink of its text lines.
#ifndef TEXT_FIXTURE_H
#define TEXT_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clptest.h"

namespace texttest {

using clptest::Bytes;

// The line height and character width that every platform reports for the
// default font (Windows' System font, and our own).
constexpr int32_t kLineHeight = 16;
constexpr int32_t kCharWidth = 7;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A file with one CF_TEXT entry; `length` overrides the stored dataLength.
inline Bytes textFile(const Bytes& payload, std::optional<uint32_t> length = std::nullopt) {
    clptest::Entry e;
    e.format = CF_TEXT;
    e.name = "Text";
    e.payload = payload;
    e.length = length;
    return clptest::buildClipboardFile({e});
}

// The 89 directory bytes of a text entry, for calling the routines directly.
inline Bytes textEntry(int32_t dataLength, int32_t dataOffset) {
    Bytes entry(CLP_FORMAT_ENTRY_SIZE, 0);
    entry[0] = CF_TEXT;
    clptest::putU32(entry, 2, static_cast<uint32_t>(dataLength));
    clptest::putU32(entry, 6, static_cast<uint32_t>(dataOffset));
    return entry;
}

// Pixels of delivered 1-bit rows, top row of the picture first (row 0 as
// delivered is the bottom row). True is ink: pixel value 1.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<std::vector<bool>> ink;
    bool paddingClean = true;  // no bit set behind the last pixel of a row

    bool at(int32_t x, int32_t y) const { return ink[y][x]; }
    int64_t inkIn(int32_t top, int32_t bottom) const {
        int64_t n = 0;
        for (int32_t y = std::max(top, 0); y < std::min(bottom, height); ++y)
            for (bool b : ink[y]) n += b;
        return n;
    }
    bool lineHasInk(int32_t line) const {
        return inkIn(line * kLineHeight, (line + 1) * kLineHeight) > 0;
    }
    // '#' for a text line with ink, '.' for a white one.
    std::string lineInk() const {
        std::string out;
        for (int32_t line = 0; line * kLineHeight < height; ++line)
            out += lineHasInk(line) ? '#' : '.';
        return out;
    }
};

inline Picture pictureOf(const std::vector<clptest::DeliveredRow>& rows, int32_t width,
                         int32_t height) {
    Picture p;
    p.width = width;
    p.height = height;
    p.ink.assign(static_cast<size_t>(std::max(height, 0)),
                 std::vector<bool>(static_cast<size_t>(std::max(width, 0)), false));
    const uint32_t stride = clptest::strideOf(width, 1);
    for (const clptest::DeliveredRow& row : rows) {
        if (row.index < 0 || row.index >= height || row.bytes.size() < stride) {
            ADD_FAILURE() << "row " << row.index << " of " << row.bytes.size() << " bytes";
            continue;
        }
        const int32_t y = height - 1 - row.index;
        for (uint32_t bit = 0; bit < stride * 8; ++bit) {
            const bool set = (row.bytes[bit / 8] >> (7 - bit % 8)) & 1;
            if (bit < static_cast<uint32_t>(width)) p.ink[y][bit] = set;
            else if (set) p.paddingClean = false;
        }
    }
    return p;
}

}  // namespace texttest

#endif
