// PNG, JPEG, GIF and TIFF on Windows through the system's own codecs (the
// Windows Imaging Component), behind the same functions that libpng and
// libjpeg serve elsewhere: what is above them does not know which it has.
#include "imageio.h"

#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "background.h"
#include "clpchecked.h"
#include "inputlimits.h"
#include "platform.h"
#include "zkhost.h"

namespace clptool {

namespace {

// An interface pointer released once, when it goes.
template <class T>
class Com {
public:
    Com() = default;
    ~Com() { reset(); }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// COM for this thread for as long as a read or write takes; a thread that
// has it already in another mode keeps it.
class ComScope {
public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

private:
    HRESULT hr_;
};

std::string hresultText(HRESULT hr) {
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(hr), 0,
                   text, sizeof text - 1, nullptr);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    char code[32];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return s.empty() ? std::string("error ") + code : s + " (" + code + ")";
}

bool openFailure(HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) ||
           hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) || hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) ||
           hr == STG_E_FILENOTFOUND || hr == STG_E_PATHNOTFOUND || hr == STG_E_ACCESSDENIED;
}

HRESULT makeFactory(Com<IWICImagingFactory>& factory) {
    return CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                            reinterpret_cast<void**>(factory.put()));
}

// WIC answers 96 dots per inch for a file that gives no resolution.
int32_t pelsPerMeter(double dpi) {
    if (!(dpi > 0) || dpi == 96.0 || dpi > 1e7) return 0;
    return static_cast<int32_t>(std::lround(dpi / 0.0254));
}

double dotsPerInch(int32_t pelsPerMeter) { return pelsPerMeter * 0.0254; }

UINT bitsOf(IWICImagingFactory* factory, const WICPixelFormatGUID& format, bool* alpha) {
    Com<IWICComponentInfo> info;
    Com<IWICPixelFormatInfo2> pixel;
    UINT bits = 0;
    *alpha = false;
    if (SUCCEEDED(factory->CreateComponentInfo(format, info.put())) &&
        SUCCEEDED(info->QueryInterface(IID_IWICPixelFormatInfo2, reinterpret_cast<void**>(pixel.put())))) {
        pixel->GetBitsPerPixel(&bits);
        BOOL transparent = FALSE;
        if (SUCCEEDED(pixel->SupportsTransparency(&transparent))) *alpha = transparent != FALSE;
    }
    static const GUID* const withAlpha[] = {&GUID_WICPixelFormat32bppBGRA, &GUID_WICPixelFormat32bppPBGRA,
                                            &GUID_WICPixelFormat32bppRGBA, &GUID_WICPixelFormat32bppPRGBA,
                                            &GUID_WICPixelFormat64bppRGBA, &GUID_WICPixelFormat64bppPRGBA};
    for (const GUID* g : withAlpha)
        if (IsEqualGUID(*g, format)) *alpha = true;
    return bits;
}

// The picture's first frame and what it is.
struct Frame {
    Com<IWICImagingFactory> factory;
    Com<IWICBitmapDecoder> decoder;
    Com<IWICBitmapFrameDecode> frame;
    UINT width = 0, height = 0;
    WICPixelFormatGUID format{};
};

// What the rows are read as and turned into.
enum class Shape { Indexed, Indexed2, Grey2, Grey4, Grey8, Bgr, Bgra };

IoResult readWic(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info, const char* kind) {
    ComScope com;
    if (!com.usable()) return {"COM is not available", true};
    const std::string damaged = std::string("damaged ") + kind + ": ";
    Frame f;
    HRESULT hr = makeFactory(f.factory);
    if (FAILED(hr)) return {"the Windows Imaging Component is not available: " + hresultText(hr), true};
    hr = f.factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                              f.decoder.put());
    if (FAILED(hr)) {
        if (openFailure(hr)) return {"cannot open: " + hresultText(hr)};
        return {damaged + hresultText(hr)};
    }
    if (FAILED(hr = f.decoder->GetFrame(0, f.frame.put()))) return {damaged + hresultText(hr)};
    if (FAILED(hr = f.frame->GetSize(&f.width, &f.height))) return {damaged + hresultText(hr)};
    if (f.width == 0 || f.height == 0 || f.width > 0x7fffffffu || f.height > 0x7fffffffu)
        return {damaged + "bad size"};
    if (auto why = pixelLimitRefusal(f.width, f.height, info.maxPixels, kSavedRowPixels)) return {*why};
    if (FAILED(hr = f.frame->GetPixelFormat(&f.format))) return {damaged + hresultText(hr)};
    bool sourceAlpha = false;
    info.sourceBitsPerPixel = static_cast<int32_t>(bitsOf(f.factory.get(), f.format, &sourceAlpha));
    {
        // Refuse a small file that claims a huge picture before the picture
        // is allocated for it: no codec makes more than about 2000 pixels of
        // a byte (deflate at most 1032 bytes, JPEG's smallest blocks less).
        std::error_code ec;
        const uint64_t fileSize = std::filesystem::file_size(path, ec);
        if (!ec && uint64_t{f.width} * f.height / 2048 > fileSize)
            return {damaged + std::to_string(f.width) + " x " + std::to_string(f.height) +
                    " pixels claimed by a file of " + std::to_string(fileSize) + " bytes"};
    }
    double dpiX = 0, dpiY = 0;
    if (SUCCEEDED(f.frame->GetResolution(&dpiX, &dpiY))) {
        info.xPelsPerMeter = pelsPerMeter(dpiX);
        info.yPelsPerMeter = pelsPerMeter(dpiY);
    }

    const Colour& bg = info.background;
    Shape shape;
    WICPixelFormatGUID readAs = f.format;
    int bpp = 24;
    std::vector<uint8_t> quads;
    auto isFormat = [&](const GUID& g) { return IsEqualGUID(f.format, g) != FALSE; };
    if (isFormat(GUID_WICPixelFormat1bppIndexed) || isFormat(GUID_WICPixelFormat2bppIndexed) ||
        isFormat(GUID_WICPixelFormat4bppIndexed) || isFormat(GUID_WICPixelFormat8bppIndexed)) {
        Com<IWICPalette> palette;
        UINT count = 0;
        std::vector<WICColor> colours(256);
        if (FAILED(hr = f.factory->CreatePalette(palette.put())) ||
            (FAILED(hr = f.frame->CopyPalette(palette.get())) && FAILED(hr = f.decoder->CopyPalette(palette.get()))) ||
            FAILED(hr = palette->GetColors(256, colours.data(), &count)))
            return {damaged + "no palette: " + hresultText(hr)};
        for (UINT i = 0; i < count; ++i) {
            const WICColor c = colours[i];
            const unsigned a = c >> 24;
            if (a != 255) info.flattened = true;
            quads.insert(quads.end(), {over(c & 0xFF, a, bg.blue), over((c >> 8) & 0xFF, a, bg.green),
                                       over((c >> 16) & 0xFF, a, bg.red), 0});
        }
        const bool two = isFormat(GUID_WICPixelFormat2bppIndexed);
        shape = two ? Shape::Indexed2 : Shape::Indexed;
        bpp = isFormat(GUID_WICPixelFormat1bppIndexed) ? 1 : isFormat(GUID_WICPixelFormat8bppIndexed) ? 8 : 4;
    } else if (isFormat(GUID_WICPixelFormatBlackWhite) || isFormat(GUID_WICPixelFormat2bppGray) ||
               isFormat(GUID_WICPixelFormat4bppGray)) {
        const int depth = isFormat(GUID_WICPixelFormatBlackWhite) ? 1 : isFormat(GUID_WICPixelFormat2bppGray) ? 2 : 4;
        shape = depth == 1 ? Shape::Indexed : depth == 2 ? Shape::Grey2 : Shape::Grey4;
        bpp = depth == 1 ? 1 : 4;
        const int levels = 1 << depth;
        for (int i = 0; i < levels; ++i) {
            const auto g = static_cast<uint8_t>(i * 255 / (levels - 1));
            quads.insert(quads.end(), {g, g, g, 0});
        }
    } else if (isFormat(GUID_WICPixelFormat8bppGray) || isFormat(GUID_WICPixelFormat16bppGray)) {
        shape = Shape::Grey8;
        readAs = GUID_WICPixelFormat8bppGray;
        bpp = 8;
        for (int i = 0; i < 256; ++i) quads.insert(quads.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 0});
    } else if (sourceAlpha) {
        shape = Shape::Bgra;
        readAs = GUID_WICPixelFormat32bppBGRA;
    } else {
        shape = Shape::Bgr;
        readAs = GUID_WICPixelFormat24bppBGR;
    }

    // Rows come through a converter where the file's own pixels are not the
    // form kept, and in bands: never the whole picture twice.
    Com<IWICFormatConverter> converter;
    IWICBitmapSource* source = f.frame.get();
    if (!IsEqualGUID(readAs, f.format)) {
        BOOL can = FALSE;
        if (FAILED(hr = f.factory->CreateFormatConverter(converter.put())) ||
            FAILED(hr = converter->CanConvert(f.format, readAs, &can)) || !can ||
            FAILED(hr = converter->Initialize(f.frame.get(), readAs, WICBitmapDitherTypeNone, nullptr, 0.0,
                                              WICBitmapPaletteTypeCustom)))
            return {std::string("a ") + kind + " whose pixels the system cannot convert: " + hresultText(hr)};
        source = converter.get();
    }
    const int readBits = shape == Shape::Bgra ? 32 : shape == Shape::Bgr ? 24 : shape == Shape::Grey8 ? 8
                         : shape == Shape::Indexed ? bpp : shape == Shape::Grey4 ? 4 : 2;
    const uint64_t readRowBytes = (uint64_t{f.width} * readBits + 7) / 8;
    uint64_t bytes = 0;
    if (!clpMulU64(readRowBytes, f.height, &bytes) || readRowBytes > 0x7fffffffu) return {"image too large"};

    const int32_t width = static_cast<int32_t>(f.width), height = static_cast<int32_t>(f.height);
    if (IoResult r = createInputBitmap(out, width, height, bpp, quads, ROW_ORDER_TOP_DOWN, info); !r) return r;

    const int32_t band = static_cast<int32_t>(std::clamp<uint64_t>((uint64_t{4} << 20) / readRowBytes, 1, 256));
    std::vector<uint8_t> scratch(static_cast<size_t>(readRowBytes) * static_cast<size_t>(std::min(band, height)));
    for (int32_t y0 = 0; y0 < height; y0 += band) {
        const int32_t rows = std::min(band, height - y0);
        const WICRect rect{0, y0, width, rows};
        hr = source->CopyPixels(&rect, static_cast<UINT>(readRowBytes), static_cast<UINT>(readRowBytes * rows),
                                scratch.data());
        if (FAILED(hr)) {
            out.reset();
            return {damaged + hresultText(hr)};
        }
        for (int32_t r = 0; r < rows; ++r) {
            const uint8_t* src = scratch.data() + readRowBytes * static_cast<size_t>(r);
            uint8_t* dst = out.topRow(y0 + r);
            switch (shape) {
            case Shape::Indexed:
            case Shape::Grey4:
            case Shape::Grey8:
            case Shape::Bgr: std::memcpy(dst, src, static_cast<size_t>(readRowBytes)); break;
            case Shape::Indexed2:
            case Shape::Grey2:
                // Two bits a pixel, kept at four.
                for (int32_t x = 0; x < width; ++x) {
                    const unsigned v = (src[x / 4] >> (6 - 2 * (x % 4))) & 3;
                    dst[x / 2] = static_cast<uint8_t>(dst[x / 2] | (v << (x % 2 ? 0 : 4)));
                }
                break;
            case Shape::Bgra:
                for (int32_t x = 0; x < width; ++x) {
                    const uint8_t* s = src + 4 * static_cast<size_t>(x);
                    if (s[3] != 255) info.flattened = true;
                    dst[3 * x] = over(s[0], s[3], bg.blue);
                    dst[3 * x + 1] = over(s[1], s[3], bg.green);
                    dst[3 * x + 2] = over(s[2], s[3], bg.red);
                }
                break;
            }
        }
    }
    return {};
}

// Widens 16-bit 5-5-5 rows, which no PNG holds, to 24 bits.
void widenRow(const uint8_t* in, uint8_t* out, int32_t width) {
    zkHostWiden555(in, out, width, COLOUR_ORDER_BGR);
}

}  // namespace

bool pngSupported() { return true; }
std::string pngLibraryVersion() { return "Windows Imaging Component"; }
bool jpegSupported() { return true; }

IoResult readPng(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info) {
    return readWic(path, out, info, "PNG");
}
IoResult readJpeg(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info) {
    return readWic(path, out, info, "JPEG");
}
bool systemImageCodecs() { return true; }
IoResult readSystemImage(const std::filesystem::path& path, KernelBitmap& out, ReadInfo& info) {
    uint8_t head[8] = {};
    size_t n = 0;
    if (std::FILE* f = platform::openFile(path, "rb")) {
        n = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
    }
    const std::string what = foreignImageKind(head, n);  // "a GIF image"
    const std::string kind = what.size() > 8 ? what.substr(2, what.size() - 8) : "image";
    return readWic(path, out, info, kind.c_str());
}

IoResult writePng(const ImageView& image, const std::filesystem::path& path, int /*level*/) {
    if (IoResult r = checkWritable(image, "PNG"); !r) return r;
    ComScope com;
    if (!com.usable()) return {"COM is not available", true};
    Com<IWICImagingFactory> factory;
    HRESULT hr = makeFactory(factory);
    if (FAILED(hr)) return {"the Windows Imaging Component is not available: " + hresultText(hr), true};
    auto failed = [&](const char* step) {
        return IoResult{std::string("PNG write failed (") + step + "): " + hresultText(hr), true};
    };

    const int bpp = image.bitsPerPixel;
    const bool alpha = bpp == 32 && alphaUsed(image);
    // Indices stay indices; 16-bit rows are widened and 32-bit ones without
    // alpha written at 24 bits, as elsewhere.
    WICPixelFormatGUID wanted = bpp == 1   ? GUID_WICPixelFormat1bppIndexed
                                : bpp == 4 ? GUID_WICPixelFormat4bppIndexed
                                : bpp == 8 ? GUID_WICPixelFormat8bppIndexed
                                : alpha    ? GUID_WICPixelFormat32bppBGRA
                                           : GUID_WICPixelFormat24bppBGR;
    const std::vector<uint8_t> quads = bpp <= 8 ? coveringPalette(image) : std::vector<uint8_t>{};

    Com<IStream> memory;
    if (FAILED(hr = CreateStreamOnHGlobal(nullptr, TRUE, memory.put()))) return {"out of memory", true};
    Com<IWICBitmapEncoder> encoder;
    Com<IWICBitmapFrameEncode> frame;
    Com<IPropertyBag2> options;
    if (FAILED(hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put()))) return failed("encoder");
    if (FAILED(hr = encoder->Initialize(memory.get(), WICBitmapEncoderNoCache))) return failed("encoder");
    if (FAILED(hr = encoder->CreateNewFrame(frame.put(), options.put()))) return failed("frame");
    if (FAILED(hr = frame->Initialize(options.get()))) return failed("frame");
    if (FAILED(hr = frame->SetSize(static_cast<UINT>(image.width), static_cast<UINT>(image.height))))
        return failed("size");
    if (image.xPelsPerMeter > 0 && image.yPelsPerMeter > 0)
        frame->SetResolution(dotsPerInch(image.xPelsPerMeter), dotsPerInch(image.yPelsPerMeter));
    WICPixelFormatGUID format = wanted;
    if (FAILED(hr = frame->SetPixelFormat(&format))) return failed("pixel format");
    // An encoder without indexed PNGs takes the colours instead.
    const bool expand = bpp <= 8 && !IsEqualGUID(format, wanted);
    if (expand) {
        format = wanted = GUID_WICPixelFormat24bppBGR;
        if (FAILED(hr = frame->SetPixelFormat(&format))) return failed("pixel format");
    }
    if (!IsEqualGUID(format, wanted)) {
        hr = E_NOTIMPL;
        return failed("pixel format");
    }
    if (bpp <= 8 && !expand) {
        std::vector<WICColor> colours;
        for (size_t i = 0; i + 3 < quads.size(); i += 4)
            colours.push_back(0xFF000000u | uint32_t{quads[i + 2]} << 16 | uint32_t{quads[i + 1]} << 8 | quads[i]);
        Com<IWICPalette> palette;
        if (FAILED(hr = factory->CreatePalette(palette.put())) ||
            FAILED(hr = palette->InitializeCustom(colours.data(), static_cast<UINT>(colours.size()))) ||
            FAILED(hr = frame->SetPalette(palette.get())))
            return failed("palette");
    }

    const int outBits = IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA) ? 32
                        : IsEqualGUID(format, GUID_WICPixelFormat24bppBGR) ? 24 : bpp;
    const uint64_t rowBytes = (static_cast<uint64_t>(image.width) * outBits + 7) / 8;
    if (rowBytes > 0x7fffffffu) return {"image too large for PNG", true};
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* in = image.row(y);
        const uint8_t* give = in;
        if (expand) {
            const unsigned mask = (1u << bpp) - 1;
            for (int32_t x = 0; x < image.width; ++x) {
                const uint64_t bit = static_cast<uint64_t>(x) * bpp;
                const size_t v = ((in[bit / 8] >> (8 - bpp - bit % 8)) & mask) * 4;
                const bool known = v + 3 < quads.size();
                for (int c = 0; c < 3; ++c) row[3 * static_cast<size_t>(x) + c] = known ? quads[v + c] : 0;
            }
            give = row.data();
        } else if (bpp == 16) {
            widenRow(in, row.data(), image.width);
            give = row.data();
        } else if (bpp == 32 && !alpha) {
            for (int32_t x = 0; x < image.width; ++x) std::memcpy(&row[3 * static_cast<size_t>(x)], in + 4 * x, 3);
            give = row.data();
        }
        if (FAILED(hr = frame->WritePixels(1, static_cast<UINT>(rowBytes), static_cast<UINT>(rowBytes),
                                           const_cast<BYTE*>(give))))
            return failed("rows");
    }
    if (FAILED(hr = frame->Commit()) || FAILED(hr = encoder->Commit())) return failed("commit");

    HGLOBAL global = nullptr;
    if (FAILED(hr = GetHGlobalFromStream(memory.get(), &global))) return failed("stream");
    STATSTG stat{};
    if (FAILED(hr = memory->Stat(&stat, STATFLAG_NONAME))) return failed("stream");
    const size_t size = static_cast<size_t>(stat.cbSize.QuadPart);
    const void* bytes = GlobalLock(global);
    if (!bytes && size) return {"out of memory", true};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::openOutput(path), &std::fclose);
    bool ok = file && std::fwrite(bytes, 1, size, file.get()) == size && std::fflush(file.get()) == 0;
    GlobalUnlock(global);
    if (!ok) return {"cannot write: " + platform::lastErrorText(), false, true};
    if (std::fclose(file.release()) != 0) return {"cannot write: " + platform::lastErrorText(), false, true};
    return {};
}

}  // namespace clptool
