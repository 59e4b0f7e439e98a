// BI_RLE8 and BI_RLE4 pixel streams expanded into rows of 8 or 4 bits per
// pixel. The decoder is a state machine over (x, y): y counts stored rows from
// the first (the bottom row of a bottom-up DIB), x pixels within the row. Every
// write is clipped to the row; nothing wraps into the next row; a stream that
// ends early, lacks its end-of-bitmap or runs past the last row simply stops,
// and the pixels it never reached stay zero.
#ifndef ZK_RLEDECODER_H
#define ZK_RLEDECODER_H

#include <cstdint>
#include <span>

namespace zkbmp {

// Where the decoded rows go. `row(context, y)` returns stored row y
// (0 <= y < height), at least (width * bits + 7) / 8 bytes long, or null to
// stop the decoder. Rows must start out zero: the decoder may store past a
// short run, never past the row (RLE8: the run's value, zeroed again where
// nothing else writes it; RLE4: zeros).
struct RleCanvas {
    int32_t width = 0;
    int32_t height = 0;
    uint8_t* (*row)(void* context, int32_t y) = nullptr;
    void* context = nullptr;
};

enum class RleKind { Rle8, Rle4 };

// Why decoding stopped. All but RowUnavailable leave a complete bitmap.
enum class RleStop {
    EndOfBitmap,     // the 0,1 escape
    StreamEnded,     // the data ran out (also inside a command)
    PastLastRow,     // an end of line or delta went beyond the last row
    RowUnavailable,  // the canvas gave no row
};

RleStop decodeRle(RleKind kind, std::span<const uint8_t> stream, const RleCanvas& canvas);

// Where a decode that stopped part-way resumes: the next command's offset
// in the stream and the decoder's (x, y); `stopped` once the stream gave out,
// ended the bitmap or went past the last row.
struct RleCursor {
    size_t at = 0;
    int64_t x = 0;
    int64_t y = 0;
    bool stopped = false;
};

// Decodes from `cursor` until the decoder reaches row `untilRow` (every row
// before it complete; none at or after it touched) or stops; the canvas is
// asked only for rows it writes. Called again with a later `untilRow`, it
// goes on where it left off, so that rows can be made a band at a time.
void decodeRleRows(RleKind kind, std::span<const uint8_t> stream, RleCursor& cursor, int64_t untilRow,
                   const RleCanvas& canvas);

}  // namespace zkbmp

#endif
