// End-to-end: clptool info, as text and as JSON, on files built here and on
// the bundled samples.
#include "harness.h"

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <variant>

namespace clptooltest {
namespace {

using clptest::Dib;
using clptest::Entry;

// A small strict JSON reader: enough to prove the output parses and to
// look at its values.
struct Json {
    // Tells which of the fields below holds the value. The default is Null, with false, 0 and
    // empty text beside it, and the parser counts on starting from that state.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;
    // A missing key yields one shared empty value instead of an exception, so lookups can be
    // chained. It reads as false, 0 or empty text, just like a present value of that kind; where
    // the difference matters, ask has().
    const Json& operator[](const std::string& key) const {
        static const Json none;
        auto it = fields.find(key);
        return it == fields.end() ? none : it->second;
    }
    bool has(const std::string& key) const { return fields.count(key) != 0; }
};

// A recursive descent parser: value() looks at the next character, picks the kind and calls itself
// for members and elements. The methods share the position i_ and return false at the first thing
// they cannot accept; after a failure the output may be half filled.
class JsonParser {
public:
    explicit JsonParser(const std::string& s) : s_(s) {}
    // Accepts exactly one value with white space around it. The last check refuses trailing text,
    // so two objects on one line do not pass. `out` must be freshly made, because strings and
    // arrays are appended to what it holds.
    bool parse(Json& out) {
        if (!value(out)) return false;
        space();
        return i_ == s_.size();
    }

private:
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Moves i_ only on a match, so value() can try one word after another from the same place.
    // compare() clips at the end of the text, so a cut word such as "tru" does not match. i_ must
    // not lie past the end, which value() has checked.
    bool literal(const char* word) {
        size_t n = std::strlen(word);
        if (s_.compare(i_, n, word) != 0) return false;
        i_ += n;
        return true;
    }
    // Expects i_ on the opening quote and leaves it just behind the closing one. The decoded bytes
    // are appended to `out`; text that ends before the closing quote is refused.
    bool string(std::string& out) {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        ++i_;
        while (i_ < s_.size()) {
            // Without the cast, bytes above 0x7F would be negative where char is signed, and the
            // check for control characters below would refuse them.
            unsigned char c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;  // control characters must be escaped
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i_ >= s_.size()) return false;
            char e = s_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (i_ + 4 > s_.size()) return false;
                // Four hex digits give a code of at most 0xFFFF, which is written out as UTF-8 in
                // one, two or three bytes. For example 00E9 takes the two-byte form: 0xC0 | 3 is
                // 0xC3 and 0x80 | 0x29 is 0xA9.
                unsigned cp = static_cast<unsigned>(std::stoul(s_.substr(i_, 4), nullptr, 16));
                i_ += 4;
                if (cp < 0x80) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    out += static_cast<char>(0xC0 | (cp >> 6));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (cp >> 12));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                }
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool value(Json& out) {
        space();
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c == '{') {
            out.kind = Json::Object;
            ++i_;
            space();
            // The empty object is settled before the loop, because the loop demands a key on each
            // turn. That also refuses a comma directly before the closing brace.
            if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
            for (;;) {
                space();
                std::string key;
                if (!string(key)) return false;
                space();
                if (i_ >= s_.size() || s_[i_++] != ':') return false;
                // This has to come before the next line, where fields[key] creates the entry and
                // would make any key look like a duplicate.
                if (out.fields.count(key)) return false;  // no duplicate keys
                if (!value(out.fields[key])) return false;
                space();
                if (i_ >= s_.size()) return false;
                if (s_[i_] == ',') { ++i_; continue; }
                if (s_[i_] == '}') return ++i_, true;
                return false;
            }
        }
        if (c == '[') {
            out.kind = Json::Array;
            ++i_;
            space();
            if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
            for (;;) {
                // The element is added first and then filled in place. The nested call works on
                // that element's own items, so the reference from back() stays valid while it
                // runs.
                out.items.emplace_back();
                if (!value(out.items.back())) return false;
                space();
                if (i_ >= s_.size()) return false;
                if (s_[i_] == ',') { ++i_; continue; }
                if (s_[i_] == ']') return ++i_, true;
                return false;
            }
        }
        if (c == '"') {
            out.kind = Json::String;
            return string(out.text);
        }
        // Of the three words only true has to set a value: false and null are already the defaults
        // of a fresh Json, and null leaves the kind as it is.
        if (literal("true")) { out.kind = Json::Bool; out.boolean = true; return true; }
        if (literal("false")) { out.kind = Json::Bool; return true; }
        if (literal("null")) return true;
        size_t start = i_;
        // Reads whole numbers only. In 12.5 it stops behind the 12, and the caller then refuses
        // the point, since it expects a comma, a closing bracket or the end. A character that
        // starts no value at all leaves i_ at `start` and is refused here.
        if (s_[i_] == '-') ++i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ == start) return false;
        out.kind = Json::Number;
        out.number = std::stod(s_.substr(start, i_ - start));
        return true;
    }
    // A reference, not a copy: the string must outlive the parser, so do not hand it a temporary
    // that ends before parse() is called.
    const std::string& s_;
    size_t i_ = 0;
};

// Parses the tool's output line by line. A bad line fails the test but is still added, so the
// result has as many items as the output has lines. Callers assert that number before they index.
std::vector<Json> jsonLines(const std::string& out) {
    std::vector<Json> objects;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        Json j;
        EXPECT_TRUE(JsonParser(line).parse(j)) << "not JSON: " << line;
        EXPECT_EQ(j.kind, Json::Object) << line;
        objects.push_back(std::move(j));
    }
    return objects;
}

fs::path sample(const std::string& name) { return sourceDir() / "samples" / name; }

// The probe's facts and the whole directory, as text.
TEST(ToolInfo, TextListsTheImageAndEveryEntry) {
    ToolRun r = clptool({"info", sample("several.clp").string()});
    ASSERT_EQ(r.code, 0) << describe(r);
    const std::string& o = r.out;
    // 64 pixels of 4 bits make rows of 32 bytes, and 48 of them make 1536.
    EXPECT_NE(o.find("several.clp: 64 x 48, 4 bits per pixel, compression None, 1536 bytes of pixels"), std::string::npos) << o;
    EXPECT_NE(o.find("5 entries"), std::string::npos) << o;
    // index, format number and name, length, offset, name field
    for (const char* row : {"0      2 CF_BITMAP                   32         449  \"\"",
                            "1      8 CF_DIB                    1640         481  \"DIB Bitmap\"",
                            "2  49306 registered                  14        2121  \"Rich Text Format\"",
                            "3      1 CF_TEXT                     37        2135  \"\"",
                            "4      8 CF_DIB                    5224        2172  \"DIB Bitmap\""})
        EXPECT_NE(o.find(row), std::string::npos) << "missing: " << row << "\n" << o;

    ToolRun rle = clptool({"info", sample("picture-rle8.clp").string(), sample("text.clp").string()});
    ASSERT_EQ(rle.code, 0) << describe(rle);
    // The size given is that of the unpacked pixels, 200 x 150 at one byte each, and not the
    // length of the RLE8 stream.
    EXPECT_NE(rle.out.find("200 x 150, 8 bits per pixel, compression RLE8, 30000 bytes of pixels"), std::string::npos);
    EXPECT_NE(rle.out.find("text.clp: "), std::string::npos);
    EXPECT_NE(rle.out.find(", 1 bit per pixel, compression None"), std::string::npos) << rle.out;
}

// One JSON object per file and line, good files and refused ones alike.
TEST(ToolInfo, JsonHasTheSameFacts) {
    TempDir dir;
    auto junk = dir.write("junk.clp", Bytes{'n', 'o', 't', ' ', 'c', 'l', 'p'});
    ToolRun r = clptool({"info", "--json", sample("several.clp").string(), junk.string(),
                         sample("picture-rle8.clp").string()});
    // The refused file sits between two good ones: it turns the exit code to 1, yet the file after
    // it must still be reported, hence the three lines expected below.
    EXPECT_EQ(r.code, 1) << describe(r);
    std::vector<Json> files = jsonLines(r.out);
    ASSERT_EQ(files.size(), 3u) << r.out;

    const Json& several = files[0];
    EXPECT_EQ(several["file"].text, sample("several.clp").string());
    EXPECT_TRUE(several["ok"].boolean);
    EXPECT_EQ(several["status"].text, "CLP_OK");
    EXPECT_EQ(several["width"].number, 64);
    EXPECT_EQ(several["height"].number, 48);
    EXPECT_EQ(several["bitsPerPixel"].number, 4);
    EXPECT_EQ(several["compression"].text, "None");
    EXPECT_EQ(several["imageSize"].number, 1536);
    EXPECT_EQ(several["formatCount"].number, 5);
    EXPECT_TRUE(several["directoryComplete"].boolean);
    const Json& entries = several["entries"];
    ASSERT_EQ(entries.items.size(), 5u);
    EXPECT_EQ(entries.items[2]["index"].number, 2);
    // The same number that the text report shows in decimal as 49306.
    EXPECT_EQ(entries.items[2]["format"].number, 0xC09A);
    EXPECT_EQ(entries.items[2]["usualName"].text, "registered");
    EXPECT_EQ(entries.items[2]["formatName"].text, "Rich Text Format");
    EXPECT_EQ(entries.items[2]["length"].number, 14);
    EXPECT_EQ(entries.items[2]["offset"].number, 2121);
    EXPECT_EQ(entries.items[4]["usualName"].text, "CF_DIB");

    const Json& bad = files[1];
    EXPECT_FALSE(bad["ok"].boolean);
    EXPECT_EQ(bad["status"].text, "CLP_BAD_FORMAT");
    EXPECT_EQ(bad["reason"].text, "not a clipboard file (CLP_BAD_FORMAT)");
    // Asked through has(), because a width that is absent would read as 0 and could not be told
    // from a width of 0.
    EXPECT_FALSE(bad.has("width"));
    EXPECT_FALSE(bad["clipboardMagic"].boolean);

    EXPECT_EQ(files[2]["compression"].text, "RLE8");
}

// Format names are raw bytes: quotes, control bytes and bytes above 0x7F
// still make valid JSON and readable text.
TEST(ToolInfo, OddFormatNamesStayValid) {
    // Two pixels of 3 bytes are 6, padded to 8 for the row; two rows make the 16 bytes.
    Bytes dib = clptest::dibPayload(Dib{2, 2, 24, 0, 0, 0, 0, 0, 40, {}, Bytes(16, 0x7F), {}});
    std::string name = "Say \"hi\"\\\t\x01\xE9";
    TempDir dir;
    auto in = dir.write("odd.clp", clptest::buildClipboardFile({Entry{CF_DIB, name, dib, {}, {}}}));
    ToolRun j = clptool({"info", "--json", in.string()});
    ASSERT_EQ(j.code, 0) << describe(j);
    std::vector<Json> files = jsonLines(j.out);
    ASSERT_EQ(files.size(), 1u);
    // The byte 0xE9 must come out as the character U+00E9, which is C3 A9 in UTF-8. The check is
    // on the parsed text, so it holds whether the tool writes that character as an escape or as
    // raw UTF-8.
    EXPECT_EQ(files[0]["entries"].items[0]["formatName"].text, "Say \"hi\"\\\t\x01\xC3\xA9");

    ToolRun t = clptool({"info", in.string()});
    ASSERT_EQ(t.code, 0) << describe(t);
    // In the text report the quote, the backslash, the control bytes and the high byte each appear
    // as \x and two hex digits, so a quote inside the name cannot be taken for the end of the
    // field.
    EXPECT_NE(t.out.find("\"Say \\x22hi\\x22\\x5C\\x09\\x01\\xE9\""), std::string::npos) << t.out;
}

// Refusals: the reason in words, and as much of the directory as there is.
TEST(ToolInfo, RefusedFilesSayWhyAndShowWhatIsThere) {
    Bytes payload = clptest::dibPayload(Dib{2, 2, 24, 0, 0, 0, 0, 0, 40, {}, Bytes(16, 0), {}});
    // The last argument makes the header claim five entries although two are given; the report on
    // this file further down must name both numbers.
    Bytes cut = clptest::buildClipboardFile({Entry{2, "Bitmap", Bytes(8, 1), {}, {}},
                                             Entry{3, "Picture", Bytes(8, 2), {}, {}}}, 5);
    cut.resize(4 + 2 * 89 + 7);  // two whole entries of five, then the file ends
    struct Case {
        const char* name;
        Bytes bytes;
        const char* text;     // in the text report
        const char* status;   // in the JSON, and in the text report only under --verbose
        bool complete;
    } cases[] = {
        {"cut.clp", cut, "refused: truncated file", "CLP_READ_FAILED", false},
        {"others.clp", clptest::buildClipboardFile({Entry{2, "Bitmap", Bytes(8, 1), {}, {}}}),
         "refused: no bitmap or text entry", "CLP_BAD_FORMAT", true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = dir.write(c.name, c.bytes);
        ToolRun t = clptool({"info", in.string()});
        EXPECT_EQ(t.code, 1);
        EXPECT_NE(t.out.find(in.string() + ": " + c.text), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("CF_BITMAP"), std::string::npos) << t.out;
        // The plain report gives the reason in words alone. The status code belongs to --verbose,
        // which is checked next, and to the JSON.
        EXPECT_EQ(t.out.find("CLP_"), std::string::npos) << t.out;
        ToolRun verbose = clptool({"info", "--verbose", in.string()});
        EXPECT_NE(verbose.out.find(std::string(" (") + c.status + ")"), std::string::npos) << verbose.out;
        ToolRun j = clptool({"info", "--json", in.string()});
        EXPECT_EQ(j.code, 1);
        std::vector<Json> files = jsonLines(j.out);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0]["status"].text, c.status);
        EXPECT_EQ(files[0]["directoryComplete"].boolean, c.complete);
    }
    // Uses the file that the loop wrote, which is still there because the directory was made
    // outside the loop.
    ToolRun cutText = clptool({"info", (dir / "cut.clp").string()});
    EXPECT_NE(cutText.out.find("5 entries, of which 2 are present"), std::string::npos) << cutText.out;

    // A file that cannot be opened still gets its JSON line on stdout, so a script reading the
    // output finds one object for each name it passed.
    ToolRun missing = clptool({"info", "--json", (dir / "absent.clp").string()});
    EXPECT_EQ(missing.code, 1);
    std::vector<Json> files = jsonLines(missing.out);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["reason"].text, "no such file");
    EXPECT_EQ(files[0]["status"].text, "CLP_OPEN_FAILED");
}

}  // namespace
}  // namespace clptooltest
