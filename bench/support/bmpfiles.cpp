// BMP files from pictures: see bmpfiles.h. Independent on purpose: the RLE8
// stream below is a plain encoder of its own, not the filter's, so that the
// pictures the peers and clptool decode in the benchmarks do not come from
// the code being measured.
#include "bmpfiles.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "clpfixture.h"

namespace clpbench {
namespace {

// Appends one row without its end code. The row 5 5 5 1 2 3 becomes 3 5 for the run, then 0 3 1 2
// 3 and a padding 0 for the literal stretch.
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
        // After a 0 byte, the values 0, 1 and 2 are RLE8 escapes, so an absolute run can't be
        // shorter than three. One or two leftover pixels become runs of length one. An odd
        // absolute run gets a padding byte to keep the stream 16-bit aligned.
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
    // With no rows the loop writes nothing, yet the stream still needs its end-of-bitmap code.
    if (picture.height == 0) out.insert(out.end(), {0, 1});
    return out;
}

std::vector<uint8_t> bmpFile(const Picture& picture, BmpCoding coding) {
    clptest::Dib dib;
    dib.width = picture.width;
    dib.height = picture.height;
    dib.bitsPerPixel = 8;
    if (coding == BmpCoding::Rle8) {
        dib.compression = 1;
        dib.pixels = rle8Stream(picture);
    } else {
        const uint64_t stride = clptest::strideOf(picture.width, 8);
        // Filling with zeros also sets the padding between the row's width and the stride, which
        // the copy below leaves alone.
        dib.pixels.assign(stride * static_cast<size_t>(picture.height), 0);
        for (int32_t y = 0; y < picture.height; ++y) {
            auto row = picture.row(picture.height - 1 - y);
            std::copy(row.begin(), row.end(), dib.pixels.begin() + static_cast<ptrdiff_t>(stride * static_cast<size_t>(y)));
        }
    }
    dib.sizeImage = static_cast<uint32_t>(dib.pixels.size());
    dib.xPelsPerMeter = dib.yPelsPerMeter = 3780;
    dib.palette.assign(picture.palette.begin(), picture.palette.end());
    // The palette is counted in bytes, so 256 entries of four put the pixels 40 + 1024 = 1064
    // bytes into the DIB.
    return clptest::bmpFileOf(clptest::dibPayload(dib), 40 + static_cast<uint32_t>(dib.palette.size()));
}

}  // namespace clpbench
