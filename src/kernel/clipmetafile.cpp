// CF_METAFILEPICT as a placeable Windows metafile (.wmf): the 22-byte
// header that other programs read for the picture's size, then the metafile.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "clpbytes.h"
#include "zkembed.h"
#include "zkentries.h"

namespace {

constexpr uint32_t kMetafilePict = 3;
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr uint16_t kSetWindowOrg = 0x020B, kSetWindowExt = 0x020C;

// Logical units per inch of each fixed mapping mode; MM_TEXT counts pixels,
// taken at 96 to the inch as today's screens do.
int32_t unitsPerInch(int32_t mm) {
    switch (mm) {
    case 2: return 254;   // MM_LOMETRIC
    case 3: return 2540;  // MM_HIMETRIC
    case 4: return 100;   // MM_LOENGLISH
    case 5: return 1000;  // MM_HIENGLISH
    case 6: return 1440;  // MM_TWIPS
    default: return 96;   // MM_TEXT, and the scalable modes without a size
    }
}

}  // namespace

int32_t zkEmbedReadMetafile(const char* path, uint32_t index, uint8_t* out, uint64_t capacity, uint64_t* size,
                            char* error, int32_t errorSize) {
    auto refuse = [&](const std::string& why) {
        zk::putText(error, errorSize, why);
        return -1;
    };
    if (size) *size = 0;
    if (!path) return refuse("no file name");
    std::string why;
    const std::shared_ptr<const zk::ClipDirectory> held = zk::readClipDirectory(path, why);
    const zk::ClipDirectory& dir = *held;
    if (!why.empty()) return refuse(why);
    if (index >= dir.entries.size()) return refuse("no entry " + std::to_string(index));
    const ZkEmbedEntry& e = dir.entries[index];
    if (e.format != kMetafilePict) return refuse(zk::entryLabel(e) + " is not a CF_METAFILEPICT entry");
    std::vector<uint8_t> p;
    if (!zk::readEntryPayload(path, e, dir.head.fileSize, uint64_t{1} << 31, p, why))
        return refuse(zk::entryLabel(e) + ": " + why);
    // METAFILEPICT16: mm, xExt, yExt, hMF; then the metafile, whose 18-byte
    // header gives its size in 16-bit words.
    if (p.size() < 8 + 18) return refuse(zk::entryLabel(e) + ": " + std::to_string(p.size()) +
                                         " bytes, too short for a METAFILEPICT and a metafile header");
    const int32_t mm = static_cast<int16_t>(readU16le(p.data()));
    const int32_t xExt = static_cast<int16_t>(readU16le(p.data() + 2));
    const int32_t yExt = static_cast<int16_t>(readU16le(p.data() + 4));
    const uint8_t* mf = p.data() + 8;
    const uint64_t avail = p.size() - 8;
    const uint32_t type = readU16le(mf), headerWords = readU16le(mf + 2);
    const uint64_t words = readU32le(mf + 6);
    if ((type != 1 && type != 2) || headerWords != 9)
        return refuse(zk::entryLabel(e) + ": not a metafile (type " + std::to_string(type) + ", header of " +
                      std::to_string(headerWords) + " words)");
    if (words < 9 || 2 * words > avail)
        return refuse(zk::entryLabel(e) + ": a metafile of " + std::to_string(words) + " words in " +
                      std::to_string(avail) + " bytes");
    const uint64_t bytes = 2 * words;
    // The window the records set is the picture's logical frame; each record
    // is taken only as far as it lies inside the metafile.
    int32_t orgX = 0, orgY = 0, extX = 0, extY = 0;
    bool haveExt = false;
    for (uint64_t at = 18; at + 6 <= bytes;) {
        const uint64_t recordWords = readU32le(mf + at);
        const uint16_t function = readU16le(mf + at + 4);
        if (recordWords < 3 || recordWords > (bytes - at) / 2) break;
        if ((function == kSetWindowOrg || function == kSetWindowExt) && recordWords >= 5) {
            const int32_t y = static_cast<int16_t>(readU16le(mf + at + 6));
            const int32_t x = static_cast<int16_t>(readU16le(mf + at + 8));
            if (function == kSetWindowOrg) {
                orgX = x;
                orgY = y;
            } else {
                extX = x;
                extY = y;
                haveExt = true;
            }
        }
        if (function == 0) break;  // the end record
        at += 2 * recordWords;
    }
    // Without a window the extents are the frame, in the mode's own units.
    const bool scalable = mm == 7 || mm == 8;
    int32_t inch = unitsPerInch(mm);
    if (!haveExt) {
        extX = scalable ? (xExt > 0 ? xExt : 0) : xExt;
        extY = scalable ? (yExt > 0 ? yExt : 0) : yExt;
        if (scalable && extX > 0 && extY > 0) inch = 2540;  // the extents are HIMETRIC
    } else if (scalable && xExt > 0 && extX != 0) {
        // HIMETRIC extents for a window of extX units: so many units an inch.
        inch = static_cast<int32_t>(std::llround(std::abs(double(extX)) * 2540.0 / xExt));
    }
    inch = std::clamp(inch, 1, 65535);
    if (extX == 0 || extY == 0) {
        // No size at all: a sensible default, 4 x 3 inches of 96 units.
        inch = 96;
        extX = std::clamp(4 * inch, 1, 32767);
        extY = std::clamp(3 * inch, 1, 32767);
    }
    auto clamp16 = [](int64_t v) { return static_cast<uint16_t>(static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767))); };
    uint8_t head[22] = {};
    writeU32le(head, kPlaceableKey);
    writeU16le(head + 4, 0);
    writeU16le(head + 6, clamp16(std::min<int64_t>(orgX, int64_t{orgX} + extX)));
    writeU16le(head + 8, clamp16(std::min<int64_t>(orgY, int64_t{orgY} + extY)));
    writeU16le(head + 10, clamp16(std::max<int64_t>(orgX, int64_t{orgX} + extX)));
    writeU16le(head + 12, clamp16(std::max<int64_t>(orgY, int64_t{orgY} + extY)));
    writeU16le(head + 14, static_cast<uint16_t>(inch));
    writeU32le(head + 16, 0);
    uint16_t sum = 0;
    for (int i = 0; i < 10; ++i) sum ^= readU16le(head + 2 * i);
    writeU16le(head + 20, sum);
    const uint64_t total = 22 + bytes;
    if (size) *size = total;
    if (out) {
        if (capacity < total) return refuse("a buffer of " + std::to_string(capacity) + " bytes for " + std::to_string(total));
        std::copy(head, head + 22, out);
        std::copy(mf, mf + bytes, out + 22);
    }
    zk::putText(error, errorSize, "");
    return 0;
}
