#include "filterhost.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform.h"
#include "zkhost.h"
#include "zkservices.h"

namespace clptool {

namespace {

// fltLoad walks the whole directory and hands every text and bitmap entry to
// the same target and row sink; a request cannot name one entry. The tool
// wants the first one only, so its sink refuses the call that brings that
// entry's last row, with this status, and the load ends there: later entries'
// payloads are never read or decoded. Not one of the filter's statuses, so it
// cannot be taken for the filter's own refusal.
constexpr int32_t kWantedEntryComplete = 0x434C5054;  // "CLPT"

struct SinkState {
    int32_t width = 0;
    int32_t bitsPerPixel = 0;
    int32_t expected = 0;   // rows of the first entry
    int32_t received = 0;
    int32_t bytesPerLine = 0;
    bool complete = false;  // the first entry's last row has arrived
    RowStream* stream = nullptr;
    IoResult streamed;  // the stream's first failure; no rows reach it after one
};

int32_t toolRowSink(ZkOpaque userData, BitmapRecord* bitmap, const uint8_t* row, uint32_t flags,
                    int32_t rowIndex, int32_t rowCount, ZkOpaque) {
    auto* s = reinterpret_cast<SinkState*>(static_cast<uintptr_t>(userData));
    (void)rowCount;
    // Rows out of turn, or more than the description has, are none of the
    // first entry's: end the load where it stands.
    if (s->complete || rowIndex != s->received || rowIndex >= s->expected || !row)
        return kWantedEntryComplete;
    if (rowIndex == 0) {
        // The load sets the palette and orders before an entry's first row.
        uint8_t quads[1024];
        const int32_t count = std::max(0, std::min(zkHostBitmapPalette(bitmap, quads), 256));
        s->streamed = s->stream->begin(s->width, s->expected, s->bitsPerPixel,
                                       std::vector<uint8_t>(quads, quads + 4 * count),
                                       bitmap->rowOrder == ROW_ORDER_BOTTOM_UP);
    }
    if (s->streamed) s->streamed = s->stream->row(rowIndex, row, static_cast<size_t>(s->bytesPerLine));
    ++s->received;
    if ((flags & ROW_FLAG_LAST) || s->received == s->expected) {
        s->complete = true;
        return kWantedEntryComplete;
    }
    return CLP_OK;
}

}  // namespace

namespace {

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
    return std::to_string(width) + " x " + std::to_string(height) + ", " +
           std::to_string(bitsPerPixel) + (bitsPerPixel == 1 ? " bit" : " bits") + " per pixel";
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

    SinkState state;
    state.width = target.width();
    state.bitsPerPixel = target.bitsPerPixel();
    state.expected = rows;
    state.bytesPerLine = target.bytesPerLine();
    state.stream = &stream;

    LoadRequest request{};
    request.fileName = name;
    request.bitmap = target.record();
    request.rowSink = &toolRowSink;
    request.relayValue = 0;
    request.userData = static_cast<ZkOpaque>(reinterpret_cast<uintptr_t>(&state));
    request.loadMemory = &zkLoadMemory;
    status = module.loadImage(&request);

    if (!state.complete && status != CLP_OK && status != kWantedEntryComplete) {
        Refusal why = refusalFor(status, Stage::Load);
        return refuse(why.reason, why.exitCode);
    }
    if (state.received < rows) {
        return refuse("incomplete image: " + std::to_string(state.received) + " of " +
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
