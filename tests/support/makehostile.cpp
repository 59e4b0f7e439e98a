// Writes the hostile JPEGs of bench/hostile-cost and scripts/tool-hostile.sh,
// by the names jpegfixture.h gives them.
//
//   makehostile NAME FILE
#include <cstdio>

#include "jpegfixture.h"

int main(int argc, char** argv) {
    std::vector<uint8_t> bytes;
    if (argc != 3 || !clptest::namedHostileJpeg(argv[1], bytes)) {
        std::fprintf(stderr, "usage: makehostile NAME FILE (a name of jpegfixture.h)\n");
        return 2;
    }
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
