// Registered image entries decoded into packed DIBs: PNG through libpng,
// JPEG through libjpeg(-turbo), GIF through giflib, each where the build has
// it. The pictures are whole files held in memory; each one's size is set
// against the pixel limit, the kernel's bitmap limit and what its bytes can
// code before anything is allocated for it. libpng and libjpeg report errors
// by longjmp: the functions that set a jump point hold nothing that needs a
// destructor, and the buffers are made by their callers.
#include "zkcodecs.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "clpbytes.h"
#include "clpdib.h"
#include "clplimits.h"
#include "zkhost.h"

#if defined(ZK_HAVE_PNG)
#include <png.h>
#endif
#if defined(ZK_HAVE_JPEG)
#include <csetjmp>
// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>

#include "clpjpegguard.h"
#endif
#if defined(ZK_HAVE_GIF)
#include <gif_lib.h>
#endif

namespace zk {

namespace {

std::string dims(uint64_t w, uint64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

std::vector<uint8_t> greyQuads() {
    std::vector<uint8_t> q;
    for (int i = 0; i < 256; ++i) q.insert(q.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 0});
    return q;
}

#if defined(ZK_HAVE_PNG)

// zlib codes at most 1032 bytes a byte of its stream: a PNG whose rows need
// more than that of its bytes cannot be whole, and is refused unread.
constexpr uint64_t kInflateRatio = 1032;

struct PngInput {
    const uint8_t* bytes;
    size_t size, at;
    char message[200];
};

void onPngError(png_structp png, png_const_charp text) {
    auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
    std::snprintf(in->message, sizeof in->message, "%s", text ? text : "libpng error");
    png_longjmp(png, 1);
}
void onPngWarning(png_structp, png_const_charp) {}

void readPngBytes(png_structp png, png_bytep out, size_t length) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    if (length > in->size - in->at) png_error(png, "the entry ends inside the PNG");
    std::memcpy(out, in->bytes + in->at, length);
    in->at += length;
}

struct PngHead {
    png_uint_32 width, height;
    int bitDepth, colourType, interlace;
    png_colorp palette;
    int paletteCount;
    bool trns;
    int bits;  // of the DIB
    size_t rowBytes;
};

bool readPngHead(png_structp png, png_infop info, PngInput* in, PngHead* h) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, in, readPngBytes);
    // Text chunks are nothing to a picture, and libpng would inflate each.
    static const png_byte kSkipped[] = "iTXt\0sPLT\0tEXt\0zTXt";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 4);
    // The pixel limit is ours, checked before any row is set up.
    png_set_user_limits(png, 0x7fffffffu, 0x7fffffffu);
    png_read_info(png, info);
    png_get_IHDR(png, info, &h->width, &h->height, &h->bitDepth, &h->colourType, &h->interlace, nullptr, nullptr);
    h->palette = nullptr;
    h->paletteCount = 0;
    if (h->colourType == PNG_COLOR_TYPE_PALETTE) png_get_PLTE(png, info, &h->palette, &h->paletteCount);
    h->trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    return true;
}

// The transforms that give the DIB's rows: palette and grey pictures without
// transparency keep one byte an index or grey level; the rest become blue,
// green, red, and alpha where they have any.
bool setPngTransforms(png_structp png, png_infop info, PngHead* h) {
    if (setjmp(png_jmpbuf(png))) return false;
    const bool palette = h->colourType == PNG_COLOR_TYPE_PALETTE;
    const bool grey = h->colourType == PNG_COLOR_TYPE_GRAY;
    if (h->bitDepth == 16) png_set_scale_16(png);
    if (palette && !h->trns) {
        if (h->bitDepth < 8) png_set_packing(png);
        h->bits = 8;
    } else if (grey && !h->trns) {
        if (h->bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
        h->bits = 8;
    } else {
        png_set_expand(png);  // palette to RGB, tRNS to alpha, low grey depths to 8
        if (!(h->colourType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
        png_set_bgr(png);
        h->bits = (h->colourType & PNG_COLOR_MASK_ALPHA) || h->trns ? 32 : 24;
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    h->rowBytes = png_get_rowbytes(png, info);
    return true;
}

bool readPngBody(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

struct PngStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngStructs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

bool decodePng(const std::vector<uint8_t>& bytes, uint64_t maxPixels, DibRows& rows, std::vector<uint8_t>& dib,
               DecodedImage& out, std::string& why) {
    auto in = std::make_unique<PngInput>(PngInput{bytes.data(), bytes.size(), 0, {}});
    PngStructs s;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, in.get(), onPngError, onPngWarning);
    if (s.png) s.info = png_create_info_struct(s.png);
    if (!s.png || !s.info) {
        why = "out of memory";
        return false;
    }
    PngHead h{};
    if (!readPngHead(s.png, s.info, in.get(), &h)) {
        why = std::string("damaged PNG: ") + in->message;
        return false;
    }
    const int channels = h.colourType == PNG_COLOR_TYPE_RGB         ? 3
                         : h.colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                         : h.colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                     : 1;
    const uint64_t coded = (uint64_t{h.width} * channels * h.bitDepth + 7) / 8 + 1;
    if (coded * h.height > (bytes.size() - in->at + 1) * kInflateRatio) {
        why = "damaged PNG: " + dims(h.width, h.height) + " pixels claimed by " + std::to_string(bytes.size()) +
              " bytes, more than they can code";
        return false;
    }
    if (!setPngTransforms(s.png, s.info, &h)) {
        why = std::string("damaged PNG: ") + in->message;
        return false;
    }
    std::vector<uint8_t> quads;
    if (h.bits == 8 && h.colourType == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < h.paletteCount && i < 256; ++i)
            quads.insert(quads.end(), {h.palette[i].blue, h.palette[i].green, h.palette[i].red, 0});
        quads.resize(4 * 256, 0);  // indices past the palette are black
    } else if (h.bits == 8) {
        quads = greyQuads();
    }
    if (!makeDib(h.width, h.height, h.bits, quads, maxPixels, "PNG", dib, rows, why)) return false;
    if (h.rowBytes > clpDibStride(h.width, static_cast<uint32_t>(h.bits))) {
        why = "damaged PNG: rows of " + std::to_string(h.rowBytes) + " bytes";
        return false;
    }
    std::vector<png_bytep> pngRows(h.height);
    for (uint32_t y = 0; y < h.height; ++y) pngRows[y] = rows.top(dib, y);
    if (!readPngBody(s.png, pngRows.data())) {
        why = std::string("damaged PNG: ") + in->message;
        return false;
    }
    out = {h.width, h.height, h.bits};
    return true;
}

#endif  // ZK_HAVE_PNG

#if defined(ZK_HAVE_JPEG)

bool readJpegHead(jpeg_decompress_struct* d, clp::JpegErrors* e, clp::JpegScanMonitor* m,
                  const std::vector<uint8_t>* bytes) {
    if (setjmp(e->jump)) return false;
    jpeg_create_decompress(d);
    d->progress = &m->base;
    jpeg_mem_src(d, bytes->data(), static_cast<unsigned long>(bytes->size()));
    jpeg_read_header(d, TRUE);
    return true;
}

bool startJpeg(jpeg_decompress_struct* d, clp::JpegErrors* e, J_COLOR_SPACE space) {
    if (setjmp(e->jump)) return false;
    d->out_color_space = space;
    jpeg_start_decompress(d);
    return true;
}

bool readJpegRow(jpeg_decompress_struct* d, clp::JpegErrors* e, uint8_t* row) {
    if (setjmp(e->jump)) return false;
    JSAMPROW rows[1] = {row};
    return jpeg_read_scanlines(d, rows, 1) == 1;
}

bool finishJpeg(jpeg_decompress_struct* d, clp::JpegErrors* e) {
    if (setjmp(e->jump)) return false;
    jpeg_finish_decompress(d);
    return true;
}

struct JpegDecompressor {
    jpeg_decompress_struct d{};
    clp::JpegErrors e{};
    clp::JpegScanMonitor monitor{};
    ~JpegDecompressor() { jpeg_destroy_decompress(&d); }
};

bool decodeJpeg(const std::vector<uint8_t>& bytes, uint64_t maxPixels, DibRows& rows, std::vector<uint8_t>& dib,
                DecodedImage& out, std::string& why) {
    if (bytes.size() > ULONG_MAX) {
        why = "JPEG refused: too large";
        return false;
    }
    auto j = std::make_unique<JpegDecompressor>();
    clp::guardJpeg(&j->d, &j->e, &j->monitor);
    if (!readJpegHead(&j->d, &j->e, &j->monitor, &bytes)) {
        why = clp::jpegFailure(j->e);
        return false;
    }
    const uint32_t w = j->d.image_width, h = j->d.image_height;
    uint64_t blocks = 0;
    const uint64_t coefficients = clp::jpegCoefficientBytes(&j->d, &blocks);
    clp::limitJpegScans(&j->monitor, blocks);
    const bool grey = j->d.jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = j->d.jpeg_color_space == JCS_CMYK || j->d.jpeg_color_space == JCS_YCCK;
    const int32_t bits = grey ? 8 : 24;
    // Only the bytes from the first scan on can make pixels.
    const uint64_t dataBytes = j->d.src->bytes_in_buffer;
    if (uint64_t{w} * h > dataBytes * clp::kJpegPixelsPerByte) {
        why = "damaged JPEG: " + dims(w, h) + " pixels claimed by " + std::to_string(bytes.size()) + " bytes, " +
              std::to_string(dataBytes) + " of them from the first scan on";
        return false;
    }
    // A JPEG in several scans is decoded from a buffer of all its
    // coefficients beside the picture: it counts as the pixels that the two
    // would make a picture of.
    if (jpeg_has_multiple_scans(&j->d) && maxPixels) {
        const uint64_t held = clpDibStride(w, static_cast<uint32_t>(bits)) * h + coefficients;
        const uint64_t perPixel = static_cast<uint64_t>(bits / 8);
        if (std::max(clp::countedPixels(w, h), (held + perPixel - 1) / perPixel) > maxPixels) {
            why = "image too large (a JPEG of " + dims(w, h) +
                  " in several scans, whose decoding holds every coefficient beside the picture, counts as more "
                  "than " +
                  std::to_string(maxPixels) + " pixels)";
            return false;
        }
    }
    if (!makeDib(w, h, bits, grey ? greyQuads() : std::vector<uint8_t>{}, maxPixels, "JPEG", dib, rows, why))
        return false;
    if (!startJpeg(&j->d, &j->e, grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_BGR)) {
        why = clp::jpegFailure(j->e);
        return false;
    }
    std::vector<uint8_t> scratch(cmyk ? size_t{w} * 4 : 0);
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = rows.top(dib, y);
        if (!readJpegRow(&j->d, &j->e, cmyk ? scratch.data() : row)) {
            why = clp::jpegFailure(j->e);
            return false;
        }
        // Adobe's CMYK JPEGs store the inks inverted: each value is the
        // light left, so a channel is that value times K's.
        for (uint32_t x = 0; cmyk && x < w; ++x) {
            const uint8_t* s = &scratch[size_t{x} * 4];
            row[3 * x] = static_cast<uint8_t>((s[2] * s[3] + 127) / 255);
            row[3 * x + 1] = static_cast<uint8_t>((s[1] * s[3] + 127) / 255);
            row[3 * x + 2] = static_cast<uint8_t>((s[0] * s[3] + 127) / 255);
        }
    }
    if (!finishJpeg(&j->d, &j->e)) {
        why = clp::jpegFailure(j->e);
        return false;
    }
    out = {w, h, bits};
    return true;
}

#endif  // ZK_HAVE_JPEG

#if defined(ZK_HAVE_GIF)

// LZW codes a string of at most 4096 pixels in a code of 12 bits: a GIF
// whose picture needs more than 4096 pixels a byte cannot be whole.
constexpr uint64_t kLzwPixelsPerByte = 4096;

struct GifInput {
    const uint8_t* bytes;
    size_t size, at;
};

int readGifBytes(GifFileType* gif, GifByteType* out, int length) {
    auto* in = static_cast<GifInput*>(gif->UserData);
    const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), in->size - in->at);
    std::memcpy(out, in->bytes + in->at, n);
    in->at += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

std::string gifWhy(int error) {
    const char* text = GifErrorString(error);
    return std::string("damaged GIF: ") + (text ? text : "giflib error " + std::to_string(error));
}

// The first picture of the GIF (a clipboard holds one) on its logical
// screen: 8 bits in its colours where it covers the screen and has no
// transparent colour, else blue, green, red and alpha, the screen around it
// and its transparent pixels clear.
bool decodeGif(const std::vector<uint8_t>& bytes, uint64_t maxPixels, DibRows& rows, std::vector<uint8_t>& dib,
               DecodedImage& out, std::string& why) {
    GifInput in{bytes.data(), bytes.size(), 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&in, readGifBytes, &error));
    if (!gif) {
        why = gifWhy(error);
        return false;
    }
    const uint64_t budget = (uint64_t{bytes.size()} + 1) * kLzwPixelsPerByte;
    const uint64_t sw = static_cast<uint64_t>(std::max(gif->SWidth, 0)), sh = static_cast<uint64_t>(std::max(gif->SHeight, 0));
    if (sw * sh > budget) {
        why = "damaged GIF: a screen of " + dims(sw, sh) + " pixels claimed by " + std::to_string(bytes.size()) +
              " bytes, more than they can code";
        return false;
    }
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) {
            why = gifWhy(gif->Error);
            return false;
        }
        if (record == TERMINATE_RECORD_TYPE) {
            why = "damaged GIF: no picture";
            return false;
        }
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
                why = gifWhy(gif->Error);
                return false;
            }
            // Each block is at least a byte of the file: the loop ends with it.
            while (block) {
                if (code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4) {
                    GraphicsControlBlock gcb{};
                    if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
                    code = 0;  // the control block is its first block only
                }
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
                    why = gifWhy(gif->Error);
                    return false;
                }
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
            why = gifWhy(gif->Error);
            return false;
        }
        break;
    }
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!map || map->ColorCount <= 0 || !map->Colors) {
        why = "damaged GIF: no colour table";
        return false;
    }
    const uint64_t fw = static_cast<uint64_t>(std::max(frame.Width, 0)), fh = static_cast<uint64_t>(std::max(frame.Height, 0));
    if (fw == 0 || fh == 0 || fw * fh > budget) {
        why = "damaged GIF: a picture of " + dims(fw, fh) + " in " + std::to_string(bytes.size()) + " bytes";
        return false;
    }
    // A screen of no size is the picture's own.
    const uint64_t width = sw && sh ? sw : fw, height = sw && sh ? sh : fh;
    const int64_t left = sw && sh ? frame.Left : 0, top = sw && sh ? frame.Top : 0;
    const bool covers = left == 0 && top == 0 && fw >= width && fh >= height;
    const bool indexed = covers && (transparent < 0 || transparent >= map->ColorCount);
    std::vector<uint8_t> quads;
    if (indexed) {
        for (int i = 0; i < map->ColorCount && i < 256; ++i)
            quads.insert(quads.end(), {map->Colors[i].Blue, map->Colors[i].Green, map->Colors[i].Red, 0});
        quads.resize(4 * 256, 0);  // indices past the table are black
    }
    if (maxPixels && clp::countedPixels(static_cast<int64_t>(fw), static_cast<int64_t>(fh)) > maxPixels) {
        why = "image too large (a GIF picture of " + dims(fw, fh) + ", more than " + std::to_string(maxPixels) +
              " pixels)";
        return false;
    }
    if (!makeDib(width, height, indexed ? 8 : 32, quads, maxPixels, "GIF", dib, rows, why)) return false;
    std::vector<GifPixelType> line(static_cast<size_t>(fw));
    // Interlaced rows come every 8th from 0, every 8th from 4, every 4th
    // from 2, then every 2nd from 1.
    static const uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (uint64_t y = frame.Interlace ? kStart[pass] : 0; y < fh; y += frame.Interlace ? kStep[pass] : 1) {
            if (DGifGetLine(gif.get(), line.data(), static_cast<int>(fw)) == GIF_ERROR) {
                why = gifWhy(gif->Error);
                return false;
            }
            const int64_t row = top + static_cast<int64_t>(y);
            if (row < 0 || static_cast<uint64_t>(row) >= height) continue;
            uint8_t* dst = rows.top(dib, static_cast<uint64_t>(row));
            for (uint64_t x = 0; x < fw; ++x) {
                const int64_t col = left + static_cast<int64_t>(x);
                if (col < 0 || static_cast<uint64_t>(col) >= width) continue;
                const int v = line[x];
                if (indexed) {
                    dst[col] = static_cast<uint8_t>(v);
                } else if (v != transparent) {
                    uint8_t* p = dst + 4 * col;
                    if (v < map->ColorCount) {
                        p[0] = map->Colors[v].Blue;
                        p[1] = map->Colors[v].Green;
                        p[2] = map->Colors[v].Red;
                    }
                    p[3] = 255;
                }
            }
        }
    }
    out = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), indexed ? 8 : 32};
    return true;
}

#endif  // ZK_HAVE_GIF

bool startsWith(const std::vector<uint8_t>& b, const char* magic, size_t n) {
    return b.size() >= n && std::memcmp(b.data(), magic, n) == 0;
}

}  // namespace

bool makeDib(uint64_t width, uint64_t height, int32_t bits, const std::vector<uint8_t>& quads, uint64_t maxPixels,
             const char* kind, std::vector<uint8_t>& dib, DibRows& rows, std::string& why) {
    if (width == 0 || height == 0) {
        why = std::string("damaged ") + kind + ": no pixels";
        return false;
    }
    const uint64_t stride = clpDibStride(width, static_cast<uint32_t>(bits));
    if ((maxPixels && clp::countedPixels(static_cast<int64_t>(width), static_cast<int64_t>(height)) > maxPixels) ||
        width > INT32_MAX || height > INT32_MAX || stride * height > zkHostBitmapLimit() ||
        stride * height > UINT32_MAX - 2048) {
        why = "image too large (a " + std::string(kind) + " of " + dims(width, height) +
              (maxPixels ? ", more than " + std::to_string(maxPixels) + " pixels)" : ")");
        return false;
    }
    // 32 bits keep their alpha behind a V4 header whose masks name it: in a
    // 40-byte header's plain rows the fourth byte means nothing.
    const uint32_t headerSize = bits == 32 ? 108 : 40;
    try {
        dib.assign(rows.lead + headerSize + quads.size() + stride * height, 0);
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return false;
    }
    uint8_t* h = dib.data() + rows.lead;
    writeU32le(h, headerSize);
    writeU32le(h + 4, static_cast<uint32_t>(width));
    writeU32le(h + 8, static_cast<uint32_t>(height));
    writeU16le(h + 12, 1);
    writeU16le(h + 14, static_cast<uint16_t>(bits));
    writeU32le(h + 20, static_cast<uint32_t>(stride * height));
    writeU32le(h + 32, static_cast<uint32_t>(quads.size() / 4));
    if (bits == 32) {
        writeU32le(h + 16, 3);  // BI_BITFIELDS
        writeU32le(h + 40, 0x00FF0000);
        writeU32le(h + 44, 0x0000FF00);
        writeU32le(h + 48, 0x000000FF);
        writeU32le(h + 52, 0xFF000000);
        writeU32le(h + 56, 0x73524742);  // LCS_sRGB
    }
    std::copy(quads.begin(), quads.end(), dib.begin() + static_cast<std::ptrdiff_t>(rows.lead + headerSize));
    rows.pixelsAt = rows.lead + headerSize + quads.size();
    rows.stride = stride;
    rows.height = static_cast<uint32_t>(height);
    return true;
}

bool encodedImageName(const char* name) {
    if (!name) return false;
    const std::string n = name;
#if defined(ZK_HAVE_PNG)
    if (n == "PNG" || n == "image/png") return true;
#endif
#if defined(ZK_HAVE_JPEG)
    if (n == "JFIF" || n == "JPEG" || n == "image/jpeg") return true;
#endif
#if defined(ZK_HAVE_GIF)
    if (n == "GIF" || n == "image/gif") return true;
#endif
    return false;
}

bool dibOfEncodedImage(const std::vector<uint8_t>& bytes, uint64_t maxPixels, size_t lead, std::vector<uint8_t>& dib,
                       DecodedImage& out, std::string& why) {
    dib.clear();
    out = {};
    DibRows rows;
    rows.lead = lead;
    bool ok = false;
    const char* lacking = nullptr;
    if (startsWith(bytes, "\x89PNG\r\n\x1a\n", 8)) {
#if defined(ZK_HAVE_PNG)
        ok = decodePng(bytes, maxPixels, rows, dib, out, why);
#else
        lacking = "PNG";
#endif
    } else if (startsWith(bytes, "\xFF\xD8\xFF", 3)) {
#if defined(ZK_HAVE_JPEG)
        ok = decodeJpeg(bytes, maxPixels, rows, dib, out, why);
#else
        lacking = "JPEG";
#endif
    } else if (startsWith(bytes, "GIF87a", 6) || startsWith(bytes, "GIF89a", 6)) {
#if defined(ZK_HAVE_GIF)
        ok = decodeGif(bytes, maxPixels, rows, dib, out, why);
#else
        lacking = "GIF";
#endif
    } else {
        why = "not a PNG, JPEG or GIF file (its first bytes say none of them)";
    }
    if (lacking) why = std::string("this build decodes no ") + lacking + " pictures";
    if (!ok) dib.clear();
    return ok;
}

}  // namespace zk
