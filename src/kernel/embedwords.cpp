// What the embedding API states without reading a file, so that a host in
// another language takes these facts from here rather than restating them:
// the names of DIB compressions, and what a picture counts as against a
// host's pixel limit.
#include <cstdio>

#include "clpdib.h"
#include "clplimits.h"
#include "zkembed.h"

int32_t zkEmbedCompressionName(uint32_t compression, int32_t os2, char* out, int32_t outSize) {
    if (out == nullptr || outSize <= 0) return 0;
    const char* name = clpDibCompressionName(compression, os2 != 0);
    const int written = name != nullptr ? std::snprintf(out, static_cast<size_t>(outSize), "%s", name)
                                        : std::snprintf(out, static_cast<size_t>(outSize), "unknown (%u)",
                                                        static_cast<unsigned>(compression));
    return written >= 0 && written < outSize ? 1 : 0;
}

uint64_t zkEmbedCountedPixels(int64_t width, int64_t height, int64_t narrowRow) {
    return clp::countedPixels(width, height, narrowRow > 0 ? narrowRow : clp::kNarrowRowPixels);
}
