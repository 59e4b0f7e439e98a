// clptool's image input on an arbitrary file: readImage, which picks the
// reader (PNG, BMP, netpbm, JPEG) by the first bytes, with the limits
// clptool encode reads under (its default pixel limit, the kernel's own
// bitmap limit, two worker threads). Nothing may crash, hang, read outside
// its buffers or keep a bitmap; a picture read is one the save can take,
// within the limit, every row readable. An 8-bit RGB PNG, which clptool
// reads past libpng, is read through libpng as well: the same pixels, or a
// refusal by both (clptool also refuses what libpng reads while it reports
// the image data damaged past the last row).
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <random>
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
    // libpng's own report of damage in the image data past the last row,
    // which it lets be (a wrong adler32, a bad code): "IDAT: ...".
    std::string damageLetBe;
};

void onError(png_structp png, png_const_charp text) {
    static_cast<PngReference*>(png_get_error_ptr(png))->error = text ? text : "libpng error";
    png_longjmp(png, 1);
}
void onWarning(png_structp png, png_const_charp text) {
    auto* r = static_cast<PngReference*>(png_get_error_ptr(png));
    if (text && std::strncmp(text, "IDAT: ", 6) == 0 && r->damageLetBe.empty()) r->damageLetBe = text;
}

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
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, onError, onWarning);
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
    // libpng reads a stream it finds damaged past the last row, but only
    // where the damage comes to light after the last row's bytes (a matter
    // of where its reads end); clptool refuses it wherever it lies.
    if (!read && !ref.damageLetBe.empty() && read.error.rfind("damaged PNG: IDAT: ", 0) == 0) return;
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

#if defined(CLP_LIBFUZZER)
// Most changes to a PNG break a chunk's CRC or the stream's adler32, which
// stop both readers at once. So a PNG is often taken apart instead: its
// image data inflated, changed (filter bytes, rows, length), deflated again
// at some level in chunks of some size, every CRC right; and after a plain
// change the CRCs are often made right again.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void putBe32(std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
void putChunk(std::vector<uint8_t>& out, const uint8_t* type, const uint8_t* data, size_t n) {
    putBe32(out, static_cast<uint32_t>(n));
    const size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + n);
    putBe32(out, static_cast<uint32_t>(crc32(0, out.data() + at, static_cast<uInt>(n + 4))));
}

bool isPng(const uint8_t* data, size_t size) { return size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0; }

void fixCrcs(uint8_t* data, size_t size) {
    for (size_t at = 8; at + 12 <= size;) {
        const uint32_t n = be32(data + at);
        if (n > size - at - 12) return;
        const uint32_t crc = static_cast<uint32_t>(crc32(0, data + at + 4, n + 4));
        for (int i = 0; i < 4; ++i) data[at + 8 + n + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        at += 12 + n;
    }
}

// The file with its image data changed and deflated again, or empty.
std::vector<uint8_t> remadePng(const uint8_t* data, size_t size, size_t maxSize, std::minstd_rand& random) {
    std::vector<uint8_t> before(data, data + 8), after, idat;
    bool seen = false, ended = false;
    size_t at = 8;
    for (; at + 12 <= size; ) {
        const uint32_t n = be32(data + at);
        if (n > size - at - 12) break;
        const bool isIdat = std::memcmp(data + at + 4, "IDAT", 4) == 0;
        if (isIdat && !ended) {
            seen = true;
            idat.insert(idat.end(), data + at + 8, data + at + 8 + n);
        } else {
            ended = ended || seen;
            putChunk(ended ? after : before, data + at + 4, data + at + 8, n);
        }
        at += 12 + n;
    }
    if (!seen) return {};
    after.insert(after.end(), data + at, data + size);
    std::vector<uint8_t> raw(size_t{1} << 20);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return {};
    z.next_in = idat.data();
    z.avail_in = static_cast<uInt>(idat.size());
    z.next_out = raw.data();
    z.avail_out = static_cast<uInt>(raw.size() / 2);
    inflate(&z, Z_SYNC_FLUSH);
    raw.resize(z.total_out);
    inflateEnd(&z);
    if (raw.empty()) return {};
    const size_t rawSize = raw.size();
    raw.resize(rawSize + 64);
    raw.resize(LLVMFuzzerMutate(raw.data(), rawSize, raw.size()));
    std::vector<uint8_t> packed(compressBound(static_cast<uLong>(raw.size())));
    uLongf packedSize = packed.size();
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), static_cast<int>(random() % 10)) != Z_OK)
        return {};
    std::vector<uint8_t> out = std::move(before);
    const size_t piece = random() % 4 == 0 ? 1 + random() % 64 : packedSize;
    for (size_t from = 0; from < packedSize; from += piece)
        putChunk(out, reinterpret_cast<const uint8_t*>("IDAT"), packed.data() + from, std::min<size_t>(piece, packedSize - from));
    out.insert(out.end(), after.begin(), after.end());
    if (out.size() > maxSize) return {};
    return out;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    std::minstd_rand random(seed);
    if (isPng(data, size) && random() % 2) {
        const std::vector<uint8_t> remade = remadePng(data, size, maxSize, random);
        if (!remade.empty()) {
            std::memcpy(data, remade.data(), remade.size());
            return remade.size();
        }
    }
    size = LLVMFuzzerMutate(data, size, maxSize);
    if (isPng(data, size) && random() % 2) fixCrcs(data, size);
    return size;
}
#endif
