// thumbnail: the first picture of a clipboard file, shrunk to fit a square,
// as a PNG. The rows are averaged into the small picture as the load delivers
// them, so that a large picture costs time but never its own size in memory.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "cli.h"
#include "clpdir.h"
#include "commands.h"
#include "filterhost.h"
#include "inputfile.h"
#include "inputlimits.h"
#include "messages.h"
#include "commandsteps.h"
#include "platform.h"
#include "zkhost.h"

namespace clptool {

namespace {

constexpr long kDefaultThumbnailSize = 256;
// The largest freedesktop thumbnail is 1024; beyond it a thumbnail is a decode.
constexpr long kMaxThumbnailSize = 1024;

// Picture rows in, box-filtered RGB rows of `out` out. Source column x goes to
// x * outWidth / width, picture row y to y * outHeight / height, so every
// output pixel averages a whole block of source pixels.
class Shrinker final : public RowStream {
public:
    explicit Shrinker(long size) : size_(size) {}

    IoResult begin(int32_t width, int32_t height, int32_t bitsPerPixel, const std::vector<uint8_t>& palette,
                   bool bottomUp) override {
        if (width <= 0 || height <= 0) return {"empty image"};
        if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 16 &&
            bitsPerPixel != 24 && bitsPerPixel != 32)
            return {"cannot shrink " + std::to_string(bitsPerPixel) + "-bit pixels", true};
        width_ = width;
        height_ = height;
        bitsPerPixel_ = bitsPerPixel;
        bottomUp_ = bottomUp;
        // Fit the longer side to the size; never enlarge.
        const int64_t longer = std::max(width, height);
        const int64_t scaleTo = std::min<int64_t>(size_, longer);
        outWidth_ = static_cast<int32_t>(std::max<int64_t>(1, int64_t{width} * scaleTo / longer));
        outHeight_ = static_cast<int32_t>(std::max<int64_t>(1, int64_t{height} * scaleTo / longer));
        colours_.assign(256 * 3, 0);
        for (size_t i = 0; i < std::min<size_t>(palette.size() / 4, 256); ++i) {
            colours_[3 * i] = palette[4 * i + 2];
            colours_[3 * i + 1] = palette[4 * i + 1];
            colours_[3 * i + 2] = palette[4 * i];
        }
        // 32-bit pictures keep their alpha channel, which the PNG writer
        // keeps where it is used (as decode does); the rest become RGB.
        channels_ = bitsPerPixel == 32 ? 4 : 3;
        if (out_.create(outWidth_, outHeight_, 8 * channels_, nullptr, 0, ROW_ORDER_TOP_DOWN) != CLP_OK)
            return {"out of memory for a " + std::to_string(outWidth_) + " x " + std::to_string(outHeight_) +
                        " thumbnail",
                    true};
        sums_.assign(static_cast<size_t>(outWidth_) * kSums, 0);
        // Source column x goes to x * outWidth / width: output column c takes
        // the run from start_[c] to start_[c + 1], none of them empty, since
        // the output is never wider than the source.
        start_.assign(static_cast<size_t>(outWidth_) + 1, width);
        for (int32_t x = width - 1; x >= 0; --x)
            start_[static_cast<size_t>(int64_t{x} * outWidth_ / width)] = x;
        int32_t widest = 0;
        for (int32_t c = 0; c < outWidth_; ++c)
            widest = std::max(widest, start_[static_cast<size_t>(c) + 1] - start_[static_cast<size_t>(c)]);
        // Palette colours packed in 21-bit fields, added a run at a time: no
        // field carries over while a run is no longer than 2^21 / 255.
        packed_.clear();
        if (widest <= kPackedRun) {
            packed_.resize(256);
            for (size_t i = 0; i < 256; ++i)
                packed_[i] = uint64_t{colours_[3 * i]} | uint64_t{colours_[3 * i + 1]} << 21 |
                             uint64_t{colours_[3 * i + 2]} << 42;
        }
        // True-colour rows are added byte by byte into one row of sums (a
        // loop the compiler vectorises), spread over the columns once per
        // output row.
        if (bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32)
            rowSums_.assign(static_cast<size_t>(width) * (bitsPerPixel == 32 ? 4 : 3), 0);
        rowsSummed_ = 0;
        return {};
    }

    IoResult row(int32_t index, const uint8_t* bytes, size_t length) override {
        const int64_t need = (int64_t{width_} * bitsPerPixel_ + 7) / 8;
        if (static_cast<int64_t>(length) < need) return {"short row", true};
        const int32_t y = bottomUp_ ? height_ - 1 - index : index;
        const int32_t outY = static_cast<int32_t>(int64_t{y} * outHeight_ / height_);
        if (outY != currentY_) {
            flush();
            currentY_ = outY;
        }
        // 16-bit rows are widened once, then read as 24-bit ones.
        int32_t bpp = bitsPerPixel_;
        if (bpp == 16) {
            widened_.resize(3 * static_cast<size_t>(width_));
            zkHostWiden555(bytes, widened_.data(), width_, COLOUR_ORDER_BGR);
            bytes = widened_.data();
            bpp = 24;
        }
        if (bpp == 24 || bpp == 32) {
            uint16_t* sum = rowSums_.data();
            const size_t n = rowSums_.size();
            for (size_t i = 0; i < n; ++i) sum[i] = static_cast<uint16_t>(sum[i] + bytes[i]);
            if (++rowsSummed_ == kMostRowsSummed) spreadRowSums();
        } else if (bpp == 8 && !packed_.empty()) {
            addPackedRow(bytes);
        } else {
            addRow(bytes, bpp);
        }
        return {};
    }

    // After the last row: the picture as the writers take it.
    ImageView finish() {
        flush();
        ImageView v;
        v.width = outWidth_;
        v.height = outHeight_;
        v.bitsPerPixel = 8 * channels_;
        v.stride = out_.bytesPerLine();
        v.bitmap = &out_;
        v.bottomUp = false;
        return v;
    }

private:
    // Adds an indexed row's pixels to their output columns' sums, a run of
    // source columns at a time.
    void addRow(const uint8_t* bytes, int32_t bpp) {
        for (int32_t c = 0; c < outWidth_; ++c) {
            const int32_t x0 = start_[static_cast<size_t>(c)], x1 = start_[static_cast<size_t>(c) + 1];
            uint64_t* s = &sums_[kSums * static_cast<size_t>(c)];
            for (int32_t x = x0; x < x1; ++x) {
                uint8_t rgba[4] = {0, 0, 0, 0};
                pixel(bytes, bpp, x, rgba);
                for (int i = 0; i < 3; ++i) s[i] += rgba[i];
            }
            s[4] += static_cast<uint64_t>(x1 - x0);
        }
    }
    void addPackedRow(const uint8_t* bytes) {
        const uint64_t* packed = packed_.data();
        for (int32_t c = 0; c < outWidth_; ++c) {
            const int32_t x0 = start_[static_cast<size_t>(c)], x1 = start_[static_cast<size_t>(c) + 1];
            uint64_t run = 0;
            for (int32_t x = x0; x < x1; ++x) run += packed[bytes[x]];
            uint64_t* s = &sums_[kSums * static_cast<size_t>(c)];
            s[0] += run & kField;
            s[1] += (run >> 21) & kField;
            s[2] += run >> 42;
            s[4] += static_cast<uint64_t>(x1 - x0);
        }
    }
    // The summed true-colour rows into their output columns' sums.
    void spreadRowSums() {
        if (rowsSummed_ == 0) return;
        const size_t step = bitsPerPixel_ == 32 ? 4 : 3;
        for (int32_t c = 0; c < outWidth_; ++c) {
            const int32_t x0 = start_[static_cast<size_t>(c)], x1 = start_[static_cast<size_t>(c) + 1];
            uint64_t* s = &sums_[kSums * static_cast<size_t>(c)];
            // Each run's sums are zeroed as they are taken, for the next rows.
            uint16_t* p = &rowSums_[static_cast<size_t>(x0) * step];
            uint64_t r = 0, g = 0, b = 0, a = 0;
            for (int32_t x = x0; x < x1; ++x, p += step) {
                b += p[0];
                g += p[1];
                r += p[2];
                if (step == 4) a += p[3];
            }
            std::fill(&rowSums_[static_cast<size_t>(x0) * step], p, uint16_t{0});
            s[0] += r;
            s[1] += g;
            s[2] += b;
            s[3] += a;
            s[4] += static_cast<uint64_t>(x1 - x0) * static_cast<uint64_t>(rowsSummed_);
        }
        rowsSummed_ = 0;
    }

    // R, G, B and, for 32-bit rows, alpha.
    void pixel(const uint8_t* row, int32_t bpp, int32_t x, uint8_t rgb[4]) const {
        switch (bpp) {
        case 1: return colour((row[x >> 3] >> (7 - (x & 7))) & 1, rgb);
        case 4: return colour((row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15, rgb);
        case 8: return colour(row[x], rgb);
        default: {
            const uint8_t* p = row + static_cast<size_t>(x) * (bpp / 8);
            rgb[0] = p[2];
            rgb[1] = p[1];
            rgb[2] = p[0];
            if (bpp == 32) rgb[3] = p[3];
        }
        }
    }
    void colour(unsigned index, uint8_t rgb[3]) const { std::memcpy(rgb, &colours_[3 * index], 3); }

    // The averages of the finished output row go into the picture (BGR or
    // BGRA). Alpha is averaged as a channel of its own, so that a picture
    // whose alpha is all zero (one that does not use it) stays so.
    void flush() {
        if (currentY_ < 0) return;
        spreadRowSums();
        uint8_t* dst = out_.topRow(currentY_);
        for (int32_t x = 0; x < outWidth_; ++x, dst += channels_) {
            uint64_t* s = &sums_[kSums * static_cast<size_t>(x)];
            const uint64_t n = s[4] ? s[4] : 1;
            auto mean = [&](int c) { return static_cast<uint8_t>((s[c] + n / 2) / n); };
            dst[0] = mean(2);
            dst[1] = mean(1);
            dst[2] = mean(0);
            if (channels_ == 4) dst[3] = mean(3);
            std::fill(s, s + kSums, 0);
        }
        currentY_ = -1;
    }

    long size_;
    int32_t width_ = 0, height_ = 0, bitsPerPixel_ = 0;
    std::vector<uint8_t> widened_;  // a 16-bit row as BGR triples
    int32_t outWidth_ = 0, outHeight_ = 0;
    bool bottomUp_ = true;
    int32_t currentY_ = -1;
    std::vector<uint8_t> colours_;   // RGB by palette index
    std::vector<int32_t> start_;     // first source column of each output column, then the width
    static constexpr int32_t kPackedRun = (1 << 21) / 255;
    static constexpr uint64_t kField = (uint64_t{1} << 21) - 1;
    std::vector<uint64_t> packed_;   // 8-bit rows: each palette colour in 21-bit fields
    // True-colour rows: the bytes of the rows since the last spread, added up
    // in 16 bits (twice the bytes of a vector add as 32 bits would take; no
    // sum passes 16 bits before kMostRowsSummed rows).
    static constexpr int32_t kMostRowsSummed = 65535 / 255;
    std::vector<uint16_t> rowSums_;
    int32_t rowsSummed_ = 0;
    static constexpr size_t kSums = 5;
    int channels_ = 3;
    std::vector<uint64_t> sums_;     // R, G, B, A and count per output column
    KernelBitmap out_;
};

const OptionRule kThumbnailOptions[] = {
    {"size", 's', true}, {"max-pixels", 0, true}, {"module", 0, true}, {"help", 'h', false},
    {"quiet", 'q', false}, {"verbose", 'v', false}};

}  // namespace

int commandThumbnail(const std::vector<std::string>& args, const std::filesystem::path& modulePath) {
    ParsedArgs p = parseArgs(args, kThumbnailOptions);
    if (helpAsked(p, "thumbnail")) return EXIT_OK;
    if (!p.error.empty()) return usageError("thumbnail", p.error);
    std::string badVerbosity;
    if (!chooseVerbosity(p, badVerbosity)) return usageError("thumbnail", badVerbosity);
    if (p.positional.size() != 2)
        return usageError("thumbnail", p.positional.size() < 2 ? "needs an input and an output PNG"
                                                               : "takes one input and one output PNG");
    long size = kDefaultThumbnailSize;
    if (const std::string* s = p.value("size")) {
        auto n = parseNumber(*s, 1, kMaxThumbnailSize);
        if (!n)
            return usageError("thumbnail", "-s takes a size from 1 to " + std::to_string(kMaxThumbnailSize) +
                                               ", not '" + *s + "'");
        size = *n;
    }
    uint64_t maxPixels = 0;
    std::string badLimit;
    if (!pixelLimitFrom(p, maxPixels, badLimit)) return usageError("thumbnail", badLimit);
    if (!pngSupported()) {
        std::fputs("clptool thumbnail: this clptool was built without PNG support\n", stderr);
        return EXIT_USAGE;
    }
    const std::filesystem::path inputName = platform::pathFromUtf8(p.positional[0]);
    const std::filesystem::path output = platform::pathFromUtf8(p.positional[1]);
    const std::string what = shownName(inputName, false);
    const std::string outName = shownName(output, true);
    if ((isStdioName(output) || platform::isStandardOutput(output)) && platform::stdoutIsTerminal())
        return usageError("thumbnail", "will not write a binary image to a terminal; redirect the standard output");

    FilterModule module;
    if (!loadChosenModule(p, modulePath, module)) return EXIT_INTERNAL;

    auto fail = [](const std::string& name, const std::string& reason, int code) {
        std::fprintf(stderr, "clptool: %s: %s\n", name.c_str(), reason.c_str());
        return code;
    };
    FileSet inputs;
    inputs.add(inputName);
    OutputRules rules;
    rules.inputs = &inputs;
    rules.intoEmptyFile = true;
    rules.sync = false;  // a cache the desktop makes again should it be lost
    OutputFile out;
    bool skipped = false;
    if (IoResult r = out.prepare(output, rules, skipped); !r) return fail(outName, r.error, EXIT_REFUSED);
    InputFile in;
    if (IoResult r = in.open(inputName, Expect::ClipboardFile); !r)
        return fail(what, r.error, r.internal ? EXIT_INTERNAL : EXIT_REFUSED);
    const std::filesystem::path& input = in.path();
    // What the file claims is set against its size, and the picture against
    // the pixel limit, before anything is allocated for it: a thumbnailer
    // meets whatever lies in a downloads folder.
    const Directory dir = readDirectory(input);
    auto probeRefusal = [&](int32_t status) {
        return refusalFor(status, Stage::Probe, dir.magicOk || !dir.headerComplete);
    };
    // A file the filter draws nothing of is drawn by its first picture, else its best text.
    ZkFileName kernelName = platform::kernelFileName(input);
    std::optional<DirectoryEntry> entry;
    DrawnView drawn;
    if (drawnByHostLayer(dir)) {
        std::string why;
        if (!drawn.open(input, -1, maxPixels, why)) return fail(what, why, EXIT_REFUSED);
        kernelName = drawn.name();
        entry = drawn.entry();
    }
    const CheckedInput checked =
        checkBeforeLoad(module, input, entry ? nullptr : &dir, kernelName, entry, 0, false, maxPixels, nullptr, probeRefusal);
    if (checked.refusal) return fail(what, checked.refusal->reason, checked.refusal->exitCode);
    const ImageDescription& d = checked.description;
    // The output is made only once the whole picture has loaded, and then
    // put in place whole (or copied into the factory's empty file): a
    // damaged file leaves nothing.
    Shrinker shrinker(size);
    LoadResult load = loadImage(module, kernelName, d, shrinker);
    if (!load.ok) return fail(what, load.refusal.reason, load.refusal.exitCode);
    if (!load.streamed)
        return fail(what, load.streamed.error, load.streamed.internal ? EXIT_INTERNAL : EXIT_REFUSED);
    IoResult written;
    const std::filesystem::path to = out.writePath(written);
    if (!to.empty()) written = writeImage(shrinker.finish(), to, ImageKind::Png, 6);
    if (written) written = out.commit();
    if (!written) {
        out.discard();
        return fail(written.output ? outName : what, written.error, written.internal ? EXIT_INTERNAL : EXIT_REFUSED);
    }
    return EXIT_OK;
}

}  // namespace clptool
