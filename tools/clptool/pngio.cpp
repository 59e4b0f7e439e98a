// PNG: read through libpng, written by our band writer (pngwrite.h), which
// spreads deflate over threads as libpng cannot. libpng reports errors by
// longjmp, so every function that sets a jump point holds nothing that needs
// a destructor; buffers are made by the callers around them.
#include "clpdib.h"
#include "imageio.h"

#if defined(CLP_HAVE_PNG)

#include <png.h>
#include <zlib.h>
#if defined(CLP_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define CLP_PNGIO_SSE2 1
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <cerrno>
#include <condition_variable>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif
#include <mutex>
#include <system_error>
#include <thread>

#include "background.h"
#include "clpchecked.h"
#include "colourprofile.h"
#include "inputlimits.h"
#include "platform.h"
#include "pngwrite.h"
#include "zkhost.h"

namespace clptool {

namespace {

struct PngError {
    char message[200];
    int systemError;  // errno when libpng gave up: a failed write's reason
};

void onPngError(png_structp png, png_const_charp text) {
    const int systemError = errno;
    auto* e = static_cast<PngError*>(png_get_error_ptr(png));
    if (e) {
        std::snprintf(e->message, sizeof e->message, "%s", text ? text : "libpng error");
        e->systemError = systemError;
    }
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

struct ReadHeader {
    png_uint_32 width, height;
    int bitDepth, colourType;
    size_t rowBytes;
    int channels;
    png_uint_32 xPpm, yPpm;
    int unit;
    png_colorp palette;
    int paletteCount;
    png_bytep transAlpha;  // palette images: the alpha of the first transCount entries
    int transCount;
    bool alpha;  // rows come as BGRA, to be flattened
    bool interlaced;  // rows come whole only after the last pass
    bool byPass;      // interlaced, and its rows need a copy: read as the passes' own rows
    uint64_t maxPixels;  // in: a larger IHDR stops the read before any row is set up
    bool tooLarge;
    png_bytep profile;  // the iCCP chunk's ICC profile, held by libpng (null: none)
    png_uint_32 profileSize;
    png_bytep paletteChunk;  // our palette chunk's data, held by libpng (null: none)
    size_t paletteChunkSize;
};

bool readHead(png_structp png, png_infop info, std::FILE* file, ReadHeader* h) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    // Text chunks are nothing to us, and libpng would inflate each (up to
    // 8 MB apiece, hundreds of them) and keep them: they are skipped unread.
    // The one colour profile a file may have is read (libpng's chunk limit
    // bounds it) and turned into sRGB.
    static const png_byte kSkipped[] = "iTXt\0sPLT\0tEXt\0zTXt";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 4);
    static const png_byte kKept[] = "clPL";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKept, 1);
    // Up to the format's own limit rather than libpng's default of a million:
    // the pixel limit is ours, checked below before libpng sets up any row.
    png_set_user_limits(png, 0x7fffffffu, 0x7fffffffu);
    png_read_info(png, info);
    png_get_IHDR(png, info, &h->width, &h->height, &h->bitDepth, &h->colourType, nullptr, nullptr,
                 nullptr);
    h->tooLarge = pixelLimitRefusal(h->width, h->height, h->maxPixels, kSavedRowPixels).has_value();
    if (h->tooLarge) return true;
    h->profile = nullptr;
    h->profileSize = 0;
    {
        png_charp name = nullptr;
        int compression = 0;
        if (png_get_iCCP(png, info, &name, &compression, &h->profile, &h->profileSize) == 0) h->profile = nullptr;
    }
    h->paletteChunk = nullptr;
    h->paletteChunkSize = 0;
    {
        png_unknown_chunkp chunks = nullptr;
        const int count = png_get_unknown_chunks(png, info, &chunks);
        for (int i = 0; i < count; ++i)
            if (std::memcmp(chunks[i].name, "clPL", 4) == 0 && !(chunks[i].location & PNG_AFTER_IDAT)) {
                h->paletteChunk = chunks[i].data;
                h->paletteChunkSize = chunks[i].size;
            }
    }
    h->xPpm = h->yPpm = 0;
    h->unit = 0;
    png_get_pHYs(png, info, &h->xPpm, &h->yPpm, &h->unit);
    h->palette = nullptr;
    h->paletteCount = 0;
    if (h->colourType == PNG_COLOR_TYPE_PALETTE)
        png_get_PLTE(png, info, &h->palette, &h->paletteCount);
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    h->transAlpha = nullptr;
    h->transCount = 0;
    if (trns && h->colourType == PNG_COLOR_TYPE_PALETTE)
        png_get_tRNS(png, info, &h->transAlpha, &h->transCount, nullptr);
    // Grey or RGB with an alpha channel or a transparent colour: BGRA rows,
    // flattened as they are copied. Palette images keep their indices and
    // have their palette flattened instead.
    h->alpha = (h->colourType & PNG_COLOR_MASK_ALPHA) || (trns && h->colourType != PNG_COLOR_TYPE_PALETTE);
    if (h->alpha) {
        if (trns) png_set_tRNS_to_alpha(png);
        if (!(h->colourType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
    }
    // The nearest 8-bit value (as ImageMagick's -depth 8), not the high byte.
    if (h->bitDepth == 16) png_set_scale_16(png);
    if (h->bitDepth < 8 && !h->alpha) png_set_packing(png);  // one byte per pixel; we pack again
    if (h->colourType & PNG_COLOR_MASK_COLOR || h->alpha) png_set_bgr(png);
    // Rows that must be flattened or packed are taken pass by pass and each
    // pixel put in its place: libpng would otherwise hold the whole picture
    // in its own layout to combine the passes. Rows in the bitmap's own
    // layout are combined by libpng in the bitmap itself.
    h->byPass = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE && (h->alpha || h->bitDepth < 8);
    if (!h->byPass) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    h->rowBytes = png_get_rowbytes(png, info);
    h->channels = png_get_channels(png, info);
    h->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    return true;
}

bool readBody(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    (void)info;
    return true;
}

// One row of a picture that is not interlaced, and the end after the last.
bool readRow(png_structp png, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, row, nullptr);
    return true;
}

bool readEnd(png_structp png) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_end(png, nullptr);
    return true;
}

struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStructs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void packInto(uint8_t* dst, const uint8_t* values, int32_t width, int bpp) {
    if (bpp == 8) {
        std::memcpy(dst, values, static_cast<size_t>(width));
        return;
    }
    for (int32_t x = 0; x < width; ++x) {
        const uint64_t bit = static_cast<uint64_t>(x) * bpp;
        dst[bit / 8] = static_cast<uint8_t>(dst[bit / 8] | (values[x] << (8 - bpp - bit % 8)));
    }
}

}  // namespace

#if defined(CLP_HAVE_ISAL)
namespace {

// 8-bit RGB rows without interlacing, the usual photo, are read past libpng:
// ISA-L's inflate takes a third of zlib's time (a 4096 x 4096 photo: 0.159 s
// to 0.063). libpng still reads and checks everything before the pixels;
// this reads the IDAT chunks and what follows them to IEND, checks them as
// libpng does, and undoes the row filters.

// Undoes filter `type` on a row of `width` RGB pixels `filtered` as it
// comes, into `dst` in the bitmap's order (blue first), given the row above
// there (`above`, zeros for the first row). `filtered` and `above` are
// readable a byte past the row; filters work channel by channel, so that the
// order of the channels is the bitmap's throughout. False for a type PNG has not.
#if defined(CLP_PNGIO_SSE2)
// Red and blue of the pixel at `p` swapped, from a 4-byte load (three single
// bytes would each wait on the store before them); the fourth byte is never
// stored but past a row's last pixel, where the next pixel's byte is written after it.
uint32_t loadSwapped(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return (v & 0xff00ff00u) | (v & 0xffu) << 16 | (v >> 16 & 0xffu);
}
__m128i load4(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
}
__m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

template <int Type>
void unfilterPixels(const uint8_t* filtered, const uint8_t* above, uint8_t* dst, size_t width) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    __m128i a = zero, c = zero;  // left and upper left, bytes
    for (size_t x = 0; x < width; ++x) {
        const __m128i f = _mm_cvtsi32_si128(static_cast<int>(loadSwapped(filtered + 3 * x)));
        __m128i v;
        if constexpr (Type == 0) {
            v = f;
        } else if constexpr (Type == 1) {
            v = _mm_add_epi8(f, a);
        } else if constexpr (Type == 2) {
            v = _mm_add_epi8(f, load4(above + 3 * x));
        } else if constexpr (Type == 3) {
            // The rounded-up average less the bit it added.
            const __m128i b = load4(above + 3 * x);
            v = _mm_add_epi8(f, _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one)));
        } else {
            const __m128i b = load4(above + 3 * x);
            const __m128i a16 = _mm_unpacklo_epi8(a, zero), b16 = _mm_unpacklo_epi8(b, zero), c16 = _mm_unpacklo_epi8(c, zero);
            const __m128i pa = abs16(_mm_sub_epi16(b16, c16)), pb = abs16(_mm_sub_epi16(a16, c16));
            const __m128i pc = abs16(_mm_sub_epi16(_mm_add_epi16(a16, b16), _mm_add_epi16(c16, c16)));
            // a where pa <= pb and pa <= pc, else b where pb <= pc, else c.
            const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
            const __m128i notB = _mm_cmpgt_epi16(pb, pc);
            const __m128i bc = _mm_or_si128(_mm_andnot_si128(notB, b16), _mm_and_si128(notB, c16));
            const __m128i predicted = _mm_or_si128(_mm_andnot_si128(notA, a16), _mm_and_si128(notA, bc));
            v = _mm_add_epi8(f, _mm_packus_epi16(predicted, predicted));
            c = b;
        }
        const uint32_t out = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
        std::memcpy(dst + 3 * x, &out, x + 1 < width ? 4 : 3);
        a = v;
    }
}
#endif

uint8_t paethOf(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

bool unfilterRgbRow(uint8_t type, const uint8_t* filtered, const uint8_t* above, uint8_t* dst, size_t width) {
#if defined(CLP_PNGIO_SSE2)
    switch (type) {
    case 0: unfilterPixels<0>(filtered, above, dst, width); return true;
    case 1: unfilterPixels<1>(filtered, above, dst, width); return true;
    case 2: unfilterPixels<2>(filtered, above, dst, width); return true;
    case 3: unfilterPixels<3>(filtered, above, dst, width); return true;
    case 4: unfilterPixels<4>(filtered, above, dst, width); return true;
    default: return false;
    }
#else
    if (type > 4) return false;
    for (size_t i = 0; i < 3 * width; ++i) {
        const uint8_t f = filtered[i - i % 3 + 2 - i % 3];
        const int a = i >= 3 ? dst[i - 3] : 0, b = above[i], c = i >= 3 ? above[i - 3] : 0;
        const int p = type == 0 ? 0 : type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) >> 1 : paethOf(a, b, c);
        dst[i] = static_cast<uint8_t>(f + p);
    }
    return true;
#endif
}

uint32_t big32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The IDAT chunks' stream, inflated piece by piece: each chunk's CRC and the
// stream's zlib header and adler32 checked, and then what libpng's
// png_read_end checks past the pixels.
class IdatInflater {
public:
    // `file` just past the first IDAT chunk's length and type.
    explicit IdatInflater(std::FILE* file) : file_(file), input_(size_t{1} << 18), state_(std::make_unique<inflate_state>()) {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_ZLIB;
    }

    std::string start() {
        uint8_t head[8];
        if (std::fseek(file_, -8, SEEK_CUR) != 0 || std::fread(head, 1, 8, file_) != 8 || std::memcmp(head + 4, "IDAT", 4) != 0)
            return "no image data where libpng found it";
        return begin(head);
    }

    // Exactly `size` bytes of the stream into `out`.
    std::string fill(uint8_t* out, size_t size) {
        state_->next_out = out;
        state_->avail_out = static_cast<uint32_t>(size);
        while (state_->avail_out > 0) {
            if (state_->block_state == ISAL_BLOCK_FINISH) return "not enough image data";
            if (std::string why = step(); !why.empty()) return why;
            if (stalled_) return "not enough image data";
        }
        return {};
    }

    // The stream's end, where its adler32 is checked: a stream that stops
    // short of it is refused, as libpng refuses it (data past the rows, up
    // to 4 MiB of it, is let be, as libpng lets it be). Then every chunk to
    // IEND, whatever it is: a critical one's CRC checked (a bad ancillary
    // CRC makes libpng only warn), the file not ending before.
    std::string finish() {
        uint8_t spare[64];
        for (int rounds = 0; state_->block_state != ISAL_BLOCK_FINISH && rounds < (1 << 16); ++rounds) {
            state_->next_out = spare;
            state_->avail_out = sizeof spare;
            if (std::string why = step(); !why.empty()) return why;
            if (stalled_) return "not enough image data";
        }
        for (;;) {
            while (left_ > 0) {
                const size_t want = std::min<size_t>(left_, input_.size());
                if (std::fread(input_.data(), 1, want, file_) != want) return "file ends before IEND";
                crc_ = static_cast<uint32_t>(crc32(crc_, input_.data(), static_cast<uInt>(want)));
                left_ -= static_cast<uint32_t>(want);
            }
            if (std::memcmp(type_, "IEND", 4) == 0) {
                uint8_t tail[4];
                if (std::fread(tail, 1, 4, file_) != 4) return "file ends before IEND";
                return big32(tail) == crc_ ? std::string() : "IEND: CRC error";
            }
            if (std::string why = nextChunk(); !why.empty()) return why;
        }
    }

private:
    std::string begin(const uint8_t* head) {
        left_ = big32(head);
        if (left_ > 0x7fffffffu) return "invalid chunk length";
        std::memcpy(type_, head + 4, 4);
        // libpng refuses these in every chunk's head, past the pixels too.
        for (const char c : std::string_view(type_, 4))
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return "invalid chunk type";
        if (std::memcmp(type_, "IHDR", 4) == 0) return "IHDR: out of place";
        crc_ = static_cast<uint32_t>(crc32(0, head + 4, 4));
        return {};
    }

    // The current chunk read whole: its CRC, then the next chunk's head.
    std::string nextChunk() {
        uint8_t tail[12];
        if (std::fread(tail, 1, 12, file_) != 12) return "file ends before IEND";
        if (big32(tail) != crc_ && !(type_[0] & 0x20)) return std::string(type_) + ": CRC error";
        return begin(tail + 4);
    }

    // One call of inflate, with input read first where it has none.
    std::string step() {
        if (state_->avail_in == 0)
            if (std::string why = refill(); !why.empty()) return why;
        // With no input left, inflate may still give what it holds.
        const uint32_t before = state_->avail_out;
        const int rc = isal_inflate(state_.get());
        if (rc == ISAL_INCORRECT_CHECKSUM) return "IDAT: incorrect data check";
        if (rc != ISAL_DECOMP_OK) return "IDAT: invalid compressed data";
        stalled_ = state_->avail_in == 0 && ended_ && state_->avail_out == before;
        return {};
    }

    // The next compressed bytes; none past the IDAT chunks.
    std::string refill() {
        size_t got = 0;
        while (got == 0 && !ended_) {
            if (left_ == 0) {
                if (std::string why = nextChunk(); !why.empty()) return why;
                ended_ = std::memcmp(type_, "IDAT", 4) != 0;
                continue;
            }
            const size_t want = std::min<size_t>(left_, input_.size());
            got = std::fread(input_.data(), 1, want, file_);
            if (got != want) return "file ends in the image data";
            crc_ = static_cast<uint32_t>(crc32(crc_, input_.data(), static_cast<uInt>(got)));
            left_ -= static_cast<uint32_t>(got);
        }
        // A window past 32 KiB, which ISA-L takes and libpng (and zlib) refuse.
        if (got > 0 && !started_ && (started_ = true) && input_[0] >> 4 > 7) return "IDAT: invalid window size";
        state_->next_in = input_.data();
        state_->avail_in = static_cast<uint32_t>(got);
        return {};
    }

    std::FILE* file_;
    std::vector<uint8_t> input_;
    std::unique_ptr<inflate_state> state_;
    char type_[5] = {};  // the chunk being read
    uint32_t left_ = 0;  // of its data
    uint32_t crc_ = 0;   // of its type and data so far
    bool ended_ = false; // past the IDAT chunks
    bool stalled_ = false;
    bool started_ = false;  // the stream's first byte seen
};

// The rows of `out` (24 bits, top-down, `width` x `height`) from the IDAT
// chunks, the file just past the first one's length and type. An empty
// string, or what is wrong with the file. Where a thread is to be had, the
// inflating runs on it a few batches of rows ahead of the filters here.
std::string readRgbRows(std::FILE* file, KernelBitmap& out, int32_t width, int32_t height) {
    const size_t rowBytes = static_cast<size_t>(width) * 3, stride = rowBytes + 1;
    // Rows in batches, each with its filter byte, and a byte to spare after
    // the last for the filters' 4-byte loads.
    const size_t perBatch = std::max<size_t>(1, (size_t{1} << 18) / stride);
    const size_t batches = (static_cast<size_t>(height) + perBatch - 1) / perBatch;
    auto rowsOf = [&](size_t b) { return std::min(perBatch, static_cast<size_t>(height) - b * perBatch); };
    IdatInflater inflater(file);
    if (std::string why = inflater.start(); !why.empty()) return why;

    constexpr size_t kSlots = 4;
    const size_t slotCount = zkHostWorkerThreads() > 1 && batches > 1 ? kSlots : 1;
    std::vector<std::vector<uint8_t>> slots(slotCount, std::vector<uint8_t>(perBatch * stride + 1));
    const std::vector<uint8_t> above(rowBytes + 1, 0);
    std::mutex mutex;
    std::condition_variable changed;
    size_t made = 0, used = 0;  // batches inflated, and taken here
    bool stop = false;
    std::string failure;
    auto produce = [&] {
        for (size_t b = 0; b < batches; ++b) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || b < used + slotCount; });
                if (stop) return;
            }
            std::string why = inflater.fill(slots[b % slotCount].data(), rowsOf(b) * stride);
            if (why.empty() && b + 1 == batches) why = inflater.finish();
            std::lock_guard lock(mutex);
            if (!why.empty()) {
                failure = why;
                stop = true;
            } else {
                made = b + 1;
            }
            changed.notify_all();
            if (stop) return;
        }
    };
    std::thread worker, pages;
    if (slotCount > 1) {
        try {
            worker = std::thread(produce);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
            // The bitmap's pages made on a third thread while the first rows
            // are inflated: the kernel's clearing of 48 MiB for a 4096 x 4096
            // picture cost as much as the inflating. Its contents stay.
            const auto first = reinterpret_cast<uintptr_t>(out.topRow(0));
            const auto last = reinterpret_cast<uintptr_t>(out.topRow(height - 1)) + rowBytes;
            const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
            const uintptr_t from = (std::min(first, last - rowBytes) + page - 1) / page * page;
            const uintptr_t to = std::max(first + rowBytes, last) / page * page;
            if (to > from)
                pages = std::thread([from, to] { (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE); });
#endif
        } catch (const std::system_error&) {
        }
    }
    struct JoinPages {
        std::thread& t;
        ~JoinPages() {
            if (t.joinable()) t.join();
        }
    } joinPages{pages};
    struct Join {
        std::thread& t;
        std::mutex& m;
        bool& stop;
        std::condition_variable& c;
        ~Join() {
            if (!t.joinable()) return;
            {
                std::lock_guard lock(m);
                stop = true;
            }
            c.notify_all();
            t.join();
        }
    } join{worker, mutex, stop, changed};

    const uint8_t* prev = above.data();  // the row above in the bitmap; zeros above the first
    int32_t y = 0;
    for (size_t b = 0; b < batches; ++b) {
        if (!worker.joinable()) {
            std::string why = inflater.fill(slots[0].data(), rowsOf(b) * stride);
            if (why.empty() && b + 1 == batches) why = inflater.finish();
            if (!why.empty()) return why;
        } else {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return made > b || !failure.empty(); });
            if (made <= b) return failure;
        }
        uint8_t* batch = slots[b % slotCount].data();
        for (size_t r = 0; r < rowsOf(b); ++r, ++y) {
            uint8_t* row = batch + r * stride;
            uint8_t* dst = out.topRow(y);
            if (!unfilterRgbRow(row[0], row + 1, prev, dst, static_cast<size_t>(width))) return "bad adaptive filter value";
            prev = dst;
        }
        if (worker.joinable()) {
            std::lock_guard lock(mutex);
            used = b + 1;
            changed.notify_all();
        }
    }
    if (worker.joinable()) {
        worker.join();
        if (!failure.empty()) return failure;
    }
    return {};
}

}  // namespace
#endif

bool pngSupported() { return true; }
std::string pngLibraryVersion() { return std::string("libpng ") + PNG_LIBPNG_VER_STRING; }

// Threads for one PNG: the kernel's count (at most 16) less the caller's own
// thread, which decodes and writes beside them (so a count of 2 is one
// thread in all), and no more than leave room for the rest under an
// address-space limit: a thread's stack (8 MiB) and its buffers count there.
unsigned pngThreads() {
    constexpr uint64_t kPerThread = uint64_t{12} << 20;
    constexpr uint64_t kReserve = uint64_t{16} << 20;
    const uint64_t left = platform::addressSpaceLeft();
    const uint64_t fit = left <= kReserve ? 1 : std::max<uint64_t>(1, (left - kReserve) / kPerThread);
    const unsigned allowed = zkHostWorkerThreads();
    return static_cast<unsigned>(std::min<uint64_t>({allowed > 2 ? allowed - 1 : 1, 16u, fit}));
}

namespace {

// A palette picture's PNG keeps every index as it is, at the smallest depth
// that holds the largest one used and with a PLTE up to that one. What that
// leaves out, the bitmap's own depth and the entries past the largest index,
// goes into a private chunk (clPL: ancillary, so others pass it by; unsafe to
// copy, so an editor that changes the pixels drops it), from which readPng
// makes the same bitmap again: a clipboard file turned into a PNG and back
// has its DIB's depth and whole palette. Its data: the depth, the PLTE's
// entry count it goes with (two bytes, big-endian), then the further
// entries' RGB triples (none: nothing more), each byte less the one three
// before (palettes are ramps and cubes: the system palette's 240 entries
// past the VGA colours take 34 bytes so, 378 as they are), zlib-compressed.
constexpr char kPaletteChunk[] = "clPL";

int depthFor(unsigned largest) { return largest < 2 ? 1 : largest < 4 ? 2 : largest < 16 ? 4 : 8; }

// The largest index in a row of `width` pixels of 4 or 8 bits.
unsigned largestIndexIn(const uint8_t* row, int32_t width, int bpp) {
    const auto n = static_cast<size_t>(width);
    uint8_t most = 0;
    if (bpp == 8) {
        for (size_t x = 0; x < n; ++x) most = std::max(most, row[x]);
        return most;
    }
    // Nibbles: the high one of each byte, the low one of each whole byte.
    uint8_t low = 0;
    for (size_t i = 0; i < n / 2; ++i) {
        most = std::max(most, row[i]);
        low = std::max<uint8_t>(low, row[i] & 15);
    }
    unsigned largest = std::max<unsigned>(most >> 4, low);
    if (n % 2) largest = std::max<unsigned>(largest, row[n / 2] >> 4);
    return largest;
}

// `header` (its depth the bitmap's, `bpp`, and its PLTE the covering
// palette) in the form above, where that is smaller.
void choosePaletteForm(pngwrite::Header& header, int bpp, unsigned largest) {
    if (header.colourType != 3 || bpp > 8) return;
    const size_t have = header.palette.size() / 3;
    const int depth = std::min(bpp, depthFor(largest));
    const size_t keep = std::min<size_t>(have, size_t{largest} + 1);
    if (depth == bpp && keep == have) return;
    pngwrite::Header::Chunk chunk{{}, {static_cast<uint8_t>(bpp), static_cast<uint8_t>(keep >> 8), static_cast<uint8_t>(keep)}};
    std::memcpy(chunk.type, kPaletteChunk, sizeof chunk.type);
    const size_t restBytes = 3 * (have - keep);
    if (restBytes > 0) {
        std::vector<uint8_t> steps(header.palette.begin() + static_cast<std::ptrdiff_t>(3 * keep), header.palette.end());
        for (size_t i = steps.size(); i-- > 3;) steps[i] = static_cast<uint8_t>(steps[i] - steps[i - 3]);
        // A window of 1 KiB holds all of at most 765 bytes, and keeps deflate's
        // state small enough for the heap (its default 256 KiB cost two
        // mappings a picture, a quarter of the system time of many small ones).
        z_stream z{};
        if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 10, 1, Z_DEFAULT_STRATEGY) != Z_OK) return;
        chunk.data.resize(3 + deflateBound(&z, static_cast<uLong>(restBytes)));
        z.next_in = steps.data();
        z.avail_in = static_cast<uInt>(restBytes);
        z.next_out = chunk.data.data() + 3;
        z.avail_out = static_cast<uInt>(chunk.data.size() - 3);
        const int rc = deflate(&z, Z_FINISH);
        const size_t packed = z.total_out;
        deflateEnd(&z);
        if (rc != Z_STREAM_END) return;
        chunk.data.resize(3 + packed);
    }
    // At the same depth only where the chunk costs less than the entries.
    if (depth == bpp && 12 + chunk.data.size() >= restBytes) return;
    header.bitDepth = depth;
    header.palette.resize(3 * keep);
    header.chunks.push_back(std::move(chunk));
}

// What the palette chunk says of the bitmap a PNG came from: its depth, and
// the palette entries (RGBQUADs) past the PLTE's. Nothing where the chunk
// does not fit the file (another program's PLTE, a damaged chunk).
struct SourcePalette {
    int bpp = 0;
    std::vector<uint8_t> quads;
};

std::optional<SourcePalette> sourcePaletteOf(const uint8_t* data, size_t size, int pngDepth, int paletteCount) {
    if (!data || size < 3) return std::nullopt;
    SourcePalette source;
    source.bpp = data[0];
    const size_t count = size_t{data[1]} << 8 | data[2];
    if ((source.bpp != 1 && source.bpp != 4 && source.bpp != 8) || source.bpp < pngDepth ||
        count != static_cast<size_t>(paletteCount) || count > (size_t{1} << source.bpp))
        return std::nullopt;
    if (size > 3) {
        std::vector<uint8_t> rgb(3 * ((size_t{1} << source.bpp) - count) + 1);
        uLongf made = static_cast<uLongf>(rgb.size());
        if (uncompress(rgb.data(), &made, data + 3, static_cast<uLong>(size - 3)) != Z_OK || made % 3 != 0 ||
            made == rgb.size())
            return std::nullopt;
        for (size_t i = 3; i < made; ++i) rgb[i] = static_cast<uint8_t>(rgb[i] + rgb[i - 3]);
        for (size_t i = 0; i < made; i += 3) source.quads.insert(source.quads.end(), {rgb[i + 2], rgb[i + 1], rgb[i], 0});
    }
    return source;
}

// The IHDR's and PLTE's part of a picture: `quads` is its covering palette
// (RGBQUADs), for a depth of 8 or less.
pngwrite::Header pngHeader(int32_t width, int32_t height, int bpp, bool alpha, std::vector<uint8_t> quads,
                           int32_t xPpm, int32_t yPpm) {
    pngwrite::Header header;
    header.width = static_cast<uint32_t>(width);
    header.height = static_cast<uint32_t>(height);
    if (bpp <= 8) {
        header.bitDepth = bpp;
        header.colourType = 3;
        if (quads.empty()) quads.assign(8, 0);  // PNG needs one entry at least
        for (size_t i = 0; i + 3 < quads.size(); i += 4)
            header.palette.insert(header.palette.end(), {quads[i + 2], quads[i + 1], quads[i]});
    } else {
        header.colourType = alpha ? 6 : 2;
    }
    if (xPpm > 0 && yPpm > 0) {
        header.xPixelsPerMetre = static_cast<uint32_t>(xPpm);
        header.yPixelsPerMetre = static_cast<uint32_t>(yPpm);
    }
    return header;
}

// A row of indices of `from` bits as `to` bits (fewer; each index fits).
void repackRow(const uint8_t* in, uint8_t* out, int32_t width, int from, int to, size_t rowBytes) {
    const auto n = static_cast<size_t>(width);
    if (from == 8 && to == 4) {
        for (size_t i = 0; i < n / 2; ++i) out[i] = static_cast<uint8_t>(in[2 * i] << 4 | in[2 * i + 1]);
        if (n % 2) out[n / 2] = static_cast<uint8_t>(in[n - 1] << 4);
        return;
    }
    std::memset(out, 0, rowBytes);
    const unsigned mask = (1u << from) - 1;
    for (size_t x = 0; x < n; ++x) {
        const uint64_t a = uint64_t{x} * static_cast<unsigned>(from), b = uint64_t{x} * static_cast<unsigned>(to);
        const unsigned v = (in[a / 8] >> (8 - from - a % 8)) & mask;
        out[b / 8] = static_cast<uint8_t>(out[b / 8] | v << (8 - to - b % 8));
    }
}

// A row of the bitmap in PNG's layout and order of channels (red first);
// indices at the header's depth.
void toPngRow(const uint8_t* in, uint8_t* out, int32_t width, int bpp, bool alpha, size_t rowBytes, int depth = 0) {
    if (bpp <= 8 && depth > 0 && depth < bpp) {
        repackRow(in, out, width, bpp, depth, rowBytes);
        return;
    }
    switch (bpp) {
    case 16: zkHostWiden555(in, out, width, 0); break;  // R, G, B
    case 24:
        for (int32_t x = 0; x < width; ++x, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
        break;
    case 32:
        if (alpha) {
            for (int32_t x = 0; x < width; ++x, in += 4, out += 4) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = in[3];
            }
        } else {
            for (int32_t x = 0; x < width; ++x, in += 4, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
        }
        break;
    default: std::memcpy(out, in, rowBytes); break;
    }
}

IoResult pngResult(const pngwrite::Result& r, int writeError) {
    if (r) return {};
    if (r.sinkFailed)
        return {"cannot write: " +
                    (writeError ? std::error_code(writeError, std::generic_category()).message()
                                : platform::lastErrorText()),
                false, true};
    return {r.error == "out of memory" ? r.error : "PNG write failed: " + r.error, r.error == "out of memory"};
}

// The file at `path`, its bytes from `write` through a sink; the system's
// reason where a write fails.
IoResult writePngFile(const std::filesystem::path& path,
                      const std::function<pngwrite::Result(const pngwrite::Sink&)>& write) {
    FilePtr file(platform::openOutput(path), &std::fclose);
    if (!file) return {"cannot write: " + platform::lastErrorText(), false, true};
    int writeError = 0;
    const pngwrite::Sink sink = [&](const uint8_t* bytes, size_t size) {
        if (std::fwrite(bytes, 1, size, file.get()) == size) return true;
        writeError = errno;
        return false;
    };
    errno = 0;
    const pngwrite::Result r = write(sink);
    if (!r) return pngResult(r, writeError);
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
        return {"cannot write: " + platform::lastErrorText(), false, true};
    if (std::fclose(file.release()) != 0) return {"cannot write: " + platform::lastErrorText(), false, true};
    return {};
}

}  // namespace

IoResult writePng(const ImageView& image, const std::filesystem::path& path, int level) {
    if (IoResult r = checkWritable(image, "PNG"); !r) return r;
    const int bpp = image.bitsPerPixel;
    const bool alpha = bpp == 32 && alphaUsed(image);
    pngwrite::Header header =
        pngHeader(image.width, image.height, bpp, alpha, bpp <= 8 ? coveringPalette(image) : std::vector<uint8_t>{},
                  image.xPelsPerMeter, image.yPelsPerMeter);
    if (bpp == 4 || bpp == 8) {
        // Every row, but where the largest index reaches the palette's end.
        unsigned largest = 0;
        const size_t have = header.palette.size() / 3;
        for (int32_t y = 0; y < image.height && largest + 1 < have; ++y)
            largest = std::max(largest, largestIndexIn(image.row(y), image.width, bpp));
        choosePaletteForm(header, bpp, largest);
    }
    const size_t rowBytes = header.rowBytes();
    const int32_t width = image.width;
    const int depth = header.bitDepth;
    const pngwrite::RowSource rows = [&](uint32_t y, uint8_t* out) {
        toPngRow(image.row(static_cast<int32_t>(y)), out, width, bpp, alpha, rowBytes, depth);
    };
    return writePngFile(path, [&](const pngwrite::Sink& sink) {
        return pngwrite::write(header, rows, pngwrite::optionsFor(header, level, pngThreads()), sink);
    });
}

struct PngRowWriter::State {
    int level;
    int32_t xPpm, yPpm;
    int32_t width = 0, height = 0, bpp = 0;
    int32_t rows = 0;
    size_t stride = 0;
    size_t packedBytes = 0;      // a row's bytes without the padding
    std::vector<uint8_t> quads;  // the palette, covered at the end
    unsigned limit = 0;          // entries the depth can name
    unsigned largest = 0;        // largest index the rows so far use
    // While a smaller depth still holds every index the rows so far use (4-
    // and 8-bit rows), the rows as given, in blocks: the bands can be
    // compressed only once the depth is known. Given to the writer, in
    // order, as soon as it is the bitmap's own.
    bool holding = false;
    std::vector<std::vector<uint8_t>> held;
    size_t rowsPerBlock = 1;
    int heldBpp = 0;        // 8-bit rows are held at 4 bits, which hold every index so far
    size_t heldBytes = 0;   // a held row's
    std::vector<uint8_t> given;  // a held row as it was given, for the writer
    std::unique_ptr<pngwrite::RisingWriter> writer;

    pngwrite::Header header() const { return pngHeader(width, height, bpp, false, quads, xPpm, yPpm); }

    IoResult startWriter() {
        const pngwrite::Header h = header();
        const size_t rowBytes = h.rowBytes();
        const int32_t w = width;
        const int b = bpp;
        try {
            writer = std::make_unique<pngwrite::RisingWriter>(
                h, packedBytes,
                [w, b, rowBytes](uint32_t, const uint8_t* in, uint8_t* out) { toPngRow(in, out, w, b, false, rowBytes); },
                pngwrite::optionsFor(h, level, pngThreads()));
        } catch (const std::bad_alloc&) {
            return {"out of memory", true};
        }
        return pngResult(writer->ok(), 0);
    }

    const uint8_t* heldRow(size_t arrival) const {
        return held[arrival / rowsPerBlock].data() + arrival % rowsPerBlock * heldBytes;
    }
};

PngRowWriter::PngRowWriter(int level, int32_t xPelsPerMeter, int32_t yPelsPerMeter)
    : state_(std::make_unique<State>()) {
    state_->level = level;
    state_->xPpm = xPelsPerMeter;
    state_->yPpm = yPelsPerMeter;
}

PngRowWriter::~PngRowWriter() = default;

bool PngRowWriter::takes(int32_t bitsPerPixel, bool bottomUp) { return bottomUp && bitsPerPixel != 32; }

IoResult PngRowWriter::begin(int32_t width, int32_t height, int32_t bitsPerPixel, const std::vector<uint8_t>& palette,
                             bool bottomUp) {
    State& st = *state_;
    if (st.writer || st.holding || !takes(bitsPerPixel, bottomUp)) return {"rows the PNG writer does not take", true};
    ImageView shape;
    shape.width = width;
    shape.height = height;
    shape.bitsPerPixel = bitsPerPixel;
    if (IoResult r = checkWritable(shape, "PNG"); !r) return r;
    st.width = width;
    st.height = height;
    st.bpp = bitsPerPixel;
    st.stride = static_cast<size_t>(clpDibStride(static_cast<uint64_t>(width), static_cast<uint32_t>(bitsPerPixel)));
    st.packedBytes = static_cast<size_t>((static_cast<uint64_t>(width) * static_cast<uint64_t>(bitsPerPixel) + 7) / 8);
    if (bitsPerPixel <= 8) {
        st.limit = 1u << bitsPerPixel;
        st.quads = palette;
        if (st.quads.size() > size_t{st.limit} * 4) st.quads.resize(size_t{st.limit} * 4);
    }
    if (bitsPerPixel == 4 || bitsPerPixel == 8) {
        st.holding = true;
        st.heldBpp = std::min(bitsPerPixel, 4);
        st.heldBytes = (static_cast<size_t>(width) * static_cast<size_t>(st.heldBpp) + 7) / 8;
        // Blocks of a megabyte, or of the picture where it is smaller.
        st.rowsPerBlock = std::min<size_t>(static_cast<size_t>(height), std::max<size_t>(1, (size_t{1} << 20) / st.heldBytes));
        return {};
    }
    return st.startWriter();
}

IoResult PngRowWriter::row(int32_t index, const uint8_t* bytes, size_t length) {
    State& st = *state_;
    if ((!st.writer && !st.holding) || index != st.rows || index >= st.height || length < st.stride)
        return {"row out of turn", true};
    ++st.rows;
    // The largest index used, for the depth and the palette's length, until
    // it reaches the last the depth can name.
    if (st.bpp <= 8 && st.largest + 1 < st.limit) {
        if (st.bpp == 1) {
            for (int32_t x = 0; x < st.width && st.largest == 0; ++x)
                st.largest = (bytes[x / 8] >> (7 - x % 8)) & 1u;
        } else {
            st.largest = std::max(st.largest, largestIndexIn(bytes, st.width, st.bpp));
        }
    }
    if (!st.holding) return pngResult(st.writer->row(bytes), 0);
    if (depthFor(st.largest) < st.bpp) {
        const size_t at = static_cast<size_t>(index) % st.rowsPerBlock;
        try {
            if (at == 0) st.held.emplace_back(st.rowsPerBlock * st.heldBytes);
        } catch (const std::bad_alloc&) {
            return {"out of memory", true};
        }
        uint8_t* to = st.held.back().data() + at * st.heldBytes;
        if (st.heldBpp < st.bpp)
            repackRow(bytes, to, st.width, st.bpp, st.heldBpp, st.heldBytes);
        else
            std::memcpy(to, bytes, st.heldBytes);
        return {};
    }
    // The bitmap's own depth after all: the rows before this one to the
    // writer, as they were given, then this one.
    st.holding = false;
    if (IoResult r = st.startWriter(); !r) return r;
    const size_t before = static_cast<size_t>(st.rows) - 1;
    try {
        st.given.assign(st.packedBytes, 0);
    } catch (const std::bad_alloc&) {
        return {"out of memory", true};
    }
    for (size_t i = 0; i < before; ++i) {
        const uint8_t* row = st.heldRow(i);
        if (st.heldBpp < st.bpp) {
            for (int32_t x = 0; x < st.width; ++x)
                st.given[static_cast<size_t>(x)] = static_cast<uint8_t>((row[x / 2] >> (x % 2 ? 0 : 4)) & 15);
            row = st.given.data();
        }
        if (IoResult r = pngResult(st.writer->row(row), 0); !r) return r;
        if ((i + 1) % st.rowsPerBlock == 0) std::vector<uint8_t>().swap(st.held[i / st.rowsPerBlock]);
    }
    st.held.clear();
    st.given = std::vector<uint8_t>();
    return pngResult(st.writer->row(bytes), 0);
}

IoResult PngRowWriter::finish(const std::filesystem::path& path) {
    State& st = *state_;
    if ((!st.writer && !st.holding) || st.rows != st.height) return {"incomplete rows", true};
    if (st.bpp <= 8 && st.quads.size() / 4 < st.limit)
        st.quads.resize(std::max<size_t>(st.quads.size() / 4, st.largest + 1) * 4, 0);
    pngwrite::Header header = st.header();
    if (st.bpp == 4 || st.bpp == 8) choosePaletteForm(header, st.bpp, st.largest);
    IoResult r;
    if (st.holding) {
        // Every row in, at a smaller depth: compressed now, from the top.
        const size_t rowBytes = header.rowBytes();
        const int depth = header.bitDepth;
        const pngwrite::RowSource rows = [&](uint32_t y, uint8_t* out) {
            toPngRow(st.heldRow(static_cast<size_t>(st.height) - 1 - y), out, st.width, st.heldBpp, false, rowBytes, depth);
        };
        r = writePngFile(path, [&](const pngwrite::Sink& sink) {
            return pngwrite::write(header, rows, pngwrite::optionsFor(header, st.level, pngThreads()), sink);
        });
        st.held.clear();
        st.holding = false;
        return r;
    }
    r = writePngFile(path, [&](const pngwrite::Sink& sink) { return st.writer->finish(header, sink); });
    st.writer.reset();
    return r;
}

IoResult readPng(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info) {
    FilePtr file(platform::openFile(path, "rb"), &std::fclose);
    if (!file) return {"cannot open: " + platform::lastErrorText()};
    PngError error{};
    ReadStructs s;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, onPngError, onPngWarning);
    if (s.png) s.info = png_create_info_struct(s.png);
    if (!s.png || !s.info) return {"out of memory", true};
    ReadHeader h{};
    h.maxPixels = info.maxPixels;
    if (!readHead(s.png, s.info, file.get(), &h)) return {std::string("damaged PNG: ") + error.message};
    if (h.tooLarge) return {*pixelLimitRefusal(h.width, h.height, info.maxPixels, kSavedRowPixels)};

    if (h.width == 0 || h.height == 0 || h.width > 0x7fffffffu || h.height > 0x7fffffffu)
        return {"damaged PNG: bad size"};
    // Deflate makes at most 1032 bytes of each byte it is given (a match of
    // 258 in two bits): rows that the file is too small to hold, however they
    // are compressed, are refused before the picture is allocated for them.
    const int storedChannels = h.colourType == PNG_COLOR_TYPE_PALETTE
                                   ? 1
                                   : ((h.colourType & PNG_COLOR_MASK_COLOR) ? 3 : 1) +
                                         ((h.colourType & PNG_COLOR_MASK_ALPHA) ? 1 : 0);
    {
        std::error_code ec;
        const uint64_t fileSize = std::filesystem::file_size(path, ec);
        // In this order no product passes 2^64, and every step rounds down.
        const uint64_t leastCompressed =
            uint64_t{h.width} * h.height / (8 * 1032) * static_cast<uint64_t>(h.bitDepth * storedChannels);
        if (!ec && leastCompressed > fileSize)
            return {"damaged PNG: " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                    " pixels claimed by a file of " + std::to_string(fileSize) + " bytes"};
    }
    // Refuse before allocating what our kernel would refuse anyway; the row
    // pointers count too (a picture of one-byte rows needs eight bytes more a row).
    uint64_t bytes = 0, withPointers = 0;
    if (!clpMulU64(h.rowBytes, h.height, &bytes) || bytes > zkHostBitmapLimit() ||
        !clpAddU64(bytes, uint64_t{h.height} * sizeof(png_bytep), &withPointers) ||
        withPointers > zkHostBitmapLimit())
        return {"image too large"};

    int bpp = 0;
    std::vector<uint8_t> quads;
    const Colour& bg = info.background;
    switch (h.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : h.colourType) {
    case PNG_COLOR_TYPE_PALETTE: {
        bpp = h.bitDepth == 1 ? 1 : h.bitDepth <= 4 ? 4 : 8;
        for (int i = 0; i < h.paletteCount && i < 256; ++i) {
            const png_color& c = h.palette[i];
            const unsigned a = i < h.transCount ? h.transAlpha[i] : 255;
            if (a != 255) info.flattened = true;
            quads.insert(quads.end(), {over(c.blue, a, bg.blue), over(c.green, a, bg.green), over(c.red, a, bg.red), 0});
        }
        // A PNG we wrote of a bitmap: that bitmap's depth and whole palette.
        if (auto source = sourcePaletteOf(h.paletteChunk, h.paletteChunkSize, h.bitDepth, h.paletteCount)) {
            bpp = source->bpp;
            quads.insert(quads.end(), source->quads.begin(), source->quads.end());
        }
        break;
    }
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_GRAY_ALPHA: {
        const int depth = h.bitDepth >= 8 ? 8 : h.bitDepth;
        bpp = depth == 1 ? 1 : depth <= 4 ? 4 : 8;
        const int levels = 1 << depth;
        for (int i = 0; i < levels; ++i) {
            const auto g = static_cast<uint8_t>(i * 255 / (levels - 1));
            quads.insert(quads.end(), {g, g, g, 0});
        }
        break;
    }
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA: bpp = 24; break;
    default: return {"damaged PNG: unknown colour type"};
    }
    info.sourceBitsPerPixel = h.bitDepth * storedChannels;
    if (h.unit == PNG_RESOLUTION_METER) {
        info.xPelsPerMeter = static_cast<int32_t>(std::min<png_uint_32>(h.xPpm, 0x7fffffff));
        info.yPelsPerMeter = static_cast<int32_t>(std::min<png_uint_32>(h.yPpm, 0x7fffffff));
    }

    const int32_t width = static_cast<int32_t>(h.width), height = static_cast<int32_t>(h.height);
    // Rows that libpng gives in the kernel's own layout (8-bit indices or grey,
    // BGR) are read straight into the bitmap; others through a copy that packs
    // them or drops the alpha.
    const bool direct = (bpp == 8 && h.rowBytes == h.width) ||
                        (bpp == 24 && h.rowBytes == size_t{3} * h.width);
    // The copy is one row at a time: whole rows in turn, or the rows of each
    // pass of an interlaced picture.
    const bool rowByRow = !direct && (!h.interlaced || h.byPass);
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows(rowByRow ? 0 : h.height);
    if (!direct && !rowByRow) {
        pixels.resize(bytes);
        for (png_uint_32 y = 0; y < h.height; ++y) rows[y] = pixels.data() + h.rowBytes * y;
        if (!readBody(s.png, s.info, rows.data())) return {std::string("damaged PNG: ") + error.message};
    }

    // The colour profile: a palette's (or grey levels') colours now, the
    // rows of a 24-bit picture once they are in.
    ProfileTransform profile;
    if (h.profile) {
        const bool greyLevels = !(h.colourType & PNG_COLOR_MASK_COLOR) && bpp <= 8;
        const std::string why = profile.open(h.profile, h.profileSize,
                                             greyLevels ? ProfileTransform::Layout::Grey8 : ProfileTransform::Layout::Bgr8);
        if (!why.empty()) info.notes.push_back(why);
        for (size_t i = 0; profile.ready() && bpp <= 8 && i + 3 < quads.size(); i += 4) {
            uint8_t* q = &quads[i];
            profile.apply(q, q, 1);  // the grey level, or blue, green, red; the fourth byte stays
            if (greyLevels) q[1] = q[2] = q[0];
        }
    }
    // Every row in: a 24-bit picture's rows to sRGB.
    auto finished = [&]() -> IoResult {
        if (profile.ready() && bpp == 24)
            for (int32_t y = 0; y < height; ++y) profile.apply(out.topRow(y), out.topRow(y), static_cast<size_t>(width));
        return {};
    };
    if (IoResult r = createInputBitmap(out, width, height, bpp, quads, ROW_ORDER_TOP_DOWN, info); !r) return r;
#if defined(CLP_HAVE_ISAL)
    if (bpp == 24 && !h.alpha && !h.interlaced && h.bitDepth == 8 && h.colourType == PNG_COLOR_TYPE_RGB) {
        if (std::string why = readRgbRows(file.get(), out, width, height); !why.empty()) {
            out.reset();
            return {"damaged PNG: " + why};
        }
        return finished();
    }
#endif
    if (direct) {
        for (int32_t y = 0; y < height; ++y) rows[static_cast<size_t>(y)] = out.topRow(y);
        if (!readBody(s.png, s.info, rows.data())) {
            out.reset();
            return {std::string("damaged PNG: ") + error.message};
        }
        return finished();
    }
    auto copyRow = [&](uint8_t* dst, const uint8_t* src) {
        if (h.alpha) {
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t* s = src + 4 * x;
                if (s[3] != 255) info.flattened = true;
                dst[3 * x] = over(s[0], s[3], bg.blue);
                dst[3 * x + 1] = over(s[1], s[3], bg.green);
                dst[3 * x + 2] = over(s[2], s[3], bg.red);
            }
        } else if (bpp == 24) {
            std::memcpy(dst, src, static_cast<size_t>(width) * 3);
        } else {
            packInto(dst, src, width, bpp);
        }
    };
    if (rowByRow && h.interlaced) {
        // Adam7: where each pass starts and how far apart its pixels lie.
        static const int32_t kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        std::vector<uint8_t> row(h.rowBytes);
        for (const auto& p : kPasses) {
            const int32_t x0 = p[0], y0 = p[1], dx = p[2], dy = p[3];
            if (x0 >= width || y0 >= height) continue;  // an empty pass, which libpng skips too
            const int32_t passWidth = (width - x0 + dx - 1) / dx;
            for (int32_t y = y0; y < height; y += dy) {
                if (!readRow(s.png, row.data())) {
                    out.reset();
                    return {std::string("damaged PNG: ") + error.message};
                }
                uint8_t* dst = out.topRow(y);
                for (int32_t i = 0; i < passWidth; ++i) {
                    const int32_t x = x0 + i * dx;
                    if (h.alpha) {
                        const uint8_t* px = row.data() + 4 * static_cast<size_t>(i);
                        if (px[3] != 255) info.flattened = true;
                        dst[3 * x] = over(px[0], px[3], bg.blue);
                        dst[3 * x + 1] = over(px[1], px[3], bg.green);
                        dst[3 * x + 2] = over(px[2], px[3], bg.red);
                    } else {
                        const uint64_t bit = static_cast<uint64_t>(x) * bpp;
                        dst[bit / 8] = static_cast<uint8_t>(dst[bit / 8] | (row[i] << (8 - bpp - bit % 8)));
                    }
                }
            }
        }
        if (!readEnd(s.png)) {
            out.reset();
            return {std::string("damaged PNG: ") + error.message};
        }
        return finished();
    }
    if (rowByRow) {
        std::vector<uint8_t> row(h.rowBytes);
        for (int32_t y = 0; y < height; ++y) {
            if (!readRow(s.png, row.data())) {
                out.reset();
                return {std::string("damaged PNG: ") + error.message};
            }
            copyRow(out.topRow(y), row.data());
        }
        if (!readEnd(s.png)) {
            out.reset();
            return {std::string("damaged PNG: ") + error.message};
        }
        return finished();
    }
    for (int32_t y = 0; y < height; ++y) copyRow(out.topRow(y), rows[static_cast<size_t>(y)]);
    return finished();
}

}  // namespace clptool

#else  // no libpng in this build

namespace clptool {

// Windows writes PNG through its own codecs (wicio.cpp), as a whole picture.
#if !defined(CLP_HAVE_WIC)
bool pngSupported() { return false; }
std::string pngLibraryVersion() { return "not built in"; }

IoResult writePng(const ImageView&, const std::filesystem::path&, int) {
    return {"this clptool was built without PNG support; write .bmp instead", true};
}

IoResult readPng(const std::filesystem::path&, KernelBitmap&, ReadInfo&) {
    return {"this clptool was built without PNG support; read .bmp instead", true};
}
#endif

struct PngRowWriter::State {};
PngRowWriter::PngRowWriter(int, int32_t, int32_t) {}
PngRowWriter::~PngRowWriter() = default;
bool PngRowWriter::takes(int32_t, bool) { return false; }
IoResult PngRowWriter::begin(int32_t, int32_t, int32_t, const std::vector<uint8_t>&, bool) {
    return {"this clptool was built without PNG support; write .bmp instead", true};
}
IoResult PngRowWriter::row(int32_t, const uint8_t*, size_t) { return {"no PNG support", true}; }
IoResult PngRowWriter::finish(const std::filesystem::path&) { return {"no PNG support", true}; }

}  // namespace clptool

#endif
