// Pictures of the entries the filter does not draw itself, each made into a
// packed DIB for the filter to draw as CF_DIB: CF_DIBV5 as stored, the
// Windows 3.x device bitmap CF_BITMAP with the colours of the file's
// CF_PALETTE, and registered PNG, JPEG and GIF entries decoded.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clpbytes.h"
#include "clpchecked.h"
#include "clpdib.h"
#include "zkcodecs.h"
#include "zkembed.h"
#include "zkentries.h"
#include "zkhost.h"
#include "zkinternal.h"

// The DIB lies behind the header and the one entry of the clipboard file
// that its view reads, so that the view takes it without a copy.
constexpr uint32_t kViewHead = CLP_FILE_HEADER_SIZE + CLP_FORMAT_ENTRY_SIZE;

struct ZkEmbedPicture {
    ZkEmbedPictureInfo info{};
    std::vector<uint8_t> file;  // kViewHead bytes, then the DIB
    std::filesystem::path source;
    uint64_t sourceSize = 0;
};

namespace {

constexpr uint32_t kBitmap = 2, kMetafilePict = 3, kPalette = 9, kDibV5 = 17;

// A device bitmap costs no more than its pixels, so no entry is read past
// what a picture at the limit would need.
constexpr uint64_t kMaxPayload = uint64_t{1} << 31;

// The colours of a 4-plane bitmap of the VGA and EGA drivers: the planes
// hold blue, green, red and intensity, so index bit 0 is blue.
constexpr uint8_t kPlanarColours[16][3] = {
    {0, 0, 0},     {0, 0, 128},   {0, 128, 0},   {0, 128, 128},   {128, 0, 0},   {128, 0, 128},
    {128, 128, 0}, {192, 192, 192}, {128, 128, 128}, {0, 0, 255},   {0, 255, 0},   {0, 255, 255},
    {255, 0, 0},   {255, 0, 255}, {255, 255, 0}, {255, 255, 255},
};
// The default 16 colours of a packed 4-bit bitmap without a palette, in the
// order of the system palette: black, the dark colours, grey, the light ones.
constexpr uint8_t kDefault16[16][3] = {
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},   {128, 0, 128},
    {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
};

void putRgb(std::vector<uint8_t>& quads, uint8_t r, uint8_t g, uint8_t b) {
    quads.insert(quads.end(), {b, g, r, 0});
}

// A LOGPALETTE: palVersion, palNumEntries, then red, green, blue, flags.
int32_t paletteOf(const std::vector<uint8_t>& p, std::vector<uint8_t>& quads, std::string& why) {
    if (p.size() < 4) {
        why = "a palette of " + std::to_string(p.size()) + " bytes, shorter than its 4-byte header";
        return -1;
    }
    const uint32_t version = readU16le(p.data()), count = readU16le(p.data() + 2);
    if (version != 0x300) {
        why = "not a LOGPALETTE (version 0x" + [&] {
            char b[8];
            std::snprintf(b, sizeof b, "%04X", version);
            return std::string(b);
        }() + ", not 0x0300)";
        return -1;
    }
    if (count == 0 || 4 + uint64_t{count} * 4 > p.size()) {
        why = "a palette of " + std::to_string(count) + " colours in " + std::to_string(p.size()) + " bytes";
        return -1;
    }
    const uint32_t kept = std::min<uint32_t>(count, 256);
    quads.clear();
    for (uint32_t i = 0; i < kept; ++i) putRgb(quads, p[4 + 4 * i], p[5 + 4 * i], p[6 + 4 * i]);
    return static_cast<int32_t>(kept);
}

void appendU16(std::vector<uint8_t>& out, uint16_t v) {
    uint8_t b[2];
    writeU16le(b, v);
    out.insert(out.end(), b, b + 2);
}
void appendU32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    writeU32le(b, v);
    out.insert(out.end(), b, b + 4);
}

// The fields of a CF_BITMAP entry. Windows 3.x writes the 16-bit BITMAP
// record whole, its far pointer bmBits included (14 bytes), and the rows
// behind it; the DOS side of the clipboard hands the record over without
// the pointer (10 bytes). The length tells them apart: the record whose
// size and rows make up the entry is taken, the 14-byte one when both could.
struct DeviceBitmap {
    uint32_t type, width, height, widthBytes, planes, bitsPixel;
    uint64_t bitsAt;
};

// `p` holds the entry's first bytes (at least 10 of them when it has them),
// `length` is the entry's.
bool readDeviceBitmap(const std::vector<uint8_t>& p, uint64_t length, DeviceBitmap& b, std::string& why) {
    if (p.size() < 10) {
        why = "a bitmap of " + std::to_string(length) + " bytes, shorter than its 10-byte BITMAP record";
        return false;
    }
    b.type = readU16le(p.data());
    const auto w = static_cast<int16_t>(readU16le(p.data() + 2)), h = static_cast<int16_t>(readU16le(p.data() + 4));
    const auto wb = static_cast<int16_t>(readU16le(p.data() + 6));
    b.planes = p[8];
    b.bitsPixel = p[9];
    if (w <= 0 || h <= 0 || wb <= 0) {
        why = "a bitmap of " + std::to_string(w) + " x " + std::to_string(h) + " with rows of " + std::to_string(wb) +
              " bytes";
        return false;
    }
    b.width = static_cast<uint32_t>(w);
    b.height = static_cast<uint32_t>(h);
    b.widthBytes = static_cast<uint32_t>(wb);
    const bool planar = b.planes == 4 && b.bitsPixel == 1;
    const bool packed = b.planes == 1 && (b.bitsPixel == 1 || b.bitsPixel == 4 || b.bitsPixel == 8 ||
                                          b.bitsPixel == 16 || b.bitsPixel == 24 || b.bitsPixel == 32);
    if (!planar && !packed) {
        why = "a bitmap of " + std::to_string(b.planes) + " planes of " + std::to_string(b.bitsPixel) +
              " bits, not one this reader takes (1 plane of 1, 4, 8, 16, 24 or 32 bits, or 4 planes of 1)";
        return false;
    }
    // Rows are a multiple of 16 bits, and hold the row's pixels.
    const uint64_t need = (uint64_t{b.width} * b.bitsPixel + 15) / 16 * 2;
    if (b.widthBytes % 2 || b.widthBytes < need) {
        why = "rows of " + std::to_string(b.widthBytes) + " bytes for " + std::to_string(b.width) + " pixels of " +
              std::to_string(b.bitsPixel) + " bits (at least " + std::to_string(need) + ", a multiple of 2)";
        return false;
    }
    const uint64_t bits = uint64_t{b.widthBytes} * b.planes * b.height;
    if (length >= 14 + bits) {
        b.bitsAt = 14;
    } else if (length >= 10 + bits) {
        b.bitsAt = 10;
    } else {
        why = "a bitmap of " + std::to_string(b.width) + " x " + std::to_string(b.height) + " needs " +
              std::to_string(14 + bits) + " bytes; the entry holds " + std::to_string(length);
        return false;
    }
    return true;
}

// The device bitmap as a bottom-up packed DIB: planar bitmaps become 4 bits
// a pixel, the rest keep their depth.
std::vector<uint8_t> dibOfDeviceBitmap(const std::vector<uint8_t>& p, const DeviceBitmap& b,
                                       const std::vector<uint8_t>& palette, int32_t paletteCount) {
    const bool planar = b.planes == 4;
    const uint32_t bits = planar ? 4 : b.bitsPixel;
    std::vector<uint8_t> quads;
    if (planar) {
        for (const auto& c : kPlanarColours) putRgb(quads, c[0], c[1], c[2]);
    } else if (bits == 1) {
        // A monochrome device bitmap: 0 is black, 1 white.
        putRgb(quads, 0, 0, 0);
        putRgb(quads, 255, 255, 255);
    } else if (bits <= 8) {
        const uint32_t n = 1u << bits;
        if (paletteCount > 0) {
            quads.assign(palette.begin(), palette.begin() + 4 * std::min<int32_t>(paletteCount, static_cast<int32_t>(n)));
        } else {
            for (uint32_t i = 0; i < std::min<uint32_t>(n, 16); ++i)
                putRgb(quads, kDefault16[i][0], kDefault16[i][1], kDefault16[i][2]);
        }
        // Indices past the palette are black.
        quads.resize(4 * n, 0);
    }
    const uint64_t stride = clpDibStride(b.width, bits);
    std::vector<uint8_t> dib;
    dib.reserve(static_cast<size_t>(40 + quads.size() + stride * b.height));
    appendU32(dib, 40);
    appendU32(dib, b.width);
    appendU32(dib, b.height);
    appendU16(dib, 1);
    appendU16(dib, static_cast<uint16_t>(bits));
    appendU32(dib, 0);
    appendU32(dib, static_cast<uint32_t>(stride * b.height));
    appendU32(dib, 0);
    appendU32(dib, 0);
    appendU32(dib, static_cast<uint32_t>(quads.size() / 4));
    appendU32(dib, 0);
    dib.insert(dib.end(), quads.begin(), quads.end());
    const size_t pixelsAt = dib.size();
    dib.resize(pixelsAt + static_cast<size_t>(stride * b.height), 0);
    const uint8_t* src = p.data() + b.bitsAt;
    for (uint32_t y = 0; y < b.height; ++y) {
        // Device bitmaps are stored top row first; a DIB bottom row first.
        uint8_t* out = dib.data() + pixelsAt + static_cast<size_t>((b.height - 1 - y) * stride);
        if (!planar) {
            std::memcpy(out, src + uint64_t{y} * b.widthBytes, static_cast<size_t>((uint64_t{b.width} * bits + 7) / 8));
            continue;
        }
        // Each row holds its four planes one after another, plane 0 first.
        const uint8_t* row = src + uint64_t{y} * b.widthBytes * 4;
        for (uint32_t x = 0; x < b.width; ++x) {
            const uint32_t byte = x / 8, bit = 7 - x % 8;
            uint32_t index = 0;
            for (uint32_t plane = 0; plane < 4; ++plane)
                index |= ((row[plane * b.widthBytes + byte] >> bit) & 1u) << plane;
            out[x / 2] |= static_cast<uint8_t>(x % 2 ? index : index << 4);
        }
    }
    return dib;
}

}  // namespace

int32_t zkEmbedIsPicture(uint32_t format, const char* name) {
    return format == kBitmap || format == kDibV5 || (format == kMetafilePict && zk::metafileDrawn()) ||
                   (format >= 0xC000 && zk::encodedImageName(name))
               ? 1
               : 0;
}

int32_t zkEmbedReadPalette(const char* path, uint32_t index, uint8_t* rgbquads, char* error, int32_t errorSize) {
    std::string why;
    const std::shared_ptr<const zk::ClipDirectory> held = zk::readClipDirectory(path ? path : "", why, index);
    const zk::ClipDirectory& dir = *held;
    if (why.empty() && index >= dir.entries.size()) why = "no entry " + std::to_string(index);
    if (why.empty() && dir.entries[index].format != kPalette) why = zk::entryLabel(dir.entries[index]) + " is not a CF_PALETTE entry";
    std::vector<uint8_t> payload, quads;
    int32_t n = -1;
    if (why.empty() && zk::readEntryPayload(path, dir.entries[index], dir.head.fileSize, 4 + 4 * 65535, payload, why))
        n = paletteOf(payload, quads, why);
    if (n < 0) {
        zk::putText(error, errorSize, why);
        return -1;
    }
    if (rgbquads) std::memcpy(rgbquads, quads.data(), quads.size());
    zk::putText(error, errorSize, "");
    return n;
}

ZkEmbedPicture* zkEmbedReadPicture(const char* path, uint32_t index, uint64_t maxPixels, char* error,
                                   int32_t errorSize) {
    auto refuse = [&](const std::string& why) -> ZkEmbedPicture* {
        zk::putText(error, errorSize, why);
        return nullptr;
    };
    if (!path) return refuse("no file name");
    std::string why;
    const std::shared_ptr<const zk::ClipDirectory> held = zk::readClipDirectory(path, why, index);
    const zk::ClipDirectory& dir = *held;
    if (!why.empty()) return refuse(why);
    if (index >= dir.entries.size())
        return refuse("no entry " + std::to_string(index) + " (the directory has " + std::to_string(dir.entries.size()) + ")");
    const ZkEmbedEntry& e = dir.entries[index];
    if (!zkEmbedIsPicture(e.format, e.name)) return refuse(zk::entryLabel(e) + " is not a picture this reader takes");
    auto picture = std::make_unique<ZkEmbedPicture>();
    ZkEmbedPictureInfo& info = picture->info;
    info.index = index;
    info.format = e.format;
    info.paletteFrom = -1;
    info.planes = 1;
    // The record first: what it claims is set against the entry's length
    // and the pixel limit before the rows are read.
    std::vector<uint8_t> first, payload;
    ZkEmbedEntry head = e;
    head.length = std::min<int32_t>(e.length, 16);
    if (!zk::readEntryPayload(path, head, dir.head.fileSize, kMaxPayload, first, why) ||
        !zk::payloadFits(e, dir.head.fileSize, kMaxPayload, why))
        return refuse(zk::entryLabel(e) + ": " + why);
    const uint64_t length = static_cast<uint64_t>(e.length);
    auto overLimit = [&](uint64_t w, uint64_t h) { return maxPixels && w * h > maxPixels; };
    auto readAll = [&] { return zk::readEntryPayload(path, e, dir.head.fileSize, kMaxPayload, payload, why); };
    if (e.format == kMetafilePict) {
        zk::DecodedImage drawn;
        if (!zk::dibOfMetafile(path, index, maxPixels, kViewHead, picture->file, drawn, why)) return refuse(why);
        info.width = static_cast<int32_t>(drawn.width);
        info.height = static_cast<int32_t>(drawn.height);
        info.bitsPerPixel = drawn.bitsPerPixel;
    } else if (e.format >= 0xC000) {
        // A whole PNG, JPEG or GIF file: its own header says its size, and
        // the decoder sets that against the limits before it allocates.
        if (!readAll()) return refuse(zk::entryLabel(e) + ": " + why);
        zk::DecodedImage decoded;
        if (!zk::dibOfEncodedImage(payload, maxPixels, kViewHead, picture->file, decoded, why))
            return refuse(zk::entryLabel(e) + ": " + why);
        info.width = static_cast<int32_t>(decoded.width);
        info.height = static_cast<int32_t>(decoded.height);
        info.bitsPerPixel = decoded.bitsPerPixel;
    } else if (e.format == kDibV5) {
        // A packed DIB behind its own header: the filter reads it as it reads CF_DIB.
        if (first.size() < 16)
            return refuse(zk::entryLabel(e) + ": a bitmap of " + std::to_string(length) +
                          " bytes, too short for its header");
        const int32_t w = readS32le(first.data() + 4), h = readS32le(first.data() + 8);
        info.width = w;
        info.height = h;
        info.bitsPerPixel = readU16le(first.data() + 14);
        const uint64_t rows = h < 0 ? uint64_t(-int64_t{h}) : uint64_t(h);
        if (w > 0 && overLimit(static_cast<uint64_t>(w), rows))
            return refuse(zk::entryLabel(e) + ": image too large (" + std::to_string(w) + " x " + std::to_string(rows) +
                          ", more than " + std::to_string(maxPixels) + " pixels)");
        if (!readAll()) return refuse(zk::entryLabel(e) + ": " + why);
        picture->file = std::move(payload);
        picture->file.insert(picture->file.begin(), kViewHead, 0);
    } else {
        DeviceBitmap b{};
        if (!readDeviceBitmap(first, length, b, why)) return refuse(zk::entryLabel(e) + ": " + why);
        const uint64_t dibBytes = (uint64_t{b.width} * (b.planes == 4 ? 4 : b.bitsPixel) + 31) / 32 * 4 * b.height;
        if (overLimit(b.width, b.height) || dibBytes > zkHostBitmapLimit())
            return refuse(zk::entryLabel(e) + ": image too large (" + std::to_string(b.width) + " x " +
                          std::to_string(b.height) + ", more than " + std::to_string(maxPixels) + " pixels)");
        if (!readAll()) return refuse(zk::entryLabel(e) + ": " + why);
        std::vector<uint8_t> palette;
        int32_t count = 0;
        if (b.planes == 1 && b.bitsPixel > 1 && b.bitsPixel <= 8) {
            // The clipboard's palette: the first CF_PALETTE that can be read,
            // looked for once a directory.
            zk::ClipDirectory::Palette& found = dir.palette;
            for (size_t k = 0; k < dir.entries.size() && !found.looked; ++k) {
                const ZkEmbedEntry& p = dir.entries[k];
                if (p.format != kPalette) continue;
                std::vector<uint8_t> bytes;
                std::string ignored;
                if (!zk::readEntryPayload(path, p, dir.head.fileSize, 4 + 4 * 65535, bytes, ignored)) continue;
                const int32_t n = paletteOf(bytes, found.quads, ignored);
                if (n > 0) {
                    found.from = static_cast<int32_t>(p.index);
                    found.count = n;
                    found.looked = true;
                }
            }
            found.looked = true;
            if (found.count > 0) {
                palette = found.quads;
                count = found.count;
                info.paletteFrom = found.from;
            }
        }
        try {
            picture->file = dibOfDeviceBitmap(payload, b, palette, count);
            picture->file.insert(picture->file.begin(), kViewHead, 0);
        } catch (const std::bad_alloc&) {
            return refuse("out of memory");
        }
        info.width = static_cast<int32_t>(b.width);
        info.height = static_cast<int32_t>(b.height);
        info.bitsPerPixel = b.planes == 4 ? 4 : static_cast<int32_t>(b.bitsPixel);
        info.planes = static_cast<int32_t>(b.planes);
    }
    if (picture->file.size() > UINT32_MAX) return refuse("image too large");
    info.dibSize = picture->file.size() - kViewHead;
    uint8_t* viewHead = picture->file.data();
    writeU16le(viewHead, CLP_FILE_MAGIC);
    writeU16le(viewHead + 2, 1);
    uint8_t* slot = viewHead + CLP_FILE_HEADER_SIZE;
    writeU16le(slot, CF_DIB);
    writeU32le(slot + 2, static_cast<uint32_t>(info.dibSize));
    writeU32le(slot + 6, kViewHead);
    picture->source = zk::pathOfUtf8(path);
    picture->sourceSize = dir.head.fileSize;
    zk::putText(error, errorSize, "");
    return picture.release();
}

void zkEmbedPictureDescribe(const ZkEmbedPicture* picture, ZkEmbedPictureInfo* out) {
    if (out) *out = picture ? picture->info : ZkEmbedPictureInfo{};
}

const uint8_t* zkEmbedPictureDib(const ZkEmbedPicture* picture) {
    return picture ? picture->file.data() + kViewHead : nullptr;
}

ZkFileName zkEmbedPictureView(const ZkEmbedPicture* picture) {
    if (!picture) return nullptr;
    return zkHostCreateFileView(static_cast<ZkFileName>(picture->source.c_str()), picture->file.data(),
                                static_cast<uint32_t>(picture->file.size()), static_cast<int64_t>(picture->sourceSize));
}

ZkFileName zk::takePictureView(ZkEmbedPicture* picture) {
    if (!picture) return nullptr;
    return zk::createFileView(static_cast<ZkFileName>(picture->source.c_str()), std::move(picture->file),
                              static_cast<int64_t>(picture->sourceSize));
}

void zkEmbedFreePicture(ZkEmbedPicture* picture) { delete picture; }
