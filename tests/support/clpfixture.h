// The core of the testing library, free of GoogleTest so that the fuzz
// targets and the benchmarks build their inputs with it too: bytes written
// field by field (little-endian, at an offset or at the end), the stored row
// stride, packed DIBs, BMP files around them, and clipboard files from a
// table of entries; save requests; files read and written whole, and
// temporary folders.
// Every builder writes exactly the fields it is given, so a damaged file is as
// easy to make as a good one.
#ifndef CLPFIXTURE_H
#define CLPFIXTURE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zorvkernel.h"

namespace clptest {

using Bytes = std::vector<uint8_t>;

// A field at byte `at`; the bytes grow with zeros when they end before the
// field does.
void putU16(Bytes& out, size_t at, uint16_t v);
void putU32(Bytes& out, size_t at, uint32_t v);
// A field at the end.
void appendU16(Bytes& out, uint16_t v);
void appendU32(Bytes& out, uint32_t v);
// PNG's fields are big-endian.
void appendU32be(Bytes& out, uint32_t v);
// Values one after another, little-endian (pixels, masks, tables).
Bytes u16s(const std::vector<uint16_t>& values);
Bytes u32s(const std::vector<uint32_t>& values);

// The bytes of a text, and a text as UTF-16LE code units.
Bytes bytesOf(const std::string& text);
Bytes utf16le(const std::u16string& text);

// Bytes of one stored DIB row: `width` pixels of `bitsPerPixel`, padded to 32 bits.
uint64_t strideOf(int64_t width, int bitsPerPixel);

// A packed DIB: header of `headerSize` bytes (40 by default; a longer
// header's extra bytes are zero but for the masks; a shorter one but 12 holds
// what fits of the 40-byte fields), masks, colour table bytes, pixels.
struct Dib {
    int32_t width = 0;
    int32_t height = 0;
    uint16_t bitsPerPixel = 8;
    uint32_t compression = 0;
    uint32_t clrUsed = 0;
    uint32_t sizeImage = 0;
    int32_t xPelsPerMeter = 0;
    int32_t yPelsPerMeter = 0;
    uint32_t headerSize = 40;
    Bytes palette;  // RGBQUAD bytes, written as they are
    Bytes pixels;   // written as they are
    // Bit-field masks (red, green, blue, alpha), when set: three behind a
    // 40-byte header, inside a longer one three (52 bytes) or four (56 on).
    std::optional<std::array<uint32_t, 4>> masks;
};
Bytes dibPayload(const Dib& dib);
// A grey-ramp palette of `count` RGBQUADs.
Bytes greyPalette(int count);

// A BMP file: the 14-byte file header, then `dib` as it is; its pixels start
// `pixelsAt` bytes into `dib` (header, masks and colour table before them).
Bytes bmpFileOf(const Bytes& dib, uint32_t pixelsAt);

// One directory entry of a clipboard file.
struct Entry {
    uint16_t format = CF_DIB;
    std::string name;                // formatName field (cut to 78 bytes, NUL-padded to 79)
    Bytes payload;                   // written behind the directory, entries in order
    std::optional<uint32_t> length;  // dataLength as stored; default: payload size
    std::optional<uint32_t> offset;  // dataOffset as stored; default: where the payload lands
};

// An entry whose stored length and offset are the payload's own.
Entry entry(uint16_t format, Bytes payload, std::string name = "");

// Header, directory and payloads. `formatCount` overrides the count written;
// `magic` the first word.
Bytes buildClipboardFile(const std::vector<Entry>& entries,
                         std::optional<uint16_t> formatCount = std::nullopt,
                         uint16_t magic = CLP_FILE_MAGIC);

// The three save services a SaveRequest names: the kernel's
// (zkPrepareSource, zkReleaseSource, zkGetSourceRow) or a test's own.
struct SaveServices {
    PrepareSourceFn prepare;
    ReleaseSourceFn release;
    GetSourceRowFn getRow;
};
// Aims `request` at saving `source` into `name` at `bitsPerPixel`
// (`formatId` CLP_RLE_FORMAT_ID for RLE8) through `services`. The fields it
// does not name (flags, relay values) keep what they held: zero, or what a
// caller set to see that the filter leaves them be.
void aimSaveRequest(SaveRequest& request, ZkFileName name, BitmapRecord* source, int32_t bitsPerPixel,
                    int32_t formatId, const SaveServices& services);

// The whole file; empty when it cannot be read.
Bytes readFile(const std::filesystem::path& path);
// `bytes` over whatever `path` held; false when that fails.
bool writeFile(const std::filesystem::path& path, const Bytes& bytes);

// A fresh folder under the system's temporary folder, its name starting with
// `prefix`, removed with everything in it. Throws std::runtime_error when no
// folder can be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "clptest-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes `bytes` as the folder's file `name` (std::runtime_error when that
    // fails) and gives its path.
    std::filesystem::path write(const std::string& name, const Bytes& bytes) const;

private:
    std::filesystem::path path_;
};

}  // namespace clptest

#endif
