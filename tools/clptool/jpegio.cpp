// JPEG through libjpeg(-turbo), when the build has it. libjpeg reports errors
// by longjmp, as libpng does: the functions that set a jump point hold
// nothing that needs a destructor.
#include "clpdib.h"
#include "imageio.h"

#if defined(CLP_HAVE_JPEG)

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "inputlimits.h"
#include "platform.h"

namespace clptool {

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr info) {
    auto* e = reinterpret_cast<ErrorManager*>(info->err);
    info->err->format_message(info, e->message);
    std::longjmp(e->jump, 1);
}

// A file that ends early is a damaged one: libjpeg would only warn and pad.
void onMessage(j_common_ptr info, int level) {
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) onError(info);
}

struct Header {
    JDIMENSION width, height;
    int components;
    J_COLOR_SPACE space;
    unsigned densityUnit;
    unsigned xDensity, yDensity;
    bool progressive;
};

bool readHead(jpeg_decompress_struct* d, ErrorManager* e, std::FILE* file, Header* h) {
    if (setjmp(e->jump)) return false;
    jpeg_create_decompress(d);
    jpeg_stdio_src(d, file);
    jpeg_read_header(d, TRUE);
    h->width = d->image_width;
    h->height = d->image_height;
    h->components = d->num_components;
    h->space = d->jpeg_color_space;
    h->densityUnit = d->density_unit;
    h->xDensity = d->X_density;
    h->yDensity = d->Y_density;
    h->progressive = d->progressive_mode != 0;
    return true;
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
    ~Decompressor() { jpeg_destroy_decompress(&d); }
};

int32_t pelsPerMeter(unsigned unit, unsigned density) {
    if (unit == 1) return static_cast<int32_t>((density * 10000u + 127) / 254);  // per inch
    if (unit == 2) return static_cast<int32_t>(density * 100u);                   // per centimetre
    return 0;
}

// A JPEG's data takes well over a byte per 2000 pixels even for a flat
// picture: a claim of more is a small file asking for a large bitmap.
constexpr uint64_t kPixelsPerByte = 2000;

}  // namespace

bool jpegSupported() { return true; }

IoResult readJpeg(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::openFile(path, "rb"), &std::fclose);
    if (!file) return {"cannot open: " + platform::lastErrorText()};
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    auto j = std::make_unique<Decompressor>();
    j->d.err = jpeg_std_error(&j->e.base);
    j->e.base.error_exit = onError;
    j->e.base.emit_message = onMessage;
    Header h{};
    if (!readHead(&j->d, &j->e, file.get(), &h)) return {std::string("damaged JPEG: ") + j->e.message};
    if (h.width == 0 || h.height == 0) return {"damaged JPEG: no pixels"};
    if (auto why = pixelLimitRefusal(h.width, h.height, info.maxPixels)) return {*why};
    // libjpeg decodes a progressive JPEG from a buffer of all its coefficients
    // (two bytes a sample of every component) beside the picture: up to three
    // times the picture's bytes, so it counts three times against the limit.
    if (h.progressive && info.maxPixels && countedPixels(h.width, h.height) > info.maxPixels / 3)
        return {"image too large: a progressive JPEG of " + std::to_string(h.width) + " x " +
                std::to_string(h.height) + " counts as " + std::to_string(countedPixels(h.width, h.height) * 3) +
                " pixels (its decoding holds every coefficient beside the picture), above the limit of " +
                std::to_string(info.maxPixels) + " pixels (--max-pixels N or " + kMaxPixelsVariable +
                " raises it, 0 for no limit)"};
    const bool grey = h.space == JCS_GRAYSCALE;
    const bool cmyk = h.space == JCS_CMYK || h.space == JCS_YCCK;
    const int bpp = grey ? 8 : 24;
    const uint64_t stride = clpDibStride(h.width, bpp);
    // libjpeg refuses a side past 65500: the product cannot wrap.
    if (stride * h.height > zkHostBitmapLimit()) return {"image too large"};
    if (!ec && uint64_t{h.width} * h.height > size * kPixelsPerByte)
        return {"damaged JPEG: " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                " pixels claimed by a file of " + std::to_string(size) + " bytes"};
    info.sourceBitsPerPixel = 8 * h.components;
    info.xPelsPerMeter = pelsPerMeter(h.densityUnit, h.xDensity);
    info.yPelsPerMeter = pelsPerMeter(h.densityUnit, h.yDensity);

    if (!start(&j->d, &j->e, grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_BGR))
        return {std::string("damaged JPEG: ") + j->e.message};
    std::vector<uint8_t> quads;
    if (grey)
        for (int i = 0; i < 256; ++i) quads.insert(quads.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 0});
    int32_t status = out.create(static_cast<int32_t>(h.width), static_cast<int32_t>(h.height), bpp,
                                quads.empty() ? nullptr : quads.data(), static_cast<int32_t>(quads.size() / 4),
                                ROW_ORDER_TOP_DOWN);
    if (status == CLP_NO_MEMORY) return {"image too large for the kernel"};
    if (status != CLP_OK) return {"the kernel refused a " + std::to_string(bpp) + "-bit bitmap", true};
    out.record()->xResolution = info.xPelsPerMeter;
    out.record()->yResolution = info.yPelsPerMeter;
    std::vector<uint8_t> scratch(cmyk ? size_t{h.width} * 4 : 0);
    for (JDIMENSION y = 0; y < h.height; ++y) {
        uint8_t* dst = out.topRow(static_cast<int32_t>(y));
        if (!readRow(&j->d, &j->e, cmyk ? scratch.data() : dst)) {
            out.reset();
            return {std::string("damaged JPEG: ") + j->e.message};
        }
        if (cmyk) {
            // Adobe's CMYK JPEGs store the inks inverted: each value is the
            // light left, so a channel is that value times K's.
            for (JDIMENSION x = 0; x < h.width; ++x) {
                const uint8_t* s = &scratch[size_t{x} * 4];
                dst[3 * x] = static_cast<uint8_t>((s[2] * s[3] + 127) / 255);
                dst[3 * x + 1] = static_cast<uint8_t>((s[1] * s[3] + 127) / 255);
                dst[3 * x + 2] = static_cast<uint8_t>((s[0] * s[3] + 127) / 255);
            }
        }
    }
    if (!finish(&j->d, &j->e)) {
        out.reset();
        return {std::string("damaged JPEG: ") + j->e.message};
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
