#include "imagefixture.h"

#include <zlib.h>

#include <stdexcept>

namespace clptest {

namespace {

void be32(std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

}  // namespace

std::vector<uint8_t> makePng(const PngSpec& s) {
    const int channels = s.colourType == 2 ? 3 : s.colourType == 4 ? 2 : s.colourType == 6 ? 4 : 1;
    const size_t rowBytes = (size_t{s.width} * channels * s.bitDepth + 7) / 8;
    if (s.rows.size() != rowBytes * s.height) throw std::invalid_argument("makePng: rows of the wrong size");
    std::vector<uint8_t> raw;
    if (!s.interlaced) {
        for (uint32_t y = 0; y < s.height; ++y) {
            raw.push_back(0);
            raw.insert(raw.end(), s.rows.begin() + y * rowBytes, s.rows.begin() + (y + 1) * rowBytes);
        }
    } else {
        if (s.bitDepth != 8) throw std::invalid_argument("makePng: interlaced at 8 bits only");
        static const uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
        static const uint32_t dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
        for (int p = 0; p < 7; ++p) {
            if (x0[p] >= s.width) continue;
            for (uint32_t y = y0[p]; y < s.height; y += dy[p]) {
                raw.push_back(0);
                for (uint32_t x = x0[p]; x < s.width; x += dx[p])
                    for (int c = 0; c < channels; ++c) raw.push_back(s.rows[y * rowBytes + x * channels + c]);
            }
        }
    }
    uLongf packed = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> idat(packed);
    if (compress(idat.data(), &packed, raw.data(), static_cast<uLong>(raw.size())) != Z_OK)
        throw std::runtime_error("makePng: zlib");
    idat.resize(packed);
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    be32(ihdr, s.width);
    be32(ihdr, s.height);
    ihdr.insert(ihdr.end(), {uint8_t(s.bitDepth), uint8_t(s.colourType), 0, 0, uint8_t(s.interlaced ? 1 : 0)});
    chunk(out, "IHDR", ihdr);
    if (!s.palette.empty()) chunk(out, "PLTE", s.palette);
    if (!s.trns.empty()) chunk(out, "tRNS", s.trns);
    chunk(out, "IDAT", idat);
    chunk(out, "IEND", {});
    if (s.cutTo && s.cutTo < out.size()) out.resize(s.cutTo);
    return out;
}

std::vector<uint8_t> makeGif(const GifSpec& s) {
    size_t n = s.colours.size() / 3;
    int bits = 1;
    while ((size_t{1} << bits) < n) ++bits;
    if (n < 2 || (size_t{1} << bits) != n || bits > 8) throw std::invalid_argument("makeGif: a table of 2^k colours");
    if (s.pixels.size() != size_t{s.width} * s.height) throw std::invalid_argument("makeGif: pixels of the wrong size");
    std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    auto le16 = [&](uint16_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    le16(s.screenWidth);
    le16(s.screenHeight);
    out.insert(out.end(), {uint8_t(0x80 | (bits - 1)), 0, 0});
    out.insert(out.end(), s.colours.begin(), s.colours.end());
    if (s.transparent >= 0) out.insert(out.end(), {0x21, 0xF9, 4, 1, 0, 0, uint8_t(s.transparent), 0});
    out.push_back(0x2C);
    le16(s.left);
    le16(s.top);
    le16(s.width);
    le16(s.height);
    out.push_back(s.interlaced ? 0x40 : 0);
    // Literal codes only, a clear code before the table would widen them:
    // codes of minimum size + 1 bits throughout.
    const int minSize = std::max(bits, 2);
    const uint32_t clear = 1u << minSize, end = clear + 1;
    const int width = minSize + 1;
    const uint32_t room = (1u << width) - (clear + 2) - 1;
    std::vector<uint8_t> codes;
    uint32_t acc = 0;
    int have = 0;
    auto put = [&](uint32_t code) {
        acc |= code << have;
        have += width;
        while (have >= 8) {
            codes.push_back(uint8_t(acc));
            acc >>= 8;
            have -= 8;
        }
    };
    std::vector<uint32_t> order;
    if (s.interlaced) {
        static const uint32_t start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        for (int p = 0; p < 4; ++p)
            for (uint32_t y = start[p]; y < s.height; y += step[p]) order.push_back(y);
    } else {
        for (uint32_t y = 0; y < s.height; ++y) order.push_back(y);
    }
    uint32_t run = 0;
    put(clear);
    for (uint32_t y : order)
        for (uint32_t x = 0; x < s.width; ++x) {
            if (run == room) {
                put(clear);
                run = 0;
            }
            put(s.pixels[y * s.width + x]);
            ++run;
        }
    put(end);
    if (have) codes.push_back(uint8_t(acc));
    out.push_back(uint8_t(minSize));
    for (size_t at = 0; at < codes.size(); at += 255) {
        const size_t len = std::min<size_t>(255, codes.size() - at);
        out.push_back(uint8_t(len));
        out.insert(out.end(), codes.begin() + at, codes.begin() + at + len);
    }
    out.insert(out.end(), {0, 0x3B});
    if (s.cutTo && s.cutTo < out.size()) out.resize(s.cutTo);
    return out;
}

}  // namespace clptest
