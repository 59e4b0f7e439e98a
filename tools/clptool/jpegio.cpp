// JPEG through libjpeg(-turbo), when the build has it. libjpeg reports errors
// by longjmp, as libpng does: the functions that set a jump point hold
// nothing that needs a destructor.
#include "clpdib.h"
#include "imageio.h"

#if defined(CLP_HAVE_JPEG)

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>

#include "clpjpegguard.h"

#include "colourprofile.h"
#include "inputlimits.h"
#include "platform.h"

namespace clptool {

namespace {

using ErrorManager = clp::JpegErrors;
using ScanMonitor = clp::JpegScanMonitor;
using clp::jpegFailure;

struct Header {
    JDIMENSION width, height;
    int components;
    J_COLOR_SPACE space;
    unsigned densityUnit;
    unsigned xDensity, yDensity;
    bool progressive;
    bool multiScan;             // every coefficient is held until the last scan
    uint64_t coefficientBytes;  // what that buffer takes
    uint64_t blocks;            // of every component
    uint64_t headerBytes;       // read up to the first scan's data
    int orientation;            // Exif's, 1 to 8 (1: the rows as stored)
};

// The Orientation (tag 0x0112) in the first IFD of an Exif APP1 segment;
// 1, the rows as stored, when there is none or it cannot be read.
int exifOrientation(const uint8_t* p, size_t n) {
    if (n < 14 || std::memcmp(p, "Exif\0\0", 6) != 0) return 1;
    p += 6;
    n -= 6;
    const bool little = p[0] == 'I' && p[1] == 'I';
    if (!little && !(p[0] == 'M' && p[1] == 'M')) return 1;
    auto u16 = [&](uint64_t at) { return little ? unsigned(p[at] | p[at + 1] << 8) : unsigned(p[at] << 8 | p[at + 1]); };
    auto u32 = [&](uint64_t at) { return uint64_t{u16(little ? at + 2 : at)} << 16 | u16(little ? at : at + 2); };
    if (u16(2) != 42) return 1;
    const uint64_t ifd = u32(4);
    if (ifd > n || n - ifd < 2) return 1;
    const unsigned count = u16(ifd);
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t at = ifd + 2 + uint64_t{12} * i;
        if (at + 12 > n) return 1;
        if (u16(at) == 0x0112 && u16(at + 2) == 3 && u32(at + 4) == 1) {
            const unsigned v = u16(at + 8);
            return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
        }
    }
    return 1;
}

// Where Exif orientation `o` puts stored pixel (x, y) of a w x h picture.
void oriented(int o, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t& ox, uint32_t& oy) {
    switch (o) {
    case 2: ox = w - 1 - x; oy = y; break;
    case 3: ox = w - 1 - x; oy = h - 1 - y; break;
    case 4: ox = x; oy = h - 1 - y; break;
    case 5: ox = y; oy = x; break;
    case 6: ox = h - 1 - y; oy = x; break;  // turned a quarter clockwise
    case 7: ox = h - 1 - y; oy = w - 1 - x; break;
    case 8: ox = y; oy = w - 1 - x; break;  // a quarter anticlockwise
    default: ox = x; oy = y; break;
    }
}

bool readHead(jpeg_decompress_struct* d, ErrorManager* e, ScanMonitor* monitor, std::FILE* file, Header* h) {
    if (setjmp(e->jump)) return false;
    jpeg_create_decompress(d);  // clears all but the error manager
    d->progress = &monitor->base;
    jpeg_stdio_src(d, file);
    // Exif (its orientation) and the ICC profile's pieces are kept; a file
    // holds no more of them than its own size.
    jpeg_save_markers(d, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(d, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(d, TRUE);
    h->orientation = 1;
    for (jpeg_saved_marker_ptr m = d->marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && (h->orientation = exifOrientation(m->data, m->data_length)) != 1) break;
    h->width = d->image_width;
    h->height = d->image_height;
    h->components = d->num_components;
    h->space = d->jpeg_color_space;
    h->densityUnit = d->density_unit;
    h->xDensity = d->X_density;
    h->yDensity = d->Y_density;
    h->progressive = d->progressive_mode != 0;
    h->multiScan = jpeg_has_multiple_scans(d) != 0;
    h->coefficientBytes = clp::jpegCoefficientBytes(d, &h->blocks);
    const long at = std::ftell(file);
    h->headerBytes = at > 0 && static_cast<uint64_t>(at) >= d->src->bytes_in_buffer
                         ? static_cast<uint64_t>(at) - d->src->bytes_in_buffer
                         : 0;
    return true;
}

bool readProfile(jpeg_decompress_struct* d, ErrorManager* e, JOCTET** icc, unsigned int* size) {
    if (setjmp(e->jump)) return false;
    return jpeg_read_icc_profile(d, icc, size) != 0;
}

bool start(jpeg_decompress_struct* d, ErrorManager* e, J_COLOR_SPACE outSpace) {
    if (setjmp(e->jump)) return false;
    d->out_color_space = outSpace;
    jpeg_start_decompress(d);
    return true;
}

bool readRow(jpeg_decompress_struct* d, ErrorManager* e, uint8_t* row) {
    if (setjmp(e->jump)) return false;
    JSAMPROW rows[1] = {row};
    return jpeg_read_scanlines(d, rows, 1) == 1;
}

bool finish(jpeg_decompress_struct* d, ErrorManager* e) {
    if (setjmp(e->jump)) return false;
    jpeg_finish_decompress(d);
    return true;
}

struct Decompressor {
    jpeg_decompress_struct d{};
    ErrorManager e{};
    ScanMonitor monitor{};
    ~Decompressor() { jpeg_destroy_decompress(&d); }
};

int32_t pelsPerMeter(unsigned unit, unsigned density) {
    if (unit == 1) return static_cast<int32_t>((density * 10000u + 127) / 254);  // per inch
    if (unit == 2) return static_cast<int32_t>(density * 100u);                   // per centimetre
    return 0;
}

constexpr uint64_t kPixelsPerByte = clp::kJpegPixelsPerByte;

}  // namespace

bool jpegSupported() { return true; }

IoResult readJpeg(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::openFile(path, "rb"), &std::fclose);
    if (!file) return {"cannot open: " + platform::lastErrorText()};
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    auto j = std::make_unique<Decompressor>();
    clp::guardJpeg(&j->d, &j->e, &j->monitor);
    Header h{};
    if (!readHead(&j->d, &j->e, &j->monitor, file.get(), &h)) return {jpegFailure(j->e)};
    if (h.width == 0 || h.height == 0) return {"damaged JPEG: no pixels"};
    clp::limitJpegScans(&j->monitor, h.blocks);
    if (auto why = pixelLimitRefusal(h.width, h.height, info.maxPixels, kSavedRowPixels)) return {*why};
    const bool grey = h.space == JCS_GRAYSCALE;
    const bool cmyk = h.space == JCS_CMYK || h.space == JCS_YCCK;
    const int bpp = grey ? 8 : 24;
    const uint64_t stride = clpDibStride(h.width, bpp);
    // libjpeg refuses a side past 65500: no product here can wrap.
    const uint64_t bitmapBytes = stride * h.height;
    if (bitmapBytes > zkHostBitmapLimit()) return {"image too large"};
    // A JPEG in several scans (progressive, or components in scans of their
    // own) is decoded from a buffer of all its coefficients beside the
    // picture, two bytes a sample of every component: it counts as the
    // pixels that its bytes would make a picture of its kind.
    if (h.multiScan && info.maxPixels) {
        const uint64_t held = bitmapBytes + h.coefficientBytes + (cmyk ? uint64_t{h.width} * 4 : 0);
        const uint64_t perPixel = static_cast<uint64_t>(bpp / 8);
        const uint64_t counted = std::max(countedPixels(h.width, h.height), (held + perPixel - 1) / perPixel);
        if (counted > info.maxPixels)
            return {"image too large: a " + std::string(h.progressive ? "progressive " : "") + "JPEG of " +
                    std::to_string(h.width) + " x " + std::to_string(h.height) +
                    (h.progressive ? "" : " in several scans") + " counts as " + std::to_string(counted) +
                    " pixels (its decoding holds every coefficient beside the picture), above the limit of " +
                    std::to_string(info.maxPixels) + " pixels (--max-pixels N or " + kMaxPixelsVariable +
                    " raises it, 0 for no limit)"};
    }
    // Only the bytes from the first scan on can make pixels: comments and
    // application segments in front of it buy no size.
    const uint64_t dataBytes = ec || size < h.headerBytes ? 0 : size - h.headerBytes;
    if (!ec && uint64_t{h.width} * h.height > dataBytes * kPixelsPerByte)
        return {"damaged JPEG: " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                " pixels claimed by a file of " + std::to_string(size) + " bytes, " + std::to_string(dataBytes) +
                " of them from the first scan on"};
    info.sourceBitsPerPixel = 8 * h.components;
    info.xPelsPerMeter = pelsPerMeter(h.densityUnit, h.xDensity);
    info.yPelsPerMeter = pelsPerMeter(h.densityUnit, h.yDensity);

    // Its colour profile, to sRGB as the rows come.
    ProfileTransform profile;
    {
        JOCTET* icc = nullptr;
        unsigned int iccSize = 0;
        if (readProfile(&j->d, &j->e, &icc, &iccSize) && icc) {
            const std::string why = profile.open(icc, iccSize,
                                                 grey   ? ProfileTransform::Layout::Grey8
                                                 : cmyk ? ProfileTransform::Layout::CmykInverted8
                                                        : ProfileTransform::Layout::Bgr8);
            std::free(icc);
            if (!why.empty()) info.notes.push_back(why);
        }
    }
    const int orientation = info.autoOrient ? h.orientation : 1;
    const bool turned = orientation >= 5;  // a quarter turn, or one and a flip: width and height trade places
    const uint32_t outWidth = turned ? h.height : h.width, outHeight = turned ? h.width : h.height;
    if (!start(&j->d, &j->e, grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_BGR))
        return {jpegFailure(j->e)};
    std::vector<uint8_t> quads;
    if (grey)
        for (int i = 0; i < 256; ++i) quads.insert(quads.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 0});
    if (turned) std::swap(info.xPelsPerMeter, info.yPelsPerMeter);
    if (IoResult r = createInputBitmap(out, static_cast<int32_t>(outWidth), static_cast<int32_t>(outHeight), bpp,
                                       quads, ROW_ORDER_TOP_DOWN, info);
        !r)
        return r;
    const size_t pixelBytes = static_cast<size_t>(bpp / 8);
    // Rows that are not the bitmap's own row come through a row of their own.
    std::vector<uint8_t> scratch(cmyk ? size_t{h.width} * 4 : 0);
    std::vector<uint8_t> stored(orientation != 1 ? size_t{h.width} * pixelBytes : 0);
    // Where each row of the bitmap lies, looked up once, not once a pixel.
    std::vector<uint8_t*> rowsOut(orientation != 1 ? outHeight : 0);
    for (uint32_t y = 0; y < rowsOut.size(); ++y) rowsOut[y] = out.topRow(static_cast<int32_t>(y));
    for (JDIMENSION y = 0; y < h.height; ++y) {
        uint8_t* dst = orientation == 1 ? out.topRow(static_cast<int32_t>(y)) : stored.data();
        if (!readRow(&j->d, &j->e, cmyk ? scratch.data() : dst)) {
            out.reset();
            return {jpegFailure(j->e)};
        }
        if (cmyk && profile.ready()) {
            profile.apply(scratch.data(), dst, h.width);
        } else if (cmyk) {
            // Adobe's CMYK JPEGs store the inks inverted: each value is the
            // light left, so a channel is that value times K's.
            for (JDIMENSION x = 0; x < h.width; ++x) {
                const uint8_t* s = &scratch[size_t{x} * 4];
                dst[3 * x] = static_cast<uint8_t>((s[2] * s[3] + 127) / 255);
                dst[3 * x + 1] = static_cast<uint8_t>((s[1] * s[3] + 127) / 255);
                dst[3 * x + 2] = static_cast<uint8_t>((s[0] * s[3] + 127) / 255);
            }
        } else if (profile.ready()) {
            profile.apply(dst, dst, h.width);
        }
        if (orientation == 1) continue;
        // Each pixel to where the orientation puts it: the picture as it is meant to be seen.
        for (uint32_t x = 0; x < h.width; ++x) {
            uint32_t ox = 0, oy = 0;
            oriented(orientation, h.width, h.height, x, y, ox, oy);
            std::memcpy(rowsOut[oy] + size_t{ox} * pixelBytes, dst + size_t{x} * pixelBytes, pixelBytes);
        }
    }
    if (!finish(&j->d, &j->e)) {
        out.reset();
        return {jpegFailure(j->e)};
    }
    return {};
}

}  // namespace clptool

#else  // no libjpeg in this build

namespace clptool {

bool jpegSupported() { return false; }

IoResult readJpeg(const std::filesystem::path&, KernelBitmap&, ReadInfo&) {
    return {"this clptool was built without JPEG support: convert it first, e.g. "
            "'convert IN.jpg png:- | clptool encode - OUT.clp'"};
}

}  // namespace clptool

#endif
