// Whole deflate streams joined into one, as the PNG writer joins its bands:
// zlib inflates the join to the pieces' bytes one after another, whatever
// blocks the pieces hold (stored, fixed, dynamic, several of them) and
// wherever in its last byte a piece's end code stops; a stream that is cut
// short or is no stream is refused and left as it was.
#if defined(CLP_HAVE_PNG)

#include <gtest/gtest.h>
#include <zlib.h>
#if defined(CLP_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include <string>
#include <vector>

#include "deflatejoin.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A raw deflate stream of `in` by zlib at `level` with `strategy`.
Bytes zlibStream(const Bytes& in, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&z, in.size()) + 16);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes inflateAll(const Bytes& stream, size_t expect) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes out(expect + 64);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    EXPECT_EQ(rc, Z_STREAM_END) << (z.msg ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the stream's end";
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// Pieces of several kinds: empty, one byte, text-like repeats, noise (which
// deflates to stored blocks), long runs, and one long enough for several
// blocks.
std::vector<Bytes> pieces(uint32_t seed) {
    std::vector<Bytes> out(7);
    uint32_t s = seed;
    auto next = [&] { return s = s * 1664525u + 1013904223u; };
    out[1] = {42};
    for (int i = 0; i < 5000; ++i) out[2].push_back(static_cast<uint8_t>("the quick brown fox "[i % 20] + (next() >> 31)));
    for (int i = 0; i < 3000; ++i) out[3].push_back(static_cast<uint8_t>(next() >> 24));
    out[4].assign(70000, 0);
    for (int i = 0; i < 400000; ++i) out[5].push_back(static_cast<uint8_t>(i % 977 < 500 ? i / 3000 : next() >> 28));
    for (int i = 0; i < 9; ++i) out[6].push_back(static_cast<uint8_t>(i * 37));
    return out;
}

struct Maker {
    const char* name;
    Bytes (*make)(const Bytes&, int);
    int level;
};

Bytes byZlib(const Bytes& in, int level) { return zlibStream(in, level, Z_DEFAULT_STRATEGY); }
Bytes byZlibFixed(const Bytes& in, int level) { return zlibStream(in, level, Z_FIXED); }
Bytes byZlibStored(const Bytes& in, int) { return zlibStream(in, 0, Z_DEFAULT_STRATEGY); }
#if defined(CLP_HAVE_LIBDEFLATE)
Bytes byLibdeflate(const Bytes& in, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_deflate_compress_bound(c, in.size()));
    out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}
#endif

TEST(DeflateJoin, JoinedStreamsInflateToThePiecesInTurn) {
    const std::vector<Maker> makers = {
        {"zlib 6", byZlib, 6},
        {"zlib fixed codes", byZlibFixed, 6},
        {"zlib stored", byZlibStored, 0},
#if defined(CLP_HAVE_LIBDEFLATE)
        {"libdeflate 1", byLibdeflate, 1},
        {"libdeflate 7", byLibdeflate, 7},
        {"libdeflate 8", byLibdeflate, 8},
        {"libdeflate 12", byLibdeflate, 12},
#endif
    };
    unsigned endsSeen = 0;  // the end code's last bit at each place in its byte
    for (const Maker& m : makers) {
        for (uint32_t seed : {1u, 2u}) {
            const std::vector<Bytes> in = pieces(seed);
            Bytes joined, expect;
            for (size_t i = 0; i < in.size(); ++i) {
                Bytes stream = m.make(in[i], m.level);
                const auto end = clptool::deflatejoin::findEnd(stream.data(), stream.size());
                ASSERT_TRUE(end) << m.name << ", piece " << i;
                EXPECT_EQ((end->endBit + 7) / 8, stream.size()) << m.name << ", piece " << i;
                endsSeen |= 1u << (end->endBit % 8);
                // The join works behind bytes that are not the piece's.
                Bytes withHead = {0x78, 0xda};
                withHead.insert(withHead.end(), stream.begin(), stream.end());
                if (i + 1 < in.size()) {
                    ASSERT_TRUE(clptool::deflatejoin::makeJoinable(withHead, 2)) << m.name << ", piece " << i;
                }
                joined.insert(joined.end(), withHead.begin() + 2, withHead.end());
                expect.insert(expect.end(), in[i].begin(), in[i].end());
            }
            EXPECT_EQ(inflateAll(joined, expect.size()), expect) << m.name << ", seed " << seed;
        }
    }
    EXPECT_EQ(endsSeen, 0xffu) << "not every place of a stream's last bit in its byte was tried";
}

TEST(DeflateJoin, WhatIsNoWholeStreamIsRefusedAndLeftAlone) {
    const Bytes whole = byZlib(pieces(3)[5], 6);
    struct Case {
        const char* name;
        Bytes stream;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"cut short", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2))},
        {"last byte gone", Bytes(whole.begin(), whole.end() - 1)},
        {"reserved block type", {0x07, 0x00}},
        {"stored block with a bad length check", {0x01, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'}},
        {"stored block longer than the stream", {0x01, 0x05, 0x00, 0xfa, 0xff, 'a'}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(clptool::deflatejoin::findEnd(c.stream.data(), c.stream.size())) << c.name;
        Bytes copy = c.stream;
        EXPECT_FALSE(clptool::deflatejoin::makeJoinable(copy, 0)) << c.name;
        EXPECT_EQ(copy, c.stream) << c.name;
    }
    Bytes head = {1, 2};
    EXPECT_FALSE(clptool::deflatejoin::makeJoinable(head, 3)) << "a start past the end";
}

}  // namespace

#endif
