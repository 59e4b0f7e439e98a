// The facts the embedding API states without a file, which hosts in other
// languages take from it instead of restating them: DIB compression names
// and the pixels a picture counts as.
#include <gtest/gtest.h>

#include <string>

#include "zkembed.h"

namespace {

TEST(EmbedWords, CompressionNamesAreTheToolsWords) {
    const struct {
        uint32_t compression;
        bool os2;
        const char* want;
    } cases[] = {
        {0, false, "None"},           {1, false, "RLE8"},       {2, false, "RLE4"},
        {3, false, "bit fields"},     {4, false, "JPEG"},       {5, false, "PNG"},
        {6, false, "alpha bit fields"}, {3, true, "Huffman 1D"}, {4, true, "RLE24"},
        {1, true, "RLE8"},            {7, false, "unknown (7)"}, {0xFFFFFFFFu, true, "unknown (4294967295)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.compression) + (c.os2 ? " OS/2" : ""));
        char out[32] = {};
        EXPECT_EQ(zkEmbedCompressionName(c.compression, c.os2 ? 1 : 0, out, sizeof out), 1);
        EXPECT_STREQ(out, c.want);
    }
    // Cut to the buffer, NUL-terminated, and said so.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(zkEmbedCompressionName(3, 0, small, sizeof small), 0);
    EXPECT_STREQ(small, "bit");
    EXPECT_EQ(zkEmbedCompressionName(3, 0, nullptr, 8), 0);
}

TEST(EmbedWords, NarrowRowsCountAsWideAsAsked) {
    const struct {
        int64_t width, height, narrowRow;
        uint64_t want;
    } cases[] = {
        {1, 2796202, 0, 178956928},  // 64 x 2796202: just within the default limit
        {64, 3, 0, 192},
        {100, 3, 0, 300},
        {1, 10, 256, 2560},          // what encode counts
        {0, 5000000, 0, 0},          // an empty picture has no rows to deliver
        {-1, 5, 0, 0},
        {5, -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        EXPECT_EQ(zkEmbedCountedPixels(c.width, c.height, c.narrowRow), c.want);
    }
}

}  // namespace
