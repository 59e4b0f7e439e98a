// What one picture may cost a host before anything is allocated for it:
// clptool and every plug-in for another program refuse by the same numbers.
#ifndef CLP_LIMITS_H
#define CLP_LIMITS_H

#include <algorithm>
#include <cstdint>

namespace clp {

// The decompression-bomb threshold of common image libraries: twice the
// pixels that 1 GiB holds at 3 bytes and a spare byte each (2 x 2^30 / 12).
// At 8 bits per pixel that is 171 MiB of rows.
constexpr uint64_t kDefaultMaxPixels = 178956970;
constexpr const char* kMaxPixelsVariable = "CLPTOOL_MAX_PIXELS";
// Every row costs the filter, the kernel and the writers a round of calls
// that outweighs its pixels when it is narrow: a row narrower than this counts
// as this many pixels, so that a picture of 1-pixel rows cannot claim 178
// million of them.
constexpr int64_t kNarrowRowPixels = 64;
// What clptool encode reads goes to the filter's save, which writes each row
// with a system call of its own (about a microsecond, whatever the row): there
// a row narrower than this counts as this many pixels, so that a picture within
// the limit has at most 699,050 rows and is saved in well under 2 seconds.
constexpr int64_t kSavedRowPixels = 256;

// The pixels a picture counts as against the limit (narrow rows as `narrowRow`).
inline uint64_t countedPixels(int64_t width, int64_t height, int64_t narrowRow = kNarrowRowPixels) {
    if (width <= 0 || height <= 0) return 0;
    return static_cast<uint64_t>(std::max<int64_t>(width, narrowRow)) * static_cast<uint64_t>(height);
}

}  // namespace clp

#endif
