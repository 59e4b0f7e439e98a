// BMP files from pictures: see bmpfiles.h.
#include "bmpfiles.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace clpbench {
namespace {

void putU16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void putU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void encodeRow(std::span<const uint8_t> row, std::vector<uint8_t>& out) {
    const size_t n = row.size();
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 255 && row[i + run] == row[i]) ++run;
        if (run >= 2) {
            out.push_back(static_cast<uint8_t>(run));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        // A literal stretch: up to where two equal neighbours begin a run.
        size_t j = i + 1;
        while (j < n && j - i < 255 && !(j + 1 < n && row[j] == row[j + 1])) ++j;
        const size_t len = j - i;
        if (len >= 3) {
            out.push_back(0);
            out.push_back(static_cast<uint8_t>(len));
            out.insert(out.end(), row.begin() + static_cast<ptrdiff_t>(i), row.begin() + static_cast<ptrdiff_t>(j));
            if (len & 1) out.push_back(0);
        } else {
            for (size_t k = i; k < j; ++k) {
                out.push_back(1);
                out.push_back(row[k]);
            }
        }
        i = j;
    }
}

}  // namespace

std::vector<uint8_t> rle8Stream(const Picture& picture) {
    std::vector<uint8_t> out;
    out.reserve(picture.indices.size() / 8 + 16);
    for (int32_t y = picture.height - 1; y >= 0; --y) {
        encodeRow(picture.row(y), out);
        out.push_back(0);
        out.push_back(y == 0 ? 1 : 0);
    }
    if (picture.height == 0) out.insert(out.end(), {0, 1});
    return out;
}

std::vector<uint8_t> bmpFile(const Picture& picture, BmpCoding coding) {
    const size_t stride = (static_cast<size_t>(picture.width) + 3) / 4 * 4;
    std::vector<uint8_t> pixels;
    if (coding == BmpCoding::Rle8) {
        pixels = rle8Stream(picture);
    } else {
        pixels.assign(stride * static_cast<size_t>(picture.height), 0);
        for (int32_t y = 0; y < picture.height; ++y) {
            auto row = picture.row(picture.height - 1 - y);
            std::copy(row.begin(), row.end(), pixels.begin() + static_cast<ptrdiff_t>(stride * static_cast<size_t>(y)));
        }
    }
    const size_t offBits = 14 + 40 + 1024;
    std::vector<uint8_t> f(offBits + pixels.size(), 0);
    putU16(f, 0, 0x4D42);
    putU32(f, 2, static_cast<uint32_t>(offBits + pixels.size()));
    putU32(f, 10, static_cast<uint32_t>(offBits));
    putU32(f, 14, 40);
    putU32(f, 18, static_cast<uint32_t>(picture.width));
    putU32(f, 22, static_cast<uint32_t>(picture.height));
    putU16(f, 26, 1);
    putU16(f, 28, 8);
    putU32(f, 30, coding == BmpCoding::Rle8 ? 1 : 0);
    putU32(f, 34, static_cast<uint32_t>(pixels.size()));
    putU32(f, 38, 3780);
    putU32(f, 42, 3780);
    std::copy(picture.palette.begin(), picture.palette.end(), f.begin() + 54);
    std::copy(pixels.begin(), pixels.end(), f.begin() + static_cast<ptrdiff_t>(offBits));
    return f;
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) return false;
    return std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
}

}  // namespace clpbench
