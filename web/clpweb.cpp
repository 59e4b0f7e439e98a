// What the page asks of the program beyond clptool's commands: the pixels of
// a picture that `clptool decode` wrote as BMP, read back through our
// kernel's BMP decoder, as RGBA rows for a canvas.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "bitmap.h"
#include "clpchecked.h"
#include "imageio.h"

namespace {

// 1, 4 or 8-bit index `x` of a row packed from the high bit.
uint32_t indexAt(const uint8_t* row, int32_t x, int32_t bits) {
    const uint32_t perByte = 8u / static_cast<uint32_t>(bits);
    const uint32_t shift = 8u - static_cast<uint32_t>(bits) * (1u + static_cast<uint32_t>(x) % perByte);
    return (row[static_cast<uint32_t>(x) / perByte] >> shift) & ((1u << bits) - 1u);
}

// The BMP file at `path` into `bmp`; the file's bytes go once it is decoded.
bool loadBmpFile(const char* path, clptool::KernelBitmap& bmp) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size <= 0 || static_cast<uint64_t>(size) > SIZE_MAX) return false;
    std::vector<uint8_t> file(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(file.data()), size)) return false;
    return bmp.loadBmp(file.data(), file.size()) == CLP_OK;
}

uint8_t* rgbaOf(const char* bmpPath) {
    clptool::KernelBitmap bmp;
    if (!loadBmpFile(bmpPath, bmp)) return nullptr;
    const int32_t width = bmp.width(), height = bmp.height(), bits = bmp.bitsPerPixel();
    uint64_t bytes = 0;
    if (width <= 0 || height <= 0 ||
        !clpMulU64(static_cast<uint64_t>(width), static_cast<uint64_t>(height), &bytes) ||
        !clpMulU64(bytes, 4, &bytes) || !clpAddU64(bytes, 8, &bytes) || bytes > SIZE_MAX)
        return nullptr;
    auto* out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
    if (!out) return nullptr;
    std::memcpy(out, &width, 4);
    std::memcpy(out + 4, &height, 4);

    clptool::ImageView view;
    view.width = width;
    view.height = height;
    view.bitsPerPixel = bits;
    view.stride = bmp.bytesPerLine();
    view.bitmap = &bmp;
    view.bottomUp = bmp.record()->rowOrder == ROW_ORDER_BOTTOM_UP;
    const bool alpha = clptool::alphaUsed(view);
    const std::vector<uint8_t> quads = bmp.palette();
    const uint32_t colours = static_cast<uint32_t>(quads.size() / 4);
    std::vector<uint8_t> wide(bits == 16 ? static_cast<size_t>(width) * 3 : 0);

    uint8_t* p = out + 8;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = bmp.topRow(y);
        if (bits == 16) {
            zkHostWiden555(row, wide.data(), width, 0);  // R, G, B
            row = wide.data();
        }
        for (int32_t x = 0; x < width; ++x, p += 4) {
            switch (bits) {
            case 1: case 4: case 8: {
                const uint32_t i = indexAt(row, x, bits);
                const uint8_t* q = i < colours ? &quads[4 * i] : nullptr;
                p[0] = q ? q[2] : 0;
                p[1] = q ? q[1] : 0;
                p[2] = q ? q[0] : 0;
                p[3] = 255;
                break;
            }
            case 16:
                std::memcpy(p, row + 3 * x, 3);
                p[3] = 255;
                break;
            case 24:
                p[0] = row[3 * x + 2];
                p[1] = row[3 * x + 1];
                p[2] = row[3 * x];
                p[3] = 255;
                break;
            default:  // 32
                p[0] = row[4 * x + 2];
                p[1] = row[4 * x + 1];
                p[2] = row[4 * x];
                p[3] = alpha ? row[4 * x + 3] : 255;
                break;
            }
        }
    }
    return out;
}

}  // namespace

// Returns a buffer the caller frees with free(): width and height as two
// 32-bit words, then width * height RGBA pixels, the top row first. Null
// when the file is no BMP our kernel reads or memory runs out. Pixels are as
// clptool's PNG shows them: 32-bit pictures keep their alpha only where
// alphaUsed says it is used, and indices past the palette are black.
extern "C" uint8_t* clpweb_rgba(const char* bmpPath) {
    // Nothing may be thrown into the page's JavaScript: no memory is null too.
    try {
        return rgbaOf(bmpPath);
    } catch (...) {
        return nullptr;
    }
}
