// Independent on purpose: a plain reading of the RLE8 row encoder's rules,
// written apart from src/filter/rle8encode.cpp, the yardstick against which
// the tests and the fuzz target hold the optimised encoder.
#ifndef RLE8REFERENCE_H
#define RLE8REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace clptest {

// One pass, one neighbour comparison per byte, a literal buffer.
inline std::vector<uint8_t> referenceEncode(const uint8_t* b, size_t n, bool lastRow) {
    using Bytes = std::vector<uint8_t>;
    Bytes out;
    auto literals = [&](const Bytes& lit) {
        size_t k = lit.size(), at = 0;
        while (k > 0) {
            size_t piece = k > 255 ? 255 : k;
            // Counts 0 to 2 after a zero byte are RLE8 escapes (end of line, end of bitmap,
            // delta), so one or two literals go out as runs of length 1.
            if (piece <= 2) {
                for (size_t i = 0; i < piece; ++i) out.insert(out.end(), {1, lit[at + i]});
            } else {
                out.insert(out.end(), {0, static_cast<uint8_t>(piece)});
                out.insert(out.end(), lit.begin() + at, lit.begin() + at + piece);
                // An odd piece is padded to even length by repeating its last byte, not with zero;
                // 257 literals give 255 plus a pad, then two runs of 1.
                if (piece % 2) out.push_back(lit[at + piece - 1]);
            }
            at += piece;
            k -= piece;
        }
    };
    auto run = [&](uint8_t v, size_t length) {
        while (length > 0) {
            // The count is one byte: 300 equal bytes become runs of 255 and 45.
            size_t piece = length > 255 ? 255 : length;
            out.insert(out.end(), {static_cast<uint8_t>(piece), v});
            length -= piece;
        }
    };
    if (n == 1) {
        run(b[0], 1);
    } else if (n > 1) {
        uint8_t prev = b[0];
        // Repeats of prev after its first occurrence, hence counter + 1 as the run length.
        size_t counter = 0;
        Bytes lit;
        for (size_t i = 1; i < n; ++i) {
            uint8_t c = b[i];
            bool last = i == n - 1;
            if (c == prev) {
                ++counter;
                if (last) {
                    literals(lit);
                    run(prev, counter + 1);
                }
            } else if (counter > 0) {
                literals(lit);
                run(prev, counter + 1);
                if (last) run(c, 1);
                counter = 0;
                lit.clear();
            } else {
                // Only prev is settled as a literal here; c may yet start a run. A final c never
                // joins the literals: 1 2 3 4 gives 0 3 1 2 3 3, then 1 4.
                lit.push_back(prev);
                if (last) {
                    literals(lit);
                    run(c, 1);
                }
            }
            prev = c;
        }
    }
    // An empty row consists of this marker alone.
    out.insert(out.end(), {0, static_cast<uint8_t>(lastRow ? 1 : 0)});
    return out;
}

inline std::vector<uint8_t> referenceEncode(const std::vector<uint8_t>& row, bool lastRow) {
    return referenceEncode(row.data(), row.size(), lastRow);
}

}  // namespace clptest

#endif
