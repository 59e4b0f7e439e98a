// BI_RLE8 and BI_RLE4 streams decoded by our kernel's loadMemory against a
// plain reference decoder that goes a pixel at a time. The input: a byte
// whose bit 0 picks RLE4, the width and the height (16 bits each, 1 + value
// % 1024 and 1 + value % 2048), then the stream, which ends the file so that
// a read past it is caught. The rows must match the reference's byte for byte, padding
// bits zero, both copied out in turn (decoded a band at a time where the
// stream is short) and as the whole picture.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bmpreference.h"
#include "fuzzsupport.h"
#include "zkservices.h"

using namespace clpfuzz;

namespace {

Bytes packed(const Bytes& indices, bool rle4, size_t stride) {
    Bytes row(stride, 0);
    for (size_t x = 0; x < indices.size(); ++x) {
        if (rle4) {
            row[x / 2] |= static_cast<uint8_t>(indices[x] << (x % 2 ? 0 : 4));
        } else {
            row[x] = indices[x];
        }
    }
    return row;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    initKernel();
    if (size < 5) return 0;
    const bool rle4 = (data[0] & 1) != 0;
    const int32_t width = 1 + (data[1] | data[2] << 8) % 1024;
    const int32_t height = 1 + (data[3] | data[4] << 8) % 2048;
    const uint8_t* stream = data + 5;
    const size_t length = size - 5;

    clptest::Dib d;
    d.width = width;
    d.height = height;
    d.bitsPerPixel = rle4 ? 4 : 8;
    d.compression = rle4 ? 2 : 1;
    d.sizeImage = static_cast<uint32_t>(length);
    d.xPelsPerMeter = d.yPelsPerMeter = 2835;
    d.palette = clptest::greyPalette(rle4 ? 16 : 256);
    d.pixels.assign(stream, stream + length);
    const Bytes file = clptest::bmpFileOf(clptest::dibPayload(d), 40 + (rle4 ? 64u : 1024u));
    auto image = std::make_unique<uint8_t[]>(file.size());
    std::memcpy(image.get(), file.data(), file.size());

    const size_t stride = clptest::strideOf(width, rle4 ? 4 : 8);
    std::vector<Bytes> want = clptest::referenceRleIndices(rle4, width, height, stream, length);
    for (Bytes& r : want) r = packed(r, rle4, stride);

    Accounting audit;
    BitmapRecord record{};
    const int32_t status = zkLoadMemory(image.get(), &record, BITMAP_RECORD_SIZE, 0, 1, file.size(), nullptr, nullptr);
    CLPFUZZ_CHECK(status == CLP_OK, "loadMemory refused a %d x %d RLE%d picture: %d", width, height, rle4 ? 4 : 8,
                  status);
    CLPFUZZ_CHECK(record.width == width && record.height == height && record.bytesPerLine == static_cast<int32_t>(stride),
                  "decoded %d x %d, %d bytes a row", record.width, record.height, record.bytesPerLine);
    // Rows in turn first: a short stream is decoded a band at a time for them.
    Bytes row(stride);
    zkBeginRowAccess(&record, 0);
    for (int32_t y = 0; y < height; ++y) {
        const int32_t copied = zkCopyRow(&record, row.data(), static_cast<uint32_t>(y), static_cast<uint32_t>(stride));
        CLPFUZZ_CHECK(copied == static_cast<int32_t>(stride), "row %d copied %d bytes", y, copied);
        CLPFUZZ_CHECK(row == want[static_cast<size_t>(y)], "row %d copied out differs from the reference", y);
    }
    zkEndRowAccess(&record, 0, 1);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* stored = zkHostBitmapRow(&record, y);
        CLPFUZZ_CHECK(stored && std::memcmp(stored, want[static_cast<size_t>(y)].data(), stride) == 0,
                      "stored row %d differs from the reference", y);
    }
    zkFreeBitmap(&record);
    audit.check("loadMemory");
    return 0;
}
