// The host layer's text reader: which entry, in which code page (from the
// file's CF_LOCALE), the CF_HTML fragment, and damaged entries refused alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "clptest.h"
#include "zkembed.h"

using namespace clptest;

namespace {

// These are the Windows values of CF_OEMTEXT, CF_UNICODETEXT and CF_LOCALE, as a directory slot
// stores them.
constexpr uint16_t kOem = 7, kUnicode = 13, kLocale = 16;

Bytes utf16(const std::u16string& s) { return utf16le(s); }
// The payload is the locale's LCID as one 32-bit value. The cases below place this entry both
// before and after the text it governs, so its position must not matter.
Entry localeEntry(uint32_t lcid) { return entry(kLocale, u32s({lcid})); }

// What one read gave, copied out so that it outlives the library's handle. After a refusal, ok is
// false, text is empty, info is all zero and error holds the reason.
struct Read {
    bool ok = false;
    std::string text, error;
    ZkEmbedTextInfo info{};
};
Read readText(const std::filesystem::path& file, int32_t index = ZK_EMBED_TEXT_BEST, int32_t flags = 0) {
    Read r;
    char error[512] = {};
    ZkEmbedText* t = zkEmbedReadText(file.string().c_str(), index, flags, error, sizeof error);
    // Copied before the null check, because a refused read returns no handle and its words are the
    // only result.
    r.error = error;
    if (!t) return r;
    r.ok = true;
    // The description must come before the copy below: it supplies the size, so the text is taken
    // by length and a NUL inside it would not shorten it unnoticed.
    zkEmbedTextDescribe(t, &r.info);
    r.text.assign(zkEmbedTextUtf8(t), static_cast<size_t>(r.info.size));
    zkEmbedFreeText(t);
    return r;
}

// Entries read one by one are read from a directory kept between calls:
// a file rewritten in place (same size, same time of change) is read again
// wherever the slot asked for, or the header, changed.
TEST(ClipText, AFileRewrittenInPlaceIsReadAgain) {
    const Bytes first = buildClipboardFile({entry(kOem, {'a', 0}), entry(kOem, {'b', 0}), entry(kOem, {'c', 0})});
    // The header takes 4 bytes (first word, then count) and each slot 89. Within a slot the format
    // takes 2 bytes and the length 4, so the payload offset starts at byte 6. The three 2-byte
    // payloads follow the slots at 271, 273 and 275; adding 2 to the low byte of entry 1's offset
    // turns 273 (0x0111) into 275 (0x0113), with no carry into the next byte.
    const size_t slot1 = 4 + 89;
    const struct {
        const char* what;
        size_t at;        // the byte changed
        uint8_t value;
        int32_t index;    // the entry then read
        const char* text;
    } cases[] = {
        {"entry 1's offset now names entry 2's payload", slot1 + 6, static_cast<uint8_t>(first[slot1 + 6] + 2), 1, "c"},
        {"entry 0's payload", first.size() - 6, 'z', 0, "z"},
        {"the header's count", 2, 2, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file(first);
        // Reading all three entries first fills the kept directory, so the read after the change
        // has something stale it could wrongly use.
        for (int32_t i = 0; i < 3; ++i) ASSERT_TRUE(readText(file.path(), i).ok);
        const auto when = std::filesystem::last_write_time(file.path());
        Bytes changed = first;
        changed[c.at] = c.value;
        file.write(changed);
        // Has to follow the write, which sets a new time of its own. With size and time both as
        // before, only the bytes themselves can show the change.
        std::filesystem::last_write_time(file.path(), when);
        const Read r = readText(file.path(), c.index);
        // An empty expected text stands for a refusal: once the count drops from 3 to 2, entry 2
        // no longer exists.
        EXPECT_EQ(r.ok, *c.text != 0) << r.error;
        EXPECT_EQ(r.text, c.text);
    }
}

TEST(ClipText, LocalesGiveTheirCodePages) {
    // The language alone does not decide: 0x0C1A and 0x081A share their low ten bits, yet one
    // gives 1251 and 855, the other 1250 and 852. A lookup therefore needs the low 16 bits whole.
    // Where known is 0, the pair is still filled in, with 1252 and 437.
    const struct {
        uint32_t lcid;
        int32_t known;
        uint32_t ansi, oem;
    } cases[] = {
        {0x0409, 1, 1252, 437},  {0x0809, 1, 1252, 850},  {0x0407, 1, 1252, 850}, {0x040C, 1, 1252, 850},
        {0x0C0C, 1, 1252, 850},  {0x040F, 1, 1252, 861},  {0x0405, 1, 1250, 852}, {0x0415, 1, 1250, 852},
        {0x0419, 1, 1251, 866},  {0x0C1A, 1, 1251, 855},  {0x081A, 1, 1250, 852}, {0x0408, 1, 1253, 737},
        {0x041F, 1, 1254, 857},  {0x040D, 1, 1255, 862},  {0x0401, 1, 1256, 720}, {0x0425, 1, 1257, 775},
        {0x042A, 1, 1258, 1258}, {0x041E, 1, 874, 874},   {0x0411, 1, 932, 932},  {0x0412, 1, 949, 949},
        {0x0804, 1, 936, 936},   {0x0404, 1, 950, 950},   {0x0C04, 1, 950, 950},  {0x1004, 1, 936, 936},
        {0x082C, 1, 1251, 866},  {0x042C, 1, 1254, 857},
        {0x00010407, 1, 1252, 850},  // a sort order in the high bits changes nothing
        {0x0439, 0, 1252, 437},      // Hindi: Unicode only
        {0x0000, 0, 1252, 437},      {0x03FF, 0, 1252, 437},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lcid);
        // Zeroed for each case, so a pair left unwritten for an unknown locale fails instead of
        // passing with the previous case's values.
        uint32_t ansi = 0, oem = 0;
        EXPECT_EQ(zkEmbedLocaleCodePages(c.lcid, &ansi, &oem), c.known);
        EXPECT_EQ(ansi, c.ansi);
        EXPECT_EQ(oem, c.oem);
        EXPECT_TRUE(zkEmbedCodePageKnown(ansi));
        // 720 (Arabic DOS) is not in every C library.
        if (oem != 720) {
            EXPECT_TRUE(zkEmbedCodePageKnown(oem)) << oem;
        }
    }
}

// Each text format in the code page of the file's locale; the text ends at
// its first NUL; undefined bytes keep their number.
TEST(ClipText, EachFormatInTheCodePageOfTheLocale) {
    // Index -1 leaves the choice to the reader: Unicode, then ANSI, then OEM, whatever their order
    // in the file. The same bytes tell the code pages apart: 0xD4 is U+2558 in 437 but U+00C8 in
    // 850. The short locale holds 09 08, which would select 850 if its two bytes were taken as
    // 0x0809; 437 shows it was ignored. In the damaged Unicode text, the lone 0xD800 and the
    // leftover seventh byte each become U+FFFD.
    const struct {
        const char* what;
        std::vector<Entry> entries;
        int32_t index;
        std::string want;
        uint32_t codePage;
    } cases[] = {
        {"OEM without a locale: 437", {entry(kOem, bytesOf("\xD4\x82"))}, -1, "\xE2\x95\x98\xC3\xA9", 437},
        {"OEM in en-GB: 850", {entry(kOem, bytesOf("\xD4\x82")), localeEntry(0x0809)}, -1, "\xC3\x88\xC3\xA9", 850},
        {"OEM in ru-RU: 866", {localeEntry(0x0419), entry(kOem, bytesOf("\x8F\xE0\xA8"))}, -1,
         "\xD0\x9F\xD1\x80\xD0\xB8", 866},
        {"ANSI in ru-RU: 1251", {localeEntry(0x0419), entry(CF_TEXT, bytesOf("\xCF\xF0\xE8"))}, -1,
         "\xD0\x9F\xD1\x80\xD0\xB8", 1251},
        {"ANSI in ja-JP: 932", {localeEntry(0x0411), entry(CF_TEXT, bytesOf("\x93\xFA\x96\x7B" "a"))}, -1,
         "\xE6\x97\xA5\xE6\x9C\xAC" "a", 932},
        {"ANSI without a locale: 1252, undefined 0x81 kept", {entry(CF_TEXT, bytesOf("\x80\x81\xE9\0junk"))}, -1,
         "\xE2\x82\xAC\xC2\x81\xC3\xA9", 1252},
        {"a locale too short is none", {entry(kLocale, Bytes{0x09, 0x08}), entry(kOem, bytesOf("\xD4"))}, -1,
         "\xE2\x95\x98", 437},
        {"Unicode first", {entry(CF_TEXT, bytesOf("ansi")), entry(kOem, bytesOf("oem")), entry(kUnicode, utf16(u"wide\u20AC"))},
         -1, "wide\xE2\x82\xAC", 1200},
        {"then ANSI", {entry(kOem, bytesOf("oem")), entry(CF_TEXT, bytesOf("ansi"))}, -1, "ansi", 1252},
        {"the entry asked", {entry(kOem, bytesOf("oem")), entry(CF_TEXT, bytesOf("ansi"))}, 0, "oem", 437},
        {"Unicode: a lone surrogate, an odd byte", {entry(kUnicode, Bytes{'a', 0, 0x00, 0xD8, 'b', 0, 'c'})}, -1,
         "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", 1200},
        {"CR LF become LF", {entry(CF_TEXT, bytesOf("a\r\nb\rc"))}, -1, "a\nb\rc", 1252},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.write("t.clp", buildClipboardFile(c.entries));
        const Read r = readText(file, c.index);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.text, c.want);
        EXPECT_EQ(r.info.codePage, c.codePage);
    }
    // The table above shows CR LF folded to LF by default; with the flag the pair stays as stored.
    const auto crlf = dir.write("crlf.clp", buildClipboardFile({entry(CF_TEXT, bytesOf("a\r\nb"))}));
    EXPECT_EQ(readText(crlf, -1, ZK_EMBED_TEXT_CRLF).text, "a\r\nb");
}

// Builds a CF_HTML payload whose header gives byte offsets counted from the payload's start. With
// offsets false, only the two fragment offsets are wrong: they point far past the end, while
// StartHTML and EndHTML stay right.
Bytes cfHtml(const std::string& before, const std::string& fragment, const std::string& after, bool offsets = true) {
    const std::string head =
        "Version:0.9\r\nStartHTML:%010d\r\nEndHTML:%010d\r\nStartFragment:%010d\r\nEndFragment:%010d\r\n";
    // The offsets depend on the header's own length, which can be measured with zeros because
    // %010d pads each number to ten digits. That length is 105 bytes, so with the 32 bytes before
    // it and its own 12, the fragment in the first test below runs from 137 to 149.
    const int h = static_cast<int>(std::snprintf(nullptr, 0, head.c_str(), 0, 0, 0, 0));
    const int fs = h + static_cast<int>(before.size()), fe = fs + static_cast<int>(fragment.size());
    const int end = fe + static_cast<int>(after.size());
    // One byte more than the header, for the NUL that snprintf writes. That NUL is not copied into
    // the payload; the closing one is appended separately and lies beyond EndHTML.
    std::vector<char> buf(static_cast<size_t>(h) + 1);
    std::snprintf(buf.data(), buf.size(), head.c_str(), h, end, offsets ? fs : 9999, offsets ? fe : 99999);
    return bytesOf(std::string(buf.data()) + before + fragment + after + std::string(1, '\0'));
}

TEST(ClipText, HtmlFormatGivesTheFragmentItsHeaderNames) {
    TempDir dir;
    const std::string fragment = "<b>Caf\xC3\xA9</b>";
    // Windows gives registered formats a number from 0xC000 up at run time, so the entry carries
    // the name "HTML Format" along with its number.
    const auto good = dir.write("h.clp", buildClipboardFile({entry(0xC0F1, cfHtml("<html><body><!--StartFragment-->", fragment,
                                                                                  "<!--EndFragment--></body></html>"),
                                                                   "HTML Format")}));
    const Read r = readText(good, 0);
    ASSERT_TRUE(r.ok) << r.error;
    // Neither the surrounding tags nor the StartFragment and EndFragment comments may remain. The
    // é takes two bytes in UTF-8, so offsets counted in characters would cut the fragment wrongly.
    EXPECT_EQ(r.text, fragment);
    EXPECT_EQ(r.info.codePage, 65001u);
    // Not chosen as the file's text: that is CF_UNICODETEXT, CF_TEXT or CF_OEMTEXT.
    EXPECT_FALSE(readText(good).ok);

    // Each payload fails at a different step: recognising the header, finding the fragment
    // offsets, and checking them against the payload's size. The words are matched as a part of
    // the message, so the text around them may change.
    const struct {
        const char* what;
        Bytes payload;
        const char* words;
    } damaged[] = {
        {"offsets past the payload", cfHtml("<p>", "x", "</p>", false), "do not lie within the payload"},
        {"no header", bytesOf("<html>x</html>"), "not a CF_HTML header"},
        {"no offsets", bytesOf("Version:0.9\r\nSourceURL:x\r\n<p>"), "without StartFragment"},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.what);
        const auto file = dir.write("d.clp", buildClipboardFile({entry(0xC0F1, c.payload, "HTML Format")}));
        const Read d = readText(file, 0);
        EXPECT_FALSE(d.ok);
        EXPECT_NE(d.error.find(c.words), std::string::npos) << d.error;
    }
}

// The best text's entry damaged: the next best is taken, and said so; asked
// for by index, the damage is the answer.
TEST(ClipText, ADamagedEntryIsRefusedAlone) {
    TempDir dir;
    Entry broken = entry(kUnicode, utf16(u"lost"));
    // Overrides the length written to the slot while the payload stays short, so the entry claims
    // bytes far past the file's end and the rest of the file remains sound.
    broken.length = 100000;
    const auto file = dir.write("t.clp", buildClipboardFile({broken, entry(CF_TEXT, bytesOf("kept"))}));
    const Read best = readText(file);
    ASSERT_TRUE(best.ok) << best.error;
    EXPECT_EQ(best.text, "kept");
    // The count is how a caller learns that the text is not the one the file would have given
    // first.
    EXPECT_EQ(best.info.skipped, 1);
    const Read asked = readText(file, 0);
    EXPECT_FALSE(asked.ok);
    EXPECT_NE(asked.error.find("entry 0 (CF_UNICODETEXT): truncated file"), std::string::npos) << asked.error;
    // The remaining refusals concern the file as a whole or the index: a sound file holding only a
    // bitmap, an index beyond the two entries, and a first word that is not a clipboard file's.
    const Read none = readText(dir.write("n.clp", buildClipboardFile({entry(CF_DIB, Bytes(40, 0))})));
    EXPECT_NE(none.error.find("no text entry"), std::string::npos) << none.error;
    EXPECT_NE(readText(file, 7).error.find("no entry 7 (the directory has 2)"), std::string::npos);
    EXPECT_NE(readText(dir.write("x.clp", bytesOf("GIF89a"))).error.find("not a clipboard file"), std::string::npos);
}

}  // namespace
