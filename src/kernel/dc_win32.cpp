// Device contexts and bitmap pixel memory on Windows: real GDI.
//
// Every bitmap's pixels are a view of a section of their own. A #45 context is
// a memory DC with a DIB section selected that is a second view of that same
// section, laid over the stored rows (its stride is the store's pitch, its row
// order the store's), so what GDI draws is at once in the bitmap's rows and
// what #61 fills is at once on the drawing surface: there is nothing to copy.
// The drawing is clipped to the picture, as on a DIB of the bitmap's own width.
// The #320 context is a screen-compatible memory DC, made once.
#if defined(_WIN32)
#include "clpdib.h"
#include "zkbitmaps.h"
#include "zkinternal.h"

#include <windows.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace zk::platform {

namespace {

// The section behind each pixel block, by the block's address.
struct Sections {
    std::mutex mutex;
    std::unordered_map<void*, HANDLE> byView;
};
Sections& sections() {
    static Sections s;
    return s;
}

HANDLE sectionOf(void* pixels) {
    Sections& s = sections();
    std::lock_guard lock(s.mutex);
    auto it = s.byView.find(pixels);
    return it == s.byView.end() ? nullptr : it->second;
}

// What a #45 context holds until it is released.
struct Context {
    HBITMAP dib = nullptr;
    HGDIOBJ previous = nullptr;
    HANDLE section = nullptr;  // our own handle on the shared section, if any
};
struct Contexts {
    std::mutex mutex;
    std::unordered_map<HDC, Context> byDC;
};
Contexts& contexts() {
    static Contexts c;
    return c;
}

// Pixels per row of a DIB whose stride is exactly `pitch` bytes, or 0.
LONG dibWidthFor(int64_t pitch, int32_t bitsPerPixel) {
    int64_t w = bitsPerPixel == 24 ? pitch / 3 : pitch * 8 / bitsPerPixel;
    if (w <= 0 || w > INT32_MAX) return 0;
    // The stride GDI gives a DIB of that width must be the pitch.
    if (clpDibStride(static_cast<uint64_t>(w), static_cast<uint32_t>(bitsPerPixel)) != static_cast<uint64_t>(pitch)) return 0;
    return static_cast<LONG>(w);
}

struct Info {
    BITMAPINFOHEADER header;
    RGBQUAD colours[256];
};

void destroy(HDC dc, const Context& c) {
    if (c.previous) ::SelectObject(dc, c.previous);
    ::DeleteDC(dc);
    if (c.dib) ::DeleteObject(c.dib);
    if (c.section) ::CloseHandle(c.section);
}

}  // namespace

void* allocPixels(size_t bytes) {
    if (bytes == 0) bytes = 1;
    uint64_t size = bytes;
    HANDLE section = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                          static_cast<DWORD>(size >> 32),
                                          static_cast<DWORD>(size & 0xFFFFFFFFu), nullptr);
    if (!section) return nullptr;
    // Views start on the allocation granularity (64 KiB), well past 64-byte
    // alignment; a fresh section reads as zeros.
    void* view = ::MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
    if (!view) {
        ::CloseHandle(section);
        return nullptr;
    }
    try {
        Sections& s = sections();
        std::lock_guard lock(s.mutex);
        s.byView.emplace(view, section);
    } catch (...) {
        ::UnmapViewOfFile(view);
        ::CloseHandle(section);
        return nullptr;
    }
    return view;
}

void freePixels(void* pixels) {
    if (!pixels) return;
    HANDLE section = nullptr;
    {
        Sections& s = sections();
        std::lock_guard lock(s.mutex);
        auto it = s.byView.find(pixels);
        if (it == s.byView.end()) return;
        section = it->second;
        s.byView.erase(it);
    }
    // A DIB section still selected in a context keeps its own view alive.
    ::UnmapViewOfFile(pixels);
    ::CloseHandle(section);
}

ZkDC createBitmapDC(BitmapRecord* record) {
    BitmapSurface surface;
    if (!bitmapSurface(record, &surface)) return nullptr;

    Info info{};
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    info.header.biPlanes = 1;
    info.header.biBitCount = static_cast<WORD>(surface.bitsPerPixel);
    info.header.biCompression = BI_RGB;
    if (surface.bitsPerPixel <= 8) {
        info.header.biClrUsed = 1u << surface.bitsPerPixel;
        std::memcpy(info.colours, surface.palette,
                    static_cast<size_t>(surface.paletteCount) * sizeof(RGBQUAD));
    }

    Context c;
    HANDLE self = ::GetCurrentProcess();
    bool empty = surface.width <= 0 || surface.height <= 0;
    LONG dibWidth = empty ? 1 : dibWidthFor(surface.pitch, surface.bitsPerPixel);
    if (dibWidth == 0) return nullptr;
    if (empty) {
        // Nothing to draw into: a surface of its own, everything clipped away.
        info.header.biWidth = 1;
        info.header.biHeight = 1;
    } else {
        info.header.biWidth = dibWidth;
        info.header.biHeight =
            surface.rowOrder == ROW_ORDER_BOTTOM_UP ? surface.height : -surface.height;
        HANDLE section = sectionOf(surface.pixels);
        if (!section ||
            !::DuplicateHandle(self, section, self, &c.section, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return nullptr;
    }

    HDC dc = ::CreateCompatibleDC(nullptr);
    if (!dc) {
        if (c.section) ::CloseHandle(c.section);
        return nullptr;
    }
    void* bits = nullptr;
    c.dib = ::CreateDIBSection(dc, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS,
                               &bits, c.section, 0);
    if (c.dib) c.previous = ::SelectObject(dc, c.dib);
    bool ok = c.dib && c.previous && c.previous != HGDI_ERROR;
    if (ok) {
        if (empty)
            ok = ::IntersectClipRect(dc, 0, 0, 0, 0) != ERROR;
        else
            ok = ::IntersectClipRect(dc, 0, 0, surface.width, surface.height) != ERROR;
    }
    if (ok) {
        try {
            Contexts& all = contexts();
            std::lock_guard lock(all.mutex);
            all.byDC.emplace(dc, c);
        } catch (...) {
            ok = false;
        }
    }
    if (!ok) {
        if (c.previous == HGDI_ERROR) c.previous = nullptr;
        destroy(dc, c);
        return nullptr;
    }
    // GDI may batch drawing calls per thread; our callers read the rows straight
    // after drawing, so this thread's drawing must land at once.
    ::GdiSetBatchLimit(1);
    return dc;
}

void releaseBitmapDC(ZkDC handle) {
    HDC dc = static_cast<HDC>(handle);
    Context c;
    {
        Contexts& all = contexts();
        std::lock_guard lock(all.mutex);
        auto it = all.byDC.find(dc);
        if (it == all.byDC.end()) return;
        c = it->second;
        all.byDC.erase(it);
    }
    ::GdiFlush();
    destroy(dc, c);
}

ZkDC screenDC() {
    static HDC screen = ::CreateCompatibleDC(nullptr);
    return screen;
}

}  // namespace zk::platform
#endif
