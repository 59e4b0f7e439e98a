// Where the rows of an uncompressed DIB payload begin: one rule for the
// filter and for every host reader, so that a payload gives the same picture
// wherever it lies in a file and its rows never come from outside it.
#ifndef CLPDIBROWS_H
#define CLPDIBROWS_H

#include <cstdint>

#include "clpchecked.h"

// `tableStart`: the bytes of header and bit-field masks ahead of the colour
// table; `entrySize` and `entries`: the table the header announces;
// `rowBytes`: all rows. The rows follow the table where the payload holds all
// three. Where it does not, but holds the header, the rows and whole table
// entries between them, and the table's size was only implied by the depth
// (a core header, or biClrUsed 0), the table is shorter than implied and the
// rows are the payload's last bytes (readers without a file header take it
// so). Anything else is a payload cut short: -1. A count the header states
// leaves nothing to guess: a payload short of it is cut.
inline int64_t clpDibRowsOffset(int64_t payloadLength, int64_t tableStart, int64_t entrySize, int64_t entries,
                                bool tableImplied, int64_t rowBytes) {
    if (payloadLength < 0 || tableStart < 0 || entrySize <= 0 || entries < 0 || rowBytes < 0) return -1;
    int64_t tableBytes = 0;
    int64_t behindTable = 0;
    int64_t end = 0;
    if (clpMulS64(entrySize, entries, &tableBytes) && clpAddS64(tableStart, tableBytes, &behindTable) &&
        clpAddS64(behindTable, rowBytes, &end) && end <= payloadLength)
        return behindTable;
    if (!tableImplied || !clpAddS64(tableStart, rowBytes, &end) || end > payloadLength) return -1;
    const int64_t rowsAt = payloadLength - rowBytes;
    return (rowsAt - tableStart) % entrySize == 0 ? rowsAt : -1;
}

#endif
