// The RLE8 row encoder. The input's first byte is the last-row flag, the rest
// the row. The output must fit the 2n + 2 bytes the save driver gives it (the
// buffer is exactly that long), match the encoder's fixed choices byte for
// byte (a reference encoder below follows them literally), parse as a strict
// BI_RLE8 row, and decode through our kernel's BMP decoder to the row itself.
#include <cstring>
#include <memory>

#include "filter_internal.h"
#include "fuzzsupport.h"
#include "rle8reference.h"
#include "zkservices.h"

using namespace clpfuzz;
using clptest::referenceEncode;

namespace {

// A strict reading of one encoded row: only encoded runs, absolute runs of 3
// to 255 bytes with the pad byte repeating the last one, and the closing
// escape as the last two bytes.
Bytes strictDecode(const uint8_t* p, size_t n, bool last) {
    Bytes row;
    CLPFUZZ_CHECK(n >= 2 && p[n - 2] == 0 && p[n - 1] == (last ? 1 : 0),
                  "the row does not end with the %s escape", last ? "end-of-bitmap" : "end-of-line");
    size_t i = 0;
    while (i < n - 2) {
        CLPFUZZ_CHECK(i + 1 < n - 2, "an item is cut by the closing escape at %zu", i);
        uint8_t a = p[i], b = p[i + 1];
        if (a != 0) {
            row.insert(row.end(), a, b);
            i += 2;
            continue;
        }
        CLPFUZZ_CHECK(b >= 3, "escape 00 %02x inside the row at %zu", b, i);
        size_t span = 2 + b + (b & 1);
        CLPFUZZ_CHECK(i + span <= n - 2, "an absolute run of %u runs past the row", b);
        row.insert(row.end(), p + i + 2, p + i + 2 + b);
        if (b & 1) CLPFUZZ_CHECK(p[i + 2 + b] == p[i + 1 + b], "the pad byte at %zu is not a copy", i + 2 + b);
        i += span;
    }
    return row;
}

// A two-row BI_RLE8 file, both rows the input row: the first closed with the
// end-of-line escape, the second as the encoder closed it under test (or with
// end-of-bitmap when it was encoded as a middle row).
Bytes bmpOf(const Bytes& first, const Bytes& second, uint32_t width) {
    clptest::Dib d;
    d.width = static_cast<int32_t>(width);
    d.height = 2;
    d.bitsPerPixel = 8;
    d.compression = 1;  // BI_RLE8
    d.sizeImage = static_cast<uint32_t>(first.size() + second.size());
    d.xPelsPerMeter = d.yPelsPerMeter = 2835;
    d.palette = clptest::greyPalette(256);
    d.pixels = first;
    d.pixels.insert(d.pixels.end(), second.begin(), second.end());
    return clptest::bmpFileOf(clptest::dibPayload(d), 40 + 1024);
}

Bytes encode(const uint8_t* row, uint32_t n, int32_t flag) {
    size_t room = size_t{2} * n + 2;
    auto out = std::make_unique<uint8_t[]>(room);
    uint32_t length = 0xFFFFFFFFu;
    Accounting audit;
    int32_t status = encodeRle8Row(row, n, out.get(), &length, flag);
    audit.check("encodeRle8Row");
    CLPFUZZ_CHECK(status == CLP_OK, "encodeRle8Row returned %d", status);
    CLPFUZZ_CHECK(length <= room, "encoded %u bytes for a row of %u", length, n);
    if (n >= 5) CLPFUZZ_CHECK(length <= 2 * n, "encoded %u bytes for a row of %u (more than 2n)", length, n);
    CLPFUZZ_CHECK(uint64_t{length} * 5 <= uint64_t{n} * 8 + 20, "encoded %u bytes for a row of %u (more than 1.6n + 4)", length, n);
    return Bytes(out.get(), out.get() + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    initKernel();
    if (size == 0) return 0;
    int32_t flag = static_cast<int8_t>(data[0]);
    bool last = flag != 0;
    uint32_t n = static_cast<uint32_t>(size - 1);
    // The row in a block of its own size, so that reading past it is caught.
    auto row = std::make_unique<uint8_t[]>(n);
    if (n) std::memcpy(row.get(), data + 1, n);

    Bytes got = encode(row.get(), n, flag);
    Bytes want = referenceEncode(row.get(), n, last);
    if (got != want) {
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
        fail("encoded row differs from the reference at byte %zu (%zu bytes, reference %zu)", at,
             got.size(), want.size());
    }
    Bytes back = strictDecode(got.data(), got.size(), last);
    CLPFUZZ_CHECK(back.size() == n && (n == 0 || std::memcmp(back.data(), row.get(), n) == 0),
                  "the encoded row decodes to %zu other bytes", back.size());
    if (n == 0) return 0;

    Bytes middle = last ? encode(row.get(), n, 0) : got;
    Bytes closing = last ? got : encode(row.get(), n, 1);
    Bytes file = bmpOf(middle, closing, n);
    auto image = std::make_unique<uint8_t[]>(file.size());
    std::memcpy(image.get(), file.data(), file.size());
    BitmapRecord record{};
    Accounting audit;
    int32_t status = zkLoadMemory(image.get(), &record, BITMAP_RECORD_SIZE, 0, 1, file.size(), nullptr, nullptr);
    if (status == CLP_NO_MEMORY) return 0;  // wider than the bitmap limit allows
    CLPFUZZ_CHECK(status == CLP_OK, "the kernel refused the encoded rows: %d", status);
    CLPFUZZ_CHECK(record.width == static_cast<int32_t>(n) && record.height == 2 && record.bitsPerPixel == 8,
                  "decoded %d x %d x %d", record.width, record.height, record.bitsPerPixel);
    for (int32_t y = 0; y < 2; ++y) {
        const uint8_t* decoded = zkHostBitmapRow(&record, y);
        CLPFUZZ_CHECK(decoded && std::memcmp(decoded, row.get(), n) == 0,
                      "the kernel decodes row %d to other bytes", y);
    }
    zkHostFreeBitmap(&record);
    audit.check("decoding");
    return 0;
}
