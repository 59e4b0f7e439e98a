// The kernel's memory-load service (LoadRequest.loadMemory) on an arbitrary
// BMP file held in memory. The input is the file image, copied into a block of
// exactly its size so that any read past it is caught. A decoded bitmap must
// be consistent, and every row of it must copy out whole through #399/#79/#400.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzzsupport.h"
#include "zkservices.h"

using namespace clpfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    initKernel();
    auto image = std::make_unique<uint8_t[]>(size);
    if (size) std::memcpy(image.get(), data, size);

    // The record comes from tracked memory as the filter takes it, with
    // leftover bytes in it that the service must not rely on.
    Accounting audit;
    auto* record = static_cast<BitmapRecord*>(
        zkTrackedAlloc(1, BITMAP_RECORD_SIZE, __LINE__, u"fuzz/fuzz_loadmemory"));
    CLPFUZZ_CHECK(record, "no record");
    std::memset(record, 0xC7, BITMAP_RECORD_SIZE);

    int32_t status = zkLoadMemory(image.get(), record, BITMAP_RECORD_SIZE, 0, 1, size, nullptr, nullptr);
    CLPFUZZ_CHECK(clpIsKnownStatus(status), "loadMemory returned %d", status);
    if (status != CLP_OK) {
        CLPFUZZ_CHECK(!zkHostBitmapValid(record), "a failed load left a bitmap in the record");
        zkTrackedFree(record, __LINE__, u"fuzz/fuzz_loadmemory");
        audit.check("failed loadMemory");
        return 0;
    }
    CLPFUZZ_CHECK(zkHostBitmapValid(record), "loadMemory succeeded without a bitmap");
    const int32_t w = record->width, h = record->height, bpp = record->bitsPerPixel;
    CLPFUZZ_CHECK(w >= 0 && h >= 0, "decoded %d x %d", w, h);
    CLPFUZZ_CHECK(bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32,
                  "decoded depth %d", bpp);
    int64_t stride = static_cast<int64_t>(clptest::strideOf(w, bpp));
    CLPFUZZ_CHECK(record->bytesPerLine == stride, "bytesPerLine %d for width %d at %d bits",
                  record->bytesPerLine, w, bpp);
    CLPFUZZ_CHECK(stride * h <= static_cast<int64_t>(zkHostBitmapLimit()), "decoded past the limit");
    CLPFUZZ_CHECK(record->rowOrder == ROW_ORDER_BOTTOM_UP || record->rowOrder == ROW_ORDER_TOP_DOWN,
                  "rowOrder %d", record->rowOrder);
    uint8_t palette[1024];
    int32_t colours = zkHostBitmapPalette(record, palette);
    CLPFUZZ_CHECK(colours >= 0 && colours <= 256, "palette of %d entries", colours);

    auto row = std::make_unique<uint8_t[]>(static_cast<size_t>(stride));
    zkBeginRowAccess(record, 0);
    uint32_t sum = 0;
    // Rows of zero bytes cost nothing to hold, so a zero-width image can be
    // very tall: walk its first rows and its last one.
    // (Never back to the same row: a picture of exactly 4096 rows ends at 4095.)
    for (int32_t y = 0; y < h; y = (stride == 0 && y == 4095) ? std::max(h - 1, y + 1) : y + 1) {
        int32_t copied = zkCopyRow(record, row.get(), static_cast<uint32_t>(y), static_cast<uint32_t>(stride));
        CLPFUZZ_CHECK(copied == stride, "row %d copied %d of %lld bytes", y, copied,
                      static_cast<long long>(stride));
        const uint8_t* stored = zkHostBitmapRow(record, y);
        CLPFUZZ_CHECK(stored && std::memcmp(stored, row.get(), static_cast<size_t>(stride)) == 0,
                      "row %d copied out differs from the stored row", y);
        for (int64_t i = 0; i < stride; ++i) sum += row[static_cast<size_t>(i)];
    }
    CLPFUZZ_CHECK(zkHostBitmapRow(record, h) == nullptr, "a row past the height");
    zkEndRowAccess(record, 1, 1);
    zkFreeBitmap(record);
    zkTrackedFree(record, __LINE__, u"fuzz/fuzz_loadmemory");
    audit.check("loadMemory");
    return static_cast<int>(sum & 0);
}
