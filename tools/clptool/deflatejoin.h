// Joining whole deflate streams into one. A one-shot compressor (libdeflate)
// makes each row band a whole stream, faster than zlib's streaming deflate
// at the same size; a PNG holds one stream, so each band but the last has its
// final-block bit cleared and ends with an empty stored block, which brings
// the next band onto a byte boundary, as zlib's full flush does.
#ifndef CLPTOOL_DEFLATEJOIN_H
#define CLPTOOL_DEFLATEJOIN_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace clptool::deflatejoin {

// Where a whole raw deflate stream's last block starts and where the stream
// ends, in bits from its first byte.
struct StreamEnd {
    uint64_t lastBlockBit = 0;
    uint64_t endBit = 0;
};

// Walks the blocks of the stream in `data` (every code read, nothing
// inflated); nothing when it is not a whole, well-formed stream.
std::optional<StreamEnd> findEnd(const uint8_t* data, size_t size);

// Turns the whole stream that fills `stream` from byte `from` on into one
// that another stream may follow: its last block no longer final, an empty
// stored block after it. False, the stream unchanged, when it is not one.
bool makeJoinable(std::vector<uint8_t>& stream, size_t from);

}  // namespace clptool::deflatejoin

#endif
