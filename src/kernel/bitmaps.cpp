// Bitmaps of our kernel (#37, #61, #67, #216, #399, #79, #400 and the host API).
// A record holds a magic and the id of a pixel store kept here; ids are never
// reused, so a stale or copied record can never reach another bitmap's pixels.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "clpbytes.h"
#include "clpdib.h"
#include "zkbitmaps.h"
#include "zkinternal.h"

namespace {

constexpr uint32_t kMagic = 0x4D424B5A;  // "ZKBM"
constexpr int64_t kPitchAlign = 64;

struct PixelDeleter {
    void operator()(uint8_t* p) const { zk::platform::freePixels(p); }
};

struct Store {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
    int32_t bytesPerLine = 0;
    int32_t rowOrder = ROW_ORDER_BOTTOM_UP;
    int64_t pitch = 0;  // from one stored row to the next (rowPitch)
    std::unique_ptr<uint8_t, PixelDeleter> pixels;
    uint8_t palette[256 * 4] = {};
    int32_t paletteCount = 0;
    int32_t paletteCapacity = 0;
    int64_t rowAccess = 0;  // #399 calls not yet ended by #400
    int64_t bytes = 0;      // size of the pixel block, for the memory figures
    // A produced bitmap's rows (see RowProducer): a band of them at a time,
    // until something wants the whole picture and `pixels` is made.
    std::unique_ptr<zk::RowProducer> producer;
    std::vector<uint8_t> band;  // stored rows [bandFirst, bandFirst + bandRows), pitch apart
    int64_t bandFirst = 0;
    int64_t bandRows = 0;
    int64_t produced = 0;  // rows the producer made since it last restarted

    // Null for a described bitmap, which has no rows, and for a produced
    // one whose picture is not made (see whole()).
    uint8_t* row(int64_t r) { return pixels ? pixels.get() + r * pitch : nullptr; }
};

// Rows a produced bitmap's band holds: some 256 KiB, at least one row.
constexpr int64_t kBandBytes = int64_t{1} << 18;

// A produced bitmap's whole picture, made on first need; true when the
// bitmap has pixels (not for a described one, or when memory runs out).
bool whole(Store& s) {
    if (!s.producer) return s.pixels != nullptr;
    const uint64_t total = static_cast<uint64_t>(s.pitch) * static_cast<uint64_t>(s.height);
    auto* p = static_cast<uint8_t*>(zk::platform::allocPixels(static_cast<size_t>(total == 0 ? 1 : total)));
    if (!p) return false;
    s.pixels.reset(p);  // zero-filled by allocPixels, as the producer needs
    s.producer->restart();
    s.producer->produce(0, s.height, p, s.pitch);
    s.producer.reset();
    s.band = std::vector<uint8_t>();
    s.bandRows = 0;
    const int64_t before = s.bytes;
    s.bytes = static_cast<int64_t>(total);
    zk::accountBytes(s.bytes - before, true);
    return true;
}

// Stored row `r` of a produced bitmap whose picture is not made: from the
// band, made anew from where the producer is (or from row 0) when the band
// does not hold it.
const uint8_t* producedRow(Store& s, int64_t r) {
    if (r < s.bandFirst || r >= s.bandFirst + s.bandRows) {
        const int64_t capacity = static_cast<int64_t>(s.band.size()) / s.pitch;
        if (s.producer->anyOrder()) {
            // Bands on fixed boundaries, read in turn either way.
            s.bandFirst = r - r % capacity;
            s.bandRows = std::min(capacity, s.height - s.bandFirst);
            std::memset(s.band.data(), 0, static_cast<size_t>(s.bandRows * s.pitch));
            s.producer->produce(s.bandFirst, s.bandRows, s.band.data(), s.pitch);
            return s.band.data() + (r - s.bandFirst) * s.pitch;
        }
        if (r < s.produced) {
            s.producer->restart();
            s.produced = 0;
        }
        do {
            const int64_t n = std::min(capacity, s.height - s.produced);
            std::memset(s.band.data(), 0, static_cast<size_t>(n * s.pitch));
            s.producer->produce(s.produced, n, s.band.data(), s.pitch);
            s.bandFirst = s.produced;
            s.bandRows = n;
            s.produced += n;
        } while (r >= s.bandFirst + s.bandRows);
    }
    return s.band.data() + (r - s.bandFirst) * s.pitch;
}

struct Registry {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::unique_ptr<Store>> stores;
    uint64_t nextId = 1;
    std::atomic<uint64_t> limit{uint64_t{1} << 31};
};
Registry& registry() {
    static Registry r;
    return r;
}

uint64_t idOf(const BitmapRecord* record) {
    if (!record) return 0;
    uint32_t magic;
    std::memcpy(&magic, record->kernel0, 4);
    if (magic != kMagic) return 0;
    uint64_t id;
    std::memcpy(&id, record->kernel0 + 4, 8);
    return id;
}

// Caller holds the registry's mutex.
Store* find(Registry& r, const BitmapRecord* record) {
    uint64_t id = idOf(record);
    if (id == 0) return nullptr;
    auto it = r.stores.find(id);
    return it == r.stores.end() ? nullptr : it->second.get();
}

void greyRamp(uint8_t* quads, int count) {
    for (int i = 0; i < count; ++i) {
        uint8_t v = count > 1 ? static_cast<uint8_t>(i * 255 / (count - 1)) : 0;
        quads[4 * i] = quads[4 * i + 1] = quads[4 * i + 2] = v;
        quads[4 * i + 3] = 0;
    }
}

void setPalette(Store& s, const uint8_t* quads, int32_t count) {
    int32_t n = std::clamp(count, 0, s.paletteCapacity);
    std::memset(s.palette, 0, sizeof s.palette);
    if (n > 0) std::memcpy(s.palette, quads, static_cast<size_t>(n) * 4);
    s.paletteCount = n;
}

// Rows start 64-byte aligned where that costs at most an eighth of a row;
// narrower rows follow one another at their own stride (4-byte aligned, as a
// DIB's are) in a 64-byte aligned block, so that a picture of 1-pixel rows
// costs 4 bytes a row, not 64.
int64_t rowPitch(int64_t stride) {
    const int64_t aligned = (stride + kPitchAlign - 1) / kPitchAlign * kPitchAlign;
    return (aligned - stride) * 8 > stride ? stride : aligned;
}

// `withPixels` false makes a described bitmap: geometry and palette, no rows.
int32_t create(BitmapRecord* record, int32_t width, int32_t height, int32_t bpp,
               const uint8_t* quads, int32_t paletteCount, int32_t rowOrder,
               bool withPixels = true) {
    if (!record) return CLP_FAILURE;
    switch (bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return CLP_BAD_BPP;
    }
    if (width < 0 || height < 0) return CLP_FAILURE;
    int64_t stride = static_cast<int64_t>(clpDibStride(static_cast<uint64_t>(width), static_cast<uint32_t>(bpp)));
    if (stride > INT32_MAX) return CLP_NO_MEMORY;
    // The limit counts the block as allocated, padding included.
    Registry& r = registry();
    const int64_t pitch = rowPitch(stride);
    uint64_t total = static_cast<uint64_t>(pitch) * static_cast<uint64_t>(height);
    if (total > r.limit.load() || total > SIZE_MAX) return CLP_NO_MEMORY;

    std::unique_ptr<Store> s(new (std::nothrow) Store);
    if (!s) return CLP_NO_MEMORY;
    if (withPixels) {
        s->pixels.reset(static_cast<uint8_t*>(
            zk::platform::allocPixels(static_cast<size_t>(total == 0 ? 1 : total))));
        if (!s->pixels) return CLP_NO_MEMORY;  // zero-filled by allocPixels
        s->bytes = static_cast<int64_t>(total);
    } else {
        total = 0;
    }
    s->width = width;
    s->height = height;
    s->bitsPerPixel = bpp;
    s->bytesPerLine = static_cast<int32_t>(stride);
    s->rowOrder = rowOrder;
    s->pitch = pitch;
    s->paletteCapacity = bpp <= 8 ? 1 << bpp : 256;
    if (bpp <= 8 && (!quads || paletteCount <= 0)) {
        greyRamp(s->palette, s->paletteCapacity);
        s->paletteCount = s->paletteCapacity;
    } else if (quads) {
        setPalette(*s, quads, paletteCount);
    }

    uint64_t id;
    try {
        std::lock_guard lock(r.mutex);
        id = r.nextId++;
        r.stores.emplace(id, std::move(s));
    } catch (...) {
        return CLP_NO_MEMORY;
    }
    std::memset(record->kernel0, 0, sizeof record->kernel0);
    std::memcpy(record->kernel0, &kMagic, 4);
    std::memcpy(record->kernel0 + 4, &id, 8);
    record->width = width;
    record->height = height;
    record->bitsPerPixel = bpp;
    record->bytesPerLine = static_cast<int32_t>(stride);
    record->rowOrder = rowOrder;
    record->colourOrder = COLOUR_ORDER_BGR;
    zk::counters().liveBitmaps.fetch_add(1, std::memory_order_relaxed);
    zk::accountBytes(static_cast<int64_t>(total), true);
    return CLP_OK;
}

int nearestIndex(const Store& s, uint32_t colour) {
    int r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
    int best = 0;
    int64_t bestDistance = INT64_MAX;
    for (int i = 0; i < s.paletteCount; ++i) {
        const uint8_t* q = s.palette + 4 * i;
        int64_t db = q[0] - b, dg = q[1] - g, dr = q[2] - r;
        int64_t d = db * db + dg * dg + dr * dr;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

void fill(Store& s, uint32_t colour) {
    if (!whole(s) || s.height == 0 || s.bytesPerLine == 0) return;
    uint8_t* first = s.row(0);
    size_t n = static_cast<size_t>(s.bytesPerLine);
    uint8_t b = colour & 0xFF, g = (colour >> 8) & 0xFF, r = (colour >> 16) & 0xFF;
    switch (s.bitsPerPixel) {
    case 1: std::memset(first, nearestIndex(s, colour) ? 0xFF : 0x00, n); break;
    case 4: {
        int i = nearestIndex(s, colour);
        std::memset(first, (i << 4) | i, n);
        break;
    }
    case 8: std::memset(first, nearestIndex(s, colour), n); break;
    case 16: {
        uint16_t v = static_cast<uint16_t>(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
        std::memset(first, 0, n);
        for (int32_t x = 0; x < s.width; ++x) {
            writeU16le(first + 2 * x, v);
        }
        break;
    }
    case 24:
    case 32: {
        int step = s.bitsPerPixel / 8;
        std::memset(first, 0, n);
        for (int32_t x = 0; x < s.width; ++x) {
            first[step * x] = b;
            first[step * x + 1] = g;
            first[step * x + 2] = r;
        }
        break;
    }
    }
    for (int32_t y = 1; y < s.height; ++y) std::memcpy(s.row(y), first, n);
}

}  // namespace

using namespace zk;

namespace zk {
bool bitmapValid(const BitmapRecord* record) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return find(r, record) != nullptr;
}
bool bitmapSurface(const BitmapRecord* record, BitmapSurface* out) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Store* s = find(r, record);
    if (!s || !out || !whole(*s)) return false;
    out->pixels = s->pixels.get();
    out->pitch = s->pitch;
    out->width = s->width;
    out->height = s->height;
    out->bitsPerPixel = s->bitsPerPixel;
    out->bytesPerLine = s->bytesPerLine;
    out->rowOrder = s->rowOrder;
    out->paletteCount = s->paletteCount;
    std::memcpy(out->palette, s->palette, sizeof out->palette);
    return true;
}
uint8_t* bitmapRowAndLength(const BitmapRecord* record, int64_t row, int32_t* bytesPerLine) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Store* s = find(r, record);
    if (!s || row < 0 || row >= s->height || !whole(*s)) return nullptr;
    if (bytesPerLine) *bytesPerLine = s->bytesPerLine;
    return s->row(row);
}
int32_t bitmapBytesPerLine(const BitmapRecord* record) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Store* s = find(r, record);
    return s ? s->bytesPerLine : -1;
}
}  // namespace zk

// #37. The sixth argument is the depth; the palette holds 1 << depth RGBQUADs
// for depths up to 8 (a grey ramp when it is null). The bitmap is bottom-up.
ZK_API int32_t zkCreateBitmap(BitmapRecord* record, int32_t recordSize, int32_t planes,
                              int32_t width, int32_t height, int32_t bitsPerPixel,
                              int32_t kind, const void* palette, int32_t paletteFormat,
                              uint64_t reserved1, uint64_t reserved2) {
    auto fault = enter(ZK_OP_CREATE_BITMAP);
    int32_t status;
    if (fault) {
        status = fault->status;
    } else if (!record || recordSize < BITMAP_RECORD_SIZE) {
        status = CLP_FAILURE;
    } else {
        int32_t count = bitsPerPixel >= 1 && bitsPerPixel <= 8 ? 1 << bitsPerPixel : 0;
        status = create(record, width, height, bitsPerPixel, static_cast<const uint8_t*>(palette),
                        palette ? count : 0, ROW_ORDER_BOTTOM_UP);
    }
    log(ZK_OP_CREATE_BITMAP,
        {arg(record), recordSize, planes, width, height, bitsPerPixel, kind, arg(palette),
         paletteFormat, static_cast<int64_t>(reserved1), static_cast<int64_t>(reserved2)},
        status);
    return status;
}

// #61: colour is 0x00RRGGBB; palette bitmaps take the nearest palette entry.
ZK_API int32_t zkFillBitmap(BitmapRecord* record, uint32_t colour) {
    auto fault = enter(ZK_OP_FILL_BITMAP);
    int32_t status = CLP_FAILURE;
    if (fault) {
        status = fault->status;
    } else {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        Store* s = find(r, record);
        if (s && whole(*s)) {  // a described bitmap has nothing to fill
            fill(*s, colour);
            status = CLP_OK;
        }
    }
    log(ZK_OP_FILL_BITMAP, {arg(record), colour}, status);
    return status;
}

namespace {
int32_t release(BitmapRecord* record) {
    std::unique_ptr<Store> gone;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.stores.find(idOf(record));
        if (idOf(record) != 0 && it != r.stores.end()) {
            gone = std::move(it->second);
            r.stores.erase(it);
        }
    }
    int32_t status = CLP_FAILURE;
    if (gone) {
        std::memset(record->kernel0, 0, 12);
        zk::counters().liveBitmaps.fetch_sub(1, std::memory_order_relaxed);
        zk::accountBytes(-gone->bytes, true);
        status = CLP_OK;
    } else {
        zk::badRelease();
    }
    return status;
}
}  // namespace

// #67. The record's memory stays the caller's; only the pixel store goes.
ZK_API int32_t zkFreeBitmap(BitmapRecord* record) {
    enter(ZK_OP_FREE_BITMAP);
    int32_t status = release(record);
    log(ZK_OP_FREE_BITMAP, {arg(record)}, status);
    return status;
}

ZK_HOST_API int32_t zkHostFreeBitmap(BitmapRecord* record) { return release(record); }

// #216: count is clamped to what the depth can hold (256 for truecolour).
ZK_API int32_t zkSetPalette(BitmapRecord* record, const void* rgbQuads, int32_t count) {
    enter(ZK_OP_SET_PALETTE);
    int32_t status = CLP_FAILURE;
    if (rgbQuads && count >= 0) {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (Store* s = find(r, record)) {
            setPalette(*s, static_cast<const uint8_t*>(rgbQuads), count);
            status = CLP_OK;
        }
    }
    log(ZK_OP_SET_PALETTE, {arg(record), arg(rgbQuads), count}, status);
    return status;
}

ZK_API int32_t zkBeginRowAccess(BitmapRecord* record, int32_t mode) {
    enter(ZK_OP_BEGIN_ROWS);
    int32_t status = CLP_FAILURE;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (Store* s = find(r, record)) {
            ++s->rowAccess;
            status = CLP_OK;
        }
    }
    log(ZK_OP_BEGIN_ROWS, {arg(record), mode}, status);
    return status;
}

// #79: copies min(count, bytesPerLine) bytes of stored row `rowIndex`.
ZK_API int32_t zkCopyRow(BitmapRecord* record, void* buffer, uint32_t rowIndex, uint32_t count) {
    auto fault = enter(ZK_OP_COPY_ROW);
    int32_t result = 0;
    if (fault) {
        result = fault->status;
    } else if (buffer) {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        Store* s = find(r, record);
        if (s && rowIndex < static_cast<uint32_t>(s->height) && (s->pixels || s->producer)) {
            uint32_t n = std::min(count, static_cast<uint32_t>(s->bytesPerLine));
            // Rows copied out in turn need no more than the band.
            std::memcpy(buffer, s->pixels ? s->row(rowIndex) : producedRow(*s, rowIndex), n);
            result = static_cast<int32_t>(n);
        }
    }
    log(ZK_OP_COPY_ROW, {arg(record), arg(buffer), rowIndex, count}, result);
    return result;
}

ZK_API int32_t zkEndRowAccess(BitmapRecord* record, int32_t mode, int32_t outcome) {
    enter(ZK_OP_END_ROWS);
    int32_t status = CLP_FAILURE;
    bool unmatched = false;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        Store* s = find(r, record);
        if (s && s->rowAccess > 0) {
            --s->rowAccess;
            status = CLP_OK;
        } else {
            unmatched = true;
        }
    }
    if (unmatched) badRelease();
    log(ZK_OP_END_ROWS, {arg(record), mode, outcome}, status);
    return status;
}

ZK_HOST_API int32_t zkHostCreateBitmap(BitmapRecord* record, int32_t width, int32_t height,
                                       int32_t bitsPerPixel, const uint8_t* rgbQuads,
                                       int32_t paletteCount, int32_t rowOrder) {
    return create(record, width, height, bitsPerPixel, rgbQuads, paletteCount, rowOrder);
}

ZK_HOST_API int32_t zkHostDescribeBitmap(BitmapRecord* record, int32_t width, int32_t height,
                                         int32_t bitsPerPixel, int32_t rowOrder) {
    return create(record, width, height, bitsPerPixel, nullptr, 0, rowOrder, false);
}

namespace zk {
int32_t createProducedBitmap(BitmapRecord* record, int32_t width, int32_t height, int32_t bitsPerPixel,
                             const uint8_t* rgbQuads, int32_t paletteCount, int32_t rowOrder,
                             std::unique_ptr<RowProducer> producer) {
    if (!producer || width <= 0 || height <= 0) return CLP_FAILURE;
    int32_t status = create(record, width, height, bitsPerPixel, rgbQuads, paletteCount, rowOrder, false);
    if (status != CLP_OK) return status;
    Registry& r = registry();
    int64_t pitch = 0;
    {
        std::lock_guard lock(r.mutex);
        if (Store* s = find(r, record)) pitch = s->pitch;
    }
    std::vector<uint8_t> band;
    try {
        band.resize(static_cast<size_t>(std::clamp<int64_t>(kBandBytes / pitch, 1, height) * pitch));
    } catch (const std::bad_alloc&) {
        release(record);
        return CLP_NO_MEMORY;
    }
    std::lock_guard lock(r.mutex);
    Store* s = find(r, record);
    if (!s) return CLP_FAILURE;
    s->band = std::move(band);
    s->producer = std::move(producer);
    s->bytes = static_cast<int64_t>(s->band.size()) + s->producer->heldBytes();
    zk::accountBytes(s->bytes, true);
    return CLP_OK;
}
}  // namespace zk

namespace zk {
const uint8_t* bitmapRowToRead(const BitmapRecord* record, int64_t row) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Store* s = find(r, record);
    if (!s || row < 0 || row >= s->height) return nullptr;
    if (s->producer && !s->producer->anyOrder() && row < s->bandFirst && !whole(*s)) return nullptr;
    if (s->pixels) return s->row(row);
    return s->producer ? producedRow(*s, row) : nullptr;
}
}  // namespace zk

ZK_HOST_API int zkHostBitmapValid(const BitmapRecord* record) { return bitmapValid(record); }

ZK_HOST_API uint8_t* zkHostBitmapRow(BitmapRecord* record, int32_t row) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Store* s = find(r, record);
    if (!s || row < 0 || row >= s->height || !whole(*s)) return nullptr;
    return s->row(row);
}

ZK_HOST_API uint8_t* zkHostBitmapTopDownRow(BitmapRecord* record, int32_t y) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Store* s = find(r, record);
    if (!s || y < 0 || y >= s->height || !whole(*s)) return nullptr;
    return s->row(s->rowOrder == ROW_ORDER_BOTTOM_UP ? s->height - 1 - y : y);
}

ZK_HOST_API int32_t zkHostBitmapPalette(const BitmapRecord* record, uint8_t* rgbQuadsOut) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Store* s = find(r, record);
    if (!s) return 0;
    if (rgbQuadsOut) std::memcpy(rgbQuadsOut, s->palette, static_cast<size_t>(s->paletteCount) * 4);
    return s->paletteCount;
}

ZK_HOST_API void zkHostSetBitmapLimit(uint64_t maxBytes) { registry().limit.store(maxBytes); }
ZK_HOST_API uint64_t zkHostBitmapLimit(void) { return registry().limit.load(); }
