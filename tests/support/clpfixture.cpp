// The byte builders behind clpfixture.h.
#include "clpfixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "clpbytes.h"

namespace clptest {

namespace {

// Gives a pointer to `width` writable bytes at `at`, growing `out` with zeros first when it ends
// sooner. Bytes already there are kept, so fields can be written in any order. Growing may move
// the storage, so the pointer holds only until `out` next changes size.
uint8_t* fieldAt(Bytes& out, size_t at, size_t width) {
    if (out.size() < at + width) out.resize(at + width, 0);
    return out.data() + at;
}

}  // namespace

void putU16(Bytes& out, size_t at, uint16_t v) { writeU16le(fieldAt(out, at, 2), v); }
void putU32(Bytes& out, size_t at, uint32_t v) { writeU32le(fieldAt(out, at, 4), v); }
// The end is passed as the offset, so it is the growth in fieldAt that makes this an append.
void appendU16(Bytes& out, uint16_t v) { putU16(out, out.size(), v); }
void appendU32(Bytes& out, uint32_t v) { putU32(out, out.size(), v); }

void appendU32be(Bytes& out, uint32_t v) {
    // Shifts by 24, 16, 8 and 0 put the highest byte first: 0x01020304 is stored as 01 02 03 04.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes u16s(const std::vector<uint16_t>& values) {
    Bytes out;
    for (uint16_t v : values) appendU16(out, v);
    return out;
}

Bytes u32s(const std::vector<uint32_t>& values) {
    Bytes out;
    for (uint32_t v : values) appendU32(out, v);
    return out;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes utf16le(const std::u16string& text) {
    Bytes out;
    for (char16_t c : text) appendU16(out, c);
    return out;
}

uint64_t strideOf(int64_t width, int bitsPerPixel) {
    // Rounds the row's bits up to whole 32-bit words of 4 bytes: 3 pixels of 24 bits are 72 bits,
    // (72 + 31) / 32 is 3 words, so 12 bytes. The 64-bit `width` keeps the product from
    // overflowing for 32-bit widths.
    return static_cast<uint64_t>(((width * bitsPerPixel + 31) / 32) * 4);
}

Bytes dibPayload(const Dib& dib) {
    Bytes header(dib.headerSize, 0);
    if (dib.headerSize == 12) {
        // The old core header: 16-bit sizes, planes and depth.
        Bytes core(12, 0);
        putU32(core, 0, 12);
        // Only the low 16 bits of the sizes fit here: a height of -1 is stored as 0xFFFF.
        putU16(core, 4, static_cast<uint16_t>(dib.width));
        putU16(core, 6, static_cast<uint16_t>(dib.height));
        putU16(core, 8, 1);
        putU16(core, 10, dib.bitsPerPixel);
        header = core;
    } else {
        // The 40-byte fields are built whole and then copied up to the shorter of the two sizes. A
        // headerSize of 16 keeps everything through the depth; one of 124 keeps all fields and
        // leaves 84 zero bytes behind them.
        Bytes info(40, 0);
        putU32(info, 0, dib.headerSize);
        putU32(info, 4, static_cast<uint32_t>(dib.width));
        putU32(info, 8, static_cast<uint32_t>(dib.height));
        putU16(info, 12, 1);
        putU16(info, 14, dib.bitsPerPixel);
        putU32(info, 16, dib.compression);
        putU32(info, 20, dib.sizeImage);
        putU32(info, 24, static_cast<uint32_t>(dib.xPelsPerMeter));
        putU32(info, 28, static_cast<uint32_t>(dib.yPelsPerMeter));
        putU32(info, 32, dib.clrUsed);
        putU32(info, 36, 0);
        std::copy_n(info.begin(), std::min<size_t>(40, header.size()), header.begin());
        if (dib.masks && dib.headerSize > 40) {
            // Masks sit at 40, 44, 48 and 52, so three end at byte 52 and four at 56. Headers of
            // 41 to 51 bytes get none, since putU32 would grow them past the size they state.
            const size_t inside = dib.headerSize >= 56 ? 4 : dib.headerSize >= 52 ? 3 : 0;
            for (size_t i = 0; i < inside; ++i) putU32(header, 40 + 4 * i, (*dib.masks)[i]);
        } else if (dib.masks && dib.headerSize == 40) {
            // The size field already written stays 40: these 12 bytes lie behind the header, ahead
            // of the palette.
            header.resize(40 + 12);
            for (size_t i = 0; i < 3; ++i) putU32(header, 40 + 4 * i, (*dib.masks)[i]);
        }
    }
    Bytes out = header;
    out.insert(out.end(), dib.palette.begin(), dib.palette.end());
    out.insert(out.end(), dib.pixels.begin(), dib.pixels.end());
    return out;
}

Bytes greyPalette(int count) {
    // A negative count would turn into a huge size in the cast; held at 0 it gives an empty
    // palette.
    Bytes out(static_cast<size_t>(std::max(count, 0)) * 4, 0);
    for (int i = 0; i < count; ++i) {
        // Spreads the ramp over 0 to 255: four entries give 0, 85, 170 and 255. A count of 1 would
        // divide by zero, so its single entry is black. The fourth byte of each entry stays 0.
        auto v = static_cast<uint8_t>(count > 1 ? i * 255 / (count - 1) : 0);
        out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = v;
    }
    return out;
}

Bytes bmpFileOf(const Bytes& dib, uint32_t pixelsAt) {
    constexpr uint32_t kFileHeader = 14;
    Bytes out = {'B', 'M'};
    appendU32(out, static_cast<uint32_t>(kFileHeader + dib.size()));
    appendU32(out, 0);  // the two reserved words
    // Counted from the start of the file, not of the DIB: a `pixelsAt` of 40 is stored as 54.
    appendU32(out, kFileHeader + pixelsAt);
    out.insert(out.end(), dib.begin(), dib.end());
    return out;
}

Entry entry(uint16_t format, Bytes payload, std::string name) {
    Entry e;
    e.format = format;
    e.name = std::move(name);
    e.payload = std::move(payload);
    return e;
}

void aimSaveRequest(SaveRequest& request, ZkFileName name, BitmapRecord* source, int32_t bitsPerPixel,
                    int32_t formatId, const SaveServices& services) {
    request.fileName = name;
    request.bitmap = source;
    request.bitsPerPixel = bitsPerPixel;
    request.formatId = formatId;
    request.prepareSource = services.prepare;
    request.releaseSource = services.release;
    request.getSourceRow = services.getRow;
}

Bytes buildClipboardFile(const std::vector<Entry>& entries, std::optional<uint16_t> formatCount,
                         uint16_t magic) {
    size_t directoryEnd = CLP_FILE_HEADER_SIZE + CLP_FORMAT_ENTRY_SIZE * entries.size();
    size_t total = directoryEnd;
    for (const Entry& e : entries) total += e.payload.size();
    // Sized for everything up front, so the copies below have room, and zeroed, so the rest of
    // each name field is already NUL padding.
    Bytes out(total, 0);
    putU16(out, 0, magic);
    // An override changes this word alone; the directory still has one slot for each of `entries`.
    putU16(out, 2, formatCount.value_or(static_cast<uint16_t>(entries.size())));
    size_t payloadAt = directoryEnd;
    for (size_t k = 0; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        size_t at = CLP_FILE_HEADER_SIZE + CLP_FORMAT_ENTRY_SIZE * k;
        putU16(out, at, e.format);
        putU32(out, at + 2, e.length.value_or(static_cast<uint32_t>(e.payload.size())));
        // Stored lengths and offsets may be overridden, but payloads are placed by their real
        // sizes. With payloads of 10 and 20 bytes the second lands 10 bytes behind the directory's
        // end, whatever the first entry claims.
        putU32(out, at + 6, e.offset.value_or(static_cast<uint32_t>(payloadAt)));
        // One byte less than the field, so that even a cut name keeps its terminating NUL.
        size_t nameBytes = std::min<size_t>(e.name.size(), CLP_FORMAT_NAME_SIZE - 1);
        std::memcpy(out.data() + at + 10, e.name.data(), nameBytes);
        std::copy(e.payload.begin(), e.payload.end(), out.begin() + static_cast<ptrdiff_t>(payloadAt));
        payloadAt += e.payload.size();
    }
    return out;
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a write that fails only then shows in the state
    // tested next. A failed open leaves the stream failed too.
    out.close();
    return static_cast<bool>(out);
}

TempDir::TempDir(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::random_device seed;
    std::mt19937_64 random(seed());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << prefix << std::hex << random();
        const fs::path dir = base / name.str();
        std::error_code ec;
        // True only when this call made the folder. A name already taken gives false and another
        // is tried, so the destructor never deletes a folder that was there before.
        if (fs::create_directory(dir, ec)) {
            path_ = dir;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a file system error from throwing out of the destructor; what
    // cannot be removed stays behind.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const Bytes& bytes) const {
    const std::filesystem::path file = path_ / name;
    if (!writeFile(file, bytes)) throw std::runtime_error("cannot write " + file.string());
    return file;
}

}  // namespace clptest
