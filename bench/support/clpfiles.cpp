/*
 * Turns synthetic pictures into packed DIBs, wraps DIBs or generated text as clipboard or BMP
 * files, and measures peak memory. packedDib chooses a row packer or RLE coder by kind, then hands
 * header fields, colour table and pixels to clptest::dibPayload; its result is what clipboardFile
 * and bmpFileOfDib take as payload. The pixel coders all write bottom-up, so stored row y is
 * picture row height - 1 - y. PeakMemory::start has to run before report, which subtracts the
 * figures that start kept.
 */
#include "clpfiles.h"

#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "filter_internal.h"
#include "zkhost.h"
#include "zkinstrument.h"

namespace clpbench {

namespace {

using clptest::strideOf;

// Bottom-up rows packed at `bpp` (1, 4, 8) from the picture's indices.
Bytes packedRows(const Picture& p, int32_t bpp) {
    // The buffer must start as zeros: the packing loop ORs pixels in, and the padding up to the
    // stride is never written.
    const uint64_t stride = strideOf(p.width, bpp);
    Bytes out(stride * static_cast<size_t>(p.height), 0);
    const uint8_t mask = static_cast<uint8_t>((1u << bpp) - 1);
    for (int32_t y = 0; y < p.height; ++y) {
        auto src = p.row(p.height - 1 - y);
        uint8_t* d = out.data() + static_cast<size_t>(y) * stride;
        if (bpp == 8) {
            std::memcpy(d, src.data(), src.size());
            continue;
        }
        const int perByte = 8 / bpp;
        for (int32_t x = 0; x < p.width; ++x) {
            // The leftmost pixel takes the highest bits. At 4 bits, x = 0 shifts by 4 and x = 1 by
            // 0; at 1 bit, x = 0 shifts by 7.
            const int shift = 8 - bpp * (x % perByte + 1);
            d[x / perByte] |= static_cast<uint8_t>((src[x] & mask) << shift);
        }
    }
    return out;
}

Bytes rows24(const Picture& p) {
    const uint64_t stride = strideOf(p.width, 24);
    Bytes out(stride * static_cast<size_t>(p.height), 0);
    for (int32_t y = 0; y < p.height; ++y) {
        uint8_t* d = out.data() + static_cast<size_t>(y) * stride;
        // True-colour rows are already BGR with no padding between them, so they are copied whole.
        // Otherwise each index is looked up in the palette, whose four-byte entries start with
        // blue, green and red.
        if (!p.bgr.empty()) {
            std::memcpy(d, p.bgr.data() + static_cast<size_t>(p.height - 1 - y) * 3 * static_cast<size_t>(p.width),
                        3 * static_cast<size_t>(p.width));
            continue;
        }
        auto src = p.row(p.height - 1 - y);
        for (int32_t x = 0; x < p.width; ++x) {
            const uint8_t* q = p.palette.data() + 4 * src[x];
            d[3 * x] = q[0];
            d[3 * x + 1] = q[1];
            d[3 * x + 2] = q[2];
        }
    }
    return out;
}

Bytes rle8(const Picture& p) {
    Bytes out;
    // Room for a count and value pair per pixel plus a two-byte end code. Only the length the
    // encoder reports is appended.
    Bytes row(2 * static_cast<size_t>(p.width) + 2);
    for (int32_t y = 0; y < p.height; ++y) {
        auto src = p.row(p.height - 1 - y);
        uint32_t length = 0;
        if (encodeRle8Row(src.data(), static_cast<uint32_t>(src.size()), row.data(), &length,
                          y == p.height - 1) != CLP_OK)
            throw std::runtime_error("RLE8 encoding failed");
        out.insert(out.end(), row.begin(), row.begin() + length);
    }
    return out;
}

// RLE4 of indices & 15: runs of four or more pixels of one colour as encoded
// runs, other stretches of three or more as absolute runs padded to 16 bits.
Bytes rle4(const Picture& p) {
    Bytes out;
    for (int32_t y = 0; y < p.height; ++y) {
        auto row = p.row(p.height - 1 - y);
        auto px = [&](int32_t x) { return static_cast<uint8_t>(row[x] & 0x0F); };
        const int32_t n = p.width;
        int32_t x = 0;
        while (x < n) {
            int32_t run = 1;
            while (x + run < n && run < 255 && px(x + run) == px(x)) ++run;
            // With fewer than three pixels left no absolute run is possible, so even a single
            // pixel goes out as an encoded run here.
            if (run >= 4 || n - x < 3) {
                out.push_back(static_cast<uint8_t>(run));
                // An RLE4 run alternates between the two nibbles, so a run of one colour repeats
                // it in both.
                out.push_back(static_cast<uint8_t>((px(x) << 4) | px(x)));
                x += run;
                continue;
            }
            int32_t end = x;
            // Moves on by whole short runs and stops where a run of four begins, which the outer
            // loop then encodes. The run at x is shorter than four, so the first pass always
            // advances.
            while (end < n && end - x < 255) {
                int32_t r = 1;
                while (end + r < n && r < 4 && px(end + r) == px(end)) ++r;
                if (r >= 4) break;
                end += r;
            }
            // A step adds up to three pixels, so 254 can become 257. The count must fit a byte,
            // and the pixels cut off start the next round.
            if (end - x > 255) end = x + 255;
            const int32_t count = end - x;
            // One or two pixels are too few for an absolute run, but the alternating nibbles hold
            // both: colours A and B become the bytes 02 AB.
            if (count < 3) {
                out.push_back(static_cast<uint8_t>(count));
                out.push_back(static_cast<uint8_t>((px(x) << 4) | (count > 1 ? px(x + 1) : px(x))));
                x += count;
                continue;
            }
            out.push_back(0);
            out.push_back(static_cast<uint8_t>(count));
            const size_t start = out.size();
            for (int32_t i = 0; i < count; i += 2)
                out.push_back(static_cast<uint8_t>((px(x + i) << 4) | (i + 1 < count ? px(x + i + 1) : 0)));
            // Five pixels fill three bytes, the last with a zero low nibble, and need one more
            // byte to end on a 16-bit boundary.
            if ((out.size() - start) & 1) out.push_back(0);
            x += count;
        }
        out.push_back(0);
        out.push_back(y == p.height - 1 ? 1 : 0);
    }
    return out;
}

}  // namespace

int32_t dibBitsPerPixel(DibKind kind) {
    switch (kind) {
    case DibKind::Rgb1: return 1;
    case DibKind::Rgb4:
    case DibKind::Rle4: return 4;
    case DibKind::Rgb24: return 24;
    default: return 8;
    }
}

uint32_t dibColours(DibKind kind) {
    const int32_t bpp = dibBitsPerPixel(kind);
    return bpp <= 8 ? 1u << bpp : 0u;
}

Bytes packedDib(const Picture& picture, DibKind kind) {
    Bytes pixels;
    uint32_t compression = 0;
    switch (kind) {
    case DibKind::Rgb1: pixels = packedRows(picture, 1); break;
    case DibKind::Rgb4: pixels = packedRows(picture, 4); break;
    case DibKind::Rgb8: pixels = packedRows(picture, 8); break;
    case DibKind::Rle8: pixels = rle8(picture); compression = 1; break;
    case DibKind::Rle4: pixels = rle4(picture); compression = 2; break;
    case DibKind::Rgb24: pixels = rows24(picture); break;
    }
    const uint32_t colours = dibColours(kind);
    clptest::Dib dib;
    dib.width = picture.width;
    dib.height = picture.height;
    dib.bitsPerPixel = static_cast<uint16_t>(dibBitsPerPixel(kind));
    dib.compression = compression;
    dib.sizeImage = static_cast<uint32_t>(pixels.size());
    dib.xPelsPerMeter = dib.yPelsPerMeter = 2835;
    dib.clrUsed = colours;
    // Keeps the first 2, 16 or 256 entries of four bytes, and none at 24 bits. At 1 and 4 bits the
    // pixel coders mask the indices, so these never point past the shortened table.
    dib.palette.assign(picture.palette.begin(), picture.palette.begin() + 4 * colours);
    dib.pixels = std::move(pixels);
    return clptest::dibPayload(dib);
}

Bytes clipboardFile(const Bytes& payload, uint16_t clipFormat) {
    // Format 1 is the clipboard's CF_TEXT; every other format is labelled as a DIB.
    return clptest::buildClipboardFile({clptest::entry(clipFormat, payload, clipFormat == 1 ? "Text" : "DIB Bitmap")});
}

Bytes bmpFileOfDib(const Bytes& packed, uint32_t colours) { return clptest::bmpFileOf(packed, 40 + 4 * colours); }

Bytes textPayload(int32_t lines, int32_t columns, uint64_t seed) {
    Rng rng(seed);
    Bytes text;
    for (int32_t l = 0; l < lines; ++l) {
        const int32_t length = rng.between(columns / 4, columns);
        for (int32_t c = 0; c < length; ++c) {
            // Words of letters between single spaces.
            text.push_back(rng.below(6) == 0 ? ' ' : static_cast<uint8_t>('a' + rng.below(26)));
        }
        // The last line gets no CR LF, so the text holds one line break fewer than it has lines.
        if (l + 1 < lines) {
            text.push_back('\r');
            text.push_back('\n');
        }
    }
    return text;
}

namespace {
int64_t maxRssBytes() {
    rusage u{};
    // Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, so report can show
    // only growth beyond it.
    getrusage(RUSAGE_SELF, &u);
    return static_cast<int64_t>(u.ru_maxrss) * 1024;
}
constexpr double kMiB = 1024.0 * 1024.0;
}  // namespace

// Keeps the live amounts as the baseline and resets the peaks, so that setup done earlier doesn't
// count towards the benchmark.
void PeakMemory::start() {
    ZkMemoryFigures f{};
    zkHostMemoryFigures(&f);
    liveTracked_ = f.trackedBytes;
    liveBitmap_ = f.bitmapBytes;
    zkHostResetMemoryPeaks();
    rssStart_ = maxRssBytes();
}

void PeakMemory::report(benchmark::State& state) const {
    ZkMemoryFigures f{};
    zkHostMemoryFigures(&f);
    // The peak of both kinds together. The two peaks below may occur at different moments, so they
    // need not add up to this one.
    state.counters["peak_kernel_MiB"] =
        static_cast<double>(f.peakTotalBytes - liveTracked_ - liveBitmap_) / kMiB;
    state.counters["peak_tracked_MiB"] = static_cast<double>(f.peakTrackedBytes - liveTracked_) / kMiB;
    state.counters["peak_bitmap_MiB"] = static_cast<double>(f.peakBitmapBytes - liveBitmap_) / kMiB;
    state.counters["rss_growth_MiB"] = static_cast<double>(maxRssBytes() - rssStart_) / kMiB;
}

}  // namespace clpbench
