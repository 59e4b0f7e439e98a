/*
 * Calls the filter module in two steps: a probe that fills in a description of the file, and a
 * load that is prepared from that description. During the load the filter calls toolRowSink for
 * the rows, with the address of a SinkState on loadImage's stack as user data. The sink copies
 * rows into the target bitmap or passes them to a RowStream, and stops the load when a row does
 * not continue the first entry. loadImage then judges the result by that state together with the
 * returned status.
 */
#include "drive.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform.h"
#include "zkhost.h"

namespace clptool {

namespace {

// The status with which the tool's row sink ends a load once the first
// entry is complete; the tool takes it as success. Not one of the filter's.
constexpr int32_t kFirstEntryComplete = 0x434C5054;

struct SinkState {
    KernelBitmap* target = nullptr;
    // Stays 0 for a negative height, which makes the sink refuse the first row it is offered.
    int32_t expected = 0;   // rows of the first entry
    int32_t received = 0;
    int32_t bytesPerLine = 0;
    bool complete = false;  // the first entry's last row has arrived
    bool laterRows = false; // a row of a later entry was refused
    // Room for 256 colours of 4 bytes each.
    uint8_t palette[1024] = {};
    int32_t paletteCount = 0;
    int32_t rowOrder = ROW_ORDER_BOTTOM_UP;
    RowStream* stream = nullptr;
    IoResult streamed;  // the stream's first failure; no rows reach it after one
};

std::vector<uint8_t> paletteOf(const SinkState& s) {
    // Keeps the copy inside the palette array: a count of 300 gives 256 colours, a negative one an
    // empty palette.
    const int32_t count = std::max(0, std::min(s.paletteCount, 256));
    return std::vector<uint8_t>(s.palette, s.palette + 4 * count);
}

int32_t toolRowSink(ZkOpaque userData, BitmapRecord* bitmap, const uint8_t* row, uint32_t flags,
                    int32_t rowIndex, int32_t rowCount, ZkOpaque) {
    auto* s = reinterpret_cast<SinkState*>(static_cast<uintptr_t>(userData));
    (void)rowCount;
    // Rows are taken strictly in order from 0. With 3 rows expected, a row 0 after row 2 belongs
    // to a later entry and ends the load; so does a skipped index or a null row, but then complete
    // is still false and loadImage refuses the image.
    if (s->complete || rowIndex != s->received || rowIndex >= s->expected || !row) {
        s->laterRows = true;
        return kFirstEntryComplete;
    }
    if (rowIndex == 0) {
        // The load sets the palette and orders before an entry's first row;
        // a later entry may set others, so keep those of this one.
        s->paletteCount = zkHostBitmapPalette(bitmap, s->palette);
        s->rowOrder = bitmap->rowOrder;
        if (s->stream)
            s->streamed = s->stream->begin(s->target->width(), s->expected, s->target->bitsPerPixel(),
                                           paletteOf(*s), s->rowOrder == ROW_ORDER_BOTTOM_UP);
    }
    if (s->stream) {
        // After a stream failure rows are still counted but no longer passed on, so the load runs
        // to its end and the failure is reported through streamed.
        if (s->streamed)
            s->streamed = s->stream->row(rowIndex, row, static_cast<size_t>(s->bytesPerLine));
    } else if (uint8_t* dst = s->target->row(rowIndex)) {
        std::memcpy(dst, row, static_cast<size_t>(s->bytesPerLine));
    }
    ++s->received;
    // The flag can end the entry before the expected count is reached; loadImage compares the two
    // and refuses a short image.
    if ((flags & ROW_FLAG_LAST) || s->received == s->expected) s->complete = true;
    return CLP_OK;
}

}  // namespace

ProbeResult probeFile(const FilterModule& module, const std::filesystem::path& path) {
    ProbeResult r;
    ZkFile file = zkOpenFile(platform::kernelFileName(path), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    if (file == ZK_INVALID_FILE) {
        // opened stays false, which tells this failure apart from a status returned by the filter.
        r.status = CLP_OPEN_FAILED;
        return r;
    }
    r.opened = true;
    InfoRequest request{};
    request.fileHandle = file;
    request.description = &r.description;
    r.status = module.info(&request);
    zkCloseFile(file);
    // Bounded by the array as well as by the zero unit, so a name without a terminator is not read
    // past its end. Units outside printable ASCII become a question mark.
    for (int i = 0; i < CLP_COMPRESSION_NAME_UNITS; ++i) {
        char16_t c = r.description.compression[i];
        if (c == 0) break;
        r.compression += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return r;
}

// The view points at this object's target, so it must not be used after the image is gone or
// moved.
ImageView LoadedImage::view() const {
    ImageView v;
    v.width = target.width();
    v.height = target.height();
    v.bitsPerPixel = target.bitsPerPixel();
    v.stride = target.bytesPerLine();
    v.palette = palette;
    v.bitmap = &target;
    v.bottomUp = bottomUp;
    return v;
}

std::string describeSize(int64_t width, int64_t height, int64_t bitsPerPixel) {
    return std::to_string(width) + " x " + std::to_string(height) + ", " +
           std::to_string(bitsPerPixel) + (bitsPerPixel == 1 ? " bit" : " bits") + " per pixel";
}

LoadResult loadImage(const FilterModule& module, const std::filesystem::path& path,
                     const ImageDescription& d, LoadedImage& image, RowStream* stream) {
    LoadResult r;
    auto refuse = [&](std::string reason, int code = EXIT_REFUSED) {
        r.ok = false;
        r.refusal = Refusal{std::move(reason), code};
        return r;
    };
    // INT32_MIN has no positive counterpart in 32 bits, so it must be refused before the negation
    // below.
    if (d.width < 0 || d.height == INT32_MIN)
        return refuse("bad image size (" + std::to_string(d.width) + " x " + std::to_string(d.height) + ")");
    if (d.width == 0 || d.height == 0)
        return refuse("empty image (" + std::to_string(d.width) + " x " + std::to_string(d.height) + ")");
    const int32_t rows = d.height < 0 ? -d.height : d.height;

    // The target as the kernel prepares it for a load: the described size and
    // depth, bottom-up as a DIB is stored; without pixels when a stream takes the rows.
    int32_t status = stream ? image.target.describe(d.width, rows, d.bitsPerPixel, ROW_ORDER_BOTTOM_UP)
                            : image.target.create(d.width, rows, d.bitsPerPixel, nullptr, 0,
                                                  ROW_ORDER_BOTTOM_UP);
    if (status == CLP_BAD_BPP) return refuse(refusalFor(CLP_BAD_BPP, Stage::Load).reason);
    if (status == CLP_NO_MEMORY) {
        const std::string size = " (" + describeSize(d.width, rows, d.bitsPerPixel) + ")";
        // A picture beyond the bitmap limit is refused as bad input; any other shortage of memory
        // counts as an internal failure.
        if (beyondBitmapLimit(d.width, rows, d.bitsPerPixel)) return refuse("image too large" + size);
        return refuse("out of memory" + size, EXIT_INTERNAL);
    }
    if (status != CLP_OK) return refuse(refusalFor(status, Stage::Load).reason);

    SinkState state;
    state.target = &image.target;
    state.expected = d.height < 0 ? 0 : rows;  // a negative height delivers no rows
    state.bytesPerLine = image.target.bytesPerLine();
    state.stream = stream;

    LoadRequest request{};
    request.fileName = platform::kernelFileName(path);
    request.bitmap = image.target.record();
    request.rowSink = &toolRowSink;
    request.relayValue = 0;
    request.userData = static_cast<ZkOpaque>(reinterpret_cast<uintptr_t>(&state));
    request.loadMemory = &zkLoadMemory;
    status = module.loadImage(&request);

    // Reached when the last-row flag came early: 120 rows described and the flag on row 99 gives
    // "100 of 120 rows delivered".
    if (state.complete && state.received < rows) {
        return refuse("incomplete image: " + std::to_string(state.received) + " of " +
                      std::to_string(rows) + " rows delivered");
    }
    // The first entry is whole at this point, so a bad status becomes a note and not a refusal.
    if (state.complete) {
        if (status != CLP_OK && status != kFirstEntryComplete)
            r.note = "a later entry was refused (" + refusalFor(status, Stage::Load).reason +
                     "); the first is complete";
    } else {
        // The sink's own code is let through, as it also comes back when a row was refused before
        // the entry was complete. The messages below cover that case.
        if (status != CLP_OK && status != kFirstEntryComplete) {
            Refusal why = refusalFor(status, Stage::Load);
            return refuse(why.reason, why.exitCode);
        }
        if (d.height < 0)
            return refuse("top-down bitmap (negative height): the filter delivers no rows");
        return refuse("incomplete image: " + std::to_string(state.received) + " of " +
                      std::to_string(rows) + " rows delivered");
    }
    // Read from the state and not from the target, whose palette and order a later entry may have
    // changed since.
    image.bottomUp = state.rowOrder == ROW_ORDER_BOTTOM_UP;
    image.palette = paletteOf(state);
    // ok becomes true even if the stream failed, so a caller that passes a stream has to check
    // streamed as well.
    r.streamed = state.streamed;
    r.ok = true;
    return r;
}

}  // namespace clptool
