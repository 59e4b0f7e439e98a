// clptool's image input on an arbitrary file: readImage, which picks the
// reader (PNG, BMP, netpbm, JPEG) by the first bytes, with the limits
// clptool encode reads under (its default pixel limit, the kernel's own
// bitmap limit, two worker threads). Nothing may crash, hang, read outside
// its buffers or keep a bitmap; a picture read is one the save can take,
// within the limit, every row readable. An 8-bit RGB PNG, which clptool
// reads past libpng, is read through libpng as well: the same pixels, or a
// refusal by both.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "clplimits.h"
#include "fuzzsupport.h"
#include "imageio.h"
#include "inputlimits.h"

using namespace clpfuzz;

namespace {

volatile uint32_t gSink;  // keeps the rows' reads

struct Memory {
    const uint8_t* data;
    size_t size;
    size_t at;
};

void readMemory(png_structp png, png_bytep out, size_t n) {
    auto* m = static_cast<Memory*>(png_get_io_ptr(png));
    if (n > m->size - m->at) png_error(png, "read past the end");
    std::memcpy(out, m->data + m->at, n);
    m->at += n;
}

struct PngReference {
    enum Outcome { NotRgb8, Read, Refused } outcome = NotRgb8;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bgr;  // top row first
    std::string error;
};

void onError(png_structp png, png_const_charp text) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = text ? text : "libpng error";
    png_longjmp(png, 1);
}
void onWarning(png_structp, png_const_charp) {}

struct Structs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~Structs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Steps of the read that may jump: nothing with a destructor lives in them.
bool head(png_structp png, png_infop info, PngReference* r) {
    if (setjmp(png_jmpbuf(png))) return false;
    // As clptool sets libpng up: text chunks unread, its own size limit.
    static const png_byte kSkipped[] = "iTXt\0sPLT\0tEXt\0zTXt";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 4);
    static const png_byte kKept[] = "clPL";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKept, 1);
    png_set_user_limits(png, 0x7fffffffu, 0x7fffffffu);
    png_read_info(png, info);
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(png, info, &r->width, &r->height, &depth, &type, &interlace, nullptr, nullptr);
    if (depth != 8 || type != PNG_COLOR_TYPE_RGB || interlace != PNG_INTERLACE_NONE ||
        png_get_valid(png, info, PNG_INFO_tRNS | PNG_INFO_iCCP))
        return true;
    r->outcome = PngReference::Read;
    png_set_bgr(png);
    return true;
}

bool body(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

// The file through libpng alone, where it is an 8-bit RGB PNG that clptool
// reads past libpng (no transparency, no colour profile, not interlaced) and
// whose size passes clptool's checks before the rows.
PngReference readWithLibpng(const uint8_t* data, size_t size) {
    PngReference r;
    Memory m{data, size, 0};
    Structs s;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.error, onError, onWarning);
    if (s.png) s.info = png_create_info_struct(s.png);
    if (!s.png || !s.info) return r;
    png_set_read_fn(s.png, &m, readMemory);
    if (!head(s.png, s.info, &r) || r.outcome != PngReference::Read) {
        r.outcome = PngReference::NotRgb8;
        return r;
    }
    const uint64_t leastCompressed = uint64_t{r.width} * r.height / (8 * 1032) * 24;
    if (leastCompressed > size ||
        clptool::pixelLimitRefusal(r.width, r.height, clp::kDefaultMaxPixels, clp::kSavedRowPixels) ||
        uint64_t{r.width} * 3 * r.height > (uint64_t{64} << 20)) {
        r.outcome = PngReference::NotRgb8;
        return r;
    }
    r.bgr.resize(size_t{r.width} * 3 * r.height);
    std::vector<png_bytep> rows(r.height);
    for (uint32_t y = 0; y < r.height; ++y) rows[y] = r.bgr.data() + size_t{r.width} * 3 * y;
    if (!body(s.png, rows.data())) r.outcome = PngReference::Refused;
    return r;
}

void compareWithLibpng(const uint8_t* data, size_t size, const clptool::IoResult& read,
                       const clptool::KernelBitmap& out) {
    const PngReference ref = readWithLibpng(data, size);
    if (ref.outcome == PngReference::NotRgb8) return;
    if (ref.outcome == PngReference::Refused) {
        CLPFUZZ_CHECK(!read, "clptool read an 8-bit RGB PNG that libpng refuses (%s)", ref.error.c_str());
        return;
    }
    CLPFUZZ_CHECK(read, "clptool refused an 8-bit RGB PNG that libpng reads: %s", read.error.c_str());
    CLPFUZZ_CHECK(out.width() == static_cast<int32_t>(ref.width) && out.height() == static_cast<int32_t>(ref.height) &&
                      out.bitsPerPixel() == 24,
                  "clptool read %d x %d at %d bits, libpng %u x %u", out.width(), out.height(), out.bitsPerPixel(),
                  ref.width, ref.height);
    const size_t rowBytes = size_t{ref.width} * 3;
    for (uint32_t y = 0; y < ref.height; ++y)
        CLPFUZZ_CHECK(std::memcmp(out.topRow(static_cast<int32_t>(y)), ref.bgr.data() + rowBytes * y, rowBytes) == 0,
                      "row %u differs from libpng's", y);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        zkHostSetWorkerThreads(2);  // the PNG reader's inflating thread
        return true;
    }();
    (void)once;
    const std::string& path = scratchPath("input");
    writeFile(path, data, size);
    Accounting audit;
    {
        clptool::KernelBitmap out;
        clptool::ReadInfo info;
        info.maxPixels = clp::kDefaultMaxPixels;
        const clptool::IoResult read = clptool::readImage(path, out, info);
        if (!read) {
            CLPFUZZ_CHECK(!read.error.empty(), "a refusal without a reason");
        } else {
            const int32_t w = out.width(), h = out.height(), bpp = out.bitsPerPixel();
            CLPFUZZ_CHECK(out.live() && w > 0 && h > 0, "read %d x %d", w, h);
            CLPFUZZ_CHECK(bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32, "read at %d bits", bpp);
            CLPFUZZ_CHECK(!clptool::pixelLimitRefusal(w, h, info.maxPixels, clp::kSavedRowPixels),
                          "%d x %d read past the pixel limit", w, h);
            CLPFUZZ_CHECK(bpp > 8 || out.palette().size() <= (size_t{4} << bpp), "%zu palette bytes at %d bits",
                          out.palette().size(), bpp);
            uint32_t sum = 0;
            for (int32_t y = 0; y < h; ++y) {
                const uint8_t* row = out.row(y);
                CLPFUZZ_CHECK(row, "no row %d", y);
                for (int32_t i = 0; i < out.bytesPerLine(); ++i) sum += row[i];
            }
            CLPFUZZ_CHECK(out.row(h) == nullptr, "a row past the height");
            gSink = sum;
        }
        if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) compareWithLibpng(data, size, read, out);
    }
    audit.check("readImage");
    return 0;
}
