// The netpbm formats read natively: PBM, PGM and PPM, plain (P1-P3) and raw
// (P4-P6), and PAM (P7), with up to 16 bits a sample. Rows are read one at a
// time straight into the kernel bitmap; the file must hold every row the
// header promises before anything is allocated for them.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "background.h"
#include "clpchecked.h"
#include "clpdib.h"
#include "imageio.h"
#include "inputlimits.h"
#include "platform.h"

namespace clptool {

namespace {

// What the header says. `channels`: 1 grey (or bits, for PBM), 2 grey and
// alpha, 3 RGB, 4 RGB and alpha.
struct PnmHeader {
    char kind = 0;  // '1' .. '7'
    uint64_t width = 0, height = 0;
    unsigned maxval = 1;
    int channels = 1;
    bool bits = false;       // PBM: 1 is black
    bool plain = false;      // P1-P3: samples as decimal text
};

class PnmInput {
public:
    explicit PnmInput(const std::filesystem::path& path)
        : buffer_(size_t{1} << 20), file_(platform::openFile(path, "rb"), &std::fclose) {
        if (!file_) return;
        std::setvbuf(file_.get(), buffer_.data(), _IOFBF, buffer_.size());
        std::error_code ec;
        size_ = std::filesystem::file_size(path, ec);
        if (ec) size_ = UINT64_MAX;
    }
    bool opened() const { return file_ != nullptr; }
    bool failed() const { return std::ferror(file_.get()) != 0; }
    uint64_t left() const { return size_ == UINT64_MAX ? UINT64_MAX : size_ - std::min(size_, read_); }
    int get() {
        const int c = std::fgetc(file_.get());
        if (c != EOF) ++read_;
        return c;
    }
    bool take(uint8_t* to, size_t n) {
        const size_t got = std::fread(to, 1, n, file_.get());
        read_ += got;
        return got == n;
    }
    // Skips white space and comments; the next byte stays unread.
    void skipSpace() {
        for (;;) {
            int c = get();
            if (c == '#') {
                while (c != EOF && c != '\n' && c != '\r') c = get();
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
            if (c != EOF) unget(c);
            return;
        }
    }
    // A decimal number after white space; false when none (or past `limit`).
    bool number(uint64_t& out, uint64_t limit) {
        skipSpace();
        int c = get();
        if (c < '0' || c > '9') return false;
        out = 0;
        while (c >= '0' && c <= '9') {
            out = out * 10 + static_cast<unsigned>(c - '0');
            if (out > limit) return false;
            c = get();
        }
        if (c != EOF) unget(c);
        return true;
    }
    // A word of the PAM header (up to white space).
    std::string word() {
        skipSpace();
        std::string w;
        int c = get();
        for (; c != EOF && !std::isspace(c); c = get())
            if (w.size() < 64) w += static_cast<char>(c);
        if (c != EOF) unget(c);  // the line's end stays for restOfLine
        return w;
    }
    void restOfLine() {
        for (int c = get(); c != EOF && c != '\n'; c = get()) {
        }
    }

private:
    void unget(int c) {
        std::ungetc(c, file_.get());
        --read_;
    }
    std::vector<char> buffer_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    uint64_t size_ = 0;
    uint64_t read_ = 0;
};

constexpr uint64_t kMaxSide = 0x7fffffff;

IoResult damaged(const char* why) { return {std::string("damaged netpbm image: ") + why}; }

IoResult readHeader(PnmInput& in, PnmHeader& h) {
    if (in.get() != 'P') return damaged("no P at the start");
    const int k = in.get();
    if (k < '1' || k > '7') return damaged("not P1 to P7");
    h.kind = static_cast<char>(k);
    h.plain = k <= '3';
    uint64_t maxval = 1;
    if (k == '7') {
        uint64_t depth = 0;
        std::string tuple;
        bool end = false;
        for (int fields = 0; fields < 64 && !end; ++fields) {
            const std::string key = in.word();
            if (key == "ENDHDR") {
                end = true;
            } else if (key == "WIDTH") {
                if (!in.number(h.width, kMaxSide)) return damaged("bad WIDTH");
            } else if (key == "HEIGHT") {
                if (!in.number(h.height, kMaxSide)) return damaged("bad HEIGHT");
            } else if (key == "DEPTH") {
                if (!in.number(depth, 4)) return {"unsupported PAM: only depths 1 to 4"};
            } else if (key == "MAXVAL") {
                if (!in.number(maxval, 65535)) return damaged("bad MAXVAL");
            } else if (key == "TUPLTYPE") {
                tuple = in.word();
                in.restOfLine();
            } else if (key.empty()) {
                return damaged("the header ends without ENDHDR");
            } else {
                return damaged(("unknown header line " + key).c_str());
            }
        }
        if (!end) return damaged("the header ends without ENDHDR");
        in.restOfLine();
        if (depth == 0) return damaged("no DEPTH");
        h.channels = static_cast<int>(depth);
        if (!tuple.empty() && tuple != "BLACKANDWHITE" && tuple != "GRAYSCALE" && tuple != "RGB" &&
            tuple != "BLACKANDWHITE_ALPHA" && tuple != "GRAYSCALE_ALPHA" && tuple != "RGB_ALPHA")
            return {"unsupported PAM tuple type " + tuple};
    } else {
        if (!in.number(h.width, kMaxSide) || !in.number(h.height, kMaxSide)) return damaged("bad size");
        h.bits = k == '1' || k == '4';
        h.channels = (k == '3' || k == '6') ? 3 : 1;
        if (!h.bits && !in.number(maxval, 65535)) return damaged("bad maxval");
        // One white-space byte ends the header of the raw formats.
        const int c = in.get();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return damaged("no white space behind the header");
    }
    if (h.width == 0 || h.height == 0) return damaged("no pixels");
    if (maxval == 0) return damaged("a maxval of 0");
    h.maxval = static_cast<unsigned>(maxval);
    return {};
}

// Reads the next sample: decimal text or raw (one or two bytes, big-endian).
struct SampleReader {
    PnmInput& in;
    const PnmHeader& h;
    bool ok = true;
    unsigned next() {
        uint64_t v = 0;
        if (h.kind == '1') {
            // Plain PBM digits need no space between them.
            in.skipSpace();
            const int c = in.get();
            ok = ok && (c == '0' || c == '1');
            return c == '1';
        }
        if (!in.number(v, h.maxval)) ok = false;
        return static_cast<unsigned>(v);
    }
};

// A sample of 0..maxval as 0..255, rounded.
uint8_t scaled(unsigned v, unsigned maxval) {
    if (maxval == 255) return static_cast<uint8_t>(v);
    return static_cast<uint8_t>((static_cast<uint64_t>(std::min(v, maxval)) * 255 + maxval / 2) / maxval);
}

}  // namespace

IoResult readPnm(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info) {
    PnmInput in(path);
    if (!in.opened()) return {"cannot open: " + platform::lastErrorText()};
    PnmHeader h;
    if (IoResult r = readHeader(in, h); !r) return r;
    if (in.failed()) return {"read failed: " + platform::lastErrorText()};

    const bool alpha = h.channels == 2 || h.channels == 4;
    const bool colour = h.channels >= 3;
    // PBM and PAM black-and-white images stay 1 bit, grey 8 bits, the rest 24.
    const bool oneBit = h.bits || (h.kind == '7' && h.maxval == 1 && h.channels == 1);
    const int bpp = oneBit ? 1 : (colour || alpha) ? 24 : 8;
    const int sampleBytes = h.maxval > 255 ? 2 : 1;
    const uint64_t samplesPerRow = h.width * static_cast<uint64_t>(h.channels);
    const uint64_t rawRow = h.bits ? (h.width + 7) / 8 : samplesPerRow * sampleBytes;
    // Plain samples take at least a byte each (two but for the last in P2, P3).
    const uint64_t leastRow = h.plain ? samplesPerRow : rawRow;
    if (leastRow > in.left() / h.height) return damaged("truncated pixel data");
    // After the file's own size: a claim the file cannot hold is damage, not a large picture.
    if (auto why = pixelLimitRefusal(static_cast<int64_t>(h.width), static_cast<int64_t>(h.height), info.maxPixels,
                                       kSavedRowPixels))
        return {*why};
    const uint64_t stride = clpDibStride(h.width, static_cast<uint32_t>(bpp));
    uint64_t bytes = 0;
    if (!clpMulU64(stride, h.height, &bytes) || bytes > zkHostBitmapLimit()) return {"image too large"};

    info.sourceBitsPerPixel = h.bits ? 1 : h.channels * (sampleBytes * 8);
    std::vector<uint8_t> quads;
    if (bpp == 1) {
        // PBM: 1 is black; a PAM sample is a brightness: 1 is white.
        const uint8_t first = h.bits ? 0xFF : 0x00;
        quads = {first, first, first, 0, static_cast<uint8_t>(~first), static_cast<uint8_t>(~first),
                 static_cast<uint8_t>(~first), 0};
    } else if (bpp == 8) {
        for (int i = 0; i < 256; ++i) quads.insert(quads.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 0});
    }
    const auto width = static_cast<int32_t>(h.width), height = static_cast<int32_t>(h.height);
    if (IoResult r = createInputBitmap(out, width, height, bpp, quads, ROW_ORDER_TOP_DOWN, info); !r) return r;

    std::vector<uint8_t> raw(h.plain ? 0 : static_cast<size_t>(rawRow));
    // Raw PBM rows are copied as they are: no samples (32 times the row's bytes).
    std::vector<unsigned> samples(h.bits && !h.plain ? 0 : static_cast<size_t>(samplesPerRow));
    std::vector<uint8_t> bgra(alpha ? static_cast<size_t>(h.width) * 4 : 0);
    SampleReader reader{in, h};
    int32_t rowsRead = 0;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* dst = out.topRow(y);
        if (h.bits && !h.plain) {
            if (!in.take(raw.data(), raw.size())) break;
            std::memcpy(dst, raw.data(), raw.size());
            ++rowsRead;
            continue;
        }
        if (h.plain) {
            for (unsigned& s : samples) s = reader.next();
            if (!reader.ok) break;
        } else {
            if (!in.take(raw.data(), raw.size())) break;
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = sampleBytes == 2 ? (raw[2 * i] << 8 | raw[2 * i + 1]) : raw[i];
        }
        const unsigned m = h.maxval;
        for (int64_t x = 0; x < width; ++x) {
            const unsigned* s = &samples[static_cast<size_t>(x) * h.channels];
            if (bpp == 1) {
                if (s[0]) dst[x / 8] = static_cast<uint8_t>(dst[x / 8] | (0x80 >> (x % 8)));
            } else if (bpp == 8) {
                dst[x] = scaled(s[0], m);
            } else {
                const uint8_t r = scaled(s[0], m), g = colour ? scaled(s[1], m) : r, b = colour ? scaled(s[2], m) : r;
                uint8_t* px = alpha ? &bgra[static_cast<size_t>(x) * 4] : dst + 3 * x;
                px[0] = b;
                px[1] = g;
                px[2] = r;
                if (alpha) px[3] = scaled(s[h.channels - 1], m);
            }
        }
        if (alpha) {
            if (flattenBgra(bgra.data(), width, info.background)) info.flattened = true;
            for (int64_t x = 0; x < width; ++x) std::memcpy(dst + 3 * x, &bgra[static_cast<size_t>(x) * 4], 3);
        }
        if (!reader.ok) break;
        ++rowsRead;
    }
    if (rowsRead == height) return {};
    out.reset();
    if (in.failed()) return {"read failed: " + platform::lastErrorText()};
    return damaged(h.plain ? "a sample that is not a number up to maxval, or the file ends early"
                           : "truncated pixel data");
}

}  // namespace clptool
