// The embedding API (zkembed.h): the module loaded by file, the probe and a
// load driven as a host drives them, a save from the caller's pixels, and the
// few bytes of a clipboard file that a host reads itself.
#include "clpdib.h"
#include "zkembed.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "clpbytes.h"
#include "clpchecked.h"
#include "clpstatus.h"
#include "zkbitmaps.h"
#include "zkentries.h"
#include "zkinternal.h"
#include "zkhost.h"
#include "zkservices.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// Loads a filter module at run time and drives its info, load and save functions as a host would,
// behind a plain C interface. A load probes the file first, prepares a bitmap of the described
// size and passes a row sink to the module; the sink gathers rows into a ZkEmbedImage, which
// loadName then checks and turns top-down. One entry of a file can be probed or loaded through a
// temporary kernel view that goes down the same path. A save copies the caller's pixels into a
// kernel bitmap first. The module handle must stay open during each call that uses it, while a
// finished image owns its pixels and outlives it.
struct ZkEmbedModule {
    void* library = nullptr;
    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;
};

struct ZkEmbedImage {
    ZkEmbedImageInfo info{};
    std::vector<uint8_t> pixels;
};

struct ZkEmbedFile {
    ZkFile handle = ZK_INVALID_FILE;
    ZkEmbedDirectory dir{};
    std::vector<ZkEmbedEntry> entries;
    std::vector<ZkEmbedEntryFacts> facts;
    ZkEmbedFile() = default;
    ZkEmbedFile(const ZkEmbedFile&) = delete;
    ZkEmbedFile& operator=(const ZkEmbedFile&) = delete;
    ~ZkEmbedFile() {
        if (handle != ZK_INVALID_FILE) zkCloseFile(handle);
    }
};

namespace {

constexpr uint32_t kHeaderSize = CLP_FILE_HEADER_SIZE;
constexpr uint32_t kEntrySize = CLP_FORMAT_ENTRY_SIZE;

// The status with which the first-entry sink ends a load once that entry is
// complete. Not one of the filter's codes, so that it cannot be taken for
// the filter's own refusal.
constexpr int32_t kFirstEntryComplete = 0x434C5054;  // "CLPT"

std::filesystem::path pathOf(const char* utf8) { return zk::pathOfUtf8(utf8); }
using zk::putText;

// Also false when the file cannot be opened or holds fewer than two bytes.
bool hasMagic(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    uint8_t magic[2] = {};
    return in.read(reinterpret_cast<char*>(magic), 2) && readU16le(magic) == CLP_FILE_MAGIC;
}

std::string describeSize(int64_t width, int64_t height, int64_t bits) {
    char words[96];
    zkHostDescribeSize(width, height, bits, words, sizeof words);
    return words;
}

struct AlphaSeen {
    bool someNotZero = false;
    bool someNotOpaque = false;
};

// Rows written straight into the caller's picture (zkEmbedLoadRows), in
// place of the image's own store.
struct RowTarget {
    uint8_t* const* rows = nullptr;  // by row from the top
    int32_t layout = ZK_EMBED_ROWS_INDEX;
    bool firstRowOnly = false;       // the palette and order only: no row is kept
    AlphaSeen alpha;                 // of 32-bit rows, as they come
};

// Where a load's rows go: the image's own store, or the caller's rows.
struct SinkState {
    ZkEmbedImage* image = nullptr;
    RowTarget* target = nullptr;
    int32_t expected = 0;  // rows of the first entry
    int32_t bytesPerLine = 0;
    int32_t rowOrder = ROW_ORDER_BOTTOM_UP;
    bool outOfMemory = false;
};

// Room for row `index`. The store grows with the rows that come, so that a
// file which ends early costs what it held, not the size it declared; it
// never grows past the whole picture.
bool roomForRow(SinkState& s, int32_t index) {
    std::vector<uint8_t>& pixels = s.image->pixels;
    const uint64_t stride = static_cast<uint64_t>(s.image->info.stride);
    const uint64_t need = (static_cast<uint64_t>(index) + 1) * stride;
    if (need <= pixels.size()) return true;
    const uint64_t total = s.image->info.pixelBytes;
    const uint64_t grown = std::min<uint64_t>(total, std::max<uint64_t>({need, 2 * pixels.size(), 1u << 20}));
    try {
        pixels.reserve(static_cast<size_t>(grown));  // exactly, where resize alone might double
        pixels.resize(static_cast<size_t>(grown), 0);
    } catch (const std::bad_alloc&) {
        s.outOfMemory = true;
        return false;
    }
    return true;
}

// One delivered row in the caller's layout (see zkEmbedLoadRows).
void storeRow(const uint8_t* row, uint8_t* out, ZkEmbedImageInfo& info, int32_t layout, AlphaSeen& alpha) {
    const size_t width = static_cast<size_t>(info.width);
    switch (info.loadedBitsPerPixel) {
    case 1: {
        const uint8_t on = layout == ZK_EMBED_ROWS_MONO ? 255 : layout == ZK_EMBED_ROWS_MONO_INVERTED ? 0 : 1;
        const uint8_t off = layout == ZK_EMBED_ROWS_MONO_INVERTED ? 255 : 0;
        for (size_t x = 0; x < width; ++x) out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? on : off;
        return;
    }
    case 4:
        for (size_t x = 0; x < width; ++x) out[x] = x & 1 ? row[x >> 1] & 0x0F : row[x >> 1] >> 4;
        return;
    case 8: std::memcpy(out, row, width); return;
    case 16:
        // Widened as zkEmbedImagePixels has them, then laid out as 24 bits below.
        zkHostWiden555(row, out, info.width, 0);  // R, G, B
        for (size_t x = width; x-- > 0;) {
            out[4 * x + 3] = 255;
            out[4 * x + 2] = out[3 * x + 2];
            out[4 * x + 1] = out[3 * x + 1];
            out[4 * x] = out[3 * x];
        }
        return;
    case 24:
        for (size_t x = 0; x < width; ++x, row += 3, out += 4) {
            out[0] = row[2];
            out[1] = row[1];
            out[2] = row[0];
            out[3] = 255;
        }
        return;
    case 32:
        for (size_t x = 0; x < width; ++x, row += 4, out += 4) {
            out[0] = row[2];
            out[1] = row[1];
            out[2] = row[0];
            out[3] = row[3];
            // As clptool judges alpha: some pixel not opaque, and not every alpha zero.
            alpha.someNotZero = alpha.someNotZero || row[3] != 0;
            alpha.someNotOpaque = alpha.someNotOpaque || row[3] != 0xFF;
        }
        info.alphaUsed = alpha.someNotZero && alpha.someNotOpaque;
        return;
    default: return;
    }
}

int32_t embedBegin(void* context, const BitmapRecord* bitmap) {
    auto* s = static_cast<SinkState*>(context);
    // Palette and row order as the load set them for this entry.
    ZkEmbedImageInfo& info = s->image->info;
    info.paletteCount = zkHostBitmapPalette(bitmap, info.palette);
    s->rowOrder = bitmap->rowOrder;
    return s->target && s->target->firstRowOnly ? kFirstEntryComplete : CLP_OK;
}

int32_t embedRow(void* context, int32_t rowIndex, const uint8_t* row) {
    auto* s = static_cast<SinkState*>(context);
    ZkEmbedImageInfo& info = s->image->info;
    if (s->target) {
        const int32_t y = s->rowOrder == ROW_ORDER_BOTTOM_UP ? s->expected - 1 - rowIndex : rowIndex;
        storeRow(row, s->target->rows[y], info, s->target->layout, s->target->alpha);
        return CLP_OK;
    }
    // Kept in the order they come; bottom-up pictures are turned over at the end.
    if (!roomForRow(*s, rowIndex)) return CLP_NO_MEMORY;
    uint8_t* dst = s->image->pixels.data() + static_cast<size_t>(rowIndex) * static_cast<size_t>(info.stride);
    if (info.loadedBitsPerPixel == 16)
        zkHostWiden555(row, dst, info.width, COLOUR_ORDER_BGR);
    else
        std::memcpy(dst, row, static_cast<size_t>(s->bytesPerLine));
    return CLP_OK;
}

// The one first-entry sink (zkHostLoadFirstEntry): rows out of turn, or
// more than the target has, are none of the first entry's and end the load
// where it stands; so does that entry's last row.
struct FirstEntry {
    const ZkHostRowReceiver* receiver = nullptr;
    int32_t expected = 0;
    ZkHostFirstEntry* out = nullptr;
};

int32_t firstEntrySink(ZkOpaque userData, BitmapRecord* bitmap, const uint8_t* row, uint32_t flags, int32_t rowIndex,
                       int32_t, ZkOpaque) {
    auto* s = reinterpret_cast<FirstEntry*>(static_cast<uintptr_t>(userData));
    ZkHostFirstEntry& r = *s->out;
    if (r.complete || rowIndex != r.received || rowIndex >= s->expected || !row) return kFirstEntryComplete;
    // The load sets the palette and order before an entry's first row.
    if (rowIndex == 0 && s->receiver->begin && s->receiver->begin(s->receiver->context, bitmap) != CLP_OK) {
        r.complete = 1;
        return kFirstEntryComplete;
    }
    if (s->receiver->row)
        if (const int32_t status = s->receiver->row(s->receiver->context, rowIndex, row); status != CLP_OK)
            return status;
    ++r.received;
    if ((flags & ROW_FLAG_LAST) || r.received == s->expected) {
        r.complete = 1;
        return kFirstEntryComplete;
    }
    return CLP_OK;
}

// A kernel bitmap given back on every path.
struct Bitmap {
    BitmapRecord record{};
    // Set by the owner only after the kernel call that filled the record has succeeded, so a
    // record that was never made is not freed.
    bool live = false;
    ~Bitmap() {
        if (live) zkHostFreeBitmap(&record);
    }
};

}  // namespace

int32_t zkEmbedVersion(void) { return ZK_EMBED_VERSION; }

int32_t zkEmbedStructSize(int32_t which) {
    switch (which) {
    case 0: return sizeof(ZkEmbedDescription);
    case 1: return sizeof(ZkEmbedDirectory);
    case 2: return sizeof(ZkEmbedEntry);
    case 3: return sizeof(ZkEmbedImageInfo);
    case 4: return sizeof(ZkEmbedSource);
    case 5: return sizeof(ZkEmbedTextInfo);
    case 6: return sizeof(ZkEmbedEntryFacts);
    default: return 0;
    }
}

namespace {

// A host announces a module once, with its own values (ZORV_Load).
bool announce(ZorvLoadFn hook, void* library, const std::string& shown, char* error, int32_t errorSize) {
    const intptr_t announced = hook(nullptr, library, nullptr, nullptr);
    if (announced >= 1) return true;
    putText(error, errorSize, shown + " was not accepted by the kernel (ZORV_Load returned " +
                                  std::to_string(static_cast<long long>(announced)) + ")");
    return false;
}

#if defined(_WIN32)
std::string systemMessage(DWORD code) {
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                   sizeof text - 1, nullptr);
    std::string out = text[0] ? text : "error " + std::to_string(code);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}
#endif

}  // namespace

ZkEmbedModule* zkEmbedOpenModule(const char* path, char* error, int32_t errorSize) {
    if (!path) {
        putText(error, errorSize, "no module path");
        return nullptr;
    }
    std::error_code ec;
    std::filesystem::path file = pathOf(path);
    // An absolute path, so that the loader takes this file and searches nowhere.
    if (auto absolute = std::filesystem::absolute(file, ec); !ec) file = absolute;
    if (!std::filesystem::exists(file, ec)) {
        putText(error, errorSize, std::string("filter module ") + path + " not found");
        return nullptr;
    }
    auto module = std::make_unique<ZkEmbedModule>();
    void* symbols[4] = {};
    const char* names[4] = {"fltInfo", "fltLoad", "fltSave", "ZORV_Load"};
#if defined(_WIN32)
    HMODULE library = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
        putText(error, errorSize, std::string("cannot load filter module ") + path + ": " + systemMessage(GetLastError()));
        return nullptr;
    }
    module->library = library;
    for (int i = 0; i < 4; ++i) symbols[i] = reinterpret_cast<void*>(GetProcAddress(library, names[i]));
#else
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        putText(error, errorSize, std::string("cannot load filter module ") + path + ": " + (why ? why : "?"));
        return nullptr;
    }
    module->library = library;
    for (int i = 0; i < 4; ++i) symbols[i] = dlsym(library, names[i]);
#endif
    for (int i = 0; i < 4; ++i) {
        if (!symbols[i]) {
            putText(error, errorSize, std::string("filter module ") + path + " lacks the export " + names[i]);
            zkEmbedCloseModule(module.release());
            return nullptr;
        }
    }
    module->info = reinterpret_cast<FltInfoFn>(symbols[0]);
    module->load = reinterpret_cast<FltLoadFn>(symbols[1]);
    module->save = reinterpret_cast<FltSaveFn>(symbols[2]);
    if (!announce(reinterpret_cast<ZorvLoadFn>(symbols[3]), library, std::string("filter module ") + path, error,
                  errorSize)) {
        zkEmbedCloseModule(module.release());
        return nullptr;
    }
    return module.release();
}

ZkEmbedModule* zkHostLinkedModule(FltInfoFn info, FltLoadFn load, FltSaveFn save, ZorvLoadFn hook, char* error,
                                  int32_t errorSize) {
    if (!info || !load || !save || !hook) {
        putText(error, errorSize, "the linked-in filter lacks an entry point");
        return nullptr;
    }
    auto module = std::make_unique<ZkEmbedModule>();
    module->info = info;
    module->load = load;
    module->save = save;
    if (!announce(hook, nullptr, "the linked-in filter", error, errorSize)) return nullptr;
    return module.release();
}

int32_t zkHostModuleInfo(const ZkEmbedModule* module, InfoRequest* request) {
    return module && request ? module->info(request) : CLP_FAILURE;
}

int32_t zkHostModuleSave(const ZkEmbedModule* module, SaveRequest* request) {
    return module && request ? module->save(request) : CLP_FAILURE;
}

void zkHostLoadFirstEntry(const ZkEmbedModule* module, ZkFileName name, BitmapRecord* target, int32_t rows,
                          const ZkHostRowReceiver* receiver, ZkHostFirstEntry* out) {
    if (!out) return;
    *out = ZkHostFirstEntry{};
    out->status = CLP_FAILURE;
    if (!module || !target || !receiver || rows <= 0) return;
    FirstEntry state;
    state.receiver = receiver;
    state.expected = rows;
    state.out = out;
    LoadRequest request{};
    request.fileName = name;
    request.bitmap = target;
    request.rowSink = &firstEntrySink;
    request.relayValue = 0;
    request.userData = static_cast<ZkOpaque>(reinterpret_cast<uintptr_t>(&state));
    request.loadMemory = &zkLoadMemory;
    const int32_t status = module->load(&request);
    out->status = status == kFirstEntryComplete ? CLP_OK : status;
}

void zkHostDescribeSize(int64_t width, int64_t height, int64_t bits, char* out, int32_t size) {
    putText(out, size, std::to_string(width) + " x " + std::to_string(height) + ", " + std::to_string(bits) +
                           (bits == 1 ? " bit" : " bits") + " per pixel");
}

// Null is accepted. The function pointers lead into the library, so no call through this module
// may be running or follow. Loaded images hold their own pixels and stay usable.
void zkEmbedCloseModule(ZkEmbedModule* module) {
    if (!module) return;
#if defined(_WIN32)
    if (module->library) FreeLibrary(static_cast<HMODULE>(module->library));
#else
    if (module->library) dlclose(module->library);
#endif
    delete module;
}

namespace {

// The probe of a file by the name #184 opens (a path, or a kernel view).
int32_t probeHandle(const ZkEmbedModule* module, ZkFile handle, ZkEmbedDescription* out) {
    ImageDescription d{};
    InfoRequest request{};
    request.fileHandle = handle;
    request.description = &d;
    out->status = module->info(&request);
    out->width = d.width;
    out->height = d.height;
    out->bitsPerPixel = d.bitsPerPixel;
    out->imageSize = d.imageSize;
    for (int i = 0; i < CLP_COMPRESSION_NAME_UNITS && i + 1 < static_cast<int>(sizeof out->compression); ++i) {
        const char16_t c = d.compression[i];
        if (c == 0) break;
        out->compression[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return out->status;
}

int32_t probeName(const ZkEmbedModule* module, ZkFileName name, ZkEmbedDescription* out) {
    ZkFile handle = zkOpenFile(name, ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    if (handle == ZK_INVALID_FILE) return out->status;
    probeHandle(module, handle, out);
    zkCloseFile(handle);
    return out->status;
}

}  // namespace

namespace {

// A file in which the filter draws nothing is drawn by what the host layer
// draws of it (its first picture, else its best text): the view, or null.
struct Drawn {
    ZkFileName view = nullptr;
    explicit Drawn(const char* path) : view(zkEmbedDrawView(path, -1, 0, nullptr, nullptr, nullptr, 0)) {}
    ~Drawn() { zkEmbedReleaseView(view); }
    Drawn(const Drawn&) = delete;
    Drawn& operator=(const Drawn&) = delete;
};

}  // namespace

int32_t zkEmbedFileProbe(const ZkEmbedModule* module, ZkEmbedFile* file, ZkEmbedDescription* out) {
    if (!out) return CLP_FAILURE;
    *out = ZkEmbedDescription{};
    out->status = CLP_OPEN_FAILED;
    if (!module || !file || file->handle == ZK_INVALID_FILE) return out->status;
    return probeHandle(module, file->handle, out);
}

int32_t zkEmbedProbe(const ZkEmbedModule* module, const char* path, ZkEmbedDescription* out) {
    if (!out) return CLP_FAILURE;
    *out = ZkEmbedDescription{};
    out->status = CLP_OPEN_FAILED;
    if (!module || !path) return out->status;
    const std::filesystem::path file = pathOf(path);
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) return out->status;
    const int32_t status = probeName(module, static_cast<ZkFileName>(file.c_str()), out);
    if (status != CLP_BAD_FORMAT) return status;
    Drawn drawn(path);
    if (!drawn.view) return status;
    *out = ZkEmbedDescription{};
    return probeName(module, drawn.view, out);
}

namespace {

bool readAt(ZkFile file, int64_t offset, void* out, uint32_t count) {
    return zkSeekFile(file, offset, 0) == offset && zkReadFile(file, out, count) == count;
}

constexpr int32_t headerKindOf(uint32_t size) {
    switch (clpDibHeaderKind(size)) {
    case ClpDibHeader::Core: return ZK_EMBED_HEADER_CORE;
    case ClpDibHeader::Info: return ZK_EMBED_HEADER_INFO;
    case ClpDibHeader::Longer: return ZK_EMBED_HEADER_LONGER;
    case ClpDibHeader::Os2: return ZK_EMBED_HEADER_OS2;
    default: return ZK_EMBED_HEADER_UNKNOWN;
    }
}

// A CF_DIB entry's header, read as the filter reads it (clpReadDibFields):
// from inside the payload, a core header's 16-bit sizes, an OS/2 header's
// missing fields zero.
void readDibHeader(ZkFile file, uint64_t fileSize, const ZkEmbedEntry& e, ZkEmbedEntryFacts& f) {
    if (e.format != CF_DIB || e.offset < 0 || e.length < static_cast<int32_t>(CLP_DIB_CORE_SIZE)) return;
    const uint64_t want = std::min<uint64_t>(CLP_DIB_INFO_SIZE, static_cast<uint64_t>(e.length));
    if (!clpWithin(static_cast<uint64_t>(e.offset), want, fileSize)) return;
    uint8_t h[CLP_DIB_INFO_SIZE] = {};
    ClpDibFields d{};
    if (!readAt(file, e.offset, h, static_cast<uint32_t>(want)) || !clpReadDibFields(h, want, &d)) return;
    f.headerSize = d.info.size;
    f.headerKind = headerKindOf(d.info.size);
    f.ownBytes = d.ownBytes;
    f.width = d.info.width;
    f.height = d.info.height;
    f.bitsPerPixel = d.info.bitCount;
    f.hasCompression = d.kind != ClpDibHeader::Core;
    f.compression = d.info.compression;
    f.xPelsPerMeter = d.info.xPelsPerMeter;
    f.yPelsPerMeter = d.info.yPelsPerMeter;
    f.topDown = f.height < 0;
    f.headerRead = 1;
}

// Slot `k` as stored, and its facts.
void readEntry(ZkFile file, uint64_t fileSize, const uint8_t* b, uint32_t k, ZkEmbedEntry& e, ZkEmbedEntryFacts& facts) {
    e = ZkEmbedEntry{};
    e.index = k;
    e.format = readU16le(b);
    e.length = readS32le(b + 2);
    e.offset = readS32le(b + 6);
    const uint8_t* name = b + 10;
    while (e.nameLength < CLP_FORMAT_NAME_SIZE && name[e.nameLength] != 0) ++e.nameLength;
    std::memcpy(e.name, name, e.nameLength);
    std::memcpy(e.stored, b, kEntrySize);
    facts = ZkEmbedEntryFacts{};
    facts.index = k;
    std::string why;
    facts.payloadInside = zk::payloadFits(e, fileSize, UINT64_MAX, why);
    putText(facts.problem, sizeof facts.problem, why);
    readDibHeader(file, fileSize, e, facts);
    if (facts.headerRead) {
        e.xPelsPerMeter = facts.xPelsPerMeter;
        e.yPelsPerMeter = facts.yPelsPerMeter;
    }
}

// The one reader of a clipboard file's header, directory and entry facts.
void readFile(const char* path, ZkEmbedFile& f) {
    const std::filesystem::path file = pathOf(path);
    std::error_code ec;
    // A folder opens on some systems, but is no file to read.
    if (std::filesystem::is_directory(file, ec)) return;
    f.handle = zkOpenFile(static_cast<ZkFileName>(file.c_str()), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    if (f.handle == ZK_INVALID_FILE) return;
    ZkEmbedDirectory& dir = f.dir;
    dir.readable = 1;
    const int64_t size = zkSeekFile(f.handle, 0, 2);
    dir.fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    uint8_t header[kHeaderSize];
    if (!readAt(f.handle, 0, header, kHeaderSize)) return;
    dir.headerComplete = 1;
    dir.magic = readU16le(header);
    dir.formatCount = readU16le(header + 2);
    dir.magicOk = dir.magic == CLP_FILE_MAGIC;
    if (!dir.magicOk) return;
    // The count is the file's word: read only what the file holds.
    const uint64_t present = dir.fileSize > kHeaderSize ? (dir.fileSize - kHeaderSize) / kEntrySize : 0;
    const uint32_t listed = static_cast<uint32_t>(std::min<uint64_t>(present, dir.formatCount));
    std::vector<uint8_t> raw(static_cast<size_t>(listed) * kEntrySize);
    const uint32_t got = raw.empty() ? 0 : zkReadFile(f.handle, raw.data(), static_cast<uint32_t>(raw.size()));
    dir.entryCount = got / kEntrySize;
    dir.complete = dir.entryCount == dir.formatCount;
    f.entries.resize(dir.entryCount);
    f.facts.resize(dir.entryCount);
    for (uint32_t k = 0; k < dir.entryCount; ++k)
        readEntry(f.handle, dir.fileSize, raw.data() + static_cast<size_t>(k) * kEntrySize, k, f.entries[k], f.facts[k]);
}

}  // namespace

int64_t zkEmbedDibRowsAt(const uint8_t* dib, uint64_t size, char* error, int32_t errorSize) {
    auto refuse = [&](const std::string& why) {
        putText(error, errorSize, why);
        return int64_t{-1};
    };
    if (!dib || size < CLP_DIB_CORE_SIZE)
        return refuse("a bitmap payload of " + std::to_string(size) + " bytes, too short for its header");
    const uint32_t headerSize = readU32le(dib);
    const bool core = clpDibHeaderKind(headerSize) == ClpDibHeader::Core;
    if (!core && (headerSize < 16 || headerSize > 124))
        return refuse("not a bitmap: a header size of " + std::to_string(headerSize));
    if (headerSize > size)
        return refuse("a bitmap payload of " + std::to_string(size) + " bytes, shorter than its " +
                      std::to_string(headerSize) + "-byte header");
    ClpDibFields d{};
    clpReadDibFields(dib, size, &d);
    const uint32_t bits = d.info.bitCount;
    uint64_t tableStart = headerSize, table = 0, entrySize = 4;
    bool implied = true;  // the table's size by the depth alone
    bool uncompressed = core;
    if (core) {
        table = bits <= 8 ? uint64_t{3} << bits : 0;
        entrySize = 3;
    } else {
        const uint32_t compression = d.info.compression, used = d.info.clrUsed;
        table = 4 * (used ? used : bits <= 8 ? uint64_t{1} << bits : 0);
        implied = used == 0;
        if (headerSize == CLP_DIB_INFO_SIZE && compression == DIB_BITFIELDS) tableStart += CLP_DIB_MASKS_SIZE;
        if (headerSize == CLP_DIB_INFO_SIZE && compression == 6) tableStart += CLP_DIB_MASKS_SIZE + 4;  // with alpha
        uncompressed = compression == DIB_RGB || (compression == DIB_BITFIELDS && d.kind != ClpDibHeader::Os2);
    }
    // A damaged count must not point the rows past the payload.
    int64_t at = static_cast<int64_t>(std::min<uint64_t>(tableStart + table, size));
    const int64_t width = d.info.width, height = d.info.height;
    if (uncompressed && width >= 0 && table <= INT32_MAX) {
        // A row of at most 2^31 x 2^16 bits; the product with the rows is checked.
        int64_t rowBytes = 0;
        if (clpMulS64(static_cast<int64_t>(clpDibStride(static_cast<uint64_t>(width), bits)),
                      height < 0 ? -height : height, &rowBytes)) {
            const int64_t rows = clpDibRowsOffset(static_cast<int64_t>(size), static_cast<int64_t>(tableStart),
                                                  static_cast<int64_t>(entrySize),
                                                  static_cast<int64_t>(table / entrySize), implied, rowBytes);
            if (rows >= 0) at = rows;
        }
    }
    putText(error, errorSize, "");
    return at;
}

ZkEmbedFile* zkEmbedOpenFile(const char* path) {
    std::unique_ptr<ZkEmbedFile> f;
    try {
        f = std::make_unique<ZkEmbedFile>();
        if (path) readFile(path, *f);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return f.release();
}

void zkEmbedCloseFile(ZkEmbedFile* file) { delete file; }

void zkEmbedFileDirectory(const ZkEmbedFile* file, ZkEmbedDirectory* dir) {
    if (dir) *dir = file ? file->dir : ZkEmbedDirectory{};
}

int32_t zkEmbedFileEntry(const ZkEmbedFile* file, uint32_t index, ZkEmbedEntry* entry, ZkEmbedEntryFacts* facts) {
    if (!file || index >= file->entries.size()) return 0;
    if (entry) *entry = file->entries[index];
    if (facts) *facts = file->facts[index];
    return 1;
}

int64_t zkEmbedFileReferencedEnd(const ZkEmbedFile* file) {
    if (!file) return 0;
    const ZkEmbedDirectory& dir = file->dir;
    if (dir.headerComplete && !dir.magicOk) return -1;
    if (!dir.headerComplete || !dir.complete) return 0;
    int64_t end = kHeaderSize + int64_t{kEntrySize} * dir.formatCount;
    // The filter refuses an entry of negative offset or length, reading nothing of it.
    for (const ZkEmbedEntry& e : file->entries)
        if (e.offset >= 0 && e.length >= 0) end = std::max<int64_t>(end, int64_t{e.offset} + e.length);
    return end;
}

namespace {

// Entry `index`'s slot as stored, with the header that lists it, read alone:
// callers that want one entry of a file of thousands must not pay for the
// whole directory each time.
bool readSlotAt(ZkFile file, uint32_t index, uint8_t (&slot)[kEntrySize]) {
    uint8_t header[kHeaderSize];
    return readAt(file, 0, header, kHeaderSize) && readU16le(header) == CLP_FILE_MAGIC &&
           index < readU16le(header + 2) && readAt(file, kHeaderSize + int64_t{kEntrySize} * index, slot, kEntrySize);
}

}  // namespace

int32_t zkEmbedReadEntry(const char* path, uint32_t index, ZkEmbedEntry* entry) {
    if (!entry) return 0;
    *entry = ZkEmbedEntry{};
    if (!path) return 0;
    const std::filesystem::path name = pathOf(path);
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) return 0;
    const ZkFile file = zkOpenFile(static_cast<ZkFileName>(name.c_str()), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    if (file == ZK_INVALID_FILE) return 0;
    // The header and the one slot: a caller taking a file's entries one at a
    // time must not read the directory (and every DIB header) at each.
    const int64_t size = zkSeekFile(file, 0, 2);
    const uint64_t fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    uint8_t slot[kEntrySize];
    const bool read = readSlotAt(file, index, slot);
    ZkEmbedEntryFacts facts{};
    if (read) readEntry(file, fileSize, slot, index, *entry, facts);
    zkCloseFile(file);
    return read ? 1 : 0;
}

ZkFile zkHostEmbedFileHandle(ZkEmbedFile* file) { return file ? file->handle : ZK_INVALID_FILE; }

uint32_t zkEmbedReadDirectory(const char* path, ZkEmbedDirectory* dir, ZkEmbedEntry* entries,
                              uint32_t capacity) {
    ZkEmbedDirectory local{};
    if (!dir) dir = &local;
    *dir = ZkEmbedDirectory{};
    std::unique_ptr<ZkEmbedFile, decltype(&zkEmbedCloseFile)> file(path ? zkEmbedOpenFile(path) : nullptr,
                                                                   &zkEmbedCloseFile);
    if (!file) return 0;
    *dir = file->dir;
    if (!entries) return 0;
    const uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(file->entries.size()));
    std::copy_n(file->entries.begin(), n, entries);
    return n;
}

namespace {

bool readSlot(const std::filesystem::path& name, uint32_t index, uint8_t (&slot)[kEntrySize]) {
    const ZkFile file = zkOpenFile(static_cast<ZkFileName>(name.c_str()), ZK_OPEN_READ_FLAGS, ZK_OPEN_READ_MODE);
    if (file == ZK_INVALID_FILE) return false;
    const bool read = readSlotAt(file, index, slot);
    zkCloseFile(file);
    return read;
}

// A kernel view of a clipboard file in which one chosen entry is the only
// one: the header and that entry's slot are ours, every other byte is the
// file's, read where it lies (no copy). A payload that starts inside the slot
// follows it.
class EntryView {
public:
    EntryView(const char* source, uint32_t index, std::string& error) : file_(pathOf(source)) {
        // The header and the one slot, not the whole directory: a file of
        // thousands of entries is read entry by entry.
        uint8_t slot[kEntrySize];
        if (!readSlot(file_, index, slot)) {
            error = "no entry " + std::to_string(index) + " in " + source;
            return;
        }
        name_ = zkHostCreateEntryView(static_cast<ZkFileName>(file_.c_str()), slot);
        if (!name_) error = zkEmbedStatusWords(CLP_NO_MEMORY, ZK_EMBED_LOAD, 1);
    }
    ~EntryView() {
        if (name_) zkHostReleaseFileView(name_);
    }
    EntryView(const EntryView&) = delete;
    EntryView& operator=(const EntryView&) = delete;
    ZkFileName name() const { return name_; }

private:
    std::filesystem::path file_;
    ZkFileName name_ = nullptr;
};

// The view of what the host layer draws of entry `index` (a picture, or a
// text the filter does not take), or null for the entries the filter draws
// itself and for those nothing draws.
struct HostDrawn {
    bool hostEntry = false;  // an entry the host layer draws
    ZkFileName view = nullptr;
    char why[512] = {};
};
HostDrawn drawnByHostLayer(const char* path, uint32_t index) {
    HostDrawn d;
    uint8_t slot[kEntrySize];
    if (!readSlot(pathOf(path), index, slot)) return d;
    const uint16_t format = readU16le(slot);
    char name[CLP_FORMAT_NAME_SIZE + 1] = {};
    std::memcpy(name, slot + 10, CLP_FORMAT_NAME_SIZE);
    if (!zkEmbedIsPicture(format, name) && format != 7 && format != 13) return d;
    d.hostEntry = true;
    d.view = zkEmbedDrawView(path, static_cast<int32_t>(index), 0, nullptr, nullptr, d.why, sizeof d.why);
    return d;
}

// `magicOf` is the file whose first word tells a wrong magic from a file
// with no picture entry, read only when the probe answers CLP_BAD_FORMAT;
// null for a view, whose header is ours.
ZkEmbedImage* loadName(const ZkEmbedModule* module, ZkFileName name, const std::filesystem::path* magicOf,
                       int32_t* status, char* error, int32_t errorSize, RowTarget* rows = nullptr,
                       int32_t wantWidth = 0, int32_t wantHeight = 0);

}  // namespace

int32_t zkEmbedProbeEntry(const ZkEmbedModule* module, const char* path, uint32_t index,
                          ZkEmbedDescription* out) {
    if (!out) return CLP_FAILURE;
    *out = ZkEmbedDescription{};
    out->status = CLP_OPEN_FAILED;
    if (!module || !path) return out->status;
    // An entry the filter does not draw itself is drawn through what the host layer makes of it.
    if (const HostDrawn drawn = drawnByHostLayer(path, index); drawn.hostEntry) {
        if (!drawn.view) return out->status = CLP_BAD_FORMAT;
        const int32_t status = probeName(module, drawn.view, out);
        zkEmbedReleaseView(drawn.view);
        return status;
    }
    std::string error;
    EntryView view(path, index, error);
    if (!view.name()) return out->status = CLP_FAILURE;
    return probeName(module, view.name(), out);
}

ZkEmbedImage* zkEmbedLoadEntry(const ZkEmbedModule* module, const char* path, uint32_t index, int32_t* status,
                               char* error, int32_t errorSize) {
    int32_t local = CLP_FAILURE;
    if (!status) status = &local;
    if (!module || !path) {
        *status = CLP_NO_FILE_NAME;
        putText(error, errorSize, zkEmbedStatusWords(CLP_NO_FILE_NAME, ZK_EMBED_LOAD, 1));
        return nullptr;
    }
    if (const HostDrawn drawn = drawnByHostLayer(path, index); drawn.hostEntry) {
        if (!drawn.view) {
            // Damaged: refused alone, with the reason the host layer gives.
            *status = CLP_BAD_FORMAT;
            putText(error, errorSize, drawn.why);
            return nullptr;
        }
        ZkEmbedImage* image = loadName(module, drawn.view, nullptr, status, error, errorSize);
        zkEmbedReleaseView(drawn.view);
        return image;
    }
    std::string why;
    EntryView view(path, index, why);
    if (!view.name()) {
        *status = CLP_FAILURE;
        putText(error, errorSize, why);
        return nullptr;
    }
    return loadName(module, view.name(), nullptr, status, error, errorSize);
}

ZkEmbedImage* zkEmbedLoad(const ZkEmbedModule* module, const char* path, int32_t* status, char* error,
                          int32_t errorSize) {
    int32_t local = CLP_FAILURE;
    if (!status) status = &local;
    if (!module || !path) {
        *status = CLP_NO_FILE_NAME;
        putText(error, errorSize, zkEmbedStatusWords(CLP_NO_FILE_NAME, ZK_EMBED_LOAD, 1));
        return nullptr;
    }
    const std::filesystem::path file = pathOf(path);
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) {
        *status = CLP_OPEN_FAILED;
        putText(error, errorSize, zkEmbedStatusWords(CLP_OPEN_FAILED, ZK_EMBED_PROBE, 1));
        return nullptr;
    }
    ZkEmbedImage* image = loadName(module, static_cast<ZkFileName>(file.c_str()), &file, status, error, errorSize);
    if (image || *status != CLP_BAD_FORMAT) return image;
    Drawn drawn(path);
    if (!drawn.view) return image;
    return loadName(module, drawn.view, nullptr, status, error, errorSize);
}

namespace {

ZkEmbedImage* loadName(const ZkEmbedModule* module, ZkFileName name, const std::filesystem::path* magicOf,
                       int32_t* status, char* error, int32_t errorSize, RowTarget* rows, int32_t wantWidth,
                       int32_t wantHeight) {
    auto refuse = [&](int32_t code, const std::string& reason) -> ZkEmbedImage* {
        *status = code;
        putText(error, errorSize, reason);
        return nullptr;
    };
    ZkEmbedDescription d{};
    d.status = CLP_OPEN_FAILED;
    probeName(module, name, &d);
    if (d.status != CLP_OK) {
        const bool magicOk = d.status != CLP_BAD_FORMAT || !magicOf || hasMagic(*magicOf);
        return refuse(d.status, zkEmbedStatusWords(d.status, ZK_EMBED_PROBE, magicOk));
    }
    if (d.width < 0 || d.height == INT32_MIN)
        return refuse(CLP_FAILURE, "bad image size (" + std::to_string(d.width) + " x " +
                                       std::to_string(d.height) + ")");
    if (d.width == 0 || d.height == 0)
        return refuse(CLP_FAILURE, "empty image (" + std::to_string(d.width) + " x " +
                                       std::to_string(d.height) + ")");
    const int32_t height = d.height < 0 ? -d.height : d.height;
    // The caller's rows were made for the picture it was told of.
    if (rows && !rows->firstRowOnly && (d.width != wantWidth || height != wantHeight))
        return refuse(CLP_FAILURE, "the file changed: its picture is now " +
                                       describeSize(d.width, height, d.bitsPerPixel));

    // The target as a host prepares it: the described size and depth,
    // bottom-up as a DIB is stored; its rows come to the sink.
    Bitmap target;
    int32_t made = zkHostDescribeBitmap(&target.record, d.width, height, d.bitsPerPixel, ROW_ORDER_BOTTOM_UP);
    if (made == CLP_NO_MEMORY)
        return refuse(CLP_NO_MEMORY, "image too large (" + describeSize(d.width, height, d.bitsPerPixel) + ")");
    if (made != CLP_OK) return refuse(made, zkEmbedStatusWords(made, ZK_EMBED_LOAD, 1));
    target.live = true;

    std::unique_ptr<ZkEmbedImage> image;
    try {
        image = std::make_unique<ZkEmbedImage>();
    } catch (const std::bad_alloc&) {
        return refuse(CLP_NO_MEMORY, zkEmbedStatusWords(CLP_NO_MEMORY, ZK_EMBED_LOAD, 1));
    }
    ZkEmbedImageInfo& info = image->info;
    info.width = d.width;
    info.height = height;
    info.loadedBitsPerPixel = d.bitsPerPixel;
    info.bitsPerPixel = d.bitsPerPixel == 16 ? 24 : d.bitsPerPixel;
    // 16-bit rows are widened to 24 bits: that stride can pass the 32-bit
    // field where the loaded one fits (a module may describe any width).
    const int64_t kept = d.bitsPerPixel == 16 ? static_cast<int64_t>(clpDibStride(static_cast<uint64_t>(d.width), 24)) : target.record.bytesPerLine;
    if (kept > INT32_MAX || static_cast<uint64_t>(kept) * static_cast<uint64_t>(height) > SIZE_MAX)
        return refuse(CLP_NO_MEMORY, "image too large (" + describeSize(d.width, height, d.bitsPerPixel) + ")");
    info.stride = static_cast<int32_t>(kept);
    info.pixelBytes = static_cast<uint64_t>(kept) * static_cast<uint64_t>(height);

    SinkState state;
    state.image = image.get();
    state.target = rows;
    state.expected = height;  // top-down or bottom-up, as the target's row order says
    state.bytesPerLine = target.record.bytesPerLine;
    const ZkHostRowReceiver receiver{&state, &embedBegin, &embedRow};
    ZkHostFirstEntry got{};
    zkHostLoadFirstEntry(module, name, &target.record, height, &receiver, &got);

    auto incomplete = [&] {
        return refuse(CLP_FAILURE, "incomplete image: " + std::to_string(got.received) + " of " +
                                           std::to_string(height) + " rows delivered");
    };
    if (state.outOfMemory)
        return refuse(CLP_NO_MEMORY, "out of memory for the pixels (" + describeSize(d.width, height, info.bitsPerPixel) + ")");
    if (rows && rows->firstRowOnly && got.complete) {
        *status = CLP_OK;
        putText(error, errorSize, "");
        return image.release();
    }
    if (got.complete && got.received < height) return incomplete();
    if (!got.complete) {
        if (got.status != CLP_OK) return refuse(got.status, zkEmbedStatusWords(got.status, ZK_EMBED_LOAD, 1));
        return incomplete();
    }
    std::vector<uint8_t>& pixels = image->pixels;
    const size_t stride = static_cast<size_t>(info.stride);
    if (rows) {
        // In the caller's rows already; alpha was watched as they came.
    } else if (state.rowOrder == ROW_ORDER_BOTTOM_UP)
        for (size_t top = 0, bottom = static_cast<size_t>(height) - 1; top < bottom; ++top, --bottom)
            std::swap_ranges(pixels.begin() + static_cast<ptrdiff_t>(top * stride),
                             pixels.begin() + static_cast<ptrdiff_t>((top + 1) * stride),
                             pixels.begin() + static_cast<ptrdiff_t>(bottom * stride));
    if (info.bitsPerPixel == 32 && !rows) {
        // As clptool judges it: some pixel not opaque, and not every alpha
        // zero (bit fields whose alpha mask holds nothing).
        bool someNotZero = false, someNotOpaque = false;
        for (size_t y = 0; y < static_cast<size_t>(height) && !info.alphaUsed; ++y) {
            const uint8_t* row = pixels.data() + y * stride;
            for (size_t x = 0; x < static_cast<size_t>(info.width); ++x) {
                someNotZero = someNotZero || row[4 * x + 3] != 0;
                someNotOpaque = someNotOpaque || row[4 * x + 3] != 0xFF;
                if (someNotZero && someNotOpaque) {
                    info.alphaUsed = 1;
                    break;
                }
            }
        }
    }
    *status = CLP_OK;
    putText(error, errorSize, "");
    return image.release();
}

}  // namespace

int32_t zkEmbedLoadRows(const ZkEmbedModule* module, const char* path, int32_t index, int32_t layout,
                        uint8_t* const* rows, int32_t width, int32_t height, ZkEmbedImageInfo* info,
                        char* error, int32_t errorSize) {
    if (info) *info = ZkEmbedImageInfo{};
    if (!module || !path) {
        putText(error, errorSize, zkEmbedStatusWords(CLP_NO_FILE_NAME, ZK_EMBED_LOAD, 1));
        return CLP_NO_FILE_NAME;
    }
    if (layout < ZK_EMBED_ROWS_INDEX || layout > ZK_EMBED_ROWS_RGBX) {
        putText(error, errorSize, "unknown row layout " + std::to_string(layout));
        return CLP_FAILURE;
    }
    RowTarget target;
    target.rows = rows;
    target.layout = layout;
    target.firstRowOnly = rows == nullptr;
    int32_t status = CLP_FAILURE;
    std::unique_ptr<ZkEmbedImage> image;
    if (index < 0) {
        const std::filesystem::path file = pathOf(path);
        std::error_code ec;
        if (std::filesystem::is_directory(file, ec)) {
            putText(error, errorSize, zkEmbedStatusWords(CLP_OPEN_FAILED, ZK_EMBED_PROBE, 1));
            return CLP_OPEN_FAILED;
        }
        image.reset(loadName(module, static_cast<ZkFileName>(file.c_str()), &file, &status, error, errorSize, &target,
                             width, height));
        // A file the filter draws nothing of: what the host layer draws of it.
        if (!image && status == CLP_BAD_FORMAT) {
            Drawn drawn(path);
            if (drawn.view)
                image.reset(loadName(module, drawn.view, nullptr, &status, error, errorSize, &target, width, height));
        }
    } else if (const HostDrawn drawn = drawnByHostLayer(path, static_cast<uint32_t>(index)); drawn.hostEntry) {
        if (!drawn.view) {
            putText(error, errorSize, drawn.why);
            return CLP_BAD_FORMAT;
        }
        image.reset(loadName(module, drawn.view, nullptr, &status, error, errorSize, &target, width, height));
        zkEmbedReleaseView(drawn.view);
    } else {
        std::string why;
        EntryView view(path, static_cast<uint32_t>(index), why);
        if (!view.name()) {
            putText(error, errorSize, why);
            return CLP_FAILURE;
        }
        image.reset(loadName(module, view.name(), nullptr, &status, error, errorSize, &target, width, height));
    }
    if (!image) return status;
    if (info) *info = image->info;
    return CLP_OK;
}

// A null image gives a cleared description.
void zkEmbedImageDescribe(const ZkEmbedImage* image, ZkEmbedImageInfo* out) {
    if (!out) return;
    *out = image ? image->info : ZkEmbedImageInfo{};
}

// The pointer belongs to the image and is valid until zkEmbedFreeImage; rows lie stride bytes
// apart, the top one first.
const uint8_t* zkEmbedImagePixels(const ZkEmbedImage* image) {
    return image ? image->pixels.data() : nullptr;
}

void zkEmbedFreeImage(ZkEmbedImage* image) { delete image; }

namespace {

bool rowsLayoutFits(int32_t bitsPerPixel, int32_t layout) {
    switch (bitsPerPixel) {
    case 1: return layout == ZK_EMBED_ROWS_INDEX || layout == ZK_EMBED_ROWS_MONO;
    case 4:
    case 8: return layout == ZK_EMBED_ROWS_INDEX;
    case 24:
    case 32: return layout == ZK_EMBED_ROWS_RGBX;
    default: return false;
    }
}

// One caller's row (one byte or four a pixel) as the bitmap's packed row.
void packRow(const uint8_t* in, uint8_t* out, int32_t width, int32_t bitsPerPixel) {
    const size_t w = static_cast<size_t>(width);
    switch (bitsPerPixel) {
    case 1:
        std::memset(out, 0, (w + 7) / 8);
        for (size_t x = 0; x < w; ++x)
            if (in[x]) out[x >> 3] = static_cast<uint8_t>(out[x >> 3] | (0x80 >> (x & 7)));
        return;
    case 4:
        for (size_t x = 0; x + 1 < w; x += 2) out[x >> 1] = static_cast<uint8_t>((in[x] << 4) | (in[x + 1] & 0x0F));
        if (w & 1) out[w >> 1] = static_cast<uint8_t>(in[w - 1] << 4);
        return;
    case 8: std::memcpy(out, in, w); return;
    case 24:
        for (size_t x = 0; x < w; ++x, in += 4, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
        return;
    case 32:
        for (size_t x = 0; x < w; ++x, in += 4, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = in[3];
        }
        return;
    default: return;
    }
}

// The rows of a source to save, packed as the bitmap's (flattened onto the
// background where ZK_EMBED_SAVE_ALPHA asks).
class SourceRows final : public zk::RowProducer {
public:
    SourceRows(const ZkEmbedSource& source, int32_t flags) : s_(source), flags_(flags) {}
    void restart() override {}
    bool anyOrder() const override { return true; }
    int64_t heldBytes() const override { return 0; }
    void produce(int64_t first, int64_t count, uint8_t* out, int64_t pitch) override {
        const size_t packed = (static_cast<size_t>(s_.width) * static_cast<size_t>(s_.bitsPerPixel) + 7) / 8;
        const unsigned bgRed = (s_.background >> 16) & 0xFF, bgGreen = (s_.background >> 8) & 0xFF,
                       bgBlue = s_.background & 0xFF;
        auto over = [](unsigned value, unsigned alpha, unsigned background) {
            return static_cast<uint8_t>((value * alpha + background * (255 - alpha) + 127) / 255);
        };
        for (int64_t y = first; y < first + count; ++y, out += pitch) {
            if (s_.rows) {
                packRow(s_.rows[y], out, s_.width, s_.bitsPerPixel);
            } else {
                std::memcpy(out, s_.pixels + static_cast<size_t>(y) * static_cast<size_t>(s_.stride), packed);
            }
            if (s_.bitsPerPixel != 32 || !(flags_ & ZK_EMBED_SAVE_ALPHA)) continue;
            // Flattened as clptool flattens a picture with alpha, the fourth byte then 0.
            for (uint8_t* p = out; p < out + packed; p += 4) {
                const unsigned a = p[3];
                if (a != 255) {
                    p[0] = over(p[0], a, bgBlue);
                    p[1] = over(p[1], a, bgGreen);
                    p[2] = over(p[2], a, bgRed);
                }
                p[3] = 0;
            }
        }
    }

private:
    const ZkEmbedSource& s_;
    int32_t flags_;
};

}  // namespace

int32_t zkEmbedSave(const ZkEmbedModule* module, const char* path, const ZkEmbedSource* source,
                    int32_t bits, int32_t flags) {
    if (!module || !path) return CLP_NO_FILE_NAME;
    if (!source || (!source->pixels && !source->rows) || source->width <= 0 || source->height <= 0)
        return CLP_FAILURE;
    const int64_t packed = (static_cast<int64_t>(source->width) * source->bitsPerPixel + 7) / 8;
    if (!source->rows && source->stride < packed) return CLP_FAILURE;
    if (source->rows && !rowsLayoutFits(source->bitsPerPixel, source->layout)) return CLP_FAILURE;
    const int32_t paletteCount = source->palette ? std::clamp(source->paletteCount, 0, 256) : 0;

    if (source->rows)
        for (int32_t y = 0; y < source->height; ++y)
            if (!source->rows[y]) return CLP_FAILURE;

    // The caller's rows become the bitmap's as the save reads them, a band
    // at a time: no copy of the whole picture beside the caller's.
    Bitmap bitmap;
    int32_t status = zk::createProducedBitmap(&bitmap.record, source->width, source->height, source->bitsPerPixel,
                                              paletteCount ? source->palette : nullptr, paletteCount,
                                              ROW_ORDER_TOP_DOWN, std::make_unique<SourceRows>(*source, flags));
    if (status != CLP_OK) return status;
    bitmap.live = true;
    bitmap.record.xResolution = source->xPelsPerMeter;
    bitmap.record.yResolution = source->yPelsPerMeter;

    // One bit is black and white, as clptool writes it.
    Bitmap mono;
    if (bits == 1 && source->bitsPerPixel != 1) {
        status = zkHostToBlackAndWhite(&bitmap.record, &mono.record, (flags & ZK_EMBED_SAVE_NO_DITHER) ? 0 : 1);
        if (status != CLP_OK) return status;
        mono.live = true;
    }

    const std::filesystem::path file = pathOf(path);
    SaveRequest request{};
    request.fileName = static_cast<ZkFileName>(file.c_str());
    request.bitmap = mono.live ? &mono.record : &bitmap.record;
    request.bitsPerPixel = bits;
    request.formatId = (flags & ZK_EMBED_SAVE_RLE8) ? CLP_RLE_FORMAT_ID : CLP_FORMAT_ID;
    request.flags = (flags & ZK_EMBED_SAVE_NO_DITHER) ? ZK_SAVE_FLAG_NO_DITHER : 0;
    request.prepareSource = &zkPrepareSource;
    request.releaseSource = &zkReleaseSource;
    request.getSourceRow = &zkGetSourceRow;
    // The filter writes a row a call: gathered, they cost the system whole pages.
    const uint64_t lost = zk::lostWrites();
    int32_t saved = CLP_FAILURE;
    {
        zk::GatherWrites gather;
        saved = module->save(&request);
    }
    // A gathered write refused at the close reaches no one but us.
    return saved == CLP_OK && zk::lostWrites() != lost ? CLP_WRITE_FAILED : saved;
}

// Null for a code that clpIsKnownStatus does not accept, so callers must test the result before
// printing it.
const char* zkEmbedStatusName(int32_t status) {
    return clpIsKnownStatus(status) ? clpStatusName(status) : nullptr;
}

// The result is a string literal, never null and not to be freed. The stage changes the words only
// for CLP_FAILURE and CLP_BAD_FORMAT, and magicOk matters only for a bad format at the probe
// stage.
const char* zkEmbedStatusWords(int32_t status, int32_t stage, int32_t magicOk) {
    switch (status) {
    case CLP_OK: return "success";
    case CLP_FAILURE:
        return stage == ZK_EMBED_SAVE ? "the save failed" : "the filter could not draw the image";
    case CLP_NO_MEMORY: return "out of memory";
    case CLP_WRITE_FAILED: return "write failed";
    case CLP_READ_FAILED: return "truncated file";
    case CLP_NO_FILE_NAME: return "no file name";
    case CLP_BAD_FORMAT:
        if (stage == ZK_EMBED_PROBE) return magicOk ? "no bitmap or text entry" : "not a clipboard file";
        if (stage == ZK_EMBED_LOAD) return "damaged bitmap data";
        return "unsupported image";
    case CLP_OPEN_FAILED: return "cannot open file";
    case CLP_CREATE_FAILED: return "cannot create output file";
    case CLP_BAD_COMPRESSION: return "unsupported compression";
    case CLP_BAD_BPP: return "unsupported bit depth";
    default: return "refused";
    }
}

// The single values are matched first, then the ranges Windows sets aside: 0x0210 is "private" and
// 0xC004 is "registered". A value in none of them, such as 18 or 0x84, is "unknown".
const char* zkEmbedFormatName(uint32_t format) {
    switch (format) {
    case 1: return "CF_TEXT";
    case 2: return "CF_BITMAP";
    case 3: return "CF_METAFILEPICT";
    case 4: return "CF_SYLK";
    case 5: return "CF_DIF";
    case 6: return "CF_TIFF";
    case 7: return "CF_OEMTEXT";
    case 8: return "CF_DIB";
    case 9: return "CF_PALETTE";
    case 10: return "CF_PENDATA";
    case 11: return "CF_RIFF";
    case 12: return "CF_WAVE";
    case 13: return "CF_UNICODETEXT";
    case 14: return "CF_ENHMETAFILE";
    case 15: return "CF_HDROP";
    case 16: return "CF_LOCALE";
    case 17: return "CF_DIBV5";
    case 0x80: return "CF_OWNERDISPLAY";
    case 0x81: return "CF_DSPTEXT";
    case 0x82: return "CF_DSPBITMAP";
    case 0x83: return "CF_DSPMETAFILEPICT";
    case 0x8E: return "CF_DSPENHMETAFILE";
    default: break;
    }
    if (format >= 0x200 && format <= 0x2FF) return "private";
    if (format >= 0x300 && format <= 0x3FF) return "GDI object";
    if (format >= 0xC000 && format <= 0xFFFF) return "registered";
    return "unknown";
}
