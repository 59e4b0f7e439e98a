// Opens clipboard files as any program built on the Windows Imaging
// Component does (IWICImagingFactory::CreateDecoderFromFilename), with the
// clipboard-file decoder registered, and checks what it gives:
//   wic_check compare FILE.clp [BMP...]  the frames, one per BMP that clptool
//       decode --all wrote, have the BMPs' pixels (the BMPs read through the
//       system's own BMP decoder); no BMP: the file must be refused
//   wic_check hostile FILE...            each file refused or decoded, every
//       frame's pixels copied; prints what happened
//   wic_check absent FILE.clp            no decoder takes the file
// Exit 0 when every check holds.
#include <windows.h>
#include <wincodec.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// {9152ED88-FC9A-4F89-8F94-9DE97D5224E6}: the clipboard files' container format.
const GUID kContainerFormat = {0x9152ed88, 0xfc9a, 0x4f89, {0x8f, 0x94, 0x9d, 0xe9, 0x7d, 0x52, 0x24, 0xe6}};

// Owns one COM reference and releases it when the scope ends, so every early return and continue
// below cleans up by itself. Hand it on by reference, as open does: a copy would hold the same
// pointer without an AddRef of its own, and both would release it.
template <class T>
struct Com {
    T* p = nullptr;
    ~Com() {
        if (p) p->Release();
    }
    // Drops the reference already held before giving out the address, so a holder can be filled
    // again. The pointer is null until the callee writes it, so a call that fails without writing
    // leaves nothing to release.
    T** put() {
        if (p) p->Release();
        p = nullptr;
        return &p;
    }
    T* operator->() const { return p; }
};

// The length -1 makes Windows count the terminator too: "ab" gives n = 3 and a string of 2, and
// the second call's third byte lands on the string's own terminator. If the conversion fails, n is
// 0 and the result is empty.
std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// Rows lie top first without padding, so byte k belongs to pixel k / 4; compare relies on this to
// name a position.
struct Pixels {
    UINT width = 0, height = 0;
    std::vector<BYTE> bgra;
};

// A frame's pixels as 32-bit BGRA, through the system's converter.
HRESULT pixelsOf(IWICBitmapSource* frame, Pixels& out) {
    Com<IWICBitmapSource> converted;
    HRESULT hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame, converted.put());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = converted->GetSize(&out.width, &out.height))) return hr;
    const UINT stride = out.width * 4;
    out.bgra.assign(static_cast<size_t>(stride) * out.height, 0);
    return converted->CopyPixels(nullptr, stride, static_cast<UINT>(out.bgra.size()), out.bgra.data());
}

// No vendor is preferred, so the system picks whichever registered decoder accepts the file. That
// is why compare asks for the container format afterwards.
HRESULT open(IWICImagingFactory* factory, const wchar_t* name, Com<IWICBitmapDecoder>& decoder) {
    return factory->CreateDecoderFromFilename(name, nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                              decoder.put());
}

// Counting does not stop anything: callers return or continue themselves where going on makes no
// sense, and wmain turns a count above zero into exit code 1.
int failures = 0;
void fail(const std::string& what) {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
}

// The count includes the clipboard file: with 3 names, 2 frames are expected, frame 0 against
// names[1] and frame 1 against names[2]. A count of 1 turns the check round, and opening the file
// must fail.
void compare(IWICImagingFactory* factory, int count, wchar_t** names) {
    const std::string clp = utf8(names[0]);
    Com<IWICBitmapDecoder> decoder;
    HRESULT hr = open(factory, names[0], decoder);
    if (count == 1) {
        if (SUCCEEDED(hr)) fail(clp + ": decoded, though clptool refuses it");
        return;
    }
    if (FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
        fail(clp + ": CreateDecoderFromFilename failed: " + code);
        return;
    }
    GUID format{};
    decoder->GetContainerFormat(&format);
    // Reported without returning, so the pixels are still compared.
    if (!IsEqualGUID(format, kContainerFormat)) fail(clp + ": another decoder took it");
    Com<IWICBitmapDecoderInfo> info;
    if (SUCCEEDED(decoder->GetDecoderInfo(info.put()))) {
        // Starts zeroed, so a failed GetMimeTypes leaves an empty string and is reported by the
        // same test. The whole text must match; a comma-separated list of several types would not
        // pass.
        wchar_t mime[64] = {};
        UINT n = 0;
        info->GetMimeTypes(64, mime, &n);
        if (std::wstring(mime) != L"image/x-win-clipboard") fail(clp + ": decoder info lacks the MIME type");
    } else {
        fail(clp + ": no decoder info");
    }
    UINT frames = 0;
    decoder->GetFrameCount(&frames);
    // Has to end the check here, because the loop indexes names[1 + i] by frame number.
    if (frames != static_cast<UINT>(count - 1)) {
        fail(clp + ": " + std::to_string(frames) + " frames, clptool wrote " + std::to_string(count - 1) + " images");
        return;
    }
    for (UINT i = 0; i < frames; ++i) {
        const std::string what = clp + " frame " + std::to_string(i);
        Com<IWICBitmapFrameDecode> frame;
        Pixels ours, theirs;
        if (FAILED(decoder->GetFrame(i, frame.put())) || FAILED(pixelsOf(frame.p, ours))) {
            fail(what + ": cannot be read");
            continue;
        }
        Com<IWICBitmapDecoder> bmp;
        Com<IWICBitmapFrameDecode> bmpFrame;
        if (FAILED(open(factory, names[1 + i], bmp)) || FAILED(bmp->GetFrame(0, bmpFrame.put())) ||
            FAILED(pixelsOf(bmpFrame.p, theirs))) {
            fail(what + ": the system cannot read " + utf8(names[1 + i]));
            continue;
        }
        // Equal sizes also mean equally long buffers, which the byte loop needs to index both with
        // k.
        if (ours.width != theirs.width || ours.height != theirs.height) {
            fail(what + ": " + std::to_string(ours.width) + " x " + std::to_string(ours.height) + ", clptool's " +
                 std::to_string(theirs.width) + " x " + std::to_string(theirs.height));
            continue;
        }
        // All four channels count, alpha included, and only the first difference of a frame is
        // reported. At width 10, k = 93 is pixel 23, printed as (3, 2).
        for (size_t k = 0; k < ours.bgra.size(); ++k) {
            if (ours.bgra[k] == theirs.bgra[k]) continue;
            const size_t pixel = k / 4;
            fail(what + ": pixel (" + std::to_string(pixel % ours.width) + ", " +
                 std::to_string(pixel / ours.width) + ") differs from clptool's");
            break;
        }
    }
    std::printf("%s: %u frames agree with clptool\n", clp.c_str(), frames);
}

// Nothing here calls fail: refusals and unreadable frames are both accepted outcomes. What the
// mode shows is that the process gets through every file and lives to print its lines.
void hostile(IWICImagingFactory* factory, int count, wchar_t** names) {
    for (int i = 0; i < count; ++i) {
        const std::string name = utf8(names[i]);
        Com<IWICBitmapDecoder> decoder;
        HRESULT hr = open(factory, names[i], decoder);
        if (FAILED(hr)) {
            std::printf("%s: refused (0x%08lX)\n", name.c_str(), static_cast<unsigned long>(hr));
            continue;
        }
        UINT frames = 0, read = 0;
        decoder->GetFrameCount(&frames);
        for (UINT f = 0; f < frames; ++f) {
            Com<IWICBitmapFrameDecode> frame;
            Pixels p;
            // Obtaining a frame need not decode it, so a frame counts as read only once pixelsOf
            // has copied its pixels.
            if (SUCCEEDED(decoder->GetFrame(f, frame.put())) && SUCCEEDED(pixelsOf(frame.p, p))) ++read;
        }
        std::printf("%s: %u of %u frames decoded\n", name.c_str(), read, frames);
    }
}

}  // namespace

// Exit code 1 means a check failed; 2 means wrong usage or that COM or the imaging factory could
// not be set up.
int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: wic_check compare|hostile|absent FILE...\n");
        return 2;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    int code = 0;
    {
        // The inner block makes the factory, and the decoder of the absent mode, release before
        // CoUninitialize runs; releasing them afterwards would call into COM after it was shut
        // down.
        Com<IWICImagingFactory> factory;
        if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                    reinterpret_cast<void**>(factory.put())))) {
            std::fprintf(stderr, "wic_check: no imaging factory\n");
            return 2;
        }
        const std::wstring mode = argv[1];
        if (mode == L"compare") {
            compare(factory.p, argc - 2, argv + 2);
        } else if (mode == L"hostile") {
            hostile(factory.p, argc - 2, argv + 2);
        } else if (mode == L"absent") {
            // Any failure to open passes, whatever its code, and only the first file name is
            // looked at.
            Com<IWICBitmapDecoder> decoder;
            if (SUCCEEDED(open(factory.p, argv[2], decoder))) fail(utf8(argv[2]) + ": a decoder still takes it");
        } else {
            std::fprintf(stderr, "wic_check: no mode '%s'\n", utf8(argv[1]).c_str());
            return 2;
        }
        code = failures ? 1 : 0;
    }
    CoUninitialize();
    return code;
}
