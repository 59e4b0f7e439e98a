// Probe, then load, of an arbitrary clipboard file through the filter's entry
// points and our kernel. The input is the whole file. Each input is loaded
// into a target of the depth and size that the probe describes, into one more
// target whose depth the input's last byte picks, and offered to a target of a
// depth the gate must refuse. The row sink checks every row's index, flags
// and arguments, touches all of its bytes, and refuses a row where the
// input's second-to-last byte asks for it. Where the third-to-last byte asks
// for it, the first load runs with a kernel operation failing at one call.
// The probe's target is loaded once more by a sink that ends the load at the
// first entry's last row, after which the file must not be read again.
#include <algorithm>
#include <cstring>

#include "faultsweep.h"
#include "fuzzsupport.h"
#include "zkservices.h"
#include "zkinstrument.h"

using namespace clpfuzz;

namespace {

constexpr uint64_t kSinkMagic = 0x51A4C0DE5EED0001ull;
constexpr ZkOpaque kRelay = 0x2222333344445555ull;
constexpr int64_t kMaxTargetBytes = int64_t{1} << 20;
// Rows of zero bytes never run out of file: an entry that claims 2^31 of them
// into a zero-width target would keep a run busy for minutes, and so would a
// tall RLE image of narrow rows. The sink stops a load here, with a status of
// its own.
constexpr int64_t kMaxRows = int64_t{1} << 16;
constexpr int32_t kEnoughRows = 0x7E57;
// What a host that wants one entry answers at that entry's last row (clptool
// does): the load must end there, reading nothing more of the file.
constexpr int32_t kWantedEntryComplete = 0x434C5054;

struct Sink {
    uint64_t magic = kSinkMagic;
    BitmapRecord* target = nullptr;
    int32_t bytesPerLine = 0;
    int64_t calls = 0;
    int64_t refuseAt = -1;  // call number that is refused, -1 for none
    int32_t refuseStatus = CLP_OK;
    bool refused = false;
    bool stopAtLast = false;  // refuse the first row flagged last, as a host wanting one entry does
    int64_t readsAtStop = 0;  // file reads (#185) the load had made by then
    bool runOpen = false;  // a run of rows has begun and its last row is still to come
    int32_t lastIndex = -1;
    uint32_t sum = 0;
};

int32_t sinkRow(ZkOpaque userData, BitmapRecord* bitmap, const uint8_t* row, uint32_t flags,
                int32_t index, int32_t count, ZkOpaque relay) {
    auto* s = reinterpret_cast<Sink*>(userData);
    CLPFUZZ_CHECK(s && s->magic == kSinkMagic, "row sink got userData %llx",
                  static_cast<unsigned long long>(userData));
    CLPFUZZ_CHECK(relay == kRelay, "row sink got relay value %llx",
                  static_cast<unsigned long long>(relay));
    CLPFUZZ_CHECK(bitmap == s->target, "row sink got another bitmap than the target");
    CLPFUZZ_CHECK(count == 1, "row sink got a row count of %d", count);
    CLPFUZZ_CHECK(row != nullptr, "row sink got no row");
    CLPFUZZ_CHECK(!s->refused, "row %d delivered after the sink refused one", index);
    CLPFUZZ_CHECK((flags & ~uint32_t{0x2F}) == 0 && (flags & ROW_FLAGS_BASE) == ROW_FLAGS_BASE,
                  "row %d has flags 0x%x", index, flags);
    bool first = flags & ROW_FLAG_FIRST;
    if (index == 0) {
        CLPFUZZ_CHECK(!s->runOpen, "a new run began before row %d of the last one was marked last",
                      s->lastIndex);
        CLPFUZZ_CHECK(first, "row 0 lacks the first-row flag");
    } else {
        CLPFUZZ_CHECK(s->runOpen && index == s->lastIndex + 1 && !first,
                      "row %d (flags 0x%x) follows row %d", index, flags, s->lastIndex);
    }
    s->runOpen = !(flags & ROW_FLAG_LAST);
    s->lastIndex = index;
    // Every byte of the row must be readable; the sanitizers watch this loop.
    uint32_t sum = 0;
    for (int32_t i = 0; i < s->bytesPerLine; ++i) sum += row[i];
    s->sum += sum;
    if (s->stopAtLast && (flags & ROW_FLAG_LAST)) {
        s->refuseStatus = kWantedEntryComplete;
        s->readsAtStop = zkOpCount(ZK_OP_READ);
        ++s->calls;
        s->refused = true;
        return s->refuseStatus;
    }
    if (s->calls == s->refuseAt || s->calls == kMaxRows) {
        if (s->calls == kMaxRows) s->refuseStatus = kEnoughRows;
        ++s->calls;
        s->refused = true;
        return s->refuseStatus;
    }
    ++s->calls;
    return CLP_OK;
}

bool loadStatus(int32_t status) {
    return clpIsKnownStatus(status) && status != CLP_WRITE_FAILED && status != CLP_CREATE_FAILED &&
           status != CLP_NO_FILE_NAME && status != CLP_OPEN_FAILED;
}

struct Probe {
    int32_t status = CLP_FAILURE;
    ImageDescription d{};
};

Probe probeFile(const std::string& path) {
    Probe p;
    std::memset(&p.d, 0xAB, sizeof p.d);
    InfoRequest info{};
    std::memset(&info, 0xCD, sizeof info);
    info.fileHandle = zkOpenFile(path.c_str(), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    CLPFUZZ_CHECK(info.fileHandle != ZK_INVALID_FILE, "cannot open the scratch file");
    info.description = &p.d;
    ImageDescription before = p.d;
    Accounting audit;
    p.status = fltInfo(&info);
    audit.check("fltInfo");
    zkCloseFile(info.fileHandle);
    CLPFUZZ_CHECK(p.status == CLP_OK || p.status == CLP_NO_MEMORY || p.status == CLP_READ_FAILED ||
                      p.status == CLP_BAD_FORMAT || p.status == CLP_FAILURE,
                  "fltInfo returned %d", p.status);
    const ImageDescription& d = p.d;
    if (p.status != CLP_OK) {
        CLPFUZZ_CHECK(d.formatId == before.formatId, "a failed probe wrote formatId");
        return p;
    }
    CLPFUZZ_CHECK(d.formatId == CLP_FORMAT_ID, "probe wrote formatId %d", d.formatId);
    CLPFUZZ_CHECK(d.rowOrder == ROW_ORDER_BOTTOM_UP && d.colourOrder == COLOUR_ORDER_BGR,
                  "probe wrote rowOrder %d, colourOrder %d", d.rowOrder, d.colourOrder);
    // Rows of either order count; a row past the 32-bit arithmetic is refused.
    uint64_t bits = uint64_t{static_cast<uint32_t>(d.width)} * static_cast<uint32_t>(d.bitsPerPixel) + 31;
    CLPFUZZ_CHECK(bits <= UINT32_MAX, "probe described a row of %llu bits", static_cast<unsigned long long>(bits));
    uint64_t rows = d.height < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{d.height}) : static_cast<uint64_t>(d.height);
    uint64_t size = bits / 32 * 4 * rows;
    CLPFUZZ_CHECK(d.imageSize == size, "probe wrote imageSize %llu for %d x %d x %d",
                  static_cast<unsigned long long>(d.imageSize), d.width, d.height, d.bitsPerPixel);
    static const char16_t* names[] = {u"None", u"RLE8", u"RLE4"};
    bool named = false;
    for (const char16_t* n : names)
        named = named || std::memcmp(d.compression, n, 5 * sizeof(char16_t)) == 0;
    CLPFUZZ_CHECK(named, "probe wrote an unknown compression name");
    // Kernel bytes around the fields stay as they were.
    CLPFUZZ_CHECK(std::memcmp(d.kernel0, before.kernel0, sizeof d.kernel0) == 0 &&
                      std::memcmp(d.kernel8, before.kernel8, sizeof d.kernel8) == 0 &&
                      std::memcmp(d.kernel1044, before.kernel1044, sizeof d.kernel1044) == 0 &&
                      std::memcmp(d.kernel1108, before.kernel1108, sizeof d.kernel1108) == 0,
                  "probe wrote into the kernel's bytes of the description");
    return p;
}

// A kernel failure put on a load: operation and call number (op 0 for none).
// Reads come up a byte short; the operations that return a status return the
// injected one.
ZkFault faultFrom(uint8_t b) {
    if (b < 0xC0) return ZkFault{};
    static const int32_t ops[] = {ZK_OP_TRACKED_ALLOC, ZK_OP_READ,    ZK_OP_CREATE_BITMAP, ZK_OP_FILL_BITMAP,
                                  ZK_OP_BITMAP_DC,     ZK_OP_COPY_ROW, ZK_OP_SCREEN_DC,     ZK_OP_TRACKED_ALLOC};
    return ZkFault{ops[b & 7], ((b >> 3) & 7) + 1, 1, faultsweep::kInjected};
}

void loadInto(const std::string& path, int64_t wantWidth, int64_t wantHeight, int32_t bpp,
              uint8_t refuseByte, ZkFault fault = {}, bool stopAtLast = false) {
    // Keep the target small: narrow it, then cut its height.
    int32_t width = static_cast<int32_t>(std::clamp<int64_t>(wantWidth, 0, 8192));
    int32_t height = static_cast<int32_t>(std::clamp<int64_t>(wantHeight, 0, 8192));
    int64_t stride = static_cast<int64_t>(clptest::strideOf(width, bpp));
    if (stride * height > kMaxTargetBytes) height = static_cast<int32_t>(kMaxTargetBytes / std::max<int64_t>(stride, 1));

    BitmapRecord target{};
    std::memset(&target, 0xEE, sizeof target);
    int32_t made = zkHostCreateBitmap(&target, width, height, bpp, nullptr, 0, ROW_ORDER_TOP_DOWN);
    CLPFUZZ_CHECK(made == CLP_OK, "cannot make a %d x %d x %d target: %d", width, height, bpp, made);

    Sink sink;
    sink.target = &target;
    sink.bytesPerLine = target.bytesPerLine;
    sink.stopAtLast = stopAtLast;
    if (refuseByte >= 0xC0 && !stopAtLast) {
        static const int32_t statuses[] = {0, -2, 2, CLP_READ_FAILED};
        sink.refuseAt = refuseByte & 0x0F;
        sink.refuseStatus = statuses[(refuseByte >> 4) & 3];
    }
    LoadRequest request{};
    std::memset(&request, 0x5A, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &target;
    request.rowSink = sinkRow;
    request.relayValue = kRelay;
    request.userData = reinterpret_cast<ZkOpaque>(&sink);
    request.loadMemory = zkLoadMemory;
    LoadRequest before = request;

    Accounting audit;
    int64_t reads = 0;
    const faultsweep::Outcome run = faultsweep::run(
        [&] {
            faultsweep::Outcome out;
            out.status = fltLoad(&request);
            reads = zkOpCount(ZK_OP_READ);
            return out;
        },
        fault.op ? &fault : nullptr, false);
    const int32_t status = run.status;
    audit.check(fault.op ? "fltLoad with a kernel failure" : "fltLoad");
    CLPFUZZ_CHECK(std::memcmp(&request, &before, sizeof request) == 0, "fltLoad wrote into its request");
    if (sink.refused) {
        CLPFUZZ_CHECK(status == sink.refuseStatus, "the sink refused with %d, fltLoad returned %d",
                      sink.refuseStatus, status);
        // A long entry can meet the row cap before its last row; only a stop at the last row counts.
        if (sink.stopAtLast && sink.refuseStatus == kWantedEntryComplete)
            CLPFUZZ_CHECK(reads == sink.readsAtStop,
                          "the load read on after the sink ended it at an entry's last row");
    } else {
        // One fault is no sweep: whether it must fail the load, and what may follow it, is the tests' to say.
        faultsweep::Expect expect;
        expect.statusAllowed = loadStatus;
        expect.mustFail = false;
        expect.stopsAtFailure = false;
        expect.leavesNothingHeld = false;  // Accounting above
        for (const std::string& problem : faultsweep::check(expect, fault, nullptr, run))
            fail("fltLoad%s: %s", fault.op ? " with a kernel failure" : "", problem.c_str());
        if (status == CLP_OK) CLPFUZZ_CHECK(!sink.runOpen, "a load succeeded with a run of rows unfinished");
    }
    CLPFUZZ_CHECK(zkHostBitmapValid(&target), "the target bitmap was freed");
    CLPFUZZ_CHECK(target.width == width && target.height == height && target.bitsPerPixel == bpp &&
                      target.bytesPerLine == sink.bytesPerLine,
                  "the load changed the target's geometry");
    zkHostFreeBitmap(&target);
}

void gateRefuses(const std::string& path, int32_t bpp, bool nullName) {
    BitmapRecord bare{};
    bare.width = 4;
    bare.height = 4;
    bare.bitsPerPixel = bpp;
    LoadRequest request{};
    request.fileName = nullName ? nullptr : path.c_str();
    request.bitmap = &bare;
    request.rowSink = sinkRow;
    request.loadMemory = zkLoadMemory;
    int64_t opens = zkOpCount(ZK_OP_OPEN);
    int32_t status = fltLoad(&request);
    CLPFUZZ_CHECK(status == CLP_BAD_BPP, "a %d-bit target got %d, not CLP_BAD_BPP", bpp, status);
    CLPFUZZ_CHECK(zkOpCount(ZK_OP_OPEN) == opens, "the gate opened a file for a %d-bit target", bpp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    initKernel();
    const std::string& path = scratchPath("input.clp");
    writeFile(path, data, size);
    uint8_t pick = size ? data[size - 1] : 0;
    uint8_t refuse = size > 1 ? data[size - 2] : 0;
    const ZkFault fault = faultFrom(size > 2 ? data[size - 3] : 0);

    static const int32_t kRefused[] = {0, 2, 64, -8};
    gateRefuses(path, kRefused[pick & 3], pick & 4);

    Probe p = probeFile(path);
    int64_t width = 16, height = 4;
    if (p.status == CLP_OK) {
        width = p.d.width;
        height = p.d.height < 0 ? -int64_t{p.d.height} : p.d.height;
        int32_t bpp = p.d.bitsPerPixel;
        if (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32) {
            loadInto(path, width, height, bpp, refuse, fault);
            loadInto(path, width, height, bpp, refuse, {}, true);
        }
    }
    static const int32_t kDepths[] = {1, 4, 8, 16, 24, 32};
    loadInto(path, width, height, kDepths[(pick >> 3) % 6], refuse);
    return 0;
}
