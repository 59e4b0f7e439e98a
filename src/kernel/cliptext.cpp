// Text entries as the file means them: the code page from the file's
// CF_LOCALE, conversion through the C library's iconv (on Windows the
// system's own MultiByteToWideChar), the fragment of a CF_HTML entry.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clpbytes.h"
#include "clputf8.h"
#include "zkembed.h"
#include "zkentries.h"
#include "zkhost.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

// Turns a text entry of a clipboard file into UTF-8, and such a text back into a small clipboard
// file in memory. zkEmbedReadText reads the directory, settles the ANSI and OEM code pages from
// the locale entry, then tries its candidates in turn: textLength and convert for plain text,
// htmlFragment for HTML. The result is one heap object that the describe, pointer and view
// functions only read, and that the caller must hand to zkEmbedFreeText. convert and codePageKnown
// exist twice, once on the Windows calls and once on iconv, and the code around them relies on
// both having the same signatures.
struct ZkEmbedText {
    ZkEmbedTextInfo info{};
    std::string utf8;
    std::filesystem::path source;  // the file a view of this text reads behind its own bytes
    uint64_t sourceSize = 0;
};

namespace {

constexpr uint32_t kUtf16 = 1200, kUtf8 = 65001;
constexpr uint32_t kUnicodeText = 13, kAnsiText = 1, kOemText = 7, kLocale = 16;
// Compared byte for byte by isHtml, so the case and the space count.
constexpr const char* kHtmlName = "HTML Format";

// An `ansi` of 0 means that the language has no code page of its own; zkEmbedLocaleCodePages then
// puts its defaults in place of both numbers.
struct CodePages {
    uint16_t ansi, oem;
};

// The ANSI and OEM code pages Windows gives each language (the LANGID's low
// ten bits), as its national language support tables list them; 0 for the
// languages Windows holds in Unicode only. Sublanguages that differ are in
// kBySubLanguage.
struct LanguagePages {
    uint16_t language;
    CodePages pages;
};
// Searched by the low ten bits alone, so 0x0411 is found as 0x11 and gives 932 for both pages. A
// row of zeros and a language that is not listed end in the same defaults.
constexpr LanguagePages kByLanguage[] = {
    {0x01, {1256, 720}},  {0x02, {1251, 866}},  {0x03, {1252, 850}},  {0x04, {936, 936}},
    {0x05, {1250, 852}},  {0x06, {1252, 850}},  {0x07, {1252, 850}},  {0x08, {1253, 737}},
    {0x09, {1252, 850}},  {0x0A, {1252, 850}},  {0x0B, {1252, 850}},  {0x0C, {1252, 850}},
    {0x0D, {1255, 862}},  {0x0E, {1250, 852}},  {0x0F, {1252, 861}},  {0x10, {1252, 850}},
    {0x11, {932, 932}},   {0x12, {949, 949}},   {0x13, {1252, 850}},  {0x14, {1252, 850}},
    {0x15, {1250, 852}},  {0x16, {1252, 850}},  {0x17, {1252, 850}},  {0x18, {1250, 852}},
    {0x19, {1251, 866}},  {0x1A, {1250, 852}},  {0x1B, {1250, 852}},  {0x1C, {1250, 852}},
    {0x1D, {1252, 850}},  {0x1E, {874, 874}},   {0x1F, {1254, 857}},  {0x20, {1256, 720}},
    {0x21, {1252, 850}},  {0x22, {1251, 866}},  {0x23, {1251, 866}},  {0x24, {1250, 852}},
    {0x25, {1257, 775}},  {0x26, {1257, 775}},  {0x27, {1257, 775}},  {0x28, {1251, 866}},
    {0x29, {1256, 720}},  {0x2A, {1258, 1258}}, {0x2B, {0, 0}},       {0x2C, {1254, 857}},
    {0x2D, {1252, 850}},  {0x2E, {1252, 850}},  {0x2F, {1251, 866}},  {0x32, {1252, 850}},
    {0x34, {1252, 850}},  {0x35, {1252, 850}},  {0x36, {1252, 850}},  {0x37, {0, 0}},
    {0x38, {1252, 850}},  {0x39, {0, 0}},       {0x3A, {0, 0}},       {0x3B, {1252, 850}},
    {0x3C, {1252, 850}},  {0x3E, {1252, 850}},  {0x3F, {1251, 866}},  {0x40, {1251, 866}},
    {0x41, {1252, 437}},  {0x42, {1250, 852}},  {0x43, {1254, 857}},  {0x44, {1251, 866}},
    {0x45, {0, 0}},       {0x46, {0, 0}},       {0x47, {0, 0}},       {0x48, {0, 0}},
    {0x49, {0, 0}},       {0x4A, {0, 0}},       {0x4B, {0, 0}},       {0x4C, {0, 0}},
    {0x4D, {0, 0}},       {0x4E, {0, 0}},       {0x50, {1251, 866}},  {0x51, {0, 0}},
    {0x52, {1252, 850}},  {0x53, {0, 0}},       {0x54, {0, 0}},       {0x56, {1252, 850}},
    {0x5A, {0, 0}},       {0x5B, {0, 0}},       {0x5D, {1252, 437}},  {0x5E, {0, 0}},
    {0x5F, {1252, 850}},  {0x61, {0, 0}},       {0x62, {1252, 850}},  {0x63, {0, 0}},
    {0x64, {1252, 437}},  {0x65, {0, 0}},       {0x68, {1252, 437}},  {0x6A, {1252, 437}},
    {0x6B, {1252, 850}},  {0x6C, {1252, 850}},  {0x6D, {1251, 866}},  {0x6E, {1252, 850}},
    {0x6F, {1252, 850}},  {0x70, {1252, 437}},  {0x78, {0, 0}},       {0x7A, {1252, 850}},
    {0x7C, {1252, 850}},  {0x7E, {1252, 850}},  {0x80, {1256, 720}},  {0x81, {0, 0}},
    {0x82, {1252, 850}},  {0x83, {1252, 850}},  {0x84, {1252, 850}},  {0x85, {1251, 866}},
    {0x86, {1252, 850}},  {0x87, {1252, 437}},  {0x88, {1252, 850}},  {0x8C, {1256, 720}},
    {0x91, {1252, 850}},
};
struct SubLanguagePages {
    uint16_t langId;
    CodePages pages;
};
// Matched on the whole LANGID and looked at before kByLanguage. So 0x0409 gets OEM page 437 here,
// while 0x0809 is not listed, falls through to language 0x09 and gets 850.
constexpr SubLanguagePages kBySubLanguage[] = {
    {0x0404, {950, 950}},   {0x0C04, {950, 950}},   {0x1404, {950, 950}},  // Chinese, traditional script
    {0x0409, {1252, 437}},  {0x1C09, {1252, 437}},  {0x2409, {1252, 850}},  // English: US, South Africa, Caribbean
    {0x3009, {1252, 437}},  {0x3409, {1252, 437}},  {0x4009, {1252, 437}},  // Zimbabwe, Philippines, India
    {0x4409, {1252, 437}},  {0x4809, {1252, 437}},                          // Malaysia, Singapore
    {0x0C1A, {1251, 855}},  {0x1C1A, {1251, 855}},  {0x201A, {1251, 855}},  // Serbian and Bosnian, Cyrillic
    {0x281A, {1251, 855}},  {0x301A, {1251, 855}},
    {0x082C, {1251, 866}},  {0x0843, {1251, 866}},                          // Azeri and Uzbek, Cyrillic
    {0x0850, {0, 0}},                                                       // Mongolian, traditional script
};

// The exact sublanguage wins over the language. An empty result means not listed, which differs
// from a found pair of zeros.
std::optional<CodePages> pagesOf(uint32_t lcid) {
    // The upper half of an LCID carries the sort order, which has no bearing on the code page:
    // 0x00010407 becomes 0x0407, then language 0x07, and gives 1252 and 850.
    const uint16_t langId = static_cast<uint16_t>(lcid & 0xFFFF);
    for (const SubLanguagePages& s : kBySubLanguage)
        if (s.langId == langId) return s.pages;
    const uint16_t language = langId & 0x3FF;
    for (const LanguagePages& l : kByLanguage)
        if (l.language == language) return l.pages;
    return std::nullopt;
}

void appendUtf8(std::string& out, uint32_t cp) { clpAppendUtf8(out, cp); }

constexpr uint32_t kReplacement = 0xFFFD;

// The bytes up to the first NUL (a NUL code unit for UTF-16).
size_t textLength(const std::vector<uint8_t>& bytes, uint32_t codePage) {
    // Steps by whole code units, since two zero bytes in a row may belong to neighbouring units.
    // In 41 00 00 01 00 00 the zeros at offsets 1 and 2 are no end; the unit at 4 is, so the
    // length is 4.
    if (codePage == kUtf16) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            if (bytes[i] == 0 && bytes[i + 1] == 0) return i;
        // Without a terminator the whole payload counts, an odd last byte included; convert turns
        // that byte into U+FFFD.
        return bytes.size();
    }
    // A plain byte search also does for the double-byte pages, because their trail bytes are never
    // 0. Without a NUL the result is the full size.
    return static_cast<size_t>(std::find(bytes.begin(), bytes.end(), uint8_t{0}) - bytes.begin());
}

#if defined(_WIN32)

std::string fromWide(const wchar_t* w, int n) {
    // WideCharToMultiByte fails on a length of 0 and takes -1 to mean a NUL-terminated string, so
    // neither may reach it.
    if (n <= 0) return {};
    // The first call only measures. As the length is given, no terminator is counted and `need` is
    // exactly the size of the text.
    const int need = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(need, 0)), '\0');
    if (need > 0) WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), need, nullptr, nullptr);
    return out;
}

// `out` is replaced, while `replaced` is added to and not reset. False means that the bytes could
// not be converted at all.
bool convert(const uint8_t* p, size_t n, uint32_t codePage, std::string& out, int32_t& replaced) {
    if (codePage == kUtf8) {
        // Already in the target encoding, so the bytes are copied as they are, without a check of
        // their form.
        out.assign(reinterpret_cast<const char*>(p), n);
        return true;
    }
    if (codePage == kUtf16) {
        std::wstring w(n / 2, L'\0');
        // The units are put together from bytes, as the payload is little-endian and `p` carries
        // no promise of alignment for wchar_t.
        for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<wchar_t>(readU16le(p + 2 * i));
        out = fromWide(w.data(), static_cast<int>(w.size()));
        // Five bytes make two units; the fifth is half a unit and is shown as one replacement
        // character.
        if (n % 2) {
            appendUtf8(out, kReplacement);
            ++replaced;
        }
        return true;
    }
    // MultiByteToWideChar takes its length as an int.
    if (n > INT32_MAX) return false;
    // MultiByteToWideChar returns 0 for an empty input as well as for a failure, so empty text has
    // to be answered as a success before the call.
    if (n == 0) {
        out.clear();
        return true;
    }
    const int wide = MultiByteToWideChar(codePage, 0, reinterpret_cast<const char*>(p), static_cast<int>(n), nullptr, 0);
    if (wide <= 0) return false;
    std::wstring w(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(codePage, 0, reinterpret_cast<const char*>(p), static_cast<int>(n), w.data(), wide);
    out = fromWide(w.data(), wide);
    return true;
}

// convert handles UTF-16 and UTF-8 without a code page lookup of the system's, so these two are
// known whatever IsValidCodePage says.
bool codePageKnown(uint32_t codePage) { return codePage == kUtf16 || codePage == kUtf8 || IsValidCodePage(codePage); }

#else

// Owns one iconv descriptor for its lifetime. iconv_open reports failure as -1, not null, so ok()
// has to be asked before `cd` is used, and the destructor closes nothing after a failed open.
struct Converter {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    explicit Converter(const std::string& to, const std::string& from) : cd(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (ok()) iconv_close(cd);
    }
    // A copy would hold the same descriptor, and both destructors would close it.
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

std::string iconvName(uint32_t codePage) {
    // The byte order is named so that iconv does not look for a byte order mark to settle it.
    if (codePage == kUtf16) return "UTF-16LE";
    if (codePage == kUtf8) return "UTF-8";
    return "CP" + std::to_string(codePage);
}

// Anything but the two Unicode encodings and the four East Asian double-byte pages counts as
// single-byte. In those four a byte from 0x80 to 0x9F can be a lead byte, so convert must not turn
// it into a control character.
bool singleByte(uint32_t codePage) {
    return codePage != kUtf16 && codePage != kUtf8 && codePage != 932 && codePage != 936 && codePage != 949 &&
           codePage != 950;
}

// `n` bytes in `codePage` as UTF-8. Where iconv finds a byte sequence that
// stands for nothing it is passed over as one character: U+FFFD, or for a
// single-byte code page's undefined 0x80 to 0x9F the C1 control of the same
// number, as Windows maps them, so that no byte is lost.
bool convert(const uint8_t* p, size_t n, uint32_t codePage, std::string& out, int32_t& replaced) {
    Converter c("UTF-8", iconvName(codePage));
    if (!c.ok()) return false;
    out.clear();
    out.reserve(n + n / 2);
    // How far to step over a bad sequence: one code unit, so that UTF-16 input stays aligned to
    // its units.
    const size_t unit = codePage == kUtf16 ? 2 : 1;
    char buffer[4096];
    auto* in = const_cast<char*>(reinterpret_cast<const char*>(p));
    size_t left = n;
    // iconv moves `in` and `left` itself. Each round empties the buffer into `out`, so text of any
    // length passes through the 4096 bytes.
    while (left > 0) {
        char* to = buffer;
        size_t room = sizeof buffer;
        const size_t r = iconv(c.cd, &in, &left, &to, &room);
        // Saved at once, because the append below may allocate and change errno.
        const int err = errno;
        // What iconv converted before it stopped is valid output, so it is kept before the error
        // is looked at.
        out.append(buffer, static_cast<size_t>(to - buffer));
        if (r != static_cast<size_t>(-1)) continue;
        // Only the buffer was full; the next round goes on from where `in` now stands.
        if (err == E2BIG) continue;
        // EILSEQ is a sequence that stands for nothing, EINVAL one cut off by the end of the
        // input. In both cases `in` points at its first byte.
        if (err == EILSEQ || err == EINVAL) {
            const auto b = static_cast<uint8_t>(*in);
            // An odd last byte of UTF-16 leaves `left` at 1 with a unit of 2; without the minimum
            // `left` would wrap round.
            const size_t skip = std::min(left, unit);
            // Byte 0x81 in code page 1252 becomes U+0081, written as C2 81. It keeps its number,
            // so it is not counted as replaced.
            if (singleByte(codePage) && b >= 0x80 && b <= 0x9F) {
                appendUtf8(out, b);
            } else {
                appendUtf8(out, kReplacement);
                ++replaced;
            }
            in += skip;
            left -= skip;
            // Puts the converter back into its initial state, so that the bad sequence does not
            // affect what follows.
            iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        return false;
    }
    return true;
}

// Opens a converter only to see whether iconv has one; the temporary closes it again.
bool codePageKnown(uint32_t codePage) { return Converter("UTF-8", iconvName(codePage)).ok(); }

#endif

// CR LF to LF; a lone CR stays.
void dropCr(std::string& s) {
    // Works in place: `w` never gets ahead of `r`, so only characters already read are
    // overwritten. "a\r\nb\rc" shrinks from 6 to 5 characters and keeps its second CR.
    size_t w = 0;
    for (size_t r = 0; r < s.size(); ++r) {
        if (s[r] == '\r' && r + 1 < s.size() && s[r + 1] == '\n') continue;
        s[w++] = s[r];
    }
    s.resize(w);
}

// A number of the CF_HTML header ("StartFragment:0000000123"), or nothing.
std::optional<uint64_t> htmlField(const std::string& head, const char* name) {
    const std::string key = std::string(name) + ":";
    size_t at = 0;
    while ((at = head.find(key, at)) != std::string::npos) {
        // The key counts only at the start of a line; a match inside other text is passed over and
        // the search goes on one byte further.
        if (at == 0 || head[at - 1] == '\n' || head[at - 1] == '\r') break;
        ++at;
    }
    if (at == std::string::npos) return std::nullopt;
    size_t p = at + key.size();
    uint64_t v = 0;
    size_t digits = 0;
    // Twelve digits at most keep `v` below 10^12, so the sum cannot overflow. Leading zeros count
    // as digits: "0000000123" uses ten of them and gives 123.
    while (p < head.size() && head[p] >= '0' && head[p] <= '9' && digits < 12) {
        v = v * 10 + static_cast<uint64_t>(head[p] - '0');
        ++p;
        ++digits;
    }
    if (!digits) return std::nullopt;  // -1 and the like: not given
    return v;
}

// The fragment a CF_HTML payload's header names: its offsets count bytes
// from the start of the payload. Without StartFragment the document
// (StartHTML to EndHTML) is taken.
bool htmlFragment(const std::vector<uint8_t>& payload, std::string& out, std::string& why) {
    // The header is ASCII and comes first; the offsets point past it.
    const std::string all(payload.begin(), payload.end());
    // rfind with position 0 tests only the very start and does not search the payload.
    if (all.rfind("Version:", 0) != 0) {
        why = "not a CF_HTML header (it does not start with \"Version:\")";
        return false;
    }
    // The fields are looked for in the first 4096 bytes only, or in the whole payload when it is
    // shorter.
    const size_t headEnd = std::min<size_t>(all.size(), 4096);
    const std::string head = all.substr(0, headEnd);
    auto start = htmlField(head, "StartFragment"), end = htmlField(head, "EndFragment");
    const char* which = "StartFragment and EndFragment";
    // The two offsets are taken as a pair. If either fragment offset is missing, both are
    // replaced, so a fragment start is never joined to a document end.
    if (!start || !end) {
        start = htmlField(head, "StartHTML");
        end = htmlField(head, "EndHTML");
        which = "StartHTML and EndHTML";
    }
    if (!start || !end) {
        why = "a CF_HTML header without StartFragment and EndFragment or StartHTML and EndHTML";
        return false;
    }
    // Afterwards start <= end <= size holds, so the subtraction below cannot wrap and the cut
    // stays inside the payload. Equal offsets are allowed and give an empty text.
    if (*start > *end || *end > payload.size()) {
        why = std::string("damaged CF_HTML header: ") + which + " (" + std::to_string(*start) + " to " +
              std::to_string(*end) + ") do not lie within the payload's " + std::to_string(payload.size()) +
              " bytes";
        return false;
    }
    // The offsets count bytes, so the cut is made on the raw payload: 120 to 150 takes the 30
    // bytes from offset 120.
    out.assign(all, static_cast<size_t>(*start), static_cast<size_t>(*end - *start));
    // A NUL inside ends the text, as it ends every clipboard text.
    if (const size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    return true;
}

// Registered formats start at 0xC000 and are told apart by name; below that the number alone
// decides.
bool isHtml(const ZkEmbedEntry& e) { return e.format >= 0xC000 && std::strcmp(e.name, kHtmlName) == 0; }

bool isText(const ZkEmbedEntry& e) {
    return e.format == kAnsiText || e.format == kOemText || e.format == kUnicodeText || isHtml(e);
}

// Text payloads are read whole; the file bounds them, and no clipboard
// text comes near this.
constexpr uint64_t kMaxTextBytes = uint64_t{1} << 30;

}  // namespace

// The outputs are filled in either way, with 1252 and 437 when the locale gives no pages, and the
// return value tells which case it was. Either pointer may be null.
int32_t zkEmbedLocaleCodePages(uint32_t lcid, uint32_t* ansi, uint32_t* oem) {
    const std::optional<CodePages> p = pagesOf(lcid);
    const bool known = p && p->ansi;
    if (ansi) *ansi = known ? p->ansi : 1252;
    if (oem) *oem = known ? p->oem : 437;
    return known ? 1 : 0;
}

int32_t zkEmbedCodePageKnown(uint32_t codePage) { return codePageKnown(codePage) ? 1 : 0; }

// An index from 0 up reads that entry or fails; a negative one picks the best plain text entry. On
// failure the result is null and `error` holds the reason; on success `error` is emptied and the
// caller owns the result.
ZkEmbedText* zkEmbedReadText(const char* path, int32_t index, int32_t flags, char* error, int32_t errorSize) {
    if (!path) {
        zk::putText(error, errorSize, "no file name");
        return nullptr;
    }
    std::string why;
    // `held` must live to the end of the function: `dir` and the candidate pointers refer to what
    // it holds.
    const std::shared_ptr<const zk::ClipDirectory> held = zk::readClipDirectory(path, why, index);
    const zk::ClipDirectory& dir = *held;
    if (!why.empty()) {
        zk::putText(error, errorSize, why);
        return nullptr;
    }
    auto text = std::make_unique<ZkEmbedText>();
    ZkEmbedTextInfo& info = text->info;
    // The locale of the whole clipboard: the first CF_LOCALE that can be read.
    for (const ZkEmbedEntry& e : dir.entries) {
        std::vector<uint8_t> bytes;
        std::string ignored;
        // readU32le below needs four bytes.
        if (e.format != kLocale || e.length < 4) continue;
        // An unreadable locale is no reason to refuse the text; the next one is tried, and failing
        // that the defaults below stand.
        if (!zk::readEntryPayload(path, e, dir.head.fileSize, 64, bytes, ignored)) continue;
        info.locale = readU32le(bytes.data());
        info.localeRead = 1;
        break;
    }
    uint32_t ansi = 1252, oem = 437;
    if (info.localeRead) zkEmbedLocaleCodePages(info.locale, &ansi, &oem);

    std::vector<const ZkEmbedEntry*> candidates;
    if (index >= 0) {
        if (static_cast<size_t>(index) >= dir.entries.size()) {
            zk::putText(error, errorSize, "no entry " + std::to_string(index) + " (the directory has " +
                                              std::to_string(dir.entries.size()) + ")");
            return nullptr;
        }
        const ZkEmbedEntry& e = dir.entries[static_cast<size_t>(index)];
        if (!isText(e)) {
            zk::putText(error, errorSize,
                        zk::entryLabel(e) +
                            " is not a text entry (CF_TEXT, CF_OEMTEXT, CF_UNICODETEXT or HTML Format)");
            return nullptr;
        }
        candidates.push_back(&e);
    } else {
        // Unicode text comes first because it needs no guess at a code page, then ANSI, then OEM,
        // each kind in directory order. HTML entries are read only when asked for by index.
        for (uint32_t want : {kUnicodeText, kAnsiText, kOemText})
            for (const ZkEmbedEntry& e : dir.entries)
                if (e.format == want) candidates.push_back(&e);
        if (candidates.empty()) {
            zk::putText(error, errorSize, "no text entry (CF_TEXT, CF_OEMTEXT or CF_UNICODETEXT)");
            return nullptr;
        }
    }
    // A damaged entry is passed over for the next best; when none is
    // readable, the first one's reason is given.
    std::string firstWhy;
    for (const ZkEmbedEntry* e : candidates) {
        std::vector<uint8_t> bytes;
        std::string entryWhy;
        if (!zk::readEntryPayload(path, *e, dir.head.fileSize, kMaxTextBytes, bytes, entryWhy)) {
            if (firstWhy.empty()) firstWhy = zk::entryLabel(*e) + ": " + entryWhy;
            ++info.skipped;
            continue;
        }
        // Written anew for each candidate that can be read, so that in the end it describes the
        // entry whose text is returned.
        info.index = e->index;
        info.format = e->format;
        bool ok = true;
        if (isHtml(*e)) {
            info.codePage = kUtf8;
            ok = htmlFragment(bytes, text->utf8, entryWhy);
        } else {
            // Only the ANSI and OEM formats depend on the locale: with 0x0419 CF_TEXT is read as
            // 1251 and CF_OEMTEXT as 866.
            info.codePage = e->format == kUnicodeText ? kUtf16 : e->format == kOemText ? oem : ansi;
            const size_t n = textLength(bytes, info.codePage);
            ok = convert(bytes.data(), n, info.codePage, text->utf8, info.replaced);
            if (!ok) entryWhy = "code page " + std::to_string(info.codePage) + " is not known to this system";
        }
        if (!ok) {
            if (firstWhy.empty()) firstWhy = zk::entryLabel(*e) + ": " + entryWhy;
            ++info.skipped;
            continue;
        }
        if (!(flags & ZK_EMBED_TEXT_CRLF)) dropCr(text->utf8);
        // Taken after dropCr, so it is the size of the text as handed out, in bytes.
        info.size = text->utf8.size();
        if (index >= 0) info.skipped = 0;
        text->source = zk::pathOfUtf8(path);
        text->sourceSize = dir.head.fileSize;
        zk::putText(error, errorSize, "");
        return text.release();
    }
    // Reached only when each candidate failed. There was at least one, so a reason has been
    // recorded.
    zk::putText(error, errorSize, firstWhy);
    return nullptr;
}

void zkEmbedTextDescribe(const ZkEmbedText* text, ZkEmbedTextInfo* out) {
    if (out) *out = text ? text->info : ZkEmbedTextInfo{};
}

// The pointer belongs to `text` and is valid only until zkEmbedFreeText.
const char* zkEmbedTextUtf8(const ZkEmbedText* text) { return text ? text->utf8.c_str() : nullptr; }

void zkEmbedFreeText(ZkEmbedText* text) { delete text; }

// Builds a clipboard file in memory with the text as CF_TEXT in code page 1252, whatever page it
// was read from. Characters that page lacks become '?'.
ZkFileName zkEmbedTextView(const ZkEmbedText* text) {
    if (!text) return nullptr;
    std::string ansi;
#if defined(_WIN32)
    {
        const int wide = MultiByteToWideChar(CP_UTF8, 0, text->utf8.data(), static_cast<int>(text->utf8.size()), nullptr, 0);
        std::wstring w(static_cast<size_t>(std::max(wide, 0)), L'\0');
        if (wide > 0) MultiByteToWideChar(CP_UTF8, 0, text->utf8.data(), static_cast<int>(text->utf8.size()), w.data(), wide);
        // `wide` is 0 for an empty text; `need` is then 0 too and `ansi` stays empty.
        const int need = WideCharToMultiByte(1252, 0, w.data(), wide, nullptr, 0, "?", nullptr);
        ansi.assign(static_cast<size_t>(std::max(need, 0)), '\0');
        if (need > 0) WideCharToMultiByte(1252, 0, w.data(), wide, ansi.data(), need, "?", nullptr);
    }
#else
    {
        Converter c("CP1252", "UTF-8");
        if (!c.ok()) return nullptr;
        auto* in = const_cast<char*>(text->utf8.data());
        size_t left = text->utf8.size();
        char buffer[4096];
        while (left > 0) {
            char* to = buffer;
            size_t room = sizeof buffer;
            const size_t r = iconv(c.cd, &in, &left, &to, &room);
            const int err = errno;
            ansi.append(buffer, static_cast<size_t>(to - buffer));
            if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
            // A character the code page lacks: '?' for the whole of its UTF-8 sequence.
            ansi += '?';
            // Counts the lead byte, then the continuation bytes, whose top bits are 10. For E4 B8
            // AD it reaches 3, so one character gives one '?'. Starting at 1 makes sure the loop
            // moves on.
            size_t skip = 1;
            while (skip < left && (static_cast<uint8_t>(in[skip]) & 0xC0) == 0x80) ++skip;
            in += skip;
            left -= skip;
            iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
#endif
    // Header, one CF_TEXT entry, the text and its NUL; nothing of the file follows.
    constexpr uint32_t kHead = CLP_FILE_HEADER_SIZE + CLP_FORMAT_ENTRY_SIZE;
    // Keeps the size, with the head and the NUL added, within the 32-bit fields and casts below.
    if (ansi.size() > kMaxTextBytes) return nullptr;
    std::vector<uint8_t> file(kHead, 0);
    writeU16le(file.data(), CLP_FILE_MAGIC);
    writeU16le(file.data() + 2, 1);
    uint8_t* slot = file.data() + CLP_FILE_HEADER_SIZE;
    writeU16le(slot, kAnsiText);
    // The length counts the closing NUL: a text of 5 bytes is entered as 6.
    writeU32le(slot + 2, static_cast<uint32_t>(ansi.size() + 1));
    writeU32le(slot + 6, kHead);
    // Growing the vector may move its memory and leave `slot` dangling, so the entry has to be
    // filled in before this.
    file.insert(file.end(), ansi.begin(), ansi.end());
    file.push_back(0);
    return zkHostCreateFileView(static_cast<ZkFileName>(text->source.c_str()), file.data(),
                                static_cast<uint32_t>(file.size()), static_cast<int64_t>(text->sourceSize));
}

// A null view, as zkEmbedTextView returns when it fails, is passed over.
void zkEmbedReleaseView(ZkFileName view) {
    if (view) zkHostReleaseFileView(view);
}
