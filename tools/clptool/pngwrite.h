// PNG writing in row bands. Rows are filtered and deflated a band at a time,
// several bands at once on large pictures; each band but the last ends with a
// full flush, so the bands join into the one zlib stream a PNG needs, and
// each goes out as its own IDAT chunk as soon as the bands before it have.
// Memory: a few bands per thread, never the whole filtered picture.
#ifndef CLPTOOL_PNGWRITE_H
#define CLPTOOL_PNGWRITE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace clptool::pngwrite {

// The five PNG filter types.
enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// How rows are filtered: one type for every row, or per row the type whose
// output has the smallest sum of magnitudes (a cheap predictor of what
// deflate makes of it), or per band PerRow or None, by whether the band's
// rows mostly repeat the row above.
enum class FilterChoice { None, Sub, Up, Average, Paeth, PerRow, PerBand };

// `out` gets the filter byte, then `bytes` filtered bytes. `prev` is the row
// above, or null for the picture's first row (read as zeros).
void filterRow(Filter type, const uint8_t* row, const uint8_t* prev, size_t bytes, size_t bytesPerPixel,
               uint8_t* out);

// The type whose output has the smallest sum of magnitudes (its bytes read
// as signed), the first in type order on a tie; `prev` as for filterRow.
Filter smallestFilter(const uint8_t* row, const uint8_t* prev, size_t bytes, size_t bytesPerPixel);

// What the IHDR says, and the palette (RGB triples) of a palette picture.
struct Header {
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 8;     // 1, 2, 4 or 8
    int colourType = 2;   // 2 RGB, 3 palette, 6 RGBA (0 grey, 4 grey and alpha)
    std::vector<uint8_t> palette;  // 3 bytes an entry; colour type 3 only
    uint32_t xPixelsPerMetre = 0;  // a pHYs chunk when both are set
    uint32_t yPixelsPerMetre = 0;
    // Other chunks before the pixels, after PLTE and pHYs.
    struct Chunk {
        char type[5];  // four letters and a terminator
        std::vector<uint8_t> data;
    };
    std::vector<Chunk> chunks;
    size_t rowBytes() const;
    size_t bytesPerPixel() const;  // for the filters: at least 1
};

// The level that lets the writer choose: true colour deflated as runs where
// that is nearly all deflate would find, searched (level 7) where it is not;
// palettes searched at level 7, or filtered and searched at level 6 where
// rows repeat the row above.
constexpr int kAutomatic = -1;

struct Options {
    int level = kAutomatic;               // or a zlib level, 0 to 9
    FilterChoice filter = FilterChoice::PerRow;
    unsigned threads = 1;                 // bands compressed at once
    size_t bandBytes = size_t{1} << 18;   // raw row bytes a band aims at
};

// The filters that suit a picture of this kind at this level: true colour
// filtered per row; palettes unfiltered, or per band at the automatic level;
// level 0 (stored) unfiltered.
Options optionsFor(const Header& header, int level, unsigned threads);

// Fills `out` (rowBytes) with picture row `y` (0 the top) in PNG's layout.
// Called from several threads at once, for different rows.
using RowSource = std::function<void(uint32_t y, uint8_t* out)>;
// Takes the file's bytes in order; false stops the write.
using Sink = std::function<bool(const uint8_t* bytes, size_t size)>;

struct Result {
    std::string error;  // empty on success
    bool sinkFailed = false;
    explicit operator bool() const { return error.empty(); }
};

// The whole file: signature, IHDR, PLTE, pHYs, the other chunks, the IDAT
// chunks, IEND.
Result write(const Header& header, const RowSource& rows, const Options& options, const Sink& sink);

// The same file, from rows given one at a time from the picture's bottom row
// up (the order in which a DIB stores them and a load delivers them). A band
// is filtered and deflated on the workers as soon as its rows and the rows
// above it that it reads (its window's, and what decides their filters) are
// in, while later rows still come; the compressed bands are held until the
// top one is made. Raw rows are held only while a band that reads them is
// not made: a row() waits while too many are. Byte for byte what write()
// makes of the same rows, header and options.
class RisingWriter {
public:
    // Turns picture row `y` (0 the top) as given (`givenBytes` long) into
    // PNG's layout (rowBytes); called on the workers, for different rows at once.
    using Convert = std::function<void(uint32_t y, const uint8_t* given, uint8_t* out)>;

    // Check ok() before giving rows.
    RisingWriter(const Header& header, size_t givenBytes, Convert convert, const Options& options);
    // Stops the workers: none outlives the writer.
    ~RisingWriter();
    RisingWriter(const RisingWriter&) = delete;
    RisingWriter& operator=(const RisingWriter&) = delete;

    // The header's and options' verdict, or the failure to start.
    const Result& ok() const;
    // The next row up: first the bottom row, last the top one. A failure of
    // a band made so far ends the write: this and every later call return it.
    Result row(const uint8_t* given);
    // After the top row: the file, with `header`'s palette and other chunks
    // (its sizes as at the start), to `sink`.
    Result finish(const Header& header, const Sink& sink);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace clptool::pngwrite

#endif
