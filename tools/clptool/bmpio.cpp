// BMP files: written from a kernel bitmap as a plain DIB; read at their own
// depth. Uncompressed and bit-field files are read here, RLE files through
// our kernel's memory-file decoder.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "background.h"
#include "clpbytes.h"
#include "clpchecked.h"
#include "clpdib.h"
#include "imageio.h"
#include "inputlimits.h"
#include "messages.h"
#include "platform.h"
#include "writebehind.h"
#include "zkhost.h"

namespace clptool {

namespace {

// One channel of a bit-field pixel, scaled to 8 bits.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    explicit Channel(uint32_t m) : mask(m) {
        if (!m) return;
        while (!((m >> shift) & 1)) ++shift;
        while (bits + shift < 32 && ((m >> (shift + bits)) & 1)) ++bits;
    }
    uint8_t get(uint32_t v) const {
        if (!bits) return 0;
        uint32_t x = (v & mask) >> shift;
        if (bits >= 8) return static_cast<uint8_t>(x >> (bits - 8));
        // Repeat the bits to fill 8 (5 bits: abcde -> abcdeabc).
        uint32_t out = 0;
        int filled = 0;
        while (filled < 8) {
            out = (out << bits) | x;
            filled += bits;
        }
        return static_cast<uint8_t>(out >> (filled - 8));
    }
};

}  // namespace

namespace {

// 32-bit images are written with a BITMAPV4HEADER and bit fields, so that
// their alpha can be told: blue, green, red, alpha bytes, the alpha mask set
// only when the alpha is used (readers then take the image as opaque).
constexpr uint32_t kV4HeaderSize = 108;
constexpr size_t kAlphaMaskAt = 14 + 52;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kLcsSrgb = 0x73524742;  // 'sRGB'

// The file header, information header and full colour table of a plain DIB
// of the image, or why it cannot be written as one.
IoResult bmpHead(int32_t width, int32_t height, int bpp, const std::vector<uint8_t>& palette,
                 bool alpha, int32_t xPelsPerMeter, int32_t yPelsPerMeter, std::vector<uint8_t>& head) {
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return {"cannot write " + std::to_string(bpp) + "-bit images as BMP", true};
    if (width <= 0 || height <= 0) return {"empty image"};
    std::vector<uint8_t> quads;
    if (bpp <= 8) {
        quads = palette;
        quads.resize(size_t{4} << bpp, 0);  // the full table: indices past the palette are black
    }
    const uint64_t stride = clpDibStride(static_cast<uint64_t>(width), static_cast<uint32_t>(bpp));
    const uint64_t pixelBytes = stride * static_cast<uint64_t>(height);
    const uint32_t infoSize = bpp == 32 ? kV4HeaderSize : 40;
    const uint64_t offBits = 14 + infoSize + quads.size();
    if (offBits + pixelBytes > 0xFFFFFFFFu) return {"image too large for BMP"};

    // Fields not written stay 0: the reserved words, biClrUsed and
    // biClrImportant, and the V4 endpoints and gammas, unused for sRGB.
    head.assign(static_cast<size_t>(offBits), 0);
    uint8_t* h = head.data();
    h[0] = 'B';
    h[1] = 'M';
    writeU32le(h + 2, static_cast<uint32_t>(offBits + pixelBytes));
    writeU32le(h + 10, static_cast<uint32_t>(offBits));
    writeU32le(h + 14, infoSize);
    writeS32le(h + 18, width);
    writeS32le(h + 22, height);
    writeU16le(h + 26, 1);
    writeU16le(h + 28, static_cast<uint16_t>(bpp));
    writeU32le(h + 30, bpp == 32 ? kBiBitfields : 0);  // BI_RGB; 16 bits are 5-5-5 as delivered
    writeU32le(h + 34, static_cast<uint32_t>(pixelBytes));
    writeS32le(h + 38, xPelsPerMeter);  // 0: not known
    writeS32le(h + 42, yPelsPerMeter);
    if (bpp == 32) {
        writeU32le(h + 54, 0x00FF0000);
        writeU32le(h + 58, 0x0000FF00);
        writeU32le(h + 62, 0x000000FF);
        writeU32le(h + kAlphaMaskAt, alpha ? 0xFF000000 : 0);
        writeU32le(h + 70, kLcsSrgb);
    }
    std::copy(quads.begin(), quads.end(), h + 14 + infoSize);
    return {};
}

// The system's reason, taken before any clean-up can change errno; the
// caller names the output.
IoResult cannotCreate(const std::filesystem::path&) { return {"cannot write: " + platform::lastErrorText(), false, true}; }
IoResult writeFailed() { return {"cannot write: " + platform::lastErrorText(), false, true}; }

// Large enough that a row costs no system call of its own, small enough to
// stay in the processor's cache between the copy in and the write out. Each
// buffer is fresh memory, whose pages cost about 0.4 ms a MiB to bring in
// here, and the first must be full before anything is written: 256 KiB
// took a 16 MiB file about 1 ms less than 1 MiB did.
constexpr size_t kWriteBuffer = size_t{1} << 18;
// Files larger than this are written on a second thread: the rows of one
// buffer are made while the last goes to the system. Below it a thread
// costs more than it saves.
constexpr uint64_t kWriteBehindFrom = uint64_t{2} << 20;

}  // namespace

IoResult writeBmp(const ImageView& image, const std::filesystem::path& path) {
    const int bpp = image.bitsPerPixel;
    std::vector<uint8_t> head;
    if (IoResult r = bmpHead(image.width, image.height, bpp, image.palette, alphaUsed(image),
                             image.xPelsPerMeter, image.yPelsPerMeter, head);
        !r)
        return r;
    const uint64_t stride = clpDibStride(static_cast<uint64_t>(image.width), static_cast<uint32_t>(bpp));

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::openOutput(path), &std::fclose);
    if (!f) return cannotCreate(path);
    platform::reserveOutput(f.get(), head.size() + stride * static_cast<uint64_t>(image.height));
    bool ok = std::fwrite(head.data(), 1, head.size(), f.get()) == head.size();
    std::vector<uint8_t> row(static_cast<size_t>(stride), 0);
    const size_t copy = std::min<size_t>(row.size(), static_cast<size_t>(image.stride));
    for (int32_t i = 0; ok && i < image.height; ++i) {
        // A DIB stores the bottom row first.
        std::memcpy(row.data(), image.row(image.height - 1 - i), copy);
        ok = std::fwrite(row.data(), 1, row.size(), f.get()) == row.size();
    }
    ok = ok && std::fflush(f.get()) == 0;
    if (!ok) return writeFailed();
    if (std::fclose(f.release()) != 0) return writeFailed();
    return {};
}

BmpRowWriter::BmpRowWriter(std::filesystem::path path) : path_(std::move(path)) {}

BmpRowWriter::~BmpRowWriter() {
    stopWriting();
    if (file_) std::fclose(file_);
}

// Waits for the write under way, if any, and ends the writer thread.
void BmpRowWriter::stopWriting() { behind_.reset(); }

IoResult BmpRowWriter::begin(int32_t width, int32_t height, int32_t bitsPerPixel,
                             const std::vector<uint8_t>& palette, bool bottomUp) {
    if (begun_) return {"rows begun twice", true};
    begun_ = true;
    width_ = width;
    height_ = height;
    bitsPerPixel_ = bitsPerPixel;
    bottomUp_ = bottomUp;
    palette_ = palette;
    std::vector<uint8_t> head;
    // The alpha mask is written and taken back at the end if no row used it.
    if (IoResult r = bmpHead(width, height, bitsPerPixel, palette, true, xPelsPerMeter_, yPelsPerMeter_, head);
        !r)
        return r;
    stride_ = static_cast<size_t>(clpDibStride(static_cast<uint64_t>(width), static_cast<uint32_t>(bitsPerPixel)));
    if (!bottomUp) {
        // A DIB stores the bottom row first: hold the rows until the last.
        int32_t status = held_.create(width, height, bitsPerPixel, nullptr, 0, ROW_ORDER_TOP_DOWN);
        if (status != CLP_OK)
            return {(status == CLP_NO_MEMORY ? "out of memory" : "image too large") + statusSuffix(status), true};
        return {};
    }
    file_ = platform::openOutput(path_);
    if (!file_) return cannotCreate(path_);
    // Our buffer decides the writes; the stream's own would only split them.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    // No larger than the file: a small picture (one of thousands in --all)
    // need not clear a megabyte.
    const uint64_t whole = head.size() + uint64_t{stride_} * static_cast<uint64_t>(height);
    platform::reserveOutput(file_, whole);
    buffer_.resize(static_cast<size_t>(std::max<uint64_t>(head.size(), std::min<uint64_t>(kWriteBuffer, whole))));
    std::memcpy(buffer_.data(), head.data(), head.size());
    used_ = head.size();
    // A second thread only where the run may have one (-j 1 allows none).
    if (whole > kWriteBehindFrom && stride_ <= buffer_.size() && zkHostWorkerThreads() > 1) {
        std::FILE* f = file_;
        behind_ = std::make_unique<WriteBehind>([this, f](const uint8_t* bytes, size_t size) {
            if (std::fwrite(bytes, 1, size, f) == size) return true;
            behindFailed_ = writeFailed();  // this thread's errno; read once the write is over
            return false;
        });
        if (!behind_->running()) behind_.reset();
    }
    return {};
}

IoResult BmpRowWriter::flush() {
    if (behind_) {
        if (used_ && !behind_->hand(buffer_, used_)) return behindFailed_;
        used_ = 0;
        return {};
    }
    if (used_ && std::fwrite(buffer_.data(), 1, used_, file_) != used_) return writeFailed();
    used_ = 0;
    return {};
}

IoResult BmpRowWriter::row(int32_t index, const uint8_t* bytes, size_t length) {
    if (!begun_ || index != rows_ || index >= height_) return {"row out of turn", true};
    ++rows_;
    const size_t copy = std::min(stride_, length);
    if (!bottomUp_) {
        // Stored row i is delivered row i; the view below turns them over.
        std::memcpy(held_.row(index), bytes, copy);
        return {};
    }
    if (bitsPerPixel_ == 32 && !(alphaNotZero_ && alphaNotOpaque_)) {
        for (size_t i = 3; i < copy && i < 4 * static_cast<size_t>(width_); i += 4) {
            alphaNotZero_ = alphaNotZero_ || bytes[i] != 0;
            alphaNotOpaque_ = alphaNotOpaque_ || bytes[i] != 0xFF;
        }
    }
    if (used_ + stride_ > buffer_.size())
        if (IoResult r = flush(); !r) return r;
    if (stride_ > buffer_.size()) {
        if (copy == stride_) {
            if (std::fwrite(bytes, 1, stride_, file_) != stride_) return writeFailed();
            return {};
        }
        buffer_.resize(stride_);
    }
    uint8_t* to = buffer_.data() + used_;
    std::memcpy(to, bytes, copy);
    if (copy < stride_) std::memset(to + copy, 0, stride_ - copy);
    used_ += stride_;
    return {};
}

IoResult BmpRowWriter::finish() {
    if (!begun_ || rows_ != height_) return {"incomplete rows", true};
    if (!bottomUp_) {
        ImageView view;
        view.width = width_;
        view.height = height_;
        view.bitsPerPixel = bitsPerPixel_;
        view.stride = held_.bytesPerLine();
        view.palette = palette_;
        view.bitmap = &held_;
        view.bottomUp = false;
        view.xPelsPerMeter = xPelsPerMeter_;
        view.yPelsPerMeter = yPelsPerMeter_;
        return writeBmp(view, path_);
    }
    if (IoResult r = flush(); !r) return r;
    if (behind_) {
        if (!behind_->drain()) return behindFailed_;
        stopWriting();
    }
    if (bitsPerPixel_ == 32 && !(alphaNotZero_ && alphaNotOpaque_)) {
        const uint8_t none[4] = {0, 0, 0, 0};
        if (std::fseek(file_, static_cast<long>(kAlphaMaskAt), SEEK_SET) != 0 ||
            std::fwrite(none, 1, sizeof none, file_) != sizeof none)
            return writeFailed();
    }
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) return writeFailed();
    return {};
}

void BmpRowWriter::discard() {
    stopWriting();
    if (file_) std::fclose(file_);
    file_ = nullptr;
    held_.reset();
}

namespace {

// A BMP file read front to back: the head (headers, masks, colour table) is
// kept in `bytes`, the pixel rows go straight to where they are wanted, so that
// a large picture is never held twice.
class BmpInput {
public:
    explicit BmpInput(const std::filesystem::path& path)
        : buffer_(size_t{1} << 20), file_(platform::openFile(path, "rb"), &std::fclose) {
        if (!file_) return;
        std::setvbuf(file_.get(), buffer_.data(), _IOFBF, buffer_.size());
        std::error_code ec;
        size_ = std::filesystem::file_size(path, ec);
        if (ec) size_ = UINT64_MAX;  // not known: read until the file ends
    }
    bool opened() const { return file_ != nullptr; }
    bool failed() const { return file_ && std::ferror(file_.get()); }
    uint64_t size() const { return size_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    // Holds the first min(n, size) bytes of the file in bytes(); where the file
    // ends sooner, size() becomes what it held.
    void keep(uint64_t n) {
        n = std::min(n, size_);
        while (bytes_.size() < n) {
            const size_t have = bytes_.size();
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n - have, size_t{1} << 24));
            bytes_.resize(have + want);
            const size_t got = std::fread(bytes_.data() + have, 1, want, file_.get());
            bytes_.resize(have + got);
            if (got < want) {
                size_ = bytes_.size();
                break;
            }
        }
    }
    // The next `n` bytes from `offset` on (offsets only grow), from the head
    // where it holds them, else from the file; false where the file ends sooner.
    bool take(uint64_t offset, uint8_t* to, size_t n) {
        size_t done = 0;
        if (offset < bytes_.size()) {
            done = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - offset));
            std::memcpy(to, bytes_.data() + offset, done);
        }
        if (done == n) return true;
        if (!skipTo(offset + done)) return false;
        const size_t got = std::fread(to + done, 1, n - done, file_.get());
        position_ += got;
        return got == n - done;
    }

private:
    bool skipTo(uint64_t offset) {
        if (position_ < bytes_.size()) position_ = bytes_.size();
        uint8_t scratch[4096];
        while (position_ < offset) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(offset - position_, sizeof scratch));
            const size_t got = std::fread(scratch, 1, want, file_.get());
            position_ += got;
            if (got < want) return false;
        }
        return true;
    }
    std::vector<char> buffer_;  // the stream's buffer: outlives file_
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    std::vector<uint8_t> bytes_;
    uint64_t size_ = 0;
    uint64_t position_ = 0;  // of the file, once past the head
};

}  // namespace

IoResult readBmp(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info) {
    BmpInput input(path);
    if (!input.opened()) return {"cannot open: " + platform::lastErrorText()};
    auto readFailed = [&]() -> IoResult { return {"read failed: " + platform::lastErrorText()}; };
    input.keep(14 + 12);
    if (input.failed()) return readFailed();
    uint64_t size = input.size();
    if (size < 14 + 12 || input.bytes()[0] != 'B' || input.bytes()[1] != 'M') return {"damaged BMP: too short"};
    const uint32_t headerSize = readU32le(input.bytes().data() + 14);
    // Everything the head can hold: the header, masks and the largest colour table.
    input.keep(std::max<uint64_t>(14 + 40 + 12, 14 + uint64_t{headerSize} + 16 + 256 * 4));
    if (input.failed()) return readFailed();
    size = input.size();
    const uint8_t* p = input.bytes().data();
    const uint64_t offBits = readU32le(p + 10);
    if (headerSize < 12 || 14 + static_cast<uint64_t>(headerSize) > size) return {"damaged BMP: bad header"};

    int64_t width = 0, height = 0;
    int bits = 0;
    uint32_t compression = 0, clrUsed = 0;
    uint64_t paletteAt = 14 + static_cast<uint64_t>(headerSize);
    int quadSize = 4;
    uint32_t masks[4] = {0, 0, 0, 0};
    bool haveMasks = false;
    // OS/2 2.x headers: the fields of the 40-byte one as far as they go;
    // their compressions 3 and 4 are Huffman and RLE24, not bit fields.
    const bool os2 = clpDibHeaderKind(headerSize) == ClpDibHeader::Os2;
    if (headerSize == 12) {
        width = readU16le(p + 18);
        height = readU16le(p + 20);
        bits = readU16le(p + 24);
        quadSize = 3;
    } else if (headerSize >= 16) {
        // A field the header is too short for reads as 0.
        auto field = [&](uint64_t at) { return 14 + uint64_t{headerSize} >= at + 4 ? readU32le(p + at) : 0u; };
        width = readS32le(p + 18);
        height = readS32le(p + 22);
        bits = readU16le(p + 28);
        compression = field(30);
        info.xPelsPerMeter = static_cast<int32_t>(field(38));
        info.yPelsPerMeter = static_cast<int32_t>(field(42));
        clrUsed = field(46);
        if (os2 && (compression == 3 || compression == 4))
            return {std::string("unsupported OS/2 BMP compression (") + (compression == 3 ? "Huffman" : "RLE24") + ")"};
        if (compression == 3 || compression == 6) {
            // Masks stand inside a longer header, or right behind a 40-byte one.
            uint64_t at = 14 + 40;
            if (headerSize == 40) paletteAt += compression == 6 ? 16 : 12;
            if (at + 12 > size) return {"damaged BMP: truncated bit fields"};
            masks[0] = readU32le(p + at);
            masks[1] = readU32le(p + at + 4);
            masks[2] = readU32le(p + at + 8);
            // The alpha mask: inside a header of 56 bytes or more, or the
            // fourth one behind a 40-byte header with BI_ALPHABITFIELDS.
            if ((headerSize >= 56 || compression == 6) && at + 16 <= size) masks[3] = readU32le(p + at + 12);
            haveMasks = true;
        }
    } else {
        return {"unsupported BMP header of " + std::to_string(headerSize) + " bytes"};
    }
    info.sourceBitsPerPixel = bits;
    // Decided from the header alone: an RLE stream of a few bytes can claim any size.
    if (auto why = pixelLimitRefusal(width, height < 0 ? -height : height, info.maxPixels, kSavedRowPixels)) return {*why};

    if (compression == 1 || compression == 2) {
        // No row to give the save, which would write a file decode refuses.
        if (width <= 0 || height == 0 || height == INT32_MIN) return {"damaged BMP: bad size"};
        // RLE8 and RLE4: our kernel's decoder reads the whole memory file.
        input.keep(UINT64_MAX);
        if (input.failed()) return readFailed();
        int32_t status = out.loadBmp(input.bytes().data(), input.bytes().size());
        if (status == CLP_NO_MEMORY)
            return beyondBitmapLimit(width, height, bits) ? IoResult{"image too large"} : IoResult{"out of memory", true};
        if (status != CLP_OK) return {"damaged BMP: its RLE data does not decode" + statusSuffix(status)};
        out.record()->xResolution = info.xPelsPerMeter;
        out.record()->yResolution = info.yPelsPerMeter;
        return {};
    }
    if (compression == 4 || compression == 5)
        return {std::string("a BMP holding a ") + (compression == 4 ? "JPEG" : "PNG") +
                " image, which clptool does not read: convert it first"};
    if (compression != 0 && compression != 3 && compression != 6)
        return {"unsupported BMP compression " + std::to_string(compression)};
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return {"unsupported BMP depth of " + std::to_string(bits) + " bits"};
    if (haveMasks && bits != 16 && bits != 32) return {"damaged BMP: bit fields at " + std::to_string(bits) + " bits"};
    if (width <= 0 || height == 0 || height == INT32_MIN) return {"damaged BMP: bad size"};
    const bool topDown = height < 0;
    const int64_t rows = topDown ? -height : height;

    std::vector<uint8_t> quads;
    if (bits <= 8) {
        uint64_t count = clrUsed ? clrUsed : (uint64_t{1} << bits);
        count = std::min<uint64_t>(count, uint64_t{1} << bits);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t at = paletteAt + i * quadSize;
            if (at + quadSize > size) break;
            quads.insert(quads.end(), {p[at], p[at + 1], p[at + 2], 0});
        }
    }

    const uint64_t stride = clpDibStride(static_cast<uint64_t>(width), static_cast<uint32_t>(bits));
    uint64_t pixelBytes = 0;
    if (stride > zkHostBitmapLimit() || !clpMulU64(stride, static_cast<uint64_t>(rows), &pixelBytes) ||
        pixelBytes > zkHostBitmapLimit())
        return {"image too large"};
    if (!clpWithin(offBits, pixelBytes, size)) return {"damaged BMP: truncated pixel data"};

    // 16-bit pixels become 24-bit; 32-bit bit fields become plain 32-bit BGRX.
    const int outBits = bits == 16 ? 24 : bits;
    if (IoResult r = createInputBitmap(out, static_cast<int32_t>(width), static_cast<int32_t>(rows), outBits, quads,
                                       topDown ? ROW_ORDER_TOP_DOWN : ROW_ORDER_BOTTOM_UP, info);
        !r)
        return r;

    if (!haveMasks && bits == 16) {
        masks[0] = 0x7C00;
        masks[1] = 0x03E0;
        masks[2] = 0x001F;
    }
    const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
    const Colour& bg = info.background;
    const bool hasAlpha = masks[3] != 0;
    const size_t copy = std::min<size_t>(static_cast<size_t>(stride), static_cast<size_t>(out.bytesPerLine()));
    const bool converted = bits == 16 || (bits == 32 && haveMasks);
    std::vector<uint8_t> scratch(converted || copy < stride ? static_cast<size_t>(stride) : 0);
    for (int64_t i = 0; i < rows; ++i) {
        // File row i is stored row i in both orders: the record's order says which end it is.
        uint8_t* dst = out.row(static_cast<int32_t>(i));
        const uint64_t at = offBits + stride * static_cast<uint64_t>(i);
        if (scratch.empty()) {
            // The row as it is, read straight into its place.
            if (!input.take(at, dst, copy)) return input.failed() ? readFailed() : IoResult{"damaged BMP: truncated pixel data"};
            continue;
        }
        if (!input.take(at, scratch.data(), scratch.size()))
            return input.failed() ? readFailed() : IoResult{"damaged BMP: truncated pixel data"};
        const uint8_t* src = scratch.data();
        if (bits == 16 || (bits == 32 && haveMasks)) {
            const int out = outBits / 8;
            for (int64_t x = 0; x < width; ++x) {
                const uint32_t v = bits == 16 ? readU16le(src + 2 * x) : readU32le(src + 4 * x);
                uint8_t* d = dst + out * x;
                d[0] = blue.get(v);
                d[1] = green.get(v);
                d[2] = red.get(v);
                if (out == 4) d[3] = 0;
                if (!hasAlpha) continue;
                const unsigned a = alpha.get(v);
                if (a == 255) continue;
                info.flattened = true;
                d[0] = over(d[0], a, bg.blue);
                d[1] = over(d[1], a, bg.green);
                d[2] = over(d[2], a, bg.red);
            }
        } else {
            std::memcpy(dst, src, copy);
        }
    }
    return {};
}

}  // namespace clptool
