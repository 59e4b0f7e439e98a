/*
 * Turns a stream of decoded rows into an image file, by one of two RowStream sinks that share the
 * same order of calls: begin, the rows, then finish or discard. The BMP sink asks the OutputFile
 * for its path in begin, the PNG sink not before finish. Both commit the file only after the
 * writer has succeeded. A failed begin or row just returns its error and leaves the cleaning up to
 * discard.
 */
#include "rowoutput.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "commandsteps.h"

namespace clptool {

namespace {

class BmpOutput final : public ImageOutput {
public:
    BmpOutput(OutputFile& out, int32_t xPpm, int32_t yPpm) : out_(out), xPpm_(xPpm), yPpm_(yPpm) {}
    IoResult begin(int32_t width, int32_t height, int32_t bitsPerPixel, const std::vector<uint8_t>& palette,
                   bool bottomUp) override {
        IoResult failure;
        std::filesystem::path to = out_.writePath(failure);
        // An empty path is the sign of failure; the reason is then in `failure`.
        if (to.empty()) return failure;
        writer_.emplace(to);
        writer_->setResolution(xPpm_, yPpm_);
        return writer_->begin(width, height, bitsPerPixel, palette, bottomUp);
    }
    IoResult row(int32_t index, const uint8_t* bytes, size_t length) override {
        return writer_ ? writer_->row(index, bytes, length) : IoResult{"rows before the start", true};
    }
    IoResult finish() override {
        if (!writer_) return {"no rows", true};
        IoResult r = writer_->finish();
        // Commit runs only on a finished file, and an error from either step ends in discard.
        if (r) r = out_.commit();
        if (!r) discard();
        return r;
    }
    void discard() override {
        if (writer_) writer_->discard();
        out_.discard();
    }

private:
    OutputFile& out_;
    std::optional<BmpRowWriter> writer_;
    int32_t xPpm_, yPpm_;
};

// PNG rows run from the top of the picture: a bottom-up load is compressed
// band by band as it comes and written once its last row is in; what the
// streaming writer does not take is held whole until then.
class PngOutput final : public ImageOutput {
public:
    PngOutput(OutputFile& out, int level, int32_t xPpm, int32_t yPpm)
        : out_(out), level_(level), xPpm_(xPpm), yPpm_(yPpm) {}
    IoResult begin(int32_t width, int32_t height, int32_t bitsPerPixel, const std::vector<uint8_t>& palette,
                   bool bottomUp) override {
        // This writer needs no path yet: it gets one in finish, so a load that fails midway has
        // not asked for an output.
        if (PngRowWriter::takes(bitsPerPixel, bottomUp)) {
            rising_.emplace(level_, xPpm_, yPpm_);
            return rising_->begin(width, height, bitsPerPixel, palette, bottomUp);
        }
        palette_ = palette;
        bottomUp_ = bottomUp;
        // Rows are stored under the index they arrive with, not flipped; bottomUp_ goes into the
        // ImageView in finish to tell the writer which way they run.
        const int32_t status = held_.create(width, height, bitsPerPixel, nullptr, 0, ROW_ORDER_BOTTOM_UP);
        // Out of memory only when the machine has none: beyond the kernel's limit is the picture's doing.
        if (status == CLP_NO_MEMORY && !beyondBitmapLimit(width, height, bitsPerPixel)) return {"out of memory", true};
        if (status != CLP_OK) return {"image too large to hold (status " + std::to_string(status) + ")", true};
        return {};
    }
    IoResult row(int32_t index, const uint8_t* bytes, size_t length) override {
        if (rising_) return rising_->row(index, bytes, length);
        uint8_t* to = held_.row(index);
        if (!to) return {"row out of turn", true};
        // The shorter length wins, so neither buffer is overrun: with 12-byte lines, a 16-byte row
        // gives its first 12 bytes and a 9-byte row leaves the last 3 as they were.
        std::memcpy(to, bytes, std::min(length, static_cast<size_t>(held_.bytesPerLine())));
        return {};
    }
    IoResult finish() override {
        if (rising_) {
            IoResult r;
            std::filesystem::path to = out_.writePath(r);
            // When there is no path, r already holds the error, so writing and commit are both
            // passed over and the output is discarded.
            if (!to.empty()) r = rising_->finish(to);
            if (r) r = out_.commit();
            if (!r) out_.discard();
            rising_.reset();
            return r;
        }
        if (!held_.live()) return {"no rows", true};
        ImageView v;
        v.width = held_.width();
        v.height = held_.height();
        v.bitsPerPixel = held_.bitsPerPixel();
        v.stride = held_.bytesPerLine();
        v.palette = palette_;
        // The view only points at held_, which therefore must not be reset until writeImage has
        // returned.
        v.bitmap = &held_;
        v.bottomUp = bottomUp_;
        v.xPelsPerMeter = xPpm_;
        v.yPelsPerMeter = yPpm_;
        IoResult r;
        std::filesystem::path to = out_.writePath(r);
        if (!to.empty()) r = writeImage(v, to, ImageKind::Png, level_);
        if (r) r = out_.commit();
        if (!r) out_.discard();
        held_.reset();
        return r;
    }
    void discard() override {
        rising_.reset();
        held_.reset();
        out_.discard();
    }

private:
    OutputFile& out_;
    int level_;
    int32_t xPpm_, yPpm_;
    // Set only when begin chose the streaming writer; row and finish test it to tell which of the
    // two ways this picture goes.
    std::optional<PngRowWriter> rising_;
    KernelBitmap held_;
    std::vector<uint8_t> palette_;
    bool bottomUp_ = true;
};

}  // namespace

std::unique_ptr<ImageOutput> makeImageOutput(OutputFile& out, ImageKind kind, int pngLevel, int32_t xPelsPerMeter,
                                             int32_t yPelsPerMeter) {
    // Every kind other than Bmp gets the PNG sink.
    if (kind == ImageKind::Bmp) return std::make_unique<BmpOutput>(out, xPelsPerMeter, yPelsPerMeter);
    return std::make_unique<PngOutput>(out, pngLevel, xPelsPerMeter, yPelsPerMeter);
}

}  // namespace clptool
