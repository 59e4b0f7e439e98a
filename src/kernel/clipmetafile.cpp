// CF_METAFILEPICT as a placeable Windows metafile (.wmf): the 22-byte
// header that other programs read for the picture's size, then the metafile;
// and drawn into a DIB through libwmf where the build has it, at the size
// the header gives at 96 pixels an inch. libwmf is old code facing hostile
// files: it gets only metafiles whose records all lie inside them, no more
// of them than kMaxRecords, no bitmap record claiming more pixels than its
// bytes can hold, no pen or font larger than the picture, a canvas of at most kMaxCanvas pixels, and kMaxMilliseconds
// for all the metafiles of a file.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clpbytes.h"
#include "clpchecked.h"
#include "clpdib.h"
#include "clplimits.h"
#include "zkcodecs.h"
#include "zkembed.h"
#include "zkentries.h"

#if defined(ZK_HAVE_WMF)
#include <cstdlib>

extern "C" {
#include <libwmf/api.h>
#include <libwmf/gd.h>
// The layout of libwmf's own gd image, which it hands to the caller.
#include <libwmf/gd/gd.h>
}
#endif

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

// The placeable metafile of a METAFILEPICT payload, or false with `why`.
bool placeableOf(const std::vector<uint8_t>& p, std::vector<uint8_t>& wmf, std::string& why) {
    // METAFILEPICT16: mm, xExt, yExt, hMF; then the metafile, whose 18-byte
    // header gives its size in 16-bit words.
    if (p.size() < 8 + 18) {
        why = std::to_string(p.size()) + " bytes, too short for a METAFILEPICT and a metafile header";
        return false;
    }
    const int32_t mm = static_cast<int16_t>(readU16le(p.data()));
    const int32_t xExt = static_cast<int16_t>(readU16le(p.data() + 2));
    const int32_t yExt = static_cast<int16_t>(readU16le(p.data() + 4));
    const uint8_t* mf = p.data() + 8;
    const uint64_t avail = p.size() - 8;
    const uint32_t type = readU16le(mf), headerWords = readU16le(mf + 2);
    const uint64_t words = readU32le(mf + 6);
    if ((type != 1 && type != 2) || headerWords != 9) {
        why = "not a metafile (type " + std::to_string(type) + ", header of " + std::to_string(headerWords) + " words)";
        return false;
    }
    if (words < 9 || 2 * words > avail) {
        why = "a metafile of " + std::to_string(words) + " words in " + std::to_string(avail) + " bytes";
        return false;
    }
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
    wmf.assign(22, 0);
    uint8_t* head = wmf.data();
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
    wmf.insert(wmf.end(), mf, mf + bytes);
    return true;
}

// The placeable metafile of entry `index`, or false with `why` (the entry
// named); `label` gets the entry's name for what follows.
bool readPlaceable(const char* path, uint32_t index, std::vector<uint8_t>& wmf, std::string& why,
                   std::string* label = nullptr) {
    if (!path) {
        why = "no file name";
        return false;
    }
    const std::shared_ptr<const zk::ClipDirectory> held = zk::readClipDirectory(path, why, index);
    const zk::ClipDirectory& dir = *held;
    if (!why.empty()) return false;
    if (index >= dir.entries.size()) {
        why = "no entry " + std::to_string(index);
        return false;
    }
    const ZkEmbedEntry& e = dir.entries[index];
    if (label) *label = zk::entryLabel(e);
    if (e.format != kMetafilePict) {
        why = zk::entryLabel(e) + " is not a CF_METAFILEPICT entry";
        return false;
    }
    std::vector<uint8_t> p;
    if (!zk::readEntryPayload(path, e, dir.head.fileSize, uint64_t{1} << 31, p, why) || !placeableOf(p, wmf, why)) {
        why = zk::entryLabel(e) + ": " + why;
        return false;
    }
    return true;
}

#if defined(ZK_HAVE_WMF)

// libwmf's canvas holds 4 bytes a pixel beside the picture's 3: 9 Mi
// pixels (3072 x 3072) keep both under 64 MiB, as small files must.
constexpr uint64_t kMaxCanvas = uint64_t{3072} * 3072;
constexpr uint64_t kMaxRecords = 200000;
constexpr int kMaxMilliseconds = 1500;  // for all the metafiles of one file together
constexpr uint16_t kPatBlt = 0x061D;

// Where the DIB of a bitmap record starts among its parameters (bytes after
// the function word), or 0 for a record that holds none.
uint64_t dibAt(uint16_t function, uint64_t recordWords) {
    switch (function) {
    case 0x0940: return recordWords > 12 ? 16 : 0;  // META_DIBBITBLT, without a bitmap when 12 words
    case 0x0B41: return recordWords > 13 ? 20 : 0;  // META_DIBSTRETCHBLT
    case 0x0F43: return 22;                         // META_STRETCHDIB
    case 0x0D33: return 18;                         // META_SETDIBTODEV
    case 0x0142: return 4;                          // META_DIBCREATEPATTERNBRUSH
    default: return 0;
    }
}

// Whether every record lies inside the metafile (`mf`, `bytes` long) and no
// bitmap record claims more than it can hold; `records` counts them up to
// the end record, and `checkedEnd` is where that record ends. `insertAt` gets where the white page goes: behind the
// leading records that set the mapping, before the first that draws.
// `side` is the frame's larger side in logical units, `narrow` its smaller: libwmf makes an image
// of a wide pen's width squared for each line it draws, and renders glyphs
// at a font's height, so neither may pass the picture itself.
bool checkRecords(const uint8_t* mf, uint64_t bytes, int32_t side, int32_t narrow, uint64_t& records,
                  uint64_t& insertAt, uint64_t& checkedEnd, std::string& why) {
    records = 0;
    insertAt = 0;
    checkedEnd = bytes;
    for (uint64_t at = 18; at < bytes;) {
        if (bytes - at < 6) {
            why = "the metafile ends inside a record";
            return false;
        }
        const uint64_t words = readU32le(mf + at);
        const uint16_t function = readU16le(mf + at + 4);
        if (words < 3 || words > (bytes - at) / 2) {
            why = "a record of " + std::to_string(words) + " words at byte " + std::to_string(at) +
                  " reaches past the metafile";
            return false;
        }
        if (++records > kMaxRecords) {
            why = "more than " + std::to_string(kMaxRecords) + " records";
            return false;
        }
        // SetMapMode, SetWindowOrg and Ext, SetViewportOrg and Ext.
        const bool mapping = function == 0x0103 || function == 0x020B || function == 0x020C || function == 0x020D ||
                             function == 0x020E;
        if (insertAt == 0 && !mapping) insertAt = at;
        // CreatePenIndirect: style, width (a point), colour; CreateFontIndirect: height, width, ...
        const bool pen = function == 0x02FA && words >= 6, font = function == 0x02FB && words >= 5;
        if (pen || font) {
            const int32_t a = std::abs(static_cast<int16_t>(readU16le(mf + at + 6 + (pen ? 2 : 0))));
            const int32_t b = font ? std::abs(static_cast<int16_t>(readU16le(mf + at + 8))) : 0;
            // A pen is stamped along every line it draws, each stamp its
            // width squared: no wider than the picture's narrower side.
            if (std::max(a, b) > (pen ? narrow : side)) {
                why = std::string(pen ? "a pen " : "a font ") + std::to_string(std::max(a, b)) +
                      " units wide or high in a picture of " + std::to_string(pen ? narrow : side);
                return false;
            }
        }
        if (const uint64_t d = dibAt(function, words)) {
            // libwmf scales a bitmap over its whole destination, unclipped,
            // and never ends on one mirrored both ways (both found by
            // fuzz_entries): the destination's height and width.
            const int destAt = function == 0x0F43 ? 7 : function == 0x0B41 ? 6 : -1;
            if (destAt >= 0 && words >= 3 + static_cast<uint64_t>(destAt) + 2) {
                const int32_t dh = static_cast<int16_t>(readU16le(mf + at + 6 + 2 * destAt));
                const int32_t dw = static_cast<int16_t>(readU16le(mf + at + 8 + 2 * destAt));
                if (dh < 0 && dw < 0) {
                    why = "a bitmap record drawn mirrored both ways, which libwmf cannot draw";
                    return false;
                }
                if (std::max(std::abs(dh), std::abs(dw)) > side) {
                    why = "a bitmap record drawn " + std::to_string(std::abs(dw)) + " x " + std::to_string(std::abs(dh)) +
                          " units in a picture of " + std::to_string(side);
                    return false;
                }
            }
            const uint64_t params = 2 * words - 6;
            if (params < d + 16) {
                why = "a bitmap record of " + std::to_string(words) + " words, too short for its bitmap";
                return false;
            }
            const uint8_t* dib = mf + at + 6 + d;
            const uint64_t left = params - d;
            // The header read as the filter reads a CF_DIB's; a record too
            // short for the header's own fields holds no bitmap.
            ClpDibFields header{};
            if (!clpReadDibFields(dib, left, &header)) {
                why = "a bitmap record of " + std::to_string(words) + " words, too short for its bitmap";
                return false;
            }
            // libwmf reads core and BITMAPINFOHEADER-based headers; on a
            // header of another size its reader never ends (found by fuzz_entries).
            if (header.kind == ClpDibHeader::Unknown || header.kind == ClpDibHeader::Os2) {
                why = "a bitmap record whose header is " + std::to_string(header.info.size) +
                      " bytes, not one of a size libwmf reads";
                return false;
            }
            const int64_t w = header.info.width;
            const int64_t h0 = header.info.height;
            const uint32_t bits = header.info.bitCount;
            const uint32_t compression = header.info.compression;
            const int64_t h = h0 < 0 ? -h0 : h0;
            const uint64_t rowBytes = w > 0 ? clpDibStride(static_cast<uint64_t>(w), std::min<uint32_t>(bits, 32)) : 0;
            // libwmf takes biClrUsed colours whatever the depth: they must lie in the record too.
            const uint64_t tableEnd = clpDibTableStart(header) +
                                      uint64_t{header.info.clrUsed} * (header.kind == ClpDibHeader::Core ? 3 : 4);
            if (tableEnd > left) {
                why = "a bitmap record claiming " + std::to_string(header.info.clrUsed) + " colours in " +
                      std::to_string(left) + " bytes";
                return false;
            }
            // Uncompressed rows must be there; compressed ones may skip, so
            // their picture is bounded by the canvas's own limit.
            const bool claims = w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxCanvas ||
                                (compression == 0 && rowBytes * static_cast<uint64_t>(h) > left);
            if (claims) {
                why = "a bitmap record claiming " + std::to_string(w) + " x " + std::to_string(h0) + " at " +
                      std::to_string(bits) + " bits in " + std::to_string(left) + " bytes";
                return false;
            }
        }
        at += 2 * words;
        if (function == 0) {
            // libwmf may play on past an end record; it is given no more
            // than was checked.
            checkedEnd = at;
            break;
        }
    }
    if (insertAt == 0) insertAt = checkedEnd;
    return true;
}

struct WmfDeadline {
    std::chrono::steady_clock::time_point until;
    bool passed = false;
};

// What libwmf has spent on the file last drawn on this thread: the time is
// the file's, not each entry's, so that thousands of entries sharing one
// costly metafile (or each a costly one of a few bytes) cost no more than
// one. The account is the file's for kBudgetWindow, so that a program
// showing the same file again and again still gets it drawn.
constexpr auto kBudgetWindow = std::chrono::seconds(10);

struct FileBudget {
    std::string path;
    uint64_t size = 0;
    std::chrono::steady_clock::time_point opened{};
    std::chrono::steady_clock::duration spent{};
};

std::chrono::steady_clock::duration& spentOn(const char* path) {
    thread_local FileBudget budget;
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(zk::pathOfUtf8(path), ec);
    const auto now = std::chrono::steady_clock::now();
    if (budget.path != path || budget.size != size || now - budget.opened > kBudgetWindow)
        budget = {path, size, now, {}};
    return budget.spent;
}

int onWmfStatus(void* context, float) {
    auto* d = static_cast<WmfDeadline*>(context);
    if (std::chrono::steady_clock::now() > d->until) d->passed = true;
    return d->passed ? 1 : 0;
}

// A canvas libwmf drew (wmf_gd_image) is the caller's to free, but the gd
// inside libwmf exports no gdImageDestroy: its allocations are freed here as
// that function frees them (the pixels, one contiguous array and its row
// pointers, the polygon and style buffers, the clip rectangles).
void freeCanvas(void* canvas) {
    auto* im = static_cast<gdImage*>(canvas);
    if (!im) return;
    if (im->pixels) {
        for (int y = 0; y < im->sy; ++y) std::free(im->pixels[y]);
        std::free(im->pixels);
    }
    std::free(im->_tpixels);
    std::free(im->tpixels);
    std::free(im->polyInts);
    std::free(im->style);
    if (im->clip) {
        std::free(im->clip->list);
        std::free(im->clip);
    }
    std::free(im);
}

struct WmfApi {
    wmfAPI* api = nullptr;
    ~WmfApi() {
        if (!api) return;
        wmf_gd_t* device = WMF_GD_GetData(api);
        void* canvas = device ? device->gd_image : nullptr;
        wmf_api_destroy(api);
        freeCanvas(canvas);
    }
};

// libwmf keeps state of its own (fonts, the IPA's tables): one drawing at a time.
std::mutex& wmfMutex() {
    static std::mutex m;
    return m;
}

bool drawMetafile(const std::vector<uint8_t>& wmf, uint64_t maxPixels, size_t lead, std::vector<uint8_t>& dib,
                  zk::DecodedImage& out, std::chrono::steady_clock::duration& spent, std::string& why) {
    const int32_t left = static_cast<int16_t>(readU16le(wmf.data() + 6)), top = static_cast<int16_t>(readU16le(wmf.data() + 8));
    const int32_t right = static_cast<int16_t>(readU16le(wmf.data() + 10)), bottom = static_cast<int16_t>(readU16le(wmf.data() + 12));
    const double inch = std::max<uint16_t>(readU16le(wmf.data() + 14), 1);
    // Its size at 96 pixels an inch; a larger canvas is scaled to fit the
    // canvas limit, as a vector picture may be.
    double w = std::max(1.0, std::round((right - left) * 96.0 / inch));
    double h = std::max(1.0, std::round((bottom - top) * 96.0 / inch));
    if (w * h > double(kMaxCanvas)) {
        const double scale = std::sqrt(double(kMaxCanvas) / (w * h));
        w = std::max(1.0, std::floor(w * scale));
        h = std::max(1.0, std::floor(h * scale));
    }
    const uint64_t width = static_cast<uint64_t>(w), height = static_cast<uint64_t>(h);
    const uint8_t* mf = wmf.data() + 22;
    const uint64_t bytes = wmf.size() - 22;
    uint64_t records = 0, insertAt = 0, checkedEnd = 0;
    if (!checkRecords(mf, bytes, std::max(right - left, bottom - top), std::min(right - left, bottom - top), records,
                      insertAt, checkedEnd, why)) {
        why = "metafile refused: " + why;
        return false;
    }
    // The page the picture is drawn on is white: a PatBlt of the frame in
    // the DC's default white brush, played first. libwmf's own canvas
    // starts black. The leading SetMapMode records go: the placeable
    // header's frame is the mapping (libwmf maps an anisotropic window
    // without a viewport far outside it).
    std::vector<uint8_t> played(wmf.begin(), wmf.begin() + 40);
    uint64_t dropped = 0;
    for (uint64_t at = 18; at < insertAt; at += 2 * readU32le(mf + at)) {
        if (readU16le(mf + at + 4) == 0x0103) {
            dropped += readU32le(mf + at);
            continue;
        }
        played.insert(played.end(), mf + at, mf + at + 2 * readU32le(mf + at));
    }
    const uint16_t page[] = {9, 0, kPatBlt, 0x0021, 0x00F0, static_cast<uint16_t>(bottom - top),
                             static_cast<uint16_t>(right - left), static_cast<uint16_t>(top), static_cast<uint16_t>(left)};
    for (uint16_t v : page) played.insert(played.end(), {uint8_t(v), uint8_t(v >> 8)});
    played.insert(played.end(), wmf.begin() + 22 + static_cast<std::ptrdiff_t>(insertAt),
                  wmf.begin() + 22 + static_cast<std::ptrdiff_t>(checkedEnd));
    writeU32le(played.data() + 22 + 6, static_cast<uint32_t>((played.size() - 22) / 2));
    writeU32le(played.data() + 22 + 12, std::max<uint32_t>(readU32le(mf + 12), 9));

    // The picture's limit before libwmf's work; its rows once that is done,
    // so that a refusal holds no more than the canvas.
    if (maxPixels && clp::countedPixels(static_cast<int64_t>(width), static_cast<int64_t>(height)) > maxPixels) {
        why = "image too large (a metafile of " + std::to_string(width) + " x " + std::to_string(height) +
              ", more than " + std::to_string(maxPixels) + " pixels)";
        return false;
    }

    std::lock_guard lock(wmfMutex());
    WmfApi a;
    wmfAPI_Options options{};
    options.function = wmf_gd_function;
    const unsigned long flags = WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
    if (wmf_api_create(&a.api, flags, &options) != wmf_E_None) {
        a.api = nullptr;  // destroyed by the failed create
        why = "libwmf could not start";
        return false;
    }
    if (wmf_mem_open(a.api, played.data(), static_cast<long>(played.size())) != wmf_E_None) {
        why = "damaged metafile: libwmf refused its header";
        return false;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto allowed = std::chrono::milliseconds(kMaxMilliseconds);
    if (spent >= allowed) {
        why = "metafile refused: the file's metafiles have taken " + std::to_string(kMaxMilliseconds) + " ms already";
        return false;
    }
    WmfDeadline deadline{started + (allowed - spent)};
    // Whatever the outcome, the time goes on the file's account.
    struct Account {
        std::chrono::steady_clock::duration& spent;
        std::chrono::steady_clock::time_point started;
        ~Account() { spent += std::chrono::steady_clock::now() - started; }
    } account{spent, started};
    wmf_status_function(a.api, &deadline, onWmfStatus);
    wmfD_Rect bbox{};
    if (wmf_scan(a.api, 0, &bbox) != wmf_E_None) {
        why = deadline.passed ? "metafile refused: its records took more than the file's " + std::to_string(kMaxMilliseconds) + " ms"
                              : "damaged metafile: libwmf could not read its records";
        return false;
    }
    // The frame, in the points libwmf measures in: what lies outside is cut
    // off, as the picture's own window cuts it.
    bbox.TL.x = static_cast<float>(left * 72.0 / inch);
    bbox.TL.y = static_cast<float>(top * 72.0 / inch);
    bbox.BR.x = static_cast<float>(right * 72.0 / inch);
    bbox.BR.y = static_cast<float>(bottom * 72.0 / inch);
    wmf_gd_t* device = WMF_GD_GetData(a.api);
    device->type = wmf_gd_image;
    device->bbox = bbox;
    device->width = static_cast<unsigned int>(width);
    device->height = static_cast<unsigned int>(height);
    const wmf_error_t played_ = wmf_play(a.api, 0, &bbox);
    if (played_ != wmf_E_None || !device->gd_image) {
        why = deadline.passed ? "metafile refused: drawing it took more than the file's " + std::to_string(kMaxMilliseconds) + " ms"
                              : "damaged metafile: libwmf stopped drawing it (error " + std::to_string(int(played_)) + ")";
        return false;
    }
    const int* px = wmf_gd_image_pixels(device->gd_image);
    if (!px) {
        why = "libwmf drew no pixels";
        return false;
    }
    zk::DibRows rows;
    rows.lead = lead;
    if (!zk::makeDib(width, height, 24, {}, maxPixels, "metafile", dib, rows, why)) return false;
    for (uint64_t y = 0; y < height; ++y) {
        uint8_t* row = rows.top(dib, y);
        const int* from = px + y * width;
        for (uint64_t x = 0; x < width; ++x) {
            const auto v = static_cast<uint32_t>(from[x]);  // gd's 0xAARRGGBB, its alpha unused here
            row[3 * x] = static_cast<uint8_t>(v);
            row[3 * x + 1] = static_cast<uint8_t>(v >> 8);
            row[3 * x + 2] = static_cast<uint8_t>(v >> 16);
        }
    }
    out = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 24};
    return true;
}

#endif  // ZK_HAVE_WMF

}  // namespace

bool zk::metafileDrawn() {
#if defined(ZK_HAVE_WMF)
    return true;
#else
    return false;
#endif
}

bool zk::dibOfMetafile(const char* path, uint32_t index, uint64_t maxPixels, size_t lead, std::vector<uint8_t>& dib,
                       DecodedImage& out, std::string& why) {
    std::vector<uint8_t> wmf;
    std::string label;
#if defined(ZK_HAVE_WMF)
    // A file whose metafiles have had their time is not read again for the
    // next: thousands of entries may share one costly payload.
    static std::chrono::steady_clock::duration none{};
    std::chrono::steady_clock::duration& spent = path ? spentOn(path) : none;
    if (path && spent >= std::chrono::milliseconds(kMaxMilliseconds)) {
        std::string ignored;
        const std::shared_ptr<const zk::ClipDirectory> held = zk::readClipDirectory(path, ignored);
        why = (index < held->entries.size() ? zk::entryLabel(held->entries[index]) : "entry " + std::to_string(index)) +
              ": metafile refused: the file's metafiles have taken " + std::to_string(kMaxMilliseconds) + " ms already";
        return false;
    }
#endif
    if (!readPlaceable(path, index, wmf, why, &label)) return false;
#if defined(ZK_HAVE_WMF)
    if (!drawMetafile(wmf, maxPixels, lead, dib, out, spent, why)) {
        why = label + ": " + why;
        dib.clear();
        return false;
    }
    return true;
#else
    (void)maxPixels, (void)lead, (void)dib, (void)out;
    why = label + ": this build draws no metafiles ('clptool extract' writes it as a .wmf)";
    return false;
#endif
}

int32_t zkEmbedReadMetafile(const char* path, uint32_t index, uint8_t* out, uint64_t capacity, uint64_t* size,
                            char* error, int32_t errorSize) {
    auto refuse = [&](const std::string& why) {
        zk::putText(error, errorSize, why);
        return -1;
    };
    if (size) *size = 0;
    std::string why;
    std::vector<uint8_t> wmf;
    if (!readPlaceable(path, index, wmf, why)) return refuse(why);
    if (size) *size = wmf.size();
    if (out) {
        if (capacity < wmf.size())
            return refuse("a buffer of " + std::to_string(capacity) + " bytes for " + std::to_string(wmf.size()));
        std::copy(wmf.begin(), wmf.end(), out);
    }
    zk::putText(error, errorSize, "");
    return 0;
}
