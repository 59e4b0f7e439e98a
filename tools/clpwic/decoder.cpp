// The clipboard-file decoder for the Windows Imaging Component: an
// in-process COM server whose decoder shows each picture entry (CF_DIB and
// CF_TEXT, in directory order) as one frame. It is a thin client of the
// kernel's embedding API, as clptool and clpimage are: the kernel reads the
// directory and the filter loads each entry, with their limits. Nothing here
// throws across COM; every method answers an HRESULT.
#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "clplimits.h"
#include "clpwic.h"
#include "zkembed.h"

namespace clpwic {

namespace {

// Turns a COM stream into picture frames in stages. classObject hands out the static factory,
// which makes a Decoder; Initialize copies the stream to a temporary file and lists the entries to
// show; GetFrame loads one of them from that file into a Frame, which owns its pixels and answers
// size, palette and pixel queries without going back to the decoder. Initialize has to succeed
// before GetFrameCount or GetFrame can. Decoders and frames share one filter module, opened
// through module(), and the two counters here decide when canUnloadNow may close it.
std::atomic<long> liveObjects{0};
// Moved by LockServer: a client can keep the DLL loaded with no decoder or frame alive.
std::atomic<long> serverLocks{0};

// The filter module beside this DLL, opened on first use and closed when
// COM lets the DLL go (DllCanUnloadNow), never inside DllMain.
std::mutex moduleLock;
// Guarded by moduleLock; null until module() opens it, and null again after canUnloadNow closes
// it.
ZkEmbedModule* filterModule = nullptr;

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    // The first call only measures. The length is passed explicitly, so no terminator is counted:
    // one UTF-16 unit for é gives n = 2.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    // A failed measurement gives n = 0 and so an empty string, not a huge size from a negative
    // number.
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Several decoders may ask at once, so the test and the opening happen under one lock and the
// module is opened once. A failed opening leaves the pointer null, and the next call tries again.
const ZkEmbedModule* module() {
    std::lock_guard<std::mutex> hold(moduleLock);
    if (!filterModule) {
        const std::wstring dll = ownFolder() + L"clp.dll";
        char error[256] = {};
        filterModule = zkEmbedOpenModule(utf8(dll).c_str(), error, sizeof error);
    }
    return filterModule;
}

// clptool's limit on the pixels of a picture, for the whole file: one small
// file of many entries must not ask for that much again and again.
constexpr uint64_t kPixelBudget = clp::kDefaultMaxPixels;
// Payload offsets and lengths are 32-bit: nothing of a file past 4 GiB is
// ever read.
constexpr uint64_t kLargestFile = uint64_t{1} << 32;

// A private copy of the stream in the temporary folder, removed when the
// decoder goes: the embedding API reads files by name.
class SpoolFile {
public:
    SpoolFile() = default;
    ~SpoolFile() {
        if (!name_.empty()) DeleteFileW(name_.c_str());
    }
    // Two copies would hold the same name, and the first to go would delete the file under the
    // other.
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    HRESULT fill(IStream* stream) {
        STATSTG stat{};
        // STATFLAG_NONAME spares the stream from allocating a name that would have to be freed
        // here.
        HRESULT hr = stream->Stat(&stat, STATFLAG_NONAME);
        if (FAILED(hr)) return hr;
        // Refuses a stream that declares itself too large before anything is put on disk; the copy
        // loop counts for itself as well, since the declared size need not match what Read
        // delivers.
        if (stat.cbSize.QuadPart > kLargestFile) return WINCODEC_ERR_BADIMAGE;
        wchar_t folder[MAX_PATH + 1] = {};
        wchar_t name[MAX_PATH + 1] = {};
        if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"clp", 0, name))
            return HRESULT_FROM_WIN32(GetLastError());
        // GetTempFileNameW with 0 as its number has already created the file. The name is kept at
        // once so that the destructor removes it even when a later step fails.
        name_ = name;
        // TRUNCATE_EXISTING opens the file just created and makes no new one.
        HANDLE file = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING,
                                  FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
        LARGE_INTEGER start{};
        // The caller may have read from the stream already, so the copy starts from its beginning,
        // not from where it stands.
        hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
        std::vector<uint8_t> buffer(1 << 20);
        uint64_t copied = 0;
        while (SUCCEEDED(hr)) {
            ULONG got = 0;
            hr = stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
            if (FAILED(hr) || got == 0) break;
            copied += got;
            DWORD wrote = 0;
            // The limit is tested before WriteFile, so the block that crosses it is never written.
            if (copied > kLargestFile || !WriteFile(file, buffer.data(), got, &wrote, nullptr) || wrote != got) {
                hr = copied > kLargestFile ? WINCODEC_ERR_BADIMAGE : HRESULT_FROM_WIN32(GetLastError());
                break;
            }
            // Read may answer S_FALSE with a last, short block. That block is written above before
            // the loop ends, so the tail is kept.
            if (hr == S_FALSE) break;  // the end of the stream
        }
        // Closed on success and failure alike: the embedding API opens the file by name
        // afterwards, and an open handle here would get in the way of that and of the deletion.
        CloseHandle(file);
        return FAILED(hr) ? hr : S_OK;
    }
    std::string utf8Name() const { return utf8(name_); }

private:
    std::wstring name_;
};

// On success the caller owns the factory and must release it.
HRESULT makeFactory(IWICImagingFactory** factory) {
    return CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                            reinterpret_cast<void**>(factory));
}

// What the decoder and its frames share: IUnknown (the object goes with its
// last reference) and the parts of WIC they do not offer.
template <class Derived, class Interface>
class WicObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_INVALIDARG;
        // The derived class names its interfaces in a static offers(), so one QueryInterface
        // serves decoder and frame without a virtual call.
        if (iid == IID_IUnknown || Derived::offers(iid)) {
            *out = static_cast<Interface*>(this);
            // The pointer handed out carries its own reference, which the caller releases.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const long n = --refs_;
        // Deleted as the derived type because the COM interfaces have no virtual destructor;
        // through the interface, ~Frame would not run and the image would not be freed.
        if (n == 0) delete static_cast<Derived*>(this);
        return static_cast<ULONG>(n);
    }
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader** reader) override {
        if (reader) *reader = nullptr;
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    // No colour contexts is a valid answer, so this succeeds with a count of 0, unlike the
    // metadata and thumbnail queries, which fail.
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext**, UINT* count) override {
        if (!count) return E_INVALIDARG;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) override {
        if (thumbnail) *thumbnail = nullptr;
        return WINCODEC_ERR_CODECNOTHUMBNAIL;
    }

private:
    // Starts at 1, the creator's reference. GetFrame passes that one to its caller; CreateInstance
    // drops it after QueryInterface has taken another.
    std::atomic<long> refs_{1};
};

// One picture entry, loaded: the pixels stay with the frame.
class Frame final : public WicObject<Frame, IWICBitmapFrameDecode> {
public:
    // Takes ownership of the image. The description is read once here, and the methods below work
    // from that copy.
    explicit Frame(ZkEmbedImage* image) : image_(image) {
        ++liveObjects;
        zkEmbedImageDescribe(image_, &info_);
    }
    ~Frame() {
        // The image goes before the count drops: while liveObjects is above 0, canUnloadNow leaves
        // the filter module open.
        zkEmbedFreeImage(image_);
        --liveObjects;
    }
    // Called by GetFrame before the frame is handed out. The values come from the directory entry,
    // not from the loaded image.
    void setResolution(int32_t x, int32_t y) {
        xPelsPerMeter_ = x;
        yPelsPerMeter_ = y;
    }

    static bool offers(REFIID iid) { return iid == IID_IWICBitmapSource || iid == IID_IWICBitmapFrameDecode; }

    HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) override {
        if (!width || !height) return E_INVALIDARG;
        *width = static_cast<UINT>(info_.width);
        *height = static_cast<UINT>(info_.height);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* format) override {
        if (!format) return E_INVALIDARG;
        // Must agree with the way CopyPixels lays out its bytes, which are the image's own with no
        // conversion. At 32 bits the fourth byte is announced as alpha only when the image uses
        // it; otherwise a picture with zeros there would show as fully transparent.
        switch (info_.bitsPerPixel) {
        case 1: *format = GUID_WICPixelFormat1bppIndexed; break;
        case 4: *format = GUID_WICPixelFormat4bppIndexed; break;
        case 8: *format = GUID_WICPixelFormat8bppIndexed; break;
        case 24: *format = GUID_WICPixelFormat24bppBGR; break;
        case 32: *format = info_.alphaUsed ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat32bppBGR; break;
        default: return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetResolution(double* dpiX, double* dpiY) override {
        if (!dpiX || !dpiY) return E_INVALIDARG;
        // A DIB that says nothing is shown at the screen's usual 96.
        *dpiX = xPelsPerMeter_ > 0 ? xPelsPerMeter_ * 0.0254 : 96.0;
        *dpiY = yPelsPerMeter_ > 0 ? yPelsPerMeter_ * 0.0254 : 96.0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette* palette) override {
        if (!palette) return E_INVALIDARG;
        // From here on the depth is at most 8, which keeps the shift below at 256 colours or
        // fewer.
        if (info_.bitsPerPixel > 8) return WINCODEC_ERR_PALETTEUNAVAILABLE;
        const int limit = 1 << info_.bitsPerPixel;
        // Never more colours than the depth can index: at 4 bits the limit is 16, so a count of 20
        // is cut to 16, and a count of 5 leaves entries 5 to 15 at the opaque black they were
        // filled with.
        const int count = std::clamp(info_.paletteCount, 1, limit);
        std::vector<WICColor> colours(static_cast<size_t>(limit), 0xFF000000u);
        for (int i = 0; i < count && i < 256; ++i) {
            const uint8_t* q = info_.palette + 4 * i;
            // Palette entries are four bytes, blue first, and a WICColor is 0xAARRGGBB: the bytes
            // 10 20 30 00 (hex) become 0xFF302010. The fourth byte is ignored and alpha set to
            // opaque.
            colours[static_cast<size_t>(i)] = 0xFF000000u | uint32_t{q[2]} << 16 | uint32_t{q[1]} << 8 | q[0];
        }
        // Indices past the palette show black, as clptool writes them.
        return palette->InitializeCustom(colours.data(), static_cast<UINT>(limit));
    }
    HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT stride, UINT size, BYTE* buffer) override {
        if (!buffer) return E_INVALIDARG;
        WICRect r{0, 0, info_.width, info_.height};
        // No rectangle means the whole picture.
        if (rect) r = *rect;
        // The edges are compared by subtraction because X + Width could overflow with a hostile or
        // careless rectangle. With a picture 100 wide and Width 30, X may be at most 70. The signs
        // are tested first, so the subtraction stays in range.
        if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 || r.X > info_.width - r.Width ||
            r.Y > info_.height - r.Height)
            return E_INVALIDARG;
        // Leaves before Height - 1 is taken below, which must not become negative.
        if (r.Width == 0 || r.Height == 0) return S_OK;
        const int bpp = info_.bitsPerPixel;
        const uint64_t rowBits = uint64_t(r.Width) * bpp;
        // Rounded up to whole bytes: 10 pixels of 1 bit need 2 bytes, 3 pixels of 4 bits need 2.
        const uint64_t rowBytes = (rowBits + 7) / 8;
        if (stride < rowBytes) return E_INVALIDARG;
        // The last row needs only its pixels, not a full stride. For 3 rows of 30 bytes at stride
        // 32 the buffer must hold 32 * 2 + 30 = 94 bytes. The 64-bit product cannot wrap.
        if (uint64_t{stride} * (r.Height - 1) + rowBytes > size) return WINCODEC_ERR_INSUFFICIENTBUFFER;
        const uint8_t* pixels = zkEmbedImagePixels(image_);
        for (int32_t y = 0; y < r.Height; ++y) {
            // The picture's stride and the caller's are independent, so the two row starts are
            // computed separately.
            const uint8_t* src = pixels + uint64_t(info_.stride) * (r.Y + y);
            uint8_t* dst = buffer + uint64_t{stride} * y;
            const uint64_t firstBit = uint64_t(r.X) * bpp;
            // Always so at 8, 24 and 32 bits. At 1 and 4 bits it depends on X: at 4 bits, X = 2
            // starts on byte 1, while X = 1 starts at bit 4 and goes the slow way.
            if (firstBit % 8 == 0) {
                std::memcpy(dst, src + firstBit / 8, static_cast<size_t>(rowBytes));
                continue;
            }
            // A rectangle that starts inside a byte: the pixels moved to its start.
            std::memset(dst, 0, static_cast<size_t>(rowBytes));
            // Pixels are packed from the high bit down. At 1 bit with X = 3, the first pixel is
            // taken from byte 0 with a shift of 8 - 1 - 3 = 4 and put back with a shift of 7. They
            // are OR-ed in, which is why the row was cleared first.
            const unsigned mask = (1u << bpp) - 1;
            for (int32_t x = 0; x < r.Width; ++x) {
                const uint64_t from = firstBit + uint64_t(x) * bpp, to = uint64_t(x) * bpp;
                const unsigned v = (src[from / 8] >> (8 - bpp - from % 8)) & mask;
                dst[to / 8] = static_cast<uint8_t>(dst[to / 8] | (v << (8 - bpp - to % 8)));
            }
        }
        return S_OK;
    }

private:
    // Owned: freed by the destructor and nowhere else once the frame exists.
    ZkEmbedImage* image_;
    ZkEmbedImageInfo info_{};
    int32_t xPelsPerMeter_ = 0, yPelsPerMeter_ = 0;
};

class Decoder final : public WicObject<Decoder, IWICBitmapDecoder> {
public:
    // Counted from construction, so that the DLL and its filter module stay while a client holds
    // the decoder.
    Decoder() { ++liveObjects; }
    ~Decoder() { --liveObjects; }

    static bool offers(REFIID iid) { return iid == IID_IWICBitmapDecoder; }

    HRESULT STDMETHODCALLTYPE QueryCapability(IStream* stream, DWORD* capability) override {
        if (!stream || !capability) return E_INVALIDARG;
        *capability = 0;
        // Where the stream stood, it stands again after.
        LARGE_INTEGER zero{};
        ULARGE_INTEGER was{};
        // A seek of zero from the current place moves nothing and reports the position.
        HRESULT hr = stream->Seek(zero, STREAM_SEEK_CUR, &was);
        if (FAILED(hr)) return hr;
        uint8_t head[2] = {};
        ULONG got = 0;
        hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        if (SUCCEEDED(hr)) hr = stream->Read(head, sizeof head, &got);
        LARGE_INTEGER back{};
        back.QuadPart = static_cast<LONGLONG>(was.QuadPart);
        // Done before the result of the read is looked at, so a failed read also leaves the stream
        // where it was.
        stream->Seek(back, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr)) return hr;
        // The word 0xC350, low byte first, as in the pattern registerServer writes. Only these two
        // bytes are tested, so the answer promises no more than some images; a stream without them
        // gets S_OK with no capability.
        if (got == 2 && head[0] == 0x50 && head[1] == 0xC3)
            *capability = WICBitmapDecoderCapabilityCanDecodeSomeImages;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, WICDecodeOptions) override {
        if (!stream) return E_INVALIDARG;
        try {
            std::lock_guard<std::mutex> hold(lock_);
            // A decoder takes one stream. spool_ is set only at the very end, so it also marks
            // success.
            if (spool_) return WINCODEC_ERR_WRONGSTATE;
            if (!module()) return WINCODEC_ERR_COMPONENTINITIALIZEFAILURE;
            // Held locally until everything has worked: on each early return the temporary file is
            // deleted with it, and the decoder still counts as uninitialized.
            auto spool = std::make_unique<SpoolFile>();
            HRESULT hr = spool->fill(stream);
            if (FAILED(hr)) return hr;
            const std::string name = spool->utf8Name();
            ZkEmbedDirectory dir{};
            // The first call, without an array, gives the directory's state and the entry count;
            // the second fills an array of that size.
            zkEmbedReadDirectory(name.c_str(), &dir, nullptr, 0);
            if (!dir.readable || !dir.headerComplete) return WINCODEC_ERR_BADHEADER;
            if (!dir.magicOk) return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
            // A directory that ends early is a damaged file, as clptool says.
            if (!dir.complete) return WINCODEC_ERR_BADHEADER;
            std::vector<ZkEmbedEntry> entries(dir.entryCount);
            const uint32_t n = zkEmbedReadDirectory(name.c_str(), &dir, entries.data(), dir.entryCount);
            // Keeps only the entries that were really filled in.
            entries.resize(n);
            // 1 is CF_TEXT and 8 is CF_DIB. Directory order is kept, and it becomes the frame
            // order.
            for (const ZkEmbedEntry& e : entries)
                if (e.format == 1 || e.format == 8) pictures_.push_back(e);
            if (pictures_.empty()) {
                // No entry the filter draws: one frame of what the host layer
                // draws the file from (a device bitmap, a DIBV5, other text),
                // as clptool decodes it.
                int32_t kind = 0;
                // Yields the index of the entry that would be drawn, or a negative number for
                // none. That entry is looked up below so the frame still has a resolution to
                // report.
                const int32_t drawn = zkEmbedDrawnEntry(name.c_str(), &kind);
                if (drawn < 0) return WINCODEC_ERR_BADIMAGE;
                for (const ZkEmbedEntry& e : entries)
                    if (static_cast<int32_t>(e.index) == drawn) pictures_.push_back(e);
                if (pictures_.empty()) return WINCODEC_ERR_BADIMAGE;
                wholeFile_ = true;
            }
            spool_ = std::move(spool);
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
    }
    HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID* format) override {
        if (!format) return E_INVALIDARG;
        *format = kContainerFormat;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDecoderInfo(IWICBitmapDecoderInfo** info) override {
        if (!info) return E_INVALIDARG;
        *info = nullptr;
        IWICImagingFactory* factory = nullptr;
        HRESULT hr = makeFactory(&factory);
        if (FAILED(hr)) return hr;
        IWICComponentInfo* component = nullptr;
        hr = factory->CreateComponentInfo(kDecoderClsid, &component);
        // The component is separate from the factory, which can be released at once whether or not
        // the call succeeded.
        factory->Release();
        if (FAILED(hr)) return hr;
        // This reference is the caller's; the one on the component is dropped next.
        hr = component->QueryInterface(IID_IWICBitmapDecoderInfo, reinterpret_cast<void**>(info));
        component->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette*) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
    HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource** preview) override {
        if (preview) *preview = nullptr;
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE GetFrameCount(UINT* count) override {
        if (!count) return E_INVALIDARG;
        std::lock_guard<std::mutex> hold(lock_);
        if (!spool_) return WINCODEC_ERR_NOTINITIALIZED;
        *count = static_cast<UINT>(pictures_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode** frame) override {
        if (!frame) return E_INVALIDARG;
        *frame = nullptr;
        try {
            // Held through the whole load: frames asked for from several threads load one after
            // another, and each sees what the earlier ones left of the budget.
            std::lock_guard<std::mutex> hold(lock_);
            if (!spool_) return WINCODEC_ERR_NOTINITIALIZED;
            if (index >= pictures_.size()) return WINCODEC_ERR_FRAMEMISSING;
            const ZkEmbedEntry& entry = pictures_[index];
            const std::string name = spool_->utf8Name();
            // The size first, against what the file may still spend.
            ZkEmbedDescription d{};
            // module() is not null here: Initialize opened it, and this living decoder keeps
            // canUnloadNow from closing it.
            const int32_t probed = wholeFile_ ? zkEmbedProbe(module(), name.c_str(), &d)
                                              : zkEmbedProbeEntry(module(), name.c_str(), entry.index, &d);
            if (probed != CLP_OK) return WINCODEC_ERR_BADIMAGE;
            // Widened to 64 bits before the sign is turned, since the lowest 32-bit value has no
            // positive counterpart. A height of -480 counts as 480.
            const int64_t height = d.height < 0 ? -int64_t{d.height} : int64_t{d.height};
            if (clp::countedPixels(d.width, height) > budget_) return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
            int32_t status = 0;
            char error[256] = {};
            ZkEmbedImage* image =
                wholeFile_ ? zkEmbedLoad(module(), name.c_str(), &status, error, sizeof error)
                           : zkEmbedLoadEntry(module(), name.c_str(), entry.index, &status, error, sizeof error);
            if (!image) return status == CLP_NO_MEMORY ? E_OUTOFMEMORY : WINCODEC_ERR_BADIMAGE;
            ZkEmbedImageInfo info{};
            zkEmbedImageDescribe(image, &info);
            // Charged with the loaded size, not the probed one, and held at 0 because an unsigned
            // budget would wrap to a huge one. Each load is charged, so asking for the same frame
            // twice spends its pixels twice.
            budget_ -= std::min(budget_, clp::countedPixels(info.width, info.height));
            auto* f = new (std::nothrow) Frame(image);
            // Without a frame nobody owns the image yet, so it is freed by hand.
            if (!f) {
                zkEmbedFreeImage(image);
                return E_OUTOFMEMORY;
            }
            f->setResolution(entry.xPelsPerMeter, entry.yPelsPerMeter);
            *frame = f;
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    // Guards the four members below; the class is registered for both threading models, so calls
    // may come from any thread.
    std::mutex lock_;
    std::unique_ptr<SpoolFile> spool_;
    std::vector<ZkEmbedEntry> pictures_;
    bool wholeFile_ = false;  // the one frame is the whole file's drawing
    // Only ever goes down: releasing a frame gives nothing back.
    uint64_t budget_ = kPixelBudget;
};

class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_INVALIDARG;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The one factory lives as long as the DLL.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    // Fixed counts: the object is static, so no release may ever delete it.
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* d = new (std::nothrow) Decoder;
        if (!d) return E_OUTOFMEMORY;
        // If the interface is not offered, the Release that follows drops the last reference and
        // deletes the decoder; otherwise the caller's reference keeps it.
        const HRESULT hr = d->QueryInterface(iid, out);
        d->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        serverLocks += lock ? 1 : -1;
        return S_OK;
    }
};

Factory theFactory;

}  // namespace

HRESULT classObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (clsid != kDecoderClsid) return CLASS_E_CLASSNOTAVAILABLE;
    // QueryInterface sets the result, so an interface the factory lacks comes back as null with
    // E_NOINTERFACE.
    return theFactory.QueryInterface(iid, out);
}

HRESULT canUnloadNow() {
    // S_FALSE keeps the DLL loaded. Frames count for themselves, so one that outlives its decoder
    // still holds the module open.
    if (liveObjects > 0 || serverLocks > 0) return S_FALSE;
    std::lock_guard<std::mutex> hold(moduleLock);
    if (filterModule) zkEmbedCloseModule(filterModule);
    // COM may go on using the DLL after this answer; with the pointer null, module() simply opens
    // the filter again.
    filterModule = nullptr;
    return S_OK;
}

}  // namespace clpwic
