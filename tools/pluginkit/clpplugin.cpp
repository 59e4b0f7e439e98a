// The plug-ins' common client of the embedding API: where the filter module
// lies, the limits, and pictures as RGBA rows.
#include "clpplugin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "clpchecked.h"
#include "clplimits.h"
#include "zkembed.h"

#ifndef CLP_PLUGIN_LIB_TO_MODULE
// The folder from the kernel library's directory to the filter module's, without slashes at the
// ends. A build can define its own for another layout.
#define CLP_PLUGIN_LIB_TO_MODULE "zorv/filters"
#endif

namespace {

// Copies text into a C caller's buffer, cut to fit and always terminated: with size 8, "out of
// memory" becomes "out of ". A null buffer or a size of 0 or less means the caller wants no
// message.
void putError(char* error, int32_t size, const std::string& text) {
    if (!error || size <= 0) return;
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

// Either handle is set, or error says why it is not. Users test handle first.
struct Module {
    ZkEmbedModule* handle = nullptr;
    std::string error;
};

// The filter module, opened once for the life of the process that loaded
// the plug-in: CLP_MODULE when set, else the installed layout's folder
// beside the kernel, else beside the kernel itself (the build tree).
const Module& module() {
    // The initialiser runs once, even when several threads arrive together. A failure is kept just
    // as a success is: later calls return the same error without trying again, and a CLP_MODULE
    // set afterwards has no effect.
    static const Module m = [] {
        Module found;
        std::vector<std::string> candidates;
        // A named module is the only candidate. If it does not open, that is reported and the
        // installed one is not tried in its place.
        if (const char* named = std::getenv("CLP_MODULE"); named && *named) {
            candidates.emplace_back(named);
        } else {
            Dl_info info{};
            // dladdr finds which loaded object holds zkEmbedVersion, and so the path of the kernel
            // library. With /usr/lib/libk.so as that path and the default folder, the candidates
            // are /usr/lib/zorv/filters/clp.so and then /usr/lib/clp.so.
            if (dladdr(reinterpret_cast<void*>(&zkEmbedVersion), &info) && info.dli_fname) {
                std::string kernel = info.dli_fname;
                const size_t slash = kernel.rfind('/');
                const std::string dir = slash == std::string::npos ? "." : kernel.substr(0, slash);
                candidates.push_back(dir + "/" CLP_PLUGIN_LIB_TO_MODULE "/clp.so");
                candidates.push_back(dir + "/clp.so");
            }
        }
        std::string reasons;
        for (const std::string& path : candidates) {
            char why[512] = "";
            found.handle = zkEmbedOpenModule(path.c_str(), why, sizeof why);
            if (found.handle) return found;
            // Every path that failed is listed with its own reason, separated by "; ", so the
            // final message shows where the search went.
            reasons += (reasons.empty() ? "" : "; ") + path + ": " + why;
        }
        found.error = "cannot load the clipboard filter module (" + (reasons.empty() ? "no kernel path" : reasons) + ")";
        return found;
    }();
    return m;
}

// Read anew at each call, unlike the module's path, so a change in the environment counts from the
// next picture on. 0 is a valid value and means no limit. An empty value, trailing text such as
// "10M" or a number too large for the type falls back to the default.
uint64_t pixelLimit() {
    if (const char* v = std::getenv(clp::kMaxPixelsVariable); v && *v) {
        char* end = nullptr;
        // strtoull reports overflow only through errno and leaves it alone on success, so an old
        // value has to be cleared first.
        errno = 0;
        const unsigned long long n = std::strtoull(v, &end, 10);
        if (errno == 0 && end && *end == '\0' && v[0] != '-') return n;
    }
    return clp::kDefaultMaxPixels;
}

// The reason a described picture is refused before its load, or empty.
std::string refusalOf(const ZkEmbedDescription& d) {
    // A negative height marks a bitmap stored from the top row down, so -480 counts as 480 rows.
    // Negating in 64 bits also works for the lowest 32-bit value.
    const int64_t rows = d.height < 0 ? -int64_t{d.height} : d.height;
    if (d.width <= 0 || rows <= 0)
        return "empty or bad image size (" + std::to_string(d.width) + " x " + std::to_string(d.height) + ")";
    const uint64_t limit = pixelLimit();
    if (limit && clp::countedPixels(d.width, rows) > limit)
        return "image too large: " + std::to_string(d.width) + " x " + std::to_string(rows) +
               " is above the limit of " + std::to_string(limit) + " pixels (" + clp::kMaxPixelsVariable +
               " raises it, 0 for no limit)";
    return {};
}

// The common gate before a size is reported or pixels are loaded: opens the module, probes the
// entry (or the whole file when entry is negative) and applies the limits. On false why holds the
// reason; on true it is empty and d is filled.
bool describe(const char* path, int32_t entry, ZkEmbedDescription& d, std::string& why) {
    const Module& m = module();
    if (!m.handle) {
        why = m.error;
        return false;
    }
    d = ZkEmbedDescription{};
    const int32_t status = entry < 0 ? zkEmbedProbe(m.handle, path, &d)
                                     : zkEmbedProbeEntry(m.handle, path, static_cast<uint32_t>(entry), &d);
    if (status != CLP_OK) {
        // Read only for a better message. With the magic in order, an index at or past entryCount
        // is reported as such: entry 7 of a file of 3 gives "no entry 7 (the file has 3)". Other
        // failures get the words for the probe's status.
        ZkEmbedDirectory dir{};
        zkEmbedReadDirectory(path, &dir, nullptr, 0);
        why = entry >= 0 && dir.magicOk && static_cast<uint32_t>(entry) >= dir.entryCount
                  ? "no entry " + std::to_string(entry) + " (the file has " + std::to_string(dir.entryCount) + ")"
                  : zkEmbedStatusWords(status, ZK_EMBED_PROBE, dir.magicOk);
        return false;
    }
    // An empty refusal is what counts as success, so refusalOf must return some text for every
    // picture it turns down.
    why = refusalOf(d);
    return why.empty();
}

// The pictures clptool's --all writes, in directory order: the entries the
// filter draws (CF_DIB, CF_TEXT) where the file has any; else every picture
// entry the host layer draws (CF_BITMAP, CF_DIBV5); else the one text it
// draws the file from. Only those whose probe succeeds, and no more than
// `limit`: a host taking 256 frames of a file of thousands probes no more.
std::vector<uint32_t> pictureEntries(const Module& m, const char* path, size_t limit) {
    ZkEmbedDirectory dir{};
    zkEmbedReadDirectory(path, &dir, nullptr, 0);
    // Two reads: the first gives the number of entries, the second fills the list. The second
    // resize then cuts it to what was really delivered.
    std::vector<ZkEmbedEntry> listed(dir.entryCount);
    listed.resize(zkEmbedReadDirectory(path, &dir, listed.data(), dir.entryCount));
    const auto filterDraws = [](const ZkEmbedEntry& e) { return e.format == CF_TEXT || e.format == CF_DIB; };
    const auto hostPicture = [](const ZkEmbedEntry& e) { return zkEmbedIsPicture(e.format, e.name) != 0; };
    std::vector<uint32_t> wanted;
    // The groups are not mixed. Text at 0, CF_BITMAP at 1 and CF_DIB at 2 give 0 and 2; entry 1
    // would count only if the file had neither of the other formats.
    for (const ZkEmbedEntry& e : listed)
        if (filterDraws(e)) wanted.push_back(e.index);
    if (wanted.empty())
        for (const ZkEmbedEntry& e : listed)
            if (hostPicture(e)) wanted.push_back(e.index);
    if (wanted.empty()) {
        int32_t kind = 0;
        const int32_t drawn = zkEmbedDrawnEntry(path, &kind);
        if (drawn >= 0) wanted.push_back(static_cast<uint32_t>(drawn));
    }
    std::vector<uint32_t> pictures;
    for (const uint32_t i : wanted) {
        // limit counts entries whose probe succeeded, so failing ones before them are still probed
        // and do not use up a place.
        if (pictures.size() >= limit) break;
        ZkEmbedDescription d{};
        if (zkEmbedProbeEntry(m.handle, path, i, &d) == CLP_OK) pictures.push_back(i);
    }
    return pictures;
}

}  // namespace

// Owns a descriptor for an anonymous in-memory file and the name under which this process can open
// it. The name stops working when the descriptor is closed, so the two live and die together.
struct ClpPluginFile {
    int fd = -1;
    std::string name;
};

extern "C" {

// Turns bytes in memory into something with a path, since the embedding API reads files by name.
// The bytes are copied, so the caller may free its own at once. Returns null with a message on
// failure, otherwise an object to be released with clpPluginForget.
ClpPluginFile* clpPluginRemember(const uint8_t* bytes, size_t size, char* error, int32_t errorSize) {
    if (size > CLP_PLUGIN_MAX_FILE) {
        putError(error, errorSize, "file too large for a clipboard file (" + std::to_string(size) + " bytes)");
        return nullptr;
    }
    // The file lies in memory and vanishes with its last descriptor, so no temporary file has to
    // be deleted. MFD_CLOEXEC keeps it out of programs the host starts.
    const int fd = memfd_create("clipboard-file", MFD_CLOEXEC);
    if (fd < 0) {
        putError(error, errorSize, std::string("cannot hold the file: ") + std::strerror(errno));
        return nullptr;
    }
    // write may take fewer bytes than offered or be interrupted by a signal, hence the loop. An
    // empty input skips it and gives an empty file.
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            putError(error, errorSize, std::string("cannot hold the file: ") + std::strerror(errno));
            ::close(fd);
            return nullptr;
        }
        done += static_cast<size_t>(n);
    }
    auto* f = new (std::nothrow) ClpPluginFile;
    if (!f) {
        ::close(fd);
        putError(error, errorSize, "out of memory");
        return nullptr;
    }
    f->fd = fd;
    // Opening this name gives a fresh descriptor that starts at offset 0, so the position left at
    // the end by the writes above does not matter, and the file can be read repeatedly.
    f->name = "/proc/self/fd/" + std::to_string(fd);
    return f;
}

// The text belongs to file and must not be used after clpPluginForget. A null file gives an empty
// name.
const char* clpPluginFileName(const ClpPluginFile* file) { return file ? file->name.c_str() : ""; }

void clpPluginForget(ClpPluginFile* file) {
    if (!file) return;
    ::close(file->fd);
    delete file;
}

// The size is tested before a byte is read. Bytes 2 and 3 are the format count, low byte first, so
// a zero in byte 3 means a count below 256: 50 C3 02 00 passes, 50 C3 00 01 does not.
int clpPluginLooksLikeClipboard(const uint8_t* bytes, size_t size) {
    return size >= 4 && bytes[0] == 0x50 && bytes[1] == 0xC3 && bytes[3] == 0;
}

// Fills entries with the directory indexes of the pictures and returns how many there are, or -1
// with a message, also when there is none. It stops at capacity, so the result does not tell
// whether the file holds more.
int32_t clpPluginPictureEntries(const char* path, int32_t* entries, int32_t capacity, char* error,
                                int32_t errorSize) {
    const Module& m = module();
    if (!m.handle) {
        putError(error, errorSize, m.error);
        return -1;
    }
    ZkEmbedDirectory dir{};
    zkEmbedReadDirectory(path, &dir, nullptr, 0);
    // Split in two so that a file that cannot be opened is not reported as one of the wrong
    // format.
    if (!dir.readable || !dir.magicOk) {
        putError(error, errorSize, zkEmbedStatusWords(dir.readable ? CLP_BAD_FORMAT : CLP_OPEN_FAILED,
                                                      ZK_EMBED_PROBE, dir.magicOk));
        return -1;
    }
    // At least 1 even when capacity is 0, so that a caller without an array can still learn
    // whether the file has a picture.
    const std::vector<uint32_t> pictures = pictureEntries(m, path, static_cast<size_t>(std::max(capacity, 1)));
    const int32_t found = static_cast<int32_t>(pictures.size());
    for (int32_t k = 0; k < found && k < capacity && entries; ++k) entries[k] = static_cast<int32_t>(pictures[k]);
    if (found == 0) {
        // The probe's own reason for the file as a whole ("truncated file").
        ZkEmbedDescription d{};
        std::string why;
        // If the file as a whole probes well although no entry did, there is no reason to pass on,
        // and the words for a bad format stand in.
        if (describe(path, -1, d, why)) why = zkEmbedStatusWords(CLP_BAD_FORMAT, ZK_EMBED_PROBE, 1);
        putError(error, errorSize, why);
        return -1;
    }
    return found;
}

// Gives the size from a probe alone, without loading pixels, but under the same limits as
// clpPluginLoad. Either pointer may be null. The height comes back as a count of rows, without the
// sign that marks a top-down bitmap.
int clpPluginSize(const char* path, int32_t entry, int32_t* width, int32_t* height, char* error,
                  int32_t errorSize) {
    ZkEmbedDescription d{};
    std::string why;
    if (!describe(path, entry, d, why)) {
        putError(error, errorSize, why);
        return 0;
    }
    if (width) *width = d.width;
    if (height) *height = d.height < 0 ? -d.height : d.height;
    return 1;
}

// Loads one entry, or the file's own picture when entry is negative, and turns it into RGBA rows
// from the top with no gaps. The buffer in out->rgba is the caller's, to be released with
// clpPluginFree or free. On failure out stays cleared, so its rgba is null.
int clpPluginLoad(const char* path, int32_t entry, ClpPluginPicture* out, char* error, int32_t errorSize) {
    if (!out) return 0;
    *out = ClpPluginPicture{};
    ZkEmbedDescription d{};
    std::string why;
    // Comes before the load so that a picture above the pixel limit is refused before memory is
    // spent on decoding it.
    if (!describe(path, entry, d, why)) {
        putError(error, errorSize, why);
        return 0;
    }
    const Module& m = module();
    int32_t status = 0;
    char words[512] = "";
    // Held by a smart pointer so that each return below frees the kernel's image. src and
    // info.palette are used only while it lives.
    std::unique_ptr<ZkEmbedImage, void (*)(ZkEmbedImage*)> image(
        entry < 0 ? zkEmbedLoad(m.handle, path, &status, words, sizeof words)
                  : zkEmbedLoadEntry(m.handle, path, static_cast<uint32_t>(entry), &status, words, sizeof words),
        &zkEmbedFreeImage);
    if (!image) {
        putError(error, errorSize, words);
        return 0;
    }
    ZkEmbedImageInfo info{};
    zkEmbedImageDescribe(image.get(), &info);
    const uint8_t* src = zkEmbedImagePixels(image.get());
    const uint64_t stride = 4 * static_cast<uint64_t>(info.width);
    uint64_t total = 0;
    // out->stride is 32-bit, so 4 * width has to fit: width 536870911 gives 2147483644 and passes,
    // one more does not. The total is multiplied with an overflow check and must also fit size_t.
    if (info.width <= 0 || info.height <= 0 || stride > INT32_MAX ||
        !clpMulU64(stride, static_cast<uint64_t>(info.height), &total) || total > SIZE_MAX) {
        putError(error, errorSize, "image too large");
        return 0;
    }
    // malloc and not new, because C hosts release the pixels with free, as the gdk-pixbuf loader
    // does.
    auto* rgba = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
    if (!rgba) {
        putError(error, errorSize, "out of memory for " + std::to_string(info.width) + " x " +
                                       std::to_string(info.height) + " pixels");
        return 0;
    }
    const int bpp = info.bitsPerPixel;
    const uint8_t* pal = info.palette;
    // Keeps a negative or oversized count from widening the range of indexes that are looked up
    // below.
    const int32_t colours = std::clamp(info.paletteCount, 0, 256);
    for (int32_t y = 0; y < info.height; ++y) {
        const uint8_t* row = src + static_cast<size_t>(y) * static_cast<size_t>(info.stride);
        uint8_t* dst = rgba + static_cast<size_t>(y) * static_cast<size_t>(stride);
        for (int32_t x = 0; x < info.width; ++x, dst += 4) {
            int index = -1;
            switch (bpp) {
            // The leftmost pixel is the highest bit: x = 10 lies in byte 1 and is shifted right by
            // 7 - 2 = 5.
            case 1: index = (row[x >> 3] >> (7 - (x & 7))) & 1; break;
            // Two pixels a byte, the left one in the high half: x = 4 and x = 5 both read byte 2,
            // shifted by 4 and by 0.
            case 4: index = (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15; break;
            case 8: index = row[x]; break;
            default: {
                const uint8_t* p = row + static_cast<size_t>(x) * static_cast<size_t>(bpp / 8);
                // Pixels are stored blue, green, red, so the first and third bytes change places.
                // index stays -1 here, which skips the palette step.
                dst[0] = p[2];
                dst[1] = p[1];
                dst[2] = p[0];
                // The fourth byte counts only when the kernel says alpha is in use. Otherwise it
                // is ignored, since bitmaps often leave it at 0, which would make the picture
                // wholly transparent.
                dst[3] = bpp == 32 && info.alphaUsed ? p[3] : 255;
            }
            }
            if (index >= 0) {
                // An index past the palette shows black, as the kernel's bitmaps do.
                const uint8_t* c = index < colours ? pal + 4 * index : nullptr;
                // Palette entries are four bytes in the order blue, green, red and one unused,
                // hence 4 * index and the swap.
                dst[0] = c ? c[2] : 0;
                dst[1] = c ? c[1] : 0;
                dst[2] = c ? c[0] : 0;
                dst[3] = 255;
            }
        }
    }
    out->width = info.width;
    out->height = info.height;
    out->stride = static_cast<int32_t>(stride);
    out->hasAlpha = bpp == 32 && info.alphaUsed;
    // The depth the kernel gives as loaded, which is kept apart from bpp, the layout the rows
    // above were read in.
    out->bitsPerPixel = info.loadedBitsPerPixel;
    out->entry = entry;
    out->rgba = rgba;
    if (entry < 0) {
        // The whole file's picture: the entry the host layer draws it from,
        // else the filter's choice, the first text or bitmap entry.
        int32_t kind = 0;
        out->entry = zkEmbedDrawnEntry(path, &kind);
        if (out->entry < 0) {
            // A limit of 1 stops the probing at the first entry that works.
            const std::vector<uint32_t> pictures = pictureEntries(m, path, 1);
            if (!pictures.empty()) out->entry = static_cast<int32_t>(pictures.front());
        }
    }
    if (out->entry >= 0) {
        // The one entry, not the directory up to it: a host loading 256 frames
        // of a file of thousands would read the directory 256 times.
        ZkEmbedEntry e{};
        zkEmbedReadEntry(path, static_cast<uint32_t>(out->entry), &e);
        // An inch is 0.0254 m: 3780 pixels per metre give 96.012 dpi. 0 tells the hosts that the
        // resolution is unknown, and they then set none.
        out->xDpi = e.xPelsPerMeter > 0 ? e.xPelsPerMeter * 0.0254 : 0;
        out->yDpi = e.yPelsPerMeter > 0 ? e.yPelsPerMeter * 0.0254 : 0;
    }
    // Clears the caller's buffer, so that text from an earlier call is not taken for this one's.
    putError(error, errorSize, "");
    return 1;
}

// Releases the pixels only; width, height and the rest stay readable, which load_image relies on.
// Setting the pointer to null makes a second call harmless.
void clpPluginFree(ClpPluginPicture* picture) {
    if (!picture) return;
    std::free(picture->rgba);
    picture->rgba = nullptr;
}

// Checks the arguments, repacks the RGBA rows in the kernel's byte order and has zkEmbedSave write
// the file at path. Returns 1, or 0 with a message. rgba is only read and stays the caller's.
int clpPluginSave(const char* path, int32_t width, int32_t height, const uint8_t* rgba, int32_t stride,
                  int32_t bits, int32_t rle8, double xDpi, double yDpi, char* error, int32_t errorSize) {
    const Module& m = module();
    if (!m.handle) {
        putError(error, errorSize, m.error);
        return 0;
    }
    // The product is taken in 64 bits so that a large width cannot overflow it. Passing also means
    // that 4 * width fits the 32-bit stride, on which the cast of rowBytes below depends.
    if (width <= 0 || height <= 0 || stride < 4 * int64_t{width} || !rgba) {
        putError(error, errorSize, "empty or bad picture");
        return 0;
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24) {
        putError(error, errorSize, "cannot save at " + std::to_string(bits) + " bits per pixel (1, 4, 8 or 24)");
        return 0;
    }
    // Refused instead of dropped, so a host that wants RLE8 ignored at other depths has to clear
    // it first, as the GIMP export does.
    if (rle8 && bits != 8) {
        putError(error, errorSize, "RLE8 needs 8 bits per pixel");
        return 0;
    }
    // An opaque picture goes as 24-bit BGR, as clptool encode reads an RGB
    // PNG; one with transparency as BGRA, flattened by the save.
    bool opaque = true;
    for (int32_t y = 0; y < height && opaque; ++y) {
        const uint8_t* s = rgba + static_cast<size_t>(y) * static_cast<size_t>(stride);
        for (int32_t x = 0; x < width; ++x)
            if (s[4 * x + 3] != 255) {
                opaque = false;
                break;
            }
    }
    const int channels = opaque ? 3 : 4;
    // Rows are padded to a multiple of 4 bytes: width 5 with 3 channels gives 15, rounded up to
    // 16. With 4 channels no padding arises.
    const size_t rowBytes = (static_cast<size_t>(width) * channels + 3) & ~size_t{3};
    std::vector<uint8_t> bgr;
    // Caught here because the callers are C code, which an exception must not pass through.
    try {
        bgr.resize(rowBytes * static_cast<size_t>(height));
    } catch (const std::bad_alloc&) {
        putError(error, errorSize, "out of memory");
        return 0;
    }
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = rgba + static_cast<size_t>(y) * static_cast<size_t>(stride);
        uint8_t* d = bgr.data() + static_cast<size_t>(y) * rowBytes;
        // The padding at the end of a row is not written by this loop and stays zero from the
        // resize.
        for (int32_t x = 0; x < width; ++x, s += 4, d += channels) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            if (!opaque) d[3] = s[3];
        }
    }
    ZkEmbedSource source{};
    source.width = width;
    source.height = height;
    source.bitsPerPixel = 8 * channels;
    source.stride = static_cast<int32_t>(rowBytes);
    // Borrowed, not copied at this point: bgr has to live until zkEmbedSave has returned.
    source.pixels = bgr.data();
    // White, which is the same number whether red or blue is the low byte.
    source.background = 0xFFFFFF;
    // Rounds to whole pixels per metre: 96 dpi gives 3779.53 and so 3780. The upper bound keeps
    // the result within 32 bits, as 1e6 dpi is about 39 million. Zero, negative or NaN input fails
    // the comparisons and gives 0.
    auto perMetre = [](double dpi) { return dpi > 0 && dpi < 1e6 ? static_cast<int32_t>(dpi / 0.0254 + 0.5) : 0; };
    source.xPelsPerMeter = perMetre(xDpi);
    source.yPelsPerMeter = perMetre(yDpi);
    // The alpha flag is passed for opaque pictures too; their 24-bit rows have no alpha byte for
    // it to act on.
    const int32_t status = zkEmbedSave(m.handle, path, &source, bits, ZK_EMBED_SAVE_ALPHA | (rle8 ? ZK_EMBED_SAVE_RLE8 : 0));
    if (status != CLP_OK) {
        putError(error, errorSize, zkEmbedStatusWords(status, ZK_EMBED_SAVE, 1));
        return 0;
    }
    putError(error, errorSize, "");
    return 1;
}

}  // extern "C"
