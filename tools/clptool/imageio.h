// Reading and writing the images that clptool converts from and to: PNG
// through libpng (when the build has it) and BMP through our own small code.
#ifndef CLPTOOL_IMAGEIO_H
#define CLPTOOL_IMAGEIO_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "background.h"
#include "bitmap.h"

namespace clptool {

enum class ImageKind { Png, Bmp, Unknown };

// By the extension, case ignored: .png, .bmp (and .dib).
ImageKind imageKindOf(const std::filesystem::path& path);
const char* imageKindExtension(ImageKind kind);  // ".png" / ".bmp"

bool pngSupported();
std::string pngLibraryVersion();  // "libpng 1.6.39", or "not built in"

// The outcome of a read or a write: empty `error` on success. `internal`
// marks failures that are not the input's fault (memory, the build);
// `output` those of the output file, which the caller names.
struct IoResult {
    std::string error;
    bool internal = false;
    bool output = false;
    // --no-clobber: a file of the output's name appeared while it was being
    // written, and was left alone.
    bool skipped = false;
    explicit operator bool() const { return error.empty(); }
};

// Takes a load's rows as they arrive, so that the tool need not hold them.
// A load keeps the first failure and passes no rows on after it, so that a
// refusal of the input still comes first.
class RowStream {
public:
    virtual ~RowStream() = default;
    // Before the first row: the image's size and depth, its palette (RGBQUADs)
    // and whether delivered row 0 is the bottom row of the picture.
    virtual IoResult begin(int32_t width, int32_t height, int32_t bitsPerPixel,
                           const std::vector<uint8_t>& palette, bool bottomUp) = 0;
    // Delivered row `index` (0, 1, 2, ... in turn), `length` bytes.
    virtual IoResult row(int32_t index, const uint8_t* bytes, size_t length) = 0;
};

class WriteBehind;

// Writes a BMP file as the rows arrive bottom row first: byte for byte what
// writeBmp writes of the same image, without holding it. Rows that arrive top
// row first are held and written by finish(). Large writes, few system calls;
// for a large file they go out on a second thread while the next rows come.
class BmpRowWriter final : public RowStream {
public:
    explicit BmpRowWriter(std::filesystem::path path);
    ~BmpRowWriter() override;
    BmpRowWriter(const BmpRowWriter&) = delete;
    BmpRowWriter& operator=(const BmpRowWriter&) = delete;

    IoResult begin(int32_t width, int32_t height, int32_t bitsPerPixel,
                   const std::vector<uint8_t>& palette, bool bottomUp) override;
    IoResult row(int32_t index, const uint8_t* bytes, size_t length) override;
    // The resolution the header carries (before begin; 0 when not known).
    void setResolution(int32_t xPelsPerMeter, int32_t yPelsPerMeter) {
        xPelsPerMeter_ = xPelsPerMeter;
        yPelsPerMeter_ = yPelsPerMeter;
    }
    // Every row given: writes what is left and closes the file.
    IoResult finish();
    // Closes the file, whatever state it is in. Removing it is for whoever
    // made it: the name may be a device or a pipe.
    void discard();

private:
    IoResult flush();
    void stopWriting();
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<WriteBehind> behind_;  // writes the full buffers of a large file
    IoResult behindFailed_;                // its first failure, as the writer thread saw it
    std::vector<uint8_t> buffer_;
    size_t used_ = 0;
    size_t stride_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t bitsPerPixel_ = 0;
    int32_t rows_ = 0;
    bool begun_ = false;
    bool bottomUp_ = true;
    // What the 32-bit rows so far held, for alphaUsed's verdict at the end.
    bool alphaNotZero_ = false;
    bool alphaNotOpaque_ = false;
    std::vector<uint8_t> palette_;
    int32_t xPelsPerMeter_ = 0;
    int32_t yPelsPerMeter_ = 0;
    KernelBitmap held_;  // rows that arrive top row first
};

// Writes a PNG as the rows arrive bottom row first: row bands are compressed
// on worker threads while later rows still come, and the file is written
// once the top row is in (PNG starts with it). The file is the one writePng
// writes of the same image, byte for byte. Only for what takes() accepts.
class PngRowWriter final : public RowStream {
public:
    PngRowWriter(int level, int32_t xPelsPerMeter, int32_t yPelsPerMeter);
    ~PngRowWriter() override;
    PngRowWriter(const PngRowWriter&) = delete;
    PngRowWriter& operator=(const PngRowWriter&) = delete;
    // Rows that arrive bottom row first, of a depth whose PNG rows each row
    // alone decides: not 32 bits, whose alpha is known used or not only once
    // every row is in. False in a build without PNG.
    static bool takes(int32_t bitsPerPixel, bool bottomUp);

    IoResult begin(int32_t width, int32_t height, int32_t bitsPerPixel, const std::vector<uint8_t>& palette,
                   bool bottomUp) override;
    IoResult row(int32_t index, const uint8_t* bytes, size_t length) override;
    // Every row given: the file at `path`.
    IoResult finish(const std::filesystem::path& path);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The PNG writer's own choice of filters and deflate (pngwrite::kAutomatic);
// --level chooses a zlib level instead.
constexpr int kDefaultPngLevel = -1;

// Whether either writer takes the image: a depth of 1, 4, 8, 16, 24 or 32
// bits (else an internal failure naming `format`) and at least one pixel.
IoResult checkWritable(const ImageView& image, const char* format);

// Whether a 32-bit image (blue, green, red, alpha bytes) uses its alpha: some
// pixel is not opaque, and not every alpha is zero (a DIB's way of having
// none). Such images keep their alpha in the files written; all others are
// written opaque, without one.
bool alphaUsed(const ImageView& image);

IoResult writePng(const ImageView& image, const std::filesystem::path& path, int level);
IoResult writeBmp(const ImageView& image, const std::filesystem::path& path);

// What a read found beside the pixels, and the background it flattens onto.
struct ReadInfo {
    uint64_t maxPixels = 0;  // in: larger pictures are refused unread (0: any size)
    int32_t xPelsPerMeter = 0;  // resolution in pixels per metre, when the file says (0 otherwise)
    int32_t yPelsPerMeter = 0;
    int32_t sourceBitsPerPixel = 0;  // depth as stored in the file
    Colour background;               // in: what transparent pixels show
    bool flattened = false;          // out: some pixel was not opaque
    bool autoOrient = true;          // in: a JPEG's Exif orientation is applied
    std::vector<std::string> notes;  // out: what the user should know ("its colour profile was dropped")
    std::string typedName;           // in: the input as the user named it, for hints
                                     // (empty: `path`); a spooled copy has its own name
};

// Reads a PNG, BMP, netpbm (PBM, PGM, PPM, PAM) or JPEG image, told apart by
// their first bytes, into `out` at the depth that keeps the source's pixels:
// palette images at 1, 4 or 8 bits, grey at 8 bits with a grey palette (1 bit
// for black and white), RGB at 24, 16-bit BMPs at 24. Transparency is
// flattened onto `info.background`: palette entries blended, images with an
// alpha channel at 24 bits (32 for BMPs).
IoResult readImage(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info);

// The kernel bitmap an input reader fills: `width` x `height` at `bitsPerPixel`
// with `quads` (RGBQUADs, may be empty) in `rowOrder`, carrying the input's
// resolution. A refusal in the readers' words: "image too large" past the
// bitmap limit, "out of memory" (internal) short of it.
IoResult createInputBitmap(KernelBitmap& out, int32_t width, int32_t height, int32_t bitsPerPixel,
                           const std::vector<uint8_t>& quads, int32_t rowOrder, const ReadInfo& info);
// Whether the first bytes are those of an image readImage reads.
bool knownImageStart(const uint8_t* bytes, size_t n);
IoResult readPng(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info);
IoResult readBmp(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info);
IoResult readPnm(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info);
IoResult readJpeg(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info);
bool jpegSupported();
// GIF and TIFF, where the system's own image codecs read them (Windows);
// elsewhere they are refused by name.
bool systemImageCodecs();
IoResult readSystemImage(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info);

// What the first bytes of a file that none of the readers takes say it is
// ("a GIF image"), or empty when they say nothing known.
std::string foreignImageKind(const uint8_t* head, size_t size);

// For a file that is no clipboard file: what it is and what to do with it
// ("a PNG image: 'clptool encode' makes a clipboard file of it", "a GIF
// image, which clptool does not read"), from its first bytes; empty when
// they say nothing known.
std::string notClipboardHint(const std::filesystem::path& path);

// Smallest palette that covers every index used by an 1/4/8-bit image:
// the image's own palette, padded with black where pixels go beyond it.
std::vector<uint8_t> coveringPalette(const ImageView& image);

}  // namespace clptool

#endif
