// End-to-end: the commands that take one entry or every entry of a file:
// text (an entry as UTF-8), extract (every entry as a file of its own) and
// decode --entry, on clipboard files built here and on the bundled samples.
#include "harness.h"

namespace clptooltest {
namespace {

using clptest::Entry;

// The predefined Windows format numbers of CF_OEMTEXT and CF_UNICODETEXT, as they stand in a
// directory record.
constexpr uint16_t kOemText = 7, kUnicodeText = 13;

using clptest::bytesOf;
// The cases that want a terminating NUL append its two bytes themselves.
Bytes utf16(const std::u16string& s) { return clptest::utf16le(s); }

// A 2 x 2 picture at 1 bit. Each row is padded to 4 bytes, hence 8 in all, and of each row only
// the top two bits of the first byte count: 0x40 is binary 01, so the left pixel has colour 0 and
// the right one colour 1.
Bytes smallDib() {
    clptest::Dib dib;
    dib.width = 2;
    dib.height = 2;
    dib.bitsPerPixel = 1;
    dib.palette = clptest::greyPalette(2);
    dib.pixels = Bytes(8, 0x40);
    return clptest::dibPayload(dib);
}

// Runs each payload through the text command twice, to the standard output and to a file, and
// expects the same UTF-8 bytes from both.
TEST(ClptoolText, EachTextFormatBecomesUtf8) {
    struct Case {
        const char* what;
        uint16_t format;
        Bytes payload;
        std::vector<std::string> options;
        std::string want;
    };
    // The first payload needs its length spelled out, because a plain literal would stop at the
    // NUL; 19 bytes keep the NUL and two bytes behind it that must not appear. Literals such as
    // "\x81" "ber" are split so that the b and e are not read as further hex digits. A lone
    // surrogate and a left-over odd byte each become U+FFFD, EF BF BD in UTF-8.
    const std::vector<Case> cases = {
        {"Windows-1252, CR LF to LF, NUL ends it", CF_TEXT, bytesOf(std::string("caf\xE9 \x80 5\r\nzwei\r\n\0junk", 19)), {},
         "caf\xC3\xA9 \xE2\x82\xAC 5\nzwei\n"},
        {"--crlf keeps CR LF", CF_TEXT, bytesOf("a\r\nb\r\n"), {"--crlf"}, "a\r\nb\r\n"},
        {"a lone CR stays", CF_TEXT, bytesOf("a\rb\r"), {}, "a\rb\r"},
        {"no NUL: the whole payload", CF_TEXT, bytesOf("\xA9\xDF\xFF"), {}, "\xC2\xA9\xC3\x9F\xC3\xBF"},
        {"code page 437", kOemText, bytesOf("\x82t\x82\r\n\x81" "ber \xC4\xCD\xE1"), {},
         "\xC3\xA9t\xC3\xA9\n\xC3\xBC" "ber \xE2\x94\x80\xE2\x95\x90\xC3\x9F"},
        {"UTF-16LE with a pair and a NUL", kUnicodeText,
         [] { Bytes b = utf16(u"\u00E9\u20AC\U0001F600\r\nx"); b.insert(b.end(), {0, 0, 'z', 0}); return b; }(), {},
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\nx"},
        {"UTF-16LE: a lone surrogate and an odd last byte", kUnicodeText,
         [] { Bytes b = utf16(u"a"); b.insert(b.end(), {0x00, 0xD8, 'b', 0, 'c'}); return b; }(), {},
         "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"an empty text", CF_TEXT, Bytes{0}, {}, ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fourth field of Entry, left empty here, replaces the length announced in the
        // directory; the damaged files further down set it. Each pass writes over in.clp and
        // out.txt.
        const fs::path in = dir.write("in.clp", clptest::buildClipboardFile({Entry{c.format, "", c.payload, {}, {}}}));
        std::vector<std::string> args = {"text", in.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun toStdout = clptool(args);
        EXPECT_EQ(toStdout.code, 0) << describe(toStdout);
        EXPECT_EQ(toStdout.out, c.want);
        // Adding an output path to the same arguments turns the second run into the one that
        // writes a file.
        args.push_back((dir / "out.txt").string());
        ToolRun toFile = clptool(args);
        EXPECT_EQ(toFile.code, 0) << describe(toFile);
        EXPECT_EQ(slurp(dir / "out.txt"), c.want);
    }
}

// Every text entry holds a different word, so the output tells which entry was taken. Entry 0 is a
// picture, so the default has to pass over it to entry 1.
TEST(ClptoolText, ChoosesTheFirstTextEntryOrTheOneAsked) {
    TempDir dir;
    const fs::path in = dir.write(
        "several.clp", clptest::buildClipboardFile({Entry{CF_DIB, "DIB Bitmap", smallDib(), {}, {}},
                                                    Entry{kUnicodeText, "", utf16(u"wide\u00E9"), {}, {}},
                                                    Entry{CF_TEXT, "", bytesOf("narrow\xE9"), {}, {}},
                                                    Entry{kOemText, "", bytesOf("oem\x82"), {}, {}}}));
    // A file whose single text is CF_OEMTEXT, to show that it is taken by default when nothing
    // else is there and that asking it for Unicode text fails.
    const fs::path onlyOem =
        dir.write("oem.clp", clptest::buildClipboardFile({Entry{kOemText, "", bytesOf("\x84rger"), {}, {}}}));
    const fs::path onlyDib = dir.write("dib.clp", clptest::buildClipboardFile({Entry{CF_DIB, "", smallDib(), {}, {}}}));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;       // stdout, exactly, when the code is 0
        const char* errWords;  // in stderr otherwise
    };
    // Valid indices run from 0 to 3, so 4 is refused with exit code 1 after the file was read,
    // while a value that is no number is a usage error with 2. A lone - as the output means the
    // standard output. Format names are accepted in short form and as CF_ names.
    const Case cases[] = {
        {{in.string()}, 0, "wide\xC3\xA9", nullptr},
        {{in.string(), "--entry", "2"}, 0, "narrow\xC3\xA9", nullptr},
        {{in.string(), "--entry=3"}, 0, "oem\xC3\xA9", nullptr},
        {{onlyOem.string()}, 0, "\xC3\xA4rger", nullptr},
        {{in.string(), "--entry", "0"}, 1, "", "entry 0 (CF_DIB) is not a text entry"},
        {{in.string(), "--entry", "4"}, 1, "", "no entry 4 (the directory has 4)"},
        {{in.string(), "--entry", "x"}, 2, "", "--entry takes a directory index"},
        {{onlyDib.string()}, 1, "", "no text entry"},
        {{in.string(), in.string()}, 1, "", ": is the input file; not overwritten"},
        {{in.string(), "-"}, 0, "wide\xC3\xA9", nullptr},
        {{in.string(), "--format", "oem"}, 0, "oem\xC3\xA9", nullptr},
        {{in.string(), "--format=CF_TEXT"}, 0, "narrow\xC3\xA9", nullptr},
        {{onlyOem.string(), "--format", "unicode"}, 1, "", "no CF_UNICODETEXT entry"},
        {{in.string(), "--format", "rtf"}, 2, "", "--format takes CF_UNICODETEXT"},
        {{in.string(), "--format", "oem", "--entry", "1"}, 2, "", "--entry and --format: choose one"},
    };
    // One case names the input as its own output; the comparison after the loop shows that the
    // refusal came before a byte was written.
    const Bytes before = readBytes(in);
    for (const Case& c : cases) {
        std::vector<std::string> args = {"text"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(shownArgs(args));
        ToolRun r = clptool(args);
        EXPECT_EQ(r.code, c.code) << describe(r);
        // For a failed run the standard output is not compared; its case is judged by the exit
        // code and by the words on the error output.
        if (c.code == 0) {
            EXPECT_EQ(r.out, c.out);
        }
        if (c.errWords) {
            EXPECT_NE(r.err.find(c.errWords), std::string::npos) << describe(r);
        }
    }
    EXPECT_EQ(readBytes(in), before) << "the input was changed";
}

// Files that are damaged or not ours: the message says what was found.
TEST(ClptoolText, DamagedAndForeignFilesAreNamedAsSuch) {
    TempDir dir;
    // Starts as an ordinary clipboard file. The identifier in its first two bytes is stored low
    // byte first, so changing byte 0 is enough to turn it into the Windows NT one.
    Bytes nt = clptest::buildClipboardFile({Entry{CF_TEXT, "", bytesOf("hi"), {}, {}}});
    nt[0] = 0x51;  // 0xC351
    // The announced length of 4000 runs past a payload of 2 bytes. 0xFFFFFFF0 read as a signed
    // 32-bit number is -16, which is the value the message shows.
    const struct {
        const char* what;
        Bytes file;
        const char* words;
    } cases[] = {
        {"past the end", clptest::buildClipboardFile({Entry{CF_TEXT, "", bytesOf("hi"), 4000u, {}}}),
         "past the end of the file"},
        {"negative length", clptest::buildClipboardFile({Entry{CF_TEXT, "", bytesOf("hi"), 0xFFFFFFF0u, {}}}),
         "a length of -16"},
        {"NT clipboard file", nt, "a Windows NT clipboard file: not supported"},
        {"directory cut short", clptest::buildClipboardFile({Entry{CF_TEXT, "", {}, {}, {}}}, 3),
         "the directory ends after"},
        {"not a clipboard file", bytesOf("GIF89a and so on"), "not a clipboard file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = dir.write("in.clp", c.file);
        // Both commands must give the same explanation for the same file, whichever of them meets
        // it.
        for (const char* command : {"text", "extract"}) {
            std::vector<std::string> args = {command, in.string()};
            // The output folder is named for extract, so that nothing is written outside the
            // temporary directory.
            if (std::string(command) == "extract") args.insert(args.end(), {"-o", (dir / "out").string()});
            ToolRun r = clptool(args);
            EXPECT_EQ(r.code, 1) << describe(r);
            EXPECT_NE(r.err.find(c.words), std::string::npos) << describe(r);
        }
    }
}

// What two files written by Windows programs of today hold: the same text as
// CF_TEXT, CF_OEMTEXT and CF_UNICODETEXT, their locale, and HTML Format.
// Each text entry says the same in the locale's code pages; HTML Format is
// written as the fragment its header names.
TEST(ClptoolExtract, TextOfTodaysClipboardsIsTheSameInEachFormat) {
    // The letter is U+00C8, stored as two bytes in UTF-8. HTML Format counts its offsets in bytes,
    // so this fragment is 9 long although it shows 8 characters.
    const std::string fragment = "<b>\xC3\x88</b>";
    const std::string body = "<html><body><!--StartFragment-->" + fragment + "<!--EndFragment--></body></html>";
    char head[200];
    // Each offset is printed with ten digits, so the header has the same length whatever the
    // numbers are. That lets it be measured with zeros first and filled in afterwards.
    const char* layout = "Version:0.9\r\nStartHTML:%010d\r\nEndHTML:%010d\r\nStartFragment:%010d\r\nEndFragment:%010d\r\n";
    // With a null buffer snprintf writes nothing and returns the length, here 105.
    const int h = std::snprintf(nullptr, 0, layout, 0, 0, 0, 0);
    // The fragment starts 32 bytes into the body, behind the opening tags and the start marker, so
    // fs is 105 + 32 = 137 and the fragment ends at 146.
    const int fs = h + static_cast<int>(body.find("<b>"));
    std::snprintf(head, sizeof head, layout, h, h + static_cast<int>(body.size()), fs, fs + static_cast<int>(fragment.size()));
    TempDir dir;
    // The same letter in three encodings: 0xC8 in Windows-1252, 0xD4 in code page 850 and U+00C8
    // in UTF-16. Entry 16 is CF_LOCALE with 0x0809, British English, and this is what selects 850;
    // in 437 the byte 0xD4 is a line-drawing character. The explicit length of 6 keeps the final
    // NUL in the payload.
    const fs::path in = dir.write(
        "today.clp", clptest::buildClipboardFile({Entry{CF_TEXT, "", bytesOf(std::string("\xC8 x\r\n\0", 6)), {}, {}},
                                                  Entry{kOemText, "", bytesOf(std::string("\xD4 x\r\n\0", 6)), {}, {}},
                                                  Entry{kUnicodeText, "", utf16(u"\u00C8 x\r\n"), {}, {}},
                                                  Entry{16, "", clptest::u32s({0x0809}), {}, {}},
                                                  Entry{0xC09E, "HTML Format", bytesOf(std::string(head) + body), {}, {}}}));
    ToolRun r = clptool({"extract", in.string(), "-o", (dir / "out").string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    // An extracted file is named after its directory index and its format. The three texts lose
    // their NUL and their CR, so they come out identical.
    for (const char* name : {"0-CF_TEXT.txt", "1-CF_OEMTEXT.txt", "2-CF_UNICODETEXT.txt"})
        EXPECT_EQ(slurp(dir / "out" / name), "\xC3\x88 x\n") << name;
    EXPECT_EQ(slurp(dir / "out" / "4-HTML_Format.html"), fragment);
    ToolRun t = clptool({"text", "--format", "oem", in.string(), (dir / "oem.txt").string()});
    EXPECT_EQ(t.code, 0) << describe(t);
    // The message on the error output states the code page, which shows that the locale entry was
    // used.
    EXPECT_NE(t.err.find("entry 1 (CF_OEMTEXT in code page 850) -> "), std::string::npos) << describe(t);
    EXPECT_EQ(clptool({"text", "--format", "html", in.string()}).out, fragment);
    // info says what takes each entry.
    ToolRun json = clptool({"info", "--json", in.string()});
    // The JSON of info must agree with what extract wrote: the same file names, plus the commands'
    // uses of each entry. The locale entry has an empty list because it neither draws nor reads as
    // text.
    for (const char* words : {"\"format\":7,\"usualName\":\"CF_OEMTEXT\"", "\"extractName\":\"1-CF_OEMTEXT.txt\",\"uses\":[\"picture\",\"text\"]",
                              "\"extractName\":\"3-CF_LOCALE.bin\",\"uses\":[]",
                              "\"extractName\":\"4-HTML_Format.html\",\"uses\":[\"text\"]"})
        EXPECT_NE(json.out.find(words), std::string::npos) << words << "\n" << json.out;
    EXPECT_NE(clptool({"info", in.string()}).out.find("-> 4-HTML_Format.html, text"), std::string::npos);
}

// Registered image formats and enhanced metafiles are whole files of their
// own kind: written as stored, under their own extension.
TEST(ClptoolExtract, RegisteredImagesAndMetafilesKeepTheirKind) {
    // The expected name of each entry begins with its position in this list, so adding or moving a
    // case means renumbering those behind it. The slash in image/png becomes an underscore, and a
    // name with no known kind, such as Native, gets .bin.
    TempDir dir;
    const std::vector<std::pair<Entry, std::string>> cases = {
        {Entry{0xC100, "PNG", bytesOf("\x89PNG\r\n"), {}, {}}, "0-PNG.png"},
        {Entry{0xC101, "image/png", bytesOf("\x89PNG"), {}, {}}, "1-image_png.png"},
        {Entry{0xC102, "JFIF", bytesOf("\xFF\xD8\xFF"), {}, {}}, "2-JFIF.jpg"},
        {Entry{0xC103, "GIF", bytesOf("GIF89a"), {}, {}}, "3-GIF.gif"},
        {Entry{14, "", bytesOf(" EMF"), {}, {}}, "4-CF_ENHMETAFILE.emf"},
        {Entry{0xC104, "Native", bytesOf("own"), {}, {}}, "5-Native.bin"},
    };
    // The builder takes plain entries, so they are copied out of the pairs in the same order.
    std::vector<Entry> entries;
    for (const auto& c : cases) entries.push_back(c.first);
    const fs::path in = dir.write("reg.clp", clptest::buildClipboardFile(entries));
    ToolRun r = clptool({"extract", in.string(), "-o", (dir / "out").string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    // The payloads are little more than file signatures, yet must come back byte for byte: extract
    // neither checks nor converts them.
    for (const auto& c : cases) EXPECT_EQ(readBytes(dir / "out" / c.second), c.first.payload) << c.second;
}

// The sample's directory, read here: index, format, payload.
struct SampleEntry {
    // The format number and the payload bytes of one directory record, in file order.
    uint16_t format;
    Bytes payload;
};
// Reads the directory without help from the tool, so the tests compare extract with an independent
// reading. It needs a complete file, because lengths and offsets are used as they stand.
std::vector<SampleEntry> entriesOf(const Bytes& file) {
    std::vector<SampleEntry> out;
    // The count of entries follows the two-byte identifier.
    const uint16_t count = u16At(file, 2);
    for (uint32_t k = 0; k < count; ++k) {
        // Records start at byte 4 and take 89 bytes each: format (2), length (4), offset (4) and
        // name (79). Entry 2 therefore starts at 4 + 178 = 182, with its length at 184 and its
        // offset at 188.
        const size_t at = 4 + 89 * k;
        const uint32_t length = u32At(file, at + 2), offset = u32At(file, at + 6);
        out.push_back({u16At(file, at), Bytes(file.begin() + offset, file.begin() + offset + length)});
    }
    return out;
}

TEST(ClptoolExtract, WritesEveryEntryOfTheSampleAsAFileOfItsKind) {
    const fs::path sample = sourceDir() / "samples" / "several.clp";
    const std::vector<SampleEntry> entries = entriesOf(readBytes(sample));
    // A fatal check, since the code below uses entries up to index 4.
    ASSERT_EQ(entries.size(), 5u);
    TempDir dir;
    // Neither folder exists yet, so extract has to make both levels.
    const fs::path out = dir / "made" / "here";
    ToolRun r = clptool({"extract", sample.string(), "-o", out.string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    const char* const names[] = {"0-CF_BITMAP.bmp", "1-CF_DIB.bmp", "2-Rich_Text_Format.rtf", "3-CF_TEXT.txt",
                                 "4-CF_DIB.bmp"};
    for (const char* name : names) {
        EXPECT_TRUE(fs::exists(out / name)) << name;
        EXPECT_NE(r.err.find(name), std::string::npos) << "not listed: " << name << "\n" << describe(r);
    }
    // Exactly five files, so nothing besides the listed ones was left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 5);

    // The device bitmap, converted: a 1-bit BMP of its 16 x 9 checker.
    const Bytes ddb = readBytes(out / names[0]);
    // The pixels start at 62: a 14-byte file header, 40 bytes of information header and two
    // colours of 4 bytes. A row of 16 pixels at 1 bit takes 2 bytes, padded to 4, and nine rows
    // make 36.
    ASSERT_GE(ddb.size(), 62u + 36u);
    EXPECT_EQ(u32At(ddb, 18), 16u);
    EXPECT_EQ(u32At(ddb, 22), 9u);
    EXPECT_EQ(u16At(ddb, 28), 1);
    // BMP rows are stored from the bottom up, so these are the lowest row and the one above it.
    // The last two bytes of each are padding, expected to be zero.
    EXPECT_EQ(Bytes(ddb.begin() + 62, ddb.begin() + 66), (Bytes{0xAA, 0xAA, 0, 0}));  // the bottom row
    EXPECT_EQ(Bytes(ddb.begin() + 66, ddb.begin() + 70), (Bytes{0x55, 0x55, 0, 0}));
    // Entries 1 and 4 are the two CF_DIB entries of the sample.
    for (int i : {1, 4}) {
        // A .bmp is the payload behind a 14-byte file header whose offset
        // points at the pixels; other readers then read it as the filter does.
        const Bytes bmp = readBytes(out / names[i]);
        const Bytes& dib = entries[static_cast<size_t>(i)].payload;
        ASSERT_EQ(bmp.size(), dib.size() + 14);
        // Beyond the added file header nothing may change, since the payload is already in the
        // form a BMP file uses.
        EXPECT_EQ(Bytes(bmp.begin() + 14, bmp.end()), dib);
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        EXPECT_EQ(u32At(bmp, 2), bmp.size());
        // The bit count sits 14 bytes into the information header.
        const int bits = u16At(dib, 14);
        // Up to 8 bits the colour table holds 1 << bits entries of 4 bytes, so an 8-bit picture
        // has its pixels at 14 + 40 + 1024 = 1078. Without a table they start at 54.
        EXPECT_EQ(u32At(bmp, 10), 14 + 40 + (bits <= 8 ? 4u << bits : 0u)) << names[i];
        const fs::path again = dir / ("again" + std::to_string(i) + ".clp");
        // The extracted BMP goes through encode and decode and must show the same picture as
        // decoding the entry directly from the sample. A wrong pixel offset would show up here as
        // well.
        ToolRun enc = clptool({"encode", (out / names[i]).string(), again.string()});
        ASSERT_EQ(enc.code, 0) << describe(enc);
        ToolRun back = clptool({"decode", again.string(), (dir / "back.bmp").string()});
        ASSERT_EQ(back.code, 0) << describe(back);
        ToolRun direct = clptool({"decode", "--entry", std::to_string(i), sample.string(), (dir / "direct.bmp").string()});
        ASSERT_EQ(direct.code, 0) << describe(direct);
        EXPECT_EQ(readBmpFile(dir / "back.bmp"), readBmpFile(dir / "direct.bmp"));
    }
    // The text command without options picks the same entry as the extracted file 3, so both must
    // hold the same UTF-8.
    ToolRun text = clptool({"text", sample.string()});
    EXPECT_EQ(slurp(out / names[3]), text.out);
    const Bytes rtf = readBytes(out / names[2]);
    EXPECT_EQ(std::string(rtf.begin(), rtf.begin() + 5), "{\\rtf");

    ToolRun info = clptool({"info", sample.string()});
    // The names info prints are the ones extract uses, so a user can tell beforehand which files
    // will be written.
    for (const char* name : names) EXPECT_NE(info.out.find(name), std::string::npos) << name << "\n" << describe(info);
}

TEST(ClptoolExtract, EveryDibHeaderKindGetsTheOffsetOfItsPixels) {
    // A .bmp's pixel offset is the one thing extract works out itself: a
    // wrong one shifts every pixel. Each file is read back by encode and
    // compared with what decode makes of the entry.
    const struct {
        const char* what;
        uint32_t headerSize;
        uint16_t bits;
        uint32_t compression;
        // The expected pixel offset is 14 + headerSize + tableBytes. Core headers use 3 bytes per
        // colour and the others 4. Bit fields put 12 bytes of masks behind a 40-byte header, but a
        // version 5 header contains them, hence 0: its pixels start at 14 + 124 = 138.
        uint32_t tableBytes;  // colour table and masks behind the header
    } cases[] = {
        {"core header, 8 bits", 12, 8, 0, 3 * 256},
        {"OS/2 2.x header of 16 bytes", 16, 8, 0, 4 * 256},
        {"OS/2 2.x header of 64 bytes", 64, 4, 0, 4 * 16},
        {"information header, 24 bits", 40, 24, 0, 0},
        {"information header with bit fields", 40, 16, 3, 12},
        {"version 5 header with bit fields", 124, 16, 3, 0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clptest::Dib dib;
        dib.headerSize = c.headerSize;
        dib.width = 3;
        dib.height = 2;
        dib.bitsPerPixel = c.bits;
        dib.compression = c.compression;
        // 5-5-5 masks: decode writes that layout, so both ways agree to the bit.
        if (c.compression == 3) dib.masks = std::array<uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0};
        if (c.bits <= 8) {
            dib.palette = clptest::greyPalette(1 << c.bits);
            // greyPalette yields 4 bytes per colour. The core header expects 3, so the fourth byte
            // of each is dropped and 1024 bytes become 768.
            if (c.headerSize == 12) {  // RGBTRIPLEs
                Bytes triples;
                for (size_t i = 0; i < dib.palette.size(); i += 4)
                    triples.insert(triples.end(), dib.palette.begin() + i, dib.palette.begin() + i + 3);
                dib.palette = triples;
            }
        }
        // Two rows, each rounded up to a multiple of 4 bytes: 3 pixels take 4 bytes at 8 bits, 8
        // at 16 bits and 12 at 24 bits.
        dib.pixels.resize(clptest::strideOf(3, c.bits) * 2);
        // The factor is odd, so neighbouring bytes differ and none repeats within the first 256.
        // Reading the rows from a shifted offset then gives other pixels.
        for (size_t i = 0; i < dib.pixels.size(); ++i) dib.pixels[i] = static_cast<uint8_t>(i * 37 + 5);
        const fs::path in = dir.write("in.clp", clptest::buildClipboardFile({Entry{CF_DIB, "", clptest::dibPayload(dib), {}, {}}}));
        // Clears the previous case's result, so a file read below was written by this pass.
        fs::remove_all(dir / "out");
        ToolRun r = clptool({"extract", in.string(), "-o", (dir / "out").string()});
        ASSERT_EQ(r.code, 0) << describe(r);
        const Bytes bmp = readBytes(dir / "out" / "0-CF_DIB.bmp");
        ASSERT_GE(bmp.size(), 14u);
        // For the core header this is 14 + 12 + 768 = 794.
        EXPECT_EQ(u32At(bmp, 10), 14 + c.headerSize + c.tableBytes);
        ToolRun enc = clptool({"encode", (dir / "out" / "0-CF_DIB.bmp").string(), (dir / "again.clp").string()});
        ASSERT_EQ(enc.code, 0) << describe(enc);
        ASSERT_EQ(clptool({"decode", (dir / "again.clp").string(), (dir / "back.bmp").string()}).code, 0);
        ASSERT_EQ(clptool({"decode", in.string(), (dir / "direct.bmp").string()}).code, 0);
        EXPECT_EQ(readBmpFile(dir / "back.bmp"), readBmpFile(dir / "direct.bmp"));
    }
    // A payload shorter than the header it claims is named as such.
    Bytes cut = clptest::dibPayload(clptest::Dib{});
    // Leaves 30 bytes, enough for the header size field at the front but not for the 40 bytes it
    // announces.
    cut.resize(30);
    const fs::path in = dir.write("cut.clp", clptest::buildClipboardFile({Entry{CF_DIB, "", cut, {}, {}}}));
    ToolRun r = clptool({"extract", in.string(), "-o", (dir / "cut").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("a bitmap payload of 30 bytes, shorter than its 40-byte header"), std::string::npos)
        << describe(r);
}

// A payload too short for its header, its announced colour table and its
// rows keeps the rows at its end, as the filter reads it: the .bmp's offset
// points there, and the file reads back as decode shows the entry.
TEST(ClptoolExtract, AShortColourTablePutsThePixelsAtThePayloadsEnd) {
    // An 8-bit picture with a core header announces 256 colours of 3 bytes, 768 in all. Just 252
    // are stored, which is 756, so the payload has 12 + 756 + 8 = 776 bytes.
    clptest::Dib dib;
    dib.headerSize = 12;
    dib.width = 3;
    dib.height = 2;
    dib.bitsPerPixel = 8;
    for (int i = 0; i < 252; ++i)
        dib.palette.insert(dib.palette.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 9});
    // Two rows of three pixels and one padding byte. Index 251 is the last colour that is present,
    // so all pixels stay within the stored colours.
    dib.pixels = {1, 0, 251, 0, 2, 3, 4, 0};
    const Bytes payload = clptest::dibPayload(dib);
    TempDir dir;
    const fs::path in = dir.write("in.clp", clptest::buildClipboardFile({Entry{CF_DIB, "", payload, {}, {}}}));
    ToolRun r = clptool({"extract", in.string(), "-o", (dir / "out").string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    const Bytes bmp = readBytes(dir / "out" / "0-CF_DIB.bmp");
    ASSERT_GE(bmp.size(), 14u);
    // Counted from the end, the 8 bytes of rows start at 768 in the payload and at 782 in the
    // file. An offset taken from the announced table would be 794, behind the last of the file's
    // 790 bytes.
    EXPECT_EQ(u32At(bmp, 10), 14 + payload.size() - 8);
    ToolRun enc = clptool({"encode", (dir / "out" / "0-CF_DIB.bmp").string(), (dir / "again.clp").string()});
    ASSERT_EQ(enc.code, 0) << describe(enc);
    // Reading the file back through encode shows that the short table is understood there as well,
    // not just that the offset has the expected value.
    ASSERT_EQ(clptool({"decode", (dir / "again.clp").string(), (dir / "back.bmp").string()}).code, 0);
    ToolRun direct = clptool({"decode", in.string(), (dir / "direct.bmp").string()});
    ASSERT_EQ(direct.code, 0) << describe(direct);
    EXPECT_EQ(readBmpFile(dir / "back.bmp"), readBmpFile(dir / "direct.bmp"));
}

TEST(ClptoolExtract, ADamagedEntryIsNamedAndTheRestAreWritten) {
    TempDir dir;
    // The middle entry announces 100000 bytes, far more than the file holds. The last one has
    // spaces, slashes and dots in its format name and a NUL inside its payload, which an unknown
    // format must keep.
    const fs::path in = dir.write(
        "in.clp", clptest::buildClipboardFile({Entry{CF_TEXT, "", bytesOf("first"), {}, {}},
                                               Entry{CF_DIB, "", smallDib(), 100000u, {}},
                                               Entry{0xC013, "My Format/../x", bytesOf(std::string("raw\0bytes", 9)), {}, {}}}));
    ToolRun r = clptool({"extract", in.string(), "-o", (dir / "out").string()});
    // One failed entry is enough for exit code 1, even though the others were written.
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_NE(r.err.find("entry 1 (CF_DIB): truncated file"), std::string::npos) << describe(r);
    EXPECT_EQ(slurp(dir / "out" / "0-CF_TEXT.txt"), "first");
    // No partial file is left for the damaged entry.
    EXPECT_FALSE(fs::exists(dir / "out" / "1-CF_DIB.bmp"));
    // A format name becomes part of a file name inside DIR, and nothing more.
    EXPECT_EQ(readBytes(dir / "out" / "2-My_Format_.._x.bin"), bytesOf(std::string("raw\0bytes", 9)));
}

// A file whose only text is one the filter does not take (CF_OEMTEXT,
// CF_UNICODETEXT) is drawn as the filter draws that text as CF_TEXT, in the
// code page of its locale; info says which entry.
TEST(ClptoolUndrawable, TextTheFilterDoesNotTakeIsDrawnAsItDrawsCfText) {
    TempDir dir;
    // The locale stands behind the text in one file and before it in the other, so it must be
    // found on either side. This also makes the text entry 0 in the first file and entry 1 in the
    // second.
    const Bytes enGb = clptest::u32s({0x0809});
    const fs::path oem = dir.write("oem.clp", clptest::buildClipboardFile({Entry{kOemText, "", bytesOf("caf\x82 \xD4"), {}, {}},
                                                                          Entry{16, "", enGb, {}, {}}}));
    const fs::path unicode = dir.write(
        "unicode.clp", clptest::buildClipboardFile({Entry{16, "", enGb, {}, {}},
                                                    Entry{kUnicodeText, "", utf16(u"caf\u00E9 \u00C8"), {}, {}}}));
    // What the filter draws of the same text as CF_TEXT in Windows-1252.
    const fs::path ansi = dir.write("ansi.clp", clptest::buildClipboardFile({Entry{CF_TEXT, "", bytesOf("caf\xE9 \xC8"), {}, {}}}));
    // Holds nothing but a locale, so there is nothing to draw.
    const fs::path other = dir.write("other.clp", clptest::buildClipboardFile({Entry{16, "", enGb, {}, {}}}));
    const std::string out = (dir / ("out" + kImageExt)).string();
    ASSERT_EQ(clptool({"decode", ansi.string(), out}).code, 0);
    // Read into memory now, because the decode runs below write to the same path.
    const Rgb want = readImageFile(out);
    for (const fs::path& in : {oem, unicode}) {
        SCOPED_TRACE(in.filename().string());
        // Plain decode writes to the path given, while --all puts the entry's index into the name.
        for (const auto& args : {std::vector<std::string>{"decode", in.string(), out},
                                 std::vector<std::string>{"decode", "--all", in.string(), (dir / ("all" + kImageExt)).string()}}) {
            ToolRun r = clptool(args);
            ASSERT_EQ(r.code, 0) << describe(r);
            // Works out which file the run wrote: all-0 for the OEM text and all-1 for the Unicode
            // text, or the given path without --all.
            const std::string made = args[1] == "--all" ? (dir / ("all-" + std::string(in == oem ? "0" : "1") + kImageExt)).string() : out;
            EXPECT_TRUE(readImageFile(made) == want) << shownArgs(args);
        }
        ToolRun info = clptool({"info", in.string()});
        EXPECT_EQ(info.code, 0) << describe(info);
        // Info names the entry it draws from, and the JSON below carries the same fact in
        // drawnEntry and drawnAs.
        EXPECT_NE(info.out.find(in == oem ? "drawn from entry 0 (CF_OEMTEXT) as text" : "drawn from entry 1 (CF_UNICODETEXT) as text"),
                  std::string::npos) << describe(info);
        ToolRun json = clptool({"info", "--json", in.string()});
        EXPECT_NE(json.out.find(in == oem ? "\"drawnEntry\":0,\"drawnAs\":\"text\"" : "\"drawnEntry\":1,\"drawnAs\":\"text\""),
                  std::string::npos) << describe(json);
#if CLP_HAVE_PNG
        ToolRun thumb = clptool({"thumbnail", "-s", "128", in.string(), (dir / "thumb.png").string()});
        EXPECT_EQ(thumb.code, 0) << describe(thumb);
        // At a size of 128 the thumbnail is expected to keep the width of the drawn text.
        EXPECT_EQ(readImageFile(dir / "thumb.png").width, want.width);
#endif
    }
    // With --json the reason for a failure appears on the standard output as part of the result;
    // decode gives it on the error output.
    const SaysCase cases[] = {
        {{"info", "--json", other.string()}, 1, "out",
         "no bitmap or text entry; 'clptool extract' writes its entries as files (CLP_BAD_FORMAT)"},
        {{"decode", other.string(), out}, 1, "err", "no bitmap or text entry; 'clptool extract' writes its entries as files"},
        // The code page of the locale: 0xD4 is \u00C8 in 850, not \u2558 as in 437.
        {{"text", oem.string(), "-"}, 0, "out", "caf\xC3\xA9 \xC3\x88"},
    };
    for (const SaysCase& c : cases) {
        SCOPED_TRACE(shownArgs(c.args));
        expectSays(clptool(c.args), c);
    }
    // On the standard output the text is all there is.
    EXPECT_EQ(clptool({"text", oem.string(), "-"}).out, "caf\xC3\xA9 \xC3\x88");
    // The - was taken as the standard output and not as the name of a file in the current folder.
    EXPECT_FALSE(fs::exists(fs::current_path() / "-"));
}

// The output's own failures name the output with the system's reason; a
// folder that would stay empty is not made.
TEST(ClptoolExtract, OutputsAreNamedAndMadeOnlyWhenWritten) {
    TempDir dir;
    // The single entry announces more bytes than the file has, so extract has nothing to write and
    // must not leave an empty folder.
    const fs::path bad =
        dir.write("bad.clp", clptest::buildClipboardFile({Entry{CF_DIB, "", smallDib(), 100000u, {}}}));
    ToolRun r = clptool({"extract", bad.string(), "-o", (dir / "never").string()});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_FALSE(fs::exists(dir / "never"));

    // -n leaves what is there, the rest is written.
    const fs::path two = dir.write("two.clp", clptest::buildClipboardFile({Entry{CF_TEXT, "", bytesOf("new"), {}, {}},
                                                                           Entry{CF_DIB, "", smallDib(), {}, {}}}));
    const fs::path parts = dir / "parts";
    fs::create_directory(parts);
    // A file already standing under the name extract would choose for entry 0; its content shows
    // whether it was touched.
    writeBytes(parts / "0-CF_TEXT.txt", bytesOf("mine"));
    // Extract and text must treat --no-clobber alike: the skip is reported, the exit code stays 0
    // and the old file is kept. The first run also writes entry 1, which is checked after the
    // loop.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"extract", "-n", two.string(), "-o", parts.string()},
          std::vector<std::string>{"text", "-n", two.string(), (parts / "0-CF_TEXT.txt").string()}}) {
        SCOPED_TRACE(shownArgs(args));
        ToolRun k = clptool(args);
        EXPECT_EQ(k.code, 0) << describe(k);
        EXPECT_NE(k.err.find("0-CF_TEXT.txt: exists; skipped (--no-clobber)"), std::string::npos) << describe(k);
        EXPECT_EQ(slurp(parts / "0-CF_TEXT.txt"), "mine");
    }
    EXPECT_TRUE(fs::exists(parts / "1-CF_DIB.bmp"));
#if !defined(_WIN32)
    // On Linux each write to this device fails with "No space left on device", which gives a write
    // error without filling a disk.
    if (fs::exists("/dev/full")) {
        const fs::path in = dir.write("in.clp", clptest::buildClipboardFile({Entry{CF_TEXT, "", bytesOf("hi"), {}, {}}}));
        // The output is a link to the device, so the message can be checked for the path the user
        // gave.
        fs::create_symlink("/dev/full", dir / "full.txt");
        ToolRun t = clptool({"text", in.string(), (dir / "full.txt").string()});
        EXPECT_EQ(t.code, 1) << describe(t);
        EXPECT_NE(t.err.find("clptool: " + (dir / "full.txt").string() + ": cannot write: No space left on device\n"),
                  std::string::npos)
            << describe(t);
        // The link is still there after the failure, so the clean-up did not delete an output that
        // is not a regular file.
        EXPECT_TRUE(fs::is_symlink(dir / "full.txt"));
    }
#endif
}

TEST(ClptoolDecodeEntry, DecodesTheEntryAsked) {
    // The two pictures differ in size, so decoding the wrong entry cannot pass as the right one.
    const auto palette = testPalette(16);
    const Picture first = makePicture(5, 3, palette), second = makePicture(9, 4, testPalette(2));
    TempDir dir;
    const fs::path in = dir.write(
        "in.clp", clptest::buildClipboardFile({Entry{CF_TEXT, "", bytesOf("AB"), {}, {}},
                                               Entry{CF_DIB, "", dibPayloadOf(first, 4, palette), {}, {}},
                                               Entry{kOemText, "", bytesOf("x"), {}, {}},
                                               Entry{CF_DIB, "", dibPayloadOf(second, 1, testPalette(2)), {}, {}},
                                               Entry{16, "", clptest::u32s({0x0409}), {}, {}}}));
    const fs::path out = dir / ("out" + kImageExt);
    // The index counts all entries of the directory, texts included, so the second picture is 3.
    // The next run uses the form with an equals sign.
    ToolRun r = clptool({"decode", "--entry", "3", in.string(), out.string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(firstDifference(readImageFile(out), second.rgb), "");
    r = clptool({"decode", "--entry=1", in.string(), out.string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(firstDifference(readImageFile(out), first.rgb), "");
    // Asking for a text entry draws it: the two characters of "AB" at 7 pixels each make a width
    // of 14.
    r = clptool({"decode", "--entry", "0", in.string(), out.string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(readImageFile(out).width, 14);

    // A text the filter does not take is drawn as it draws CF_TEXT.
    r = clptool({"decode", "--entry", "2", in.string(), out.string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.err.find("entry 2 (CF_OEMTEXT)"), std::string::npos) << describe(r);
    // One character, so one cell of 7 pixels.
    EXPECT_EQ(readImageFile(out).width, 7);

    // The file has five entries, so 5 is the first index past the end; it and the locale at 4 are
    // refused with exit code 1. A negative index, or --entry together with --all, is wrong before
    // the file matters and exits with 2.
    const SaysCase refusals[] = {
        {{"decode", "--entry", "4", in.string(), out.string()}, 1, "err", "entry 4 (CF_LOCALE) is not an entry decode draws; 'clptool extract' writes it as a file"},
        {{"decode", "--entry", "5", in.string(), out.string()}, 1, "err", "no entry 5 (the directory has 5)"},
        {{"decode", "--entry", "1", "--all", in.string(), out.string()}, 2, "err", "--entry and --all"},
        {{"decode", "--entry", "-1", in.string(), out.string()}, 2, "err", "--entry takes a directory index"},
    };
    for (const SaysCase& c : refusals) {
        SCOPED_TRACE(shownArgs(c.args));
        expectSays(clptool(c.args), c);
    }
}

}  // namespace
}  // namespace clptooltest
