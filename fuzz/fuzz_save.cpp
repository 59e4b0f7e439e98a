// Save of an arbitrary source bitmap at an arbitrary depth, then load of the
// file back. The input gives the source's depth, size, row order, palette and
// pixels, the depth and format id asked for, and the request's flags. The save
// services are our kernel's, wrapped to check how the driver calls them: one
// prepare, one release as the last call, rows fetched bottom row first. A
// saved file must have the layout the driver promises, and load back to the
// very rows the driver fetched.
#include <cstdio>
#include <cstring>

#include "clpbytes.h"
#include "fuzzsupport.h"
#include "zkservices.h"

using namespace clpfuzz;

namespace {

// One fuzz input becomes one source bitmap and one SaveRequest, and fltSave runs with prepare,
// sourceRow and release standing between the driver and the kernel. The three wrappers reach their
// shared record, a Services, through the global g, which has to be set before the save starts.
// They check the arguments and the order of the calls, and keep the prepared record, the colour
// table and a copy of the fetched rows. Once the save returns, the entry function decides from
// depth and format id which outcome is due, and checkFile holds a successful file against what was
// kept.
constexpr ZkOpaque kRelay1 = 0x1111000011110000ull, kRelay2 = 0x2222000022220000ull;

struct Services {
    SaveRequest* request = nullptr;
    int prepares = 0, releases = 0;
    int32_t prepareStatus = 0;
    BitmapRecord* prepared = nullptr;
    BitmapRecord preparedCopy{};  // the prepared record as handed over (freed by the release)
    int32_t rowBytes = 0;
    Bytes table;                // the colour table the driver should write
    std::vector<Bytes> rows;    // rows in the order fetched
    std::vector<int32_t> indices;
};
// Set just before fltSave and cleared right after it; it points at a Services on the entry
// function's stack, so it must not outlive that call.
Services* g = nullptr;  // the services have no user pointer of their own

// Checks the call first, then forwards it and records the outcome. On a status below 1 the
// prepared record and the table keep their empty defaults, and sourceRow takes any fetch after
// that as an error.
int32_t prepare(BitmapRecord* source, BitmapRecord** prepared, int32_t bpp, uint32_t* flagsCopy,
                uint8_t** rowBuffer, int32_t one, ZkOpaque r1, ZkOpaque r2, uint8_t** palette) {
    CLPFUZZ_CHECK(g->prepares++ == 0, "prepareSource called twice");
    CLPFUZZ_CHECK(source == g->request->bitmap && bpp == g->request->bitsPerPixel && one == 1 &&
                      r1 == kRelay1 && r2 == kRelay2,
                  "prepareSource got other arguments than the request's");
    // The comparison is with the live request, not with the flags the fuzz input gave: the driver
    // has to set the bit in the request itself before it calls here.
    CLPFUZZ_CHECK(flagsCopy && (*flagsCopy & CLP_SAVE_FLAG_PREPARED) && *flagsCopy == g->request->flags,
                  "prepareSource got a flags copy without bit 0x1000");
    int32_t status = zkPrepareSource(source, prepared, bpp, flagsCopy, rowBuffer, one, r1, r2, palette);
    g->prepareStatus = status;
    if (status >= 1) {
        g->prepared = *prepared;
        g->preparedCopy = **prepared;
        g->rowBytes = (*prepared)->bytesPerLine;
        // The colours start 8 bytes into the palette, with 4 bytes for each of the 2^bpp entries:
        // 8 bytes at 1 bit, 1024 at 8 bits. At 24 bits the table stays empty, and checkFile then
        // expects the rows directly behind the bitmap header.
        if (bpp <= 8) g->table.assign(*palette + 8, *palette + 8 + (size_t{4} << bpp));
    }
    return status;
}

// The count goes up before the kernel frees the prepared record, so a row fetched later fails in
// sourceRow and does not touch freed memory.
int32_t release(BitmapRecord* source, BitmapRecord** prepared, uint32_t* flagsCopy, uint8_t** rowBuffer,
                uint8_t** palette) {
    CLPFUZZ_CHECK(g->releases++ == 0, "releaseSource called twice");
    CLPFUZZ_CHECK(g->prepares == 1, "releaseSource called before prepareSource");
    return zkReleaseSource(source, prepared, flagsCopy, rowBuffer, palette);
}

// Works out which row is due from the number of rows already kept, so the order is checked without
// a counter of its own.
int32_t sourceRow(BitmapRecord* source, BitmapRecord* prepared, uint8_t* rowBuffer, int32_t index,
                  int32_t count, uint32_t flags, ZkOpaque r1, ZkOpaque r2, uint8_t* palette) {
    CLPFUZZ_CHECK(g->prepareStatus >= 1 && g->releases == 0, "getSourceRow called outside a prepared save");
    CLPFUZZ_CHECK(prepared == g->prepared && count == 1 && flags == g->request->flags && r1 == kRelay1 &&
                      r2 == kRelay2,
                  "getSourceRow got other arguments than the request's");
    int32_t n = static_cast<int32_t>(g->rows.size()), h = source->height;
    // Row 0 is the bottom row only in a bottom-up source. With 5 rows the first fetch must ask for
    // index 0 there, and for index 4 under any other row order value.
    int32_t want = source->rowOrder == ROW_ORDER_BOTTOM_UP ? n : h - 1 - n;
    CLPFUZZ_CHECK(index == want, "row %d fetched where row %d was due", index, want);
    int32_t status = zkGetSourceRow(source, prepared, rowBuffer, index, count, flags, r1, r2, palette);
    // Only a successful fetch counts as a row, so after a failed one the same index stays due. The
    // bytes are copied so that they outlive the buffer.
    if (status == CLP_OK) g->rows.emplace_back(rowBuffer, rowBuffer + g->rowBytes);
    return status;
}

struct Loaded {
    BitmapRecord* target;
    std::vector<Bytes> rows;
};

// The load driver passes userData back as an integer, which is cast to the Loaded it came from.
// Rows must arrive as 0, 1, 2 and so on, without gaps or repeats, because checkFile pairs them by
// position with the rows the save fetched.
int32_t keepRow(ZkOpaque user, BitmapRecord* bitmap, const uint8_t* row, uint32_t, int32_t index, int32_t,
                ZkOpaque) {
    auto* l = reinterpret_cast<Loaded*>(user);
    CLPFUZZ_CHECK(bitmap == l->target && index == static_cast<int32_t>(l->rows.size()), "row %d out of order", index);
    l->rows.emplace_back(row, row + l->target->bytesPerLine);
    return CLP_OK;
}

// Walks the file by fixed offsets: 4 bytes of magic and entry count, an entry of 2 + 4 + 4 + 79
// bytes, which ends at 93, and a 40-byte bitmap header, which ends at 133. The colour table and
// the pixels follow. The size check has to come first, as the reads below index without looking.
void checkFile(const std::string& path, const Services& s, int32_t bpp, bool rle) {
    Bytes f = readFile(path);
    CLPFUZZ_CHECK(f.size() >= 133, "the saved file has %zu bytes", f.size());
    const BitmapRecord& p = s.preparedCopy;
    uint32_t dataLength = readU32le(&f[6]);
    CLPFUZZ_CHECK(f.size() == 93 + uint64_t{dataLength}, "file of %zu bytes, dataLength %u", f.size(), dataLength);
    // Read as one little-endian number, 0x0001C350 is the magic 0xC350 followed by a count of 1.
    CLPFUZZ_CHECK(readU32le(&f[0]) == 0x0001C350 && readU16le(&f[4]) == CF_DIB && readU32le(&f[10]) == 93,
                  "file header or entry wrong");
    // 11 bytes take in the terminating NUL, so the padding check goes on at 14 + 11 = 25.
    CLPFUZZ_CHECK(std::memcmp(&f[14], "DIB Bitmap", 11) == 0, "format name wrong");
    for (int i = 25; i < 93; ++i) CLPFUZZ_CHECK(f[static_cast<size_t>(i)] == 0, "format name not zero-padded");
    const uint8_t* h = &f[93];
    // An RLE8 file states compression 1 and an image size of 0; an uncompressed one states height
    // times row bytes.
    CLPFUZZ_CHECK(readU32le(h) == 40 && readS32le(h + 4) == p.width && readS32le(h + 8) == p.height &&
                      readU16le(h + 12) == 1 && readU16le(h + 14) == static_cast<uint16_t>(p.bitsPerPixel) &&
                      readU32le(h + 16) == (rle ? 1u : 0u) &&
                      readU32le(h + 20) == (rle ? 0u : static_cast<uint32_t>(p.height) * static_cast<uint32_t>(p.bytesPerLine)) &&
                      readS32le(h + 24) == p.xResolution && readS32le(h + 28) == p.yResolution &&
                      readU32le(h + 32) == 0 && readU32le(h + 36) == 0,
                  "bitmap header wrong");
    // The empty table is tested before &f[133] is formed, since a file without table and pixels
    // ends at exactly 133 bytes.
    CLPFUZZ_CHECK(f.size() >= 133 + s.table.size() &&
                      (s.table.empty() || std::memcmp(&f[133], s.table.data(), s.table.size()) == 0),
                  "colour table differs from the prepared palette");
    if (!rle) {
        CLPFUZZ_CHECK(f.size() == 133 + s.table.size() + s.rows.size() * size_t(s.rowBytes), "row bytes missing");
        // Rows of zero bytes are skipped for the same reason: their offset would be the end of the
        // file.
        for (size_t i = 0; i < s.rows.size() && s.rowBytes > 0; ++i)
            CLPFUZZ_CHECK(std::memcmp(&f[133 + s.table.size() + i * size_t(s.rowBytes)], s.rows[i].data(),
                                      size_t(s.rowBytes)) == 0,
                          "row %zu differs in the file", i);
    }
    if (p.width > 4096 || p.height > 4096) return;

    // Load it back through the probe's description and the load driver.
    BitmapRecord target{};
    CLPFUZZ_CHECK(zkHostCreateBitmap(&target, p.width, p.height, bpp, nullptr, 0, ROW_ORDER_BOTTOM_UP) == CLP_OK,
                  "no target for loading back");
    Loaded l{&target, {}};
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &target;
    request.rowSink = keepRow;
    request.userData = reinterpret_cast<ZkOpaque>(&l);
    request.loadMemory = zkLoadMemory;
    // The snapshot is taken with the target already created, so the target, still held at the
    // check, does not count as a leak.
    Accounting audit;
    int32_t status = fltLoad(&request);
    audit.check("loading a saved file back");
    CLPFUZZ_CHECK(status == CLP_OK, "a saved file loads back with %d", status);
    CLPFUZZ_CHECK(l.rows.size() == s.rows.size(), "%zu rows saved, %zu loaded", s.rows.size(), l.rows.size());
    // Pairs row i as fetched by the save with row i as delivered by the load. A zero length is
    // accepted before memcmp, because an empty row's data pointer may be null. A mismatch prints
    // both rows, then fail() ends the process.
    for (size_t i = 0; i < l.rows.size(); ++i) {
        // An RLE8 stream carries the row's padding bytes too, but a decoder
        // keeps only the pixels of the row.
        size_t compared = rle ? static_cast<size_t>(p.width) : s.rows[i].size();
        if (l.rows[i].size() == s.rows[i].size() &&
            (compared == 0 || std::memcmp(l.rows[i].data(), s.rows[i].data(), compared) == 0))
            continue;
        std::fprintf(stderr, "saved: ");
        for (uint8_t b : s.rows[i]) std::fprintf(stderr, "%02x ", b);
        std::fprintf(stderr, "\nloaded:");
        for (uint8_t b : l.rows[i]) std::fprintf(stderr, "%02x ", b);
        std::fprintf(stderr, "\n");
        fail("row %zu of %d x %d at %d bits%s loads back changed", i, p.width, p.height, bpp, rle ? " RLE8" : "");
    }
    zkHostFreeBitmap(&target);
}

}  // namespace

// The order of the reads below is the input format, and saveInput in make_corpus.cpp writes the
// same layout, so the two must change together. Reads past the end give 0, so a short input still
// makes a full request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    initKernel();
    Reader in(data, size);
    static const int32_t kSourceDepths[] = {1, 4, 8, 16, 24, 32};
    // Picked by the low three bits of mode; 16, 2 and 0 are there to be refused. Mode 10, for
    // example, is index 2 here, 8 bits, and index 1 in kFormatIds, RLE.
    static const int32_t kSaveDepths[] = {1, 4, 8, 24, 8, 16, 2, 0};
    static const int32_t kFormatIds[] = {0, CLP_RLE_FORMAT_ID, CLP_FORMAT_ID, CLP_RLE_FORMAT_ID};
    int32_t sourceBpp = kSourceDepths[in.u8() % 6];
    int32_t width = in.u8() % 96;
    int32_t height = in.u8() % 40;
    uint8_t order = in.u8();
    // With both low bits clear the remaining six bits become the row order, so values other than
    // the two constants reach the driver as well.
    int32_t rowOrder = order & 1 ? ROW_ORDER_BOTTOM_UP : (order & 2 ? ROW_ORDER_TOP_DOWN : order >> 2);
    uint8_t mode = in.u8();
    int32_t bpp = kSaveDepths[mode & 7];
    int32_t formatId = kFormatIds[(mode >> 3) & 3];
    uint32_t flags = in.u32();
    int32_t xRes = static_cast<int32_t>(in.u32()), yRes = static_cast<int32_t>(in.u32());
    int32_t colours = in.u8() + 1;
    Bytes palette = in.take(size_t(4) * colours);
    // The input may run out inside the palette, so the colours are counted again in whole entries:
    // 10 bytes left make 2.
    colours = static_cast<int32_t>(palette.size() / 4);

    BitmapRecord source{};
    int32_t made = zkHostCreateBitmap(&source, width, height, sourceBpp, palette.data(), colours, rowOrder);
    CLPFUZZ_CHECK(made == CLP_OK, "no %d x %d x %d source: %d", width, height, sourceBpp, made);
    source.xResolution = xRes;
    source.yResolution = yRes;
    for (int32_t y = 0; y < height && in.left(); ++y) {
        Bytes row = in.take(static_cast<size_t>(source.bytesPerLine));
        if (!row.empty()) std::memcpy(zkHostBitmapRow(&source, y), row.data(), row.size());
    }

    const std::string& path = scratchPath("saved.clp");
    Services s;
    SaveRequest request{};
    // Fields that are not set below hold 0x3C bytes, not zeros, so a driver that relied on them
    // being clear would show it.
    std::memset(&request, 0x3C, sizeof request);
    clptest::aimSaveRequest(request, path.c_str(), &source, bpp, formatId, {prepare, release, sourceRow});
    request.flags = flags;
    request.relayValue1 = kRelay1;
    request.relayValue2 = kRelay2;
    s.request = &request;
    g = &s;

    // The source already exists here and stays out of the balance; it is freed only at the end.
    Accounting audit;
    int32_t status = fltSave(&request);
    audit.check("fltSave");
    g = nullptr;
    bool rle = formatId == CLP_RLE_FORMAT_ID;
    // RLE has to be tested first, because its refusal differs: it comes before the driver sets the
    // prepared flag. A plain save at an unsupported depth is refused with the flag already set.
    // Neither may reach prepareSource.
    if (rle && bpp != 8) {
        CLPFUZZ_CHECK(status == CLP_BAD_BPP && request.flags == flags && s.prepares == 0,
                      "RLE8 at %d bits: %d, flags %x", bpp, status, request.flags);
    } else if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) {
        CLPFUZZ_CHECK(status == CLP_BAD_BPP && request.flags == (flags | CLP_SAVE_FLAG_PREPARED) && s.prepares == 0,
                      "save at %d bits: %d, flags %x", bpp, status, request.flags);
    } else {
        CLPFUZZ_CHECK(request.flags == (flags | CLP_SAVE_FLAG_PREPARED), "flags %x after the save", request.flags);
        CLPFUZZ_CHECK(s.prepares == 1 && s.releases == 1, "%d prepares, %d releases", s.prepares, s.releases);
        // A failed prepare still needs its one release, checked above, and its status must come
        // back from the save unchanged.
        if (s.prepareStatus < 1) {
            CLPFUZZ_CHECK(status == s.prepareStatus, "prepareSource failed with %d, the save returned %d",
                          s.prepareStatus, status);
        } else {
            CLPFUZZ_CHECK(status == CLP_OK, "save of %d x %d x %d at %d bits%s returned %d", width, height,
                          sourceBpp, bpp, rle ? " RLE8" : "", status);
            CLPFUZZ_CHECK(s.rows.size() == static_cast<size_t>(height), "%zu of %d rows fetched", s.rows.size(), height);
            checkFile(path, s, bpp, rle);
        }
    }
    zkHostFreeBitmap(&source);
    return 0;
}
