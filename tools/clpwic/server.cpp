// The DLL's exports and its registration: the keys that make the Windows
// Imaging Component (and so Explorer, Photos and every WIC program) find the
// decoder, written per user unless asked for every user, and taken away
// again to the last one.
#include <windows.h>
#include <shlobj.h>
#include <wincodec.h>

#include <string>
#include <vector>

#include "clpwic.h"

namespace clpwic {

namespace {

// Registers the decoder in the registry and forwards COM's calls to it. DllMain stores the module
// handle here first; ownFolder and registerServer need it to find the DLL's path. registerServer
// clears an earlier registration, writes the decoder's keys, then fills only the gaps on .clp and
// records which ones it filled. unregisterServer reads that record before deleting it, so that
// settings which were there before survive. Both work from the same Paths under one root, chosen
// by allUsers.
HMODULE thisModule = nullptr;

// A GUID in braces is 38 characters, so 40 leaves room for the terminator.
std::wstring guidText(const GUID& g) {
    wchar_t text[40] = {};
    StringFromGUID2(g, text, 40);
    return text;
}

const wchar_t kDecoderCategory[] = L"{7ED96837-96F0-4812-B211-F13C24117ED3}";
// Explorer's thumbnail and preview handlers, and the system's handlers for
// pictures that WIC decodes.
const wchar_t kThumbnailHandler[] = L"{e357fccd-a995-4576-b01f-234630154e96}";
const wchar_t kWicThumbnailProvider[] = L"{C7657C4A-9F68-40fa-A4DF-96BC08EB3551}";
const wchar_t kPreviewHandler[] = L"{8895b1c6-b41f-4c1c-a562-0d564250836f}";
const wchar_t kPhotoPreviewHandler[] = L"{FFE2A43C-56B9-4bf5-9A79-CC6D4285608A}";
const wchar_t kMimeType[] = L"image/x-win-clipboard";
const wchar_t kExtension[] = L".clp";
// The values put on .clp that were not there before, for taking them away.
const wchar_t kAddedValues[] = L"AddedToExtension";

// Closes the key on every way out of a scope. A null handle means nothing was opened.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

// Writes values under one root and remembers the first failure. Once error is set, later calls do
// nothing, so a long run of writes needs a single check at its end.
class Writer {
public:
    explicit Writer(HKEY root) : root_(root) {}
    LONG error = ERROR_SUCCESS;

    // The size is in bytes and counts the terminator: "1.0" is (3 + 1) * 2 = 8.
    void text(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
        set(key, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    void number(const std::wstring& key, const wchar_t* name, DWORD value) {
        set(key, name, REG_DWORD, &value, sizeof value);
    }
    void bytes(const std::wstring& key, const wchar_t* name, const BYTE* value, DWORD size) {
        set(key, name, REG_BINARY, value, size);
    }
    void strings(const std::wstring& key, const wchar_t* name, const std::vector<std::wstring>& values) {
        std::wstring all;
        // REG_MULTI_SZ ends each string with a zero and the list with one more: "A" and "BC" make
        // six characters, A 0 B C 0 0, or 12 bytes. The size must come from the string object, as
        // a length search would stop at the first zero.
        for (const auto& v : values) all += v + L'\0';
        all += L'\0';
        set(key, name, REG_MULTI_SZ, all.c_str(), static_cast<DWORD>(all.size() * sizeof(wchar_t)));
    }

private:
    void set(const std::wstring& key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
        if (error != ERROR_SUCCESS) return;
        Key k;
        // Creates the key and any missing parents, or opens it when it exists, so callers need no
        // order among keys.
        error = RegCreateKeyExW(root_, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k.h, nullptr);
        if (error == ERROR_SUCCESS) error = RegSetValueExW(k.h, name, 0, type, static_cast<const BYTE*>(data), size);
    }
    HKEY root_;
};

// Asks without a buffer, so a value of any type and length counts as present. A null name means
// the key's default value.
bool hasValue(HKEY root, const std::wstring& key, const wchar_t* name) {
    return RegGetValueW(root, key.c_str(), name, RRF_RT_ANY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::wstring textValue(HKEY root, const std::wstring& key, const wchar_t* name) {
    wchar_t buffer[512] = {};
    // Leaves the last character out of the size offered, so the zero it was filled with still ends
    // the text.
    DWORD size = sizeof buffer - sizeof(wchar_t);
    // Missing, of another type or too long all give an empty string, which deleteValueIf takes as
    // not ours.
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) return {};
    return buffer;
}

// Deletes `key` when nothing is left in it: no values, no subkeys.
void deleteIfEmpty(HKEY root, const std::wstring& key) {
    DWORD subkeys = 0, values = 0;
    {
        // The inner scope closes the handle before the key is deleted.
        Key k;
        if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k.h) != ERROR_SUCCESS) return;
        if (RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr) != ERROR_SUCCESS)
            return;
    }
    // Values have to be counted here: RegDeleteKeyW refuses a key with subkeys but would delete
    // one that still has values.
    if (subkeys == 0 && values == 0) RegDeleteKeyW(root, key.c_str());
}

void deleteValueIf(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& ours) {
    // Compared with what registration wrote, so a value that the user or another program has
    // changed since then stays.
    if (textValue(root, key, name) != ours) return;
    Key k;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_SET_VALUE, &k.h) == ERROR_SUCCESS) RegDeleteValueW(k.h, name);
}

// Each path is built from the ones above it, and members are initialized in the order they are
// declared: moving instance above category would read a string not yet made.
struct Paths {
    std::wstring classes = L"Software\\Classes\\";
    std::wstring decoder = classes + L"CLSID\\" + guidText(kDecoderClsid);
    std::wstring category = classes + L"CLSID\\" + kDecoderCategory;
    std::wstring instance = category + L"\\Instance\\" + guidText(kDecoderClsid);
    std::wstring extension = classes + kExtension;
};

HKEY rootFor(bool allUsers) { return allUsers ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

}  // namespace

std::wstring ownFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // A full buffer means the path was cut, so the loop doubles it, from 260 to 520 and on,
        // until the result is shorter than the buffer.
        const DWORD n = GetModuleFileNameW(thisModule, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    // Keeps the separator: C:\Tools\clpwic.dll gives C:\Tools\, ready for a file name to be added.
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

HRESULT registerServer(bool allUsers) {
    const HKEY root = rootFor(allUsers);
    const Paths p;
    std::wstring dll(MAX_PATH, L'\0');
    dll.resize(GetModuleFileNameW(thisModule, dll.data(), static_cast<DWORD>(dll.size())));
    if (dll.empty()) return HRESULT_FROM_WIN32(GetLastError());
    const std::wstring name = L"Windows clipboard file decoder";
    // Registering again starts from nothing of ours, so that what was added
    // to .clp the first time is still known as ours.
    unregisterServer(allUsers);

    // Everything below goes through this one Writer, so the first failure stops all later writes.
    Writer w(root);
    w.text(p.decoder, nullptr, name);
    w.text(p.decoder, L"FriendlyName", name);
    w.text(p.decoder, L"Author", L"clptool");
    w.text(p.decoder, L"Vendor", guidText(kVendor));
    w.text(p.decoder, L"ContainerFormat", guidText(kContainerFormat));
    w.text(p.decoder, L"Version", CLPWIC_VERSION);
    w.text(p.decoder, L"SpecVersion", L"1.0.0.0");
    w.text(p.decoder, L"ColorManagementVersion", L"1.0.0.0");
    w.text(p.decoder, L"MimeTypes", kMimeType);
    w.text(p.decoder, L"FileExtensions", kExtension);
    w.number(p.decoder, L"SupportsAnimation", 0);
    w.number(p.decoder, L"SupportsChromakey", 0);
    w.number(p.decoder, L"SupportsLossless", 1);
    w.number(p.decoder, L"SupportsMultiframe", 1);
    w.text(p.decoder + L"\\InprocServer32", nullptr, dll);
    // Both lets COM create the decoder in any apartment without a proxy, which is why Decoder
    // locks its own state.
    w.text(p.decoder + L"\\InprocServer32", L"ThreadingModel", L"Both");
    // The same six formats that Frame::GetPixelFormat can answer; a change there belongs here too.
    for (const GUID* f : {&GUID_WICPixelFormat1bppIndexed, &GUID_WICPixelFormat4bppIndexed,
                          &GUID_WICPixelFormat8bppIndexed, &GUID_WICPixelFormat24bppBGR, &GUID_WICPixelFormat32bppBGR,
                          &GUID_WICPixelFormat32bppBGRA})
        w.text(p.decoder + L"\\Formats\\" + guidText(*f), nullptr, L"");
    // The first word of every clipboard file: 0xC350, little-endian.
    static const BYTE pattern[2] = {0x50, 0xC3}, mask[2] = {0xFF, 0xFF};
    // WIC compares the two bytes at position 0, under a mask that lets every bit count, to choose
    // a decoder from a file's content.
    const std::wstring pat = p.decoder + L"\\Patterns\\0";
    w.number(pat, L"Position", 0);
    w.number(pat, L"Length", 2);
    w.bytes(pat, L"Pattern", pattern, 2);
    w.bytes(pat, L"Mask", mask, 2);
    w.number(pat, L"EndOfStream", 0);
    // The entry under the decoder category is how WIC lists this decoder among the others.
    w.text(p.instance, L"CLSID", guidText(kDecoderClsid));
    w.text(p.instance, L"FriendlyName", name);
    // Explorer: thumbnails and the preview pane through the system's own
    // handlers for WIC pictures. What the extension had before stays.
    std::vector<std::wstring> added;
    for (const auto& [value, ours] : {std::pair<const wchar_t*, const wchar_t*>{L"Content Type", kMimeType},
                                      {L"PerceivedType", L"image"}}) {
        // A value already there is neither overwritten nor recorded, so unregistering will not
        // touch it.
        if (hasValue(root, p.extension, value)) continue;
        w.text(p.extension, value, ours);
        added.emplace_back(value);
    }
    const std::wstring thumbnail = p.extension + L"\\ShellEx\\" + kThumbnailHandler;
    const std::wstring preview = p.extension + L"\\ShellEx\\" + kPreviewHandler;
    for (const auto& [key, ours] : {std::pair<const std::wstring*, const wchar_t*>{&thumbnail, kWicThumbnailProvider},
                                    {&preview, kPhotoPreviewHandler}}) {
        // Here the handler is the key's default value, so the test is made with a null name.
        if (hasValue(root, *key, nullptr)) continue;
        w.text(*key, nullptr, ours);
        // Recorded relative to .clp, without the leading backslash, as in ShellEx\{8895b1c6-...}:
        // unregisterServer compares against exactly this form.
        added.push_back(key->substr(p.extension.size() + 1));
    }
    // Kept under the decoder's own key, so it disappears together with the registration it
    // describes.
    if (!added.empty()) w.strings(p.decoder, kAddedValues, added);
    if (w.error != ERROR_SUCCESS) {
        const LONG error = w.error;
        unregisterServer(allUsers);
        return HRESULT_FROM_WIN32(error);
    }
    // Tells Explorer that file associations changed, so it need not be restarted to see them.
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    return S_OK;
}

HRESULT unregisterServer(bool allUsers) {
    const HKEY root = rootFor(allUsers);
    const Paths p;
    // What registration added to .clp, read before the decoder's key goes.
    std::vector<std::wstring> added;
    {
        wchar_t buffer[1024] = {};
        // Two characters are held back, so the buffer ends in two zeros and the walk below always
        // finds its end. The longest list registerServer writes is 122 characters, well within
        // 1024.
        DWORD size = sizeof buffer - 2 * sizeof(wchar_t);
        if (RegGetValueW(root, p.decoder.c_str(), kAddedValues, RRF_RT_REG_MULTI_SZ, nullptr, buffer, &size) ==
            ERROR_SUCCESS)
            for (const wchar_t* s = buffer; *s; s += wcslen(s) + 1) added.emplace_back(s);
    }
    // Only names known here are acted on; anything else in the list is passed over. With just
    // "Content Type" recorded, a PerceivedType on .clp is left alone even if it reads "image".
    for (const std::wstring& a : added) {
        if (a == L"Content Type") deleteValueIf(root, p.extension, L"Content Type", kMimeType);
        if (a == L"PerceivedType") deleteValueIf(root, p.extension, L"PerceivedType", L"image");
        if (a == std::wstring(L"ShellEx\\") + kThumbnailHandler) {
            deleteValueIf(root, p.extension + L"\\" + a, nullptr, kWicThumbnailProvider);
            // The handler's key goes only if nothing but our default value was in it.
            deleteIfEmpty(root, p.extension + L"\\" + a);
        }
        if (a == std::wstring(L"ShellEx\\") + kPreviewHandler) {
            deleteValueIf(root, p.extension + L"\\" + a, nullptr, kPhotoPreviewHandler);
            deleteIfEmpty(root, p.extension + L"\\" + a);
        }
    }
    // From the inside out: ShellEx can be empty only after the handler keys have gone, and .clp
    // only after ShellEx.
    deleteIfEmpty(root, p.extension + L"\\ShellEx");
    deleteIfEmpty(root, p.extension);
    // Takes the subkeys along: the server path, formats, patterns and the list of added values.
    const LONG a = RegDeleteTreeW(root, p.decoder.c_str());
    const LONG b = RegDeleteTreeW(root, p.instance.c_str());
    // Keys that registration made and that nothing else uses now.
    deleteIfEmpty(root, p.category + L"\\Instance");
    // The category and CLSID keys are shared with other components, so they are removed only when
    // empty, never as a tree.
    deleteIfEmpty(root, p.category);
    deleteIfEmpty(root, p.classes + L"CLSID");
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    // Both deletions have been tried by now, and the first real error is reported. A key that was
    // not there counts as removed, so unregistering twice, or before any registration, succeeds.
    for (LONG e : {a, b})
        if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(e);
    return S_OK;
}

}  // namespace clpwic

// Runs under the loader lock, so it only notes the handle; the filter module waits for its first
// use. Thread notifications are turned off because nothing here acts on them.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        clpwic::thisModule = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

// COM calls this to get the class factory, through which it then makes decoders.
extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    return clpwic::classObject(clsid, iid, out);
}

// COM asks this when it would like to free the DLL; an S_OK also means the filter module has been
// closed.
extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return clpwic::canUnloadNow(); }

// regsvr32 clpwic.dll: for the user who runs it, no administrator needed.
extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() { return clpwic::registerServer(false); }
// Removes only the per-user registration; one made for every user is left as it is.
extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() { return clpwic::unregisterServer(false); }

// regsvr32 /n /i:machine clpwic.dll (as administrator): for every user;
// regsvr32 /u /n /i:machine clpwic.dll takes it away. "user" is the default.
extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR command) {
    // A null or empty command keeps this default. The words are compared without regard to case,
    // and an unknown one is refused before the registry is touched.
    bool allUsers = false;
    if (command && *command) {
        if (lstrcmpiW(command, L"machine") == 0)
            allUsers = true;
        else if (lstrcmpiW(command, L"user") != 0)
            return E_INVALIDARG;
    }
    return install ? clpwic::registerServer(allUsers) : clpwic::unregisterServer(allUsers);
}
