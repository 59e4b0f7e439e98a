#include "filterhost.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform.h"
#include "zkhost.h"
#include "zkservices.h"

namespace clptool {

namespace {

// Where the first entry's rows go: the stream, begun with the palette and
// row order the load set.
struct StreamState {
    int32_t width = 0;
    int32_t bitsPerPixel = 0;
    int32_t expected = 0;  // rows of the first entry
    int32_t bytesPerLine = 0;
    RowStream* stream = nullptr;
    IoResult streamed;  // the stream's first failure; no rows reach it after one
};

int32_t streamBegin(void* context, const BitmapRecord* bitmap) {
    auto* s = static_cast<StreamState*>(context);
    uint8_t quads[1024];
    const int32_t count = std::max(0, std::min(zkHostBitmapPalette(bitmap, quads), 256));
    s->streamed = s->stream->begin(s->width, s->expected, s->bitsPerPixel,
                                   std::vector<uint8_t>(quads, quads + 4 * count),
                                   bitmap->rowOrder == ROW_ORDER_BOTTOM_UP);
    return CLP_OK;
}

int32_t streamRow(void* context, int32_t rowIndex, const uint8_t* row) {
    auto* s = static_cast<StreamState*>(context);
    if (s->streamed) s->streamed = s->stream->row(rowIndex, row, static_cast<size_t>(s->bytesPerLine));
    return CLP_OK;
}

ProbeResult probeHandle(const FilterModule& module, ZkFile file) {
    ProbeResult r;
    if (file == ZK_INVALID_FILE) {
        r.status = CLP_OPEN_FAILED;
        return r;
    }
    r.opened = true;
    InfoRequest request{};
    request.fileHandle = file;
    request.description = &r.description;
    r.status = module.info(&request);
    for (int i = 0; i < CLP_COMPRESSION_NAME_UNITS; ++i) {
        char16_t c = r.description.compression[i];
        if (c == 0) break;
        r.compression += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return r;
}

}  // namespace

ProbeResult probeFile(const FilterModule& module, ZkFileName name) {
    const ZkFile file = zkOpenFile(name, ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    ProbeResult r = probeHandle(module, file);
    if (file != ZK_INVALID_FILE) zkCloseFile(file);
    return r;
}

ProbeResult probeFile(const FilterModule& module, const Directory& dir) {
    return probeHandle(module, zkHostEmbedFileHandle(dir.file.get()));
}

std::string describeSize(int64_t width, int64_t height, int64_t bitsPerPixel) {
    char words[96];
    zkHostDescribeSize(width, height, bitsPerPixel, words, sizeof words);
    return words;
}

LoadResult loadImage(const FilterModule& module, ZkFileName name,
                     const ImageDescription& d, RowStream& stream) {
    LoadResult r;
    auto refuse = [&](std::string reason, int code = EXIT_REFUSED) {
        r.ok = false;
        r.refusal = Refusal{std::move(reason), code};
        return r;
    };
    if (d.width < 0 || d.height == INT32_MIN)
        return refuse("bad image size (" + std::to_string(d.width) + " x " + std::to_string(d.height) + ")");
    if (d.width == 0 || d.height == 0)
        return refuse("empty image (" + std::to_string(d.width) + " x " + std::to_string(d.height) + ")");
    // A negative height is a top-down bitmap: |height| rows, which the load
    // delivers top row first and says so in the target's row order.
    const int32_t rows = d.height < 0 ? -d.height : d.height;

    // The target as the kernel prepares it for a load: the described size and
    // depth, bottom-up as a DIB is stored; the load sets the row order its
    // rows come in. It holds no rows: they go to the stream.
    KernelBitmap target;
    int32_t status = target.describe(d.width, rows, d.bitsPerPixel, ROW_ORDER_BOTTOM_UP);
    if (status == CLP_BAD_BPP) return refuse(refusalFor(CLP_BAD_BPP, Stage::Load).reason);
    if (status == CLP_NO_MEMORY) {
        const std::string size = " (" + describeSize(d.width, rows, d.bitsPerPixel) + ")";
        if (beyondBitmapLimit(d.width, rows, d.bitsPerPixel)) return refuse("image too large" + size);
        return refuse("out of memory" + size, EXIT_INTERNAL);
    }
    if (status != CLP_OK) return refuse(refusalFor(status, Stage::Load).reason);

    StreamState state;
    state.width = target.width();
    state.bitsPerPixel = target.bitsPerPixel();
    state.expected = rows;
    state.bytesPerLine = target.bytesPerLine();
    state.stream = &stream;
    const ZkHostRowReceiver receiver{&state, &streamBegin, &streamRow};
    ZkHostFirstEntry got{};
    zkHostLoadFirstEntry(module.handle(), name, target.record(), rows, &receiver, &got);

    if (!got.complete && got.status != CLP_OK) {
        Refusal why = refusalFor(got.status, Stage::Load);
        return refuse(why.reason, why.exitCode);
    }
    if (got.received < rows) {
        return refuse("incomplete image: " + std::to_string(got.received) + " of " +
                      std::to_string(rows) + " rows delivered");
    }
    r.streamed = state.streamed;
    r.width = state.width;
    r.height = rows;
    r.bitsPerPixel = state.bitsPerPixel;
    r.ok = true;
    return r;
}

}  // namespace clptool
