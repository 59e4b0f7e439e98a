#include "deflatejoin.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace clptool::deflatejoin {

namespace {

// Bits in the order deflate packs them, the first bit the lowest.
class Bits {
public:
    Bits(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // The next n bits (n <= 32), past the end read as zeros; the caller
    // checks over() after taking them.
    uint32_t peek(unsigned n) const {
        const size_t byte = static_cast<size_t>(pos_ >> 3);
        uint64_t word = 0;
        if (std::endian::native == std::endian::little && byte + 8 <= size_) {
            std::memcpy(&word, data_ + byte, 8);
        } else {
            for (size_t i = 0; i < 8 && byte + i < size_; ++i) word |= uint64_t{data_[byte + i]} << (8 * i);
        }
        return static_cast<uint32_t>((word >> (pos_ & 7)) & ((uint64_t{1} << n) - 1));
    }
    void skip(unsigned n) { pos_ += n; }
    uint32_t take(unsigned n) {
        const uint32_t v = peek(n);
        pos_ += n;
        return v;
    }
    void toByte() { pos_ = (pos_ + 7) & ~uint64_t{7}; }
    bool over() const { return pos_ > uint64_t{size_} * 8; }
    uint64_t pos() const { return pos_; }
    void skipBytes(uint64_t n) { pos_ += n * 8; }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t pos_ = 0;
};

// A canonical Huffman code as a table indexed by the next maxLen bits: each
// entry the symbol and its code's length (0: no code starts so).
struct Code {
    std::array<uint16_t, 1u << 15> table{};
    unsigned maxLen = 0;

    bool build(const uint8_t* lengths, unsigned count) {
        unsigned counts[16] = {};
        maxLen = 0;
        for (unsigned i = 0; i < count; ++i) {
            ++counts[lengths[i]];
            maxLen = std::max<unsigned>(maxLen, lengths[i]);
        }
        if (maxLen == 0) {
            table[0] = 0;  // no codes: any use of this code fails
            return true;
        }
        unsigned next[16] = {};
        unsigned code = 0;
        counts[0] = 0;
        for (unsigned len = 1; len <= 15; ++len) {
            code = (code + counts[len - 1]) << 1;
            next[len] = code;
            if (code + counts[len] > (1u << len)) return false;  // more codes than the lengths allow
        }
        std::fill(table.begin(), table.begin() + (1u << maxLen), 0u);
        for (unsigned sym = 0; sym < count; ++sym) {
            const unsigned len = lengths[sym];
            if (len == 0) continue;
            unsigned c = next[len]++, reversed = 0;
            for (unsigned i = 0; i < len; ++i, c >>= 1) reversed = (reversed << 1) | (c & 1);
            for (unsigned at = reversed; at < (1u << maxLen); at += 1u << len) table[at] = static_cast<uint16_t>((sym << 4) | len);
        }
        return true;
    }

    // The next symbol, or -1.
    int read(Bits& in) const {
        const uint32_t e = table[in.peek(maxLen)];
        if ((e & 15) == 0) return -1;
        in.skip(e & 15);
        return static_cast<int>(e >> 4);
    }
};

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The code lengths of a dynamic block's two codes, into `lit` and `dist`.
bool readDynamic(Bits& in, Code& lit, Code& dist, Code& lengthsCode) {
    const unsigned hlit = in.take(5) + 257, hdist = in.take(5) + 1, hclen = in.take(4) + 4;
    if (hlit > 286 || hdist > 30) return false;
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t clen[19] = {};
    for (unsigned i = 0; i < hclen; ++i) clen[kOrder[i]] = static_cast<uint8_t>(in.take(3));
    if (!lengthsCode.build(clen, 19)) return false;
    uint8_t lengths[286 + 30] = {};
    for (unsigned i = 0; i < hlit + hdist;) {
        const int sym = lengthsCode.read(in);
        if (sym < 0 || in.over()) return false;
        if (sym < 16) {
            lengths[i++] = static_cast<uint8_t>(sym);
            continue;
        }
        unsigned repeat;
        uint8_t value = 0;
        if (sym == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = 3 + in.take(2);
        } else if (sym == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (i + repeat > hlit + hdist) return false;
        std::fill(lengths + i, lengths + i + repeat, value);
        i += repeat;
    }
    if (lengths[256] == 0) return false;  // a block needs its end code
    return lit.build(lengths, hlit) && dist.build(lengths + hlit, hdist);
}

// Reads a Huffman block's codes up to its end code.
bool walkCodes(Bits& in, const Code& lit, const Code& dist) {
    for (;;) {
        const int sym = lit.read(in);
        if (sym < 0) return false;
        if (sym < 256) {
            if (in.over()) return false;
            continue;
        }
        if (sym == 256) return !in.over();
        if (sym > 285) return false;
        in.skip(kLengthExtra[sym - 257]);
        const int d = dist.read(in);
        if (d < 0 || d > 29) return false;
        in.skip(kDistanceExtra[d]);
        if (in.over()) return false;
    }
}

}  // namespace

std::optional<StreamEnd> findEnd(const uint8_t* data, size_t size) {
    // The codes' tables, 64 KiB each: on the heap, kept by the thread.
    struct Tables {
        Code lit, dist, lengths;
    };
    thread_local std::unique_ptr<Tables> tables;
    if (!tables) tables = std::make_unique<Tables>();
    Bits in(data, size);
    for (;;) {
        const uint64_t start = in.pos();
        const bool final = in.take(1) != 0;
        const unsigned type = in.take(2);
        if (type == 0) {
            in.toByte();
            const uint32_t len = in.take(16), nlen = in.take(16);
            if ((len ^ nlen) != 0xffff) return std::nullopt;
            in.skipBytes(len);
        } else if (type == 1) {
            uint8_t lengths[288 + 30];
            std::fill(lengths, lengths + 144, 8);
            std::fill(lengths + 144, lengths + 256, 9);
            std::fill(lengths + 256, lengths + 280, 7);
            std::fill(lengths + 280, lengths + 288, 8);
            std::fill(lengths + 288, lengths + 318, 5);
            if (!tables->lit.build(lengths, 288) || !tables->dist.build(lengths + 288, 30) ||
                !walkCodes(in, tables->lit, tables->dist))
                return std::nullopt;
        } else if (type == 2) {
            if (!readDynamic(in, tables->lit, tables->dist, tables->lengths) || !walkCodes(in, tables->lit, tables->dist))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (in.over()) return std::nullopt;
        if (final) return StreamEnd{start, in.pos()};
    }
}

bool makeJoinable(std::vector<uint8_t>& stream, size_t from) {
    if (from > stream.size()) return false;
    const std::optional<StreamEnd> end = findEnd(stream.data() + from, stream.size() - from);
    if (!end) return false;
    stream[from + end->lastBlockBit / 8] &= static_cast<uint8_t>(~(1u << (end->lastBlockBit % 8)));
    // Up to the last bit of the end code, the bits after it cleared: the
    // first three of them, where they fit, are the stored block's header.
    const size_t bytes = static_cast<size_t>((end->endBit + 7) / 8);
    stream.resize(from + bytes);
    const unsigned used = static_cast<unsigned>(end->endBit % 8);
    if (used != 0) stream.back() &= static_cast<uint8_t>((1u << used) - 1);
    if (used == 0 || used > 5) stream.push_back(0);
    stream.insert(stream.end(), {0x00, 0x00, 0xff, 0xff});
    return true;
}

}  // namespace clptool::deflatejoin
