// Independent on purpose: BMP files built from bytes for the loadMemory tests,
// apart from the kernel's own header parser, and the decoded record held for
// the length of a test.
#ifndef BMPDECODE_FIXTURE_H
#define BMPDECODE_FIXTURE_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "clptest.h"
#include "zkhost.h"
#include "zkservices.h"
#include "zorvkernel.h"

namespace bmptest {

using Bytes = std::vector<uint8_t>;

inline void putU16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

using clptest::strideOf;

struct BmpShape {
    uint32_t headerSize = 40;  // 12, 40, 52, 56, 108, 124 (or anything, for refusals)
    int32_t width = 0;
    int32_t height = 0;
    uint16_t bitsPerPixel = 8;
    uint32_t compression = 0;
    uint32_t clrUsed = 0;
    int32_t xPelsPerMeter = 0;
    int32_t yPelsPerMeter = 0;
    // BI_BITFIELDS masks (red, green, blue, alpha): written behind a 40-byte
    // header, inside the longer ones.
    std::array<uint32_t, 4> masks{};
    Bytes palette;  // colour table bytes as stored (RGBQUADs, or RGBTRIPLEs for core)
    Bytes pixels;   // pixel data as stored
    std::optional<uint32_t> offBits;  // default: right behind the colour table
    uint16_t type = 0x4D42;
};

// A complete BMP file: file header, then the packed DIB (information header,
// masks, colour table, pixels) as the clipboard fixtures build it.
inline Bytes bmpFile(const BmpShape& s) {
    clptest::Dib d;
    d.headerSize = s.headerSize;
    d.width = s.width;
    d.height = s.height;
    d.bitsPerPixel = s.bitsPerPixel;
    d.compression = s.compression;
    d.clrUsed = s.clrUsed;
    d.sizeImage = static_cast<uint32_t>(s.pixels.size());
    d.xPelsPerMeter = s.xPelsPerMeter;
    d.yPelsPerMeter = s.yPelsPerMeter;
    if (s.headerSize > 40 || (s.headerSize == 40 && s.compression == 3)) d.masks = s.masks;
    d.palette = s.palette;
    d.pixels = s.pixels;
    Bytes dib = clptest::dibPayload(d);
    if (s.headerSize != 12 && s.headerSize < 40) {
        // Too short for any header (the refusal cases): its size field alone,
        // in at least 12 bytes.
        dib.assign(s.headerSize < 12 ? 12 : s.headerSize, 0);
        putU32(dib, 0, s.headerSize);
        dib.insert(dib.end(), s.palette.begin(), s.palette.end());
        dib.insert(dib.end(), s.pixels.begin(), s.pixels.end());
    }
    Bytes f(14 + dib.size(), 0);
    std::copy(dib.begin(), dib.end(), f.begin() + 14);
    putU16(f, 0, s.type);
    putU32(f, 2, static_cast<uint32_t>(f.size()));
    putU32(f, 10, s.offBits.value_or(static_cast<uint32_t>(f.size() - s.pixels.size())));
    return f;
}

// RGBQUADs (or RGBTRIPLEs) where entry i is (b, g, r) = (i, 2i, 3i) mod 256,
// so that every entry differs.
inline Bytes rampPalette(int count, int entrySize = 4) {
    Bytes p;
    for (int i = 0; i < count; ++i) {
        p.push_back(static_cast<uint8_t>(i));
        p.push_back(static_cast<uint8_t>(2 * i));
        p.push_back(static_cast<uint8_t>(3 * i + 1));
        if (entrySize == 4) p.push_back(0);
    }
    return p;
}

// The result of zkLoadMemory; frees the bitmap when the test ends.
class Decoded {
public:
    explicit Decoded(const Bytes& file, int32_t recordSize = BITMAP_RECORD_SIZE) {
        std::memset(&record_, 0, sizeof record_);
        status_ = zkLoadMemory(file.data(), &record_, recordSize, 0, 1, file.size(), nullptr, nullptr);
    }
    ~Decoded() {
        if (zkHostBitmapValid(&record_)) zkFreeBitmap(&record_);
    }
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;

    int32_t status() const { return status_; }
    bool holdsBitmap() const { return zkHostBitmapValid(&record_) != 0; }
    BitmapRecord& record() { return record_; }

    // Stored row y as bytesPerLine bytes.
    Bytes rowBytes(int32_t y) {
        const uint8_t* p = zkHostBitmapRow(&record_, y);
        if (!p) return {};
        return Bytes(p, p + record_.bytesPerLine);
    }
    // Stored row y as one palette index per pixel (depths 1, 4 and 8).
    Bytes indices(int32_t y) {
        const uint8_t* p = zkHostBitmapRow(&record_, y);
        Bytes out;
        if (!p) return out;
        const int bpp = record_.bitsPerPixel;
        for (int32_t x = 0; x < record_.width; ++x) {
            const int64_t bit = int64_t{x} * bpp;
            const uint8_t byte = p[bit / 8];
            const int shift = 8 - bpp - static_cast<int>(bit % 8);
            out.push_back(static_cast<uint8_t>((byte >> shift) & ((1 << bpp) - 1)));
        }
        return out;
    }
    Bytes palette() const {
        Bytes q(1024);
        q.resize(static_cast<size_t>(zkHostBitmapPalette(&record_, q.data())) * 4);
        return q;
    }

private:
    BitmapRecord record_{};
    int32_t status_ = 0;
};

}  // namespace bmptest

#endif
