// info: what the probe says of each file, and its directory.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "cli.h"
#include "clpdir.h"
#include "commands.h"
#include "filterhost.h"
#include "entrydata.h"
#include "extract.h"
#include "inputlimits.h"
#include "json.h"
#include "messages.h"
#include "inputfile.h"
#include "commandsteps.h"
#include "platform.h"
#include "zkembed.h"

namespace clptool {

namespace {

// A format name as printable text: other bytes as \xNN.
std::string printable(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        // Without the unsigned step a byte of 0xFF could be widened to -1 and print as FFFFFFFF
        // instead of FF.
        const auto b = static_cast<unsigned char>(c);
        // Quotes and backslashes are escaped too, because the listing puts the name in quotes and
        // uses the backslash for its own escapes: a"b comes out as a\x22b.
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            out += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", b);
            out += buf;
        }
    }
    return out;
}

std::string pad(std::string text, size_t width, bool right = false) {
    // Text wider than its column is returned whole: the row shifts, but no value is cut.
    if (text.size() >= width) return text;
    return right ? std::string(width - text.size(), ' ') + text : text + std::string(width - text.size(), ' ');
}

// All that gather learns of one file, from which both reports are made. When ok is true the
// probe's description holds, otherwise refusal says why not. drawnEntry and described are not set
// together, because gather returns as soon as it has a drawn entry.
struct Facts {
    ProbeResult probe;
    Directory dir;
    Refusal refusal;
    bool ok = false;
    const DirectoryEntry* described = nullptr;  // the entry the probe describes
    DibFacts dib;                               // its header, when a bitmap
    // Where the filter draws nothing: the entry decode draws instead, by index.
    std::optional<uint32_t> drawnEntry;
    bool drawnAsText = false;
    std::string kindHint;  // no clipboard file: what it is instead, where its first bytes say
};

// Reads the directory first, since the later steps depend on it. An impossible length ends the
// work before any probe; a file for the host layer is probed through its drawn view; everything
// else, and a view that fails, goes to the probe of the file itself. So a failed drawing still
// ends with a status and a refusal from that last probe.
Facts gather(const FilterModule& module, const std::filesystem::path& input) {
    Facts f;
    f.dir = readDirectory(input);
    if (f.dir.readable && f.dir.headerComplete && !f.dir.magicOk) f.kindHint = notClipboardHint(input);
    // The probe reads a text entry whole: a length the file cannot hold is
    // refused before the probe allocates for it.
    if (const DirectoryEntry* e = f.dir.sizeKnown ? firstImageEntry(f.dir) : nullptr)
        if (auto why = payloadRefusal(*e, f.dir.fileSize, nullptr, nullptr, false)) {
            // No probe has run, so its result is filled in by hand; with opened left false, the
            // JSON status would be that of a file that could not be opened.
            f.probe.opened = true;
            f.probe.status = CLP_READ_FAILED;
            f.refusal = Refusal{*why, EXIT_REFUSED};
            return f;
        }
    // A file the filter draws nothing of is described as decode draws it:
    // its first picture, else its best text.
    if (f.dir.magicOk && drawnByHostLayer(f.dir)) {
        // drawn must stay in scope until the probe has run on the name it gives. A reason left in
        // why is dropped, as the probe further down finds the refusal to report.
        DrawnView drawn;
        std::string why;
        if (drawn.open(input, -1, 0, why)) {
            f.probe = probeFile(module, drawn.name());
            f.ok = f.probe.opened && f.probe.status == CLP_OK;
            if (f.ok) {
                f.drawnEntry = drawn.sourceIndex();
                f.drawnAsText = drawn.isText();
                return f;
            }
        }
    }
    f.probe = probeFile(module, f.dir);
    if (!f.probe.opened) {
        f.refusal = Refusal{openFailureReason(input), EXIT_REFUSED};
    } else if (f.probe.status != CLP_OK) {
        // With an incomplete header there is no whole magic to judge, so it is passed as good and
        // the status alone decides the wording.
        const bool magicOk = f.dir.headerComplete ? f.dir.magicOk : true;
        f.refusal = refusalFor(f.probe.status, Stage::Probe, magicOk);
        // The hint speaks of a clipboard file's entries, so it is added only where the magic shows
        // that it is one.
        if (f.probe.status == CLP_BAD_FORMAT && f.dir.magicOk)
            f.refusal.reason = withUndrawableHint(f.refusal.reason, f.dir);
    } else {
        f.ok = true;
    }
    // The probe does not name NT clipboard files; say what they are.
    if (!f.ok && f.probe.opened && isNtClipboardFile(f.dir))
        f.refusal.reason = kNtClipboardRefusal + statusSuffix(f.probe.status);
    if (f.ok && f.dir.magicOk) {
        // Reached only after the probe of the file itself succeeded, so the header facts belong to
        // the picture just described.
        f.described = firstImageEntry(f.dir);
        if (f.described) f.dib = f.described->dib;
    }
    return f;
}

// The probe's words, with what the DIB header says where the probe is terse:
// its own compression, which way up it is, its resolution.
std::string describedImage(const Facts& f) {
    const ImageDescription& d = f.probe.description;
    std::string compression = f.probe.compression;
    // The DIB header's own compression replaces the probe's word when the header has such a field.
    if (f.dib.read && f.dib.hasCompression) compression = dibCompressionName(f.dib.compression, f.dib.os2);
    // A negative height means top-down rows and is shown without its sign. It is widened before
    // the negation because -2147483648 has no positive counterpart in 32 bits.
    std::string out = describeSize(d.width, d.height < 0 ? -static_cast<int64_t>(d.height) : d.height,
                                   d.bitsPerPixel);
    if (d.height < 0) out += " (top-down)";
    out += ", compression " + compression + ", " + std::to_string(d.imageSize) + " bytes of pixels\n";
    // One known direction is enough for the line to appear.
    if (f.dib.read && (f.dib.xPelsPerMeter > 0 || f.dib.yPelsPerMeter > 0))
        out += "  resolution " + resolutionText(f.dib.xPelsPerMeter, f.dib.yPelsPerMeter) + "\n";
    return out;
}

// What clptool makes of an entry besides extract's file: "decode --entry N"
// draws it, "text --entry N" writes it.
std::string usesText(const DirectoryEntry& e) {
    // The uses are bits and may be combined: an entry with both gives ", decode, text", one with
    // neither adds nothing to its row.
    const int32_t uses = zkEmbedEntryUses(e.format, e.name.c_str());
    std::string out;
    if (uses & ZK_EMBED_USE_PICTURE) out += ", decode";
    if (uses & ZK_EMBED_USE_TEXT) out += ", text";
    return out;
}

std::string usesJson(const DirectoryEntry& e) {
    const int32_t uses = zkEmbedEntryUses(e.format, e.name.c_str());
    std::string out = "[";
    if (uses & ZK_EMBED_USE_PICTURE) out += "\"picture\"";
    // A length above 1 means that something already follows the bracket, so the comma appears only
    // between two items; an entry without uses gives [].
    if (uses & ZK_EMBED_USE_TEXT) out += std::string(out.size() > 1 ? "," : "") + "\"text\"";
    return out + "]";
}

// Adds detail for as long as the file supports it: the verdict comes first, then the report ends
// early at an unreadable or short header, at a wrong first word, or at a directory without
// entries.
std::string textReport(const std::string& name, const Facts& f) {
    std::string out = name + ": ";
    if (f.ok) {
        out += describedImage(f);
        // The drawn index is used as a position in the entries; at() throws if it lies outside
        // instead of reading past the end.
        if (f.drawnEntry)
            out += "  drawn from " + entryLabel(f.dir.entries.at(*f.drawnEntry)) +
                   (f.drawnAsText ? " as text" : " as a picture") + " (no CF_DIB or CF_TEXT entry)\n";
    } else {
        out += "refused: " + f.refusal.reason + "\n";
    }
    if (!f.dir.readable || !f.dir.headerComplete) return out;
    if (!f.dir.magicOk) {
        char buf[64];
        // The word is little-endian, so a PNG, which starts with the bytes 89 50, shows 0x5089.
        std::snprintf(buf, sizeof buf, "  first word 0x%04X, not 0xC350", f.dir.magic);
        return out + buf + (f.kindHint.empty() ? "" : ": " + f.kindHint) + "\n";
    }
    out += "  " + std::to_string(f.dir.formatCount) +
           (f.dir.formatCount == 1 ? " entry" : " entries");
    // formatCount is what the header claims and entries what was found: a count of 5 with 3 found
    // reads "5 entries, of which 3 are present".
    if (!f.dir.complete)
        out += ", of which " + std::to_string(f.dir.entries.size()) +
               " are present (the file ends inside the directory)";
    out += "\n";
    if (f.dir.entries.empty()) return out;
    out += "  index  format                        length      offset  name  -> extract writes, what else takes it\n";
    // Problems are gathered during the loop and printed after the table, so that its rows stay
    // together.
    std::string problems;
    for (const DirectoryEntry& e : f.dir.entries) {
        if (std::string why = payloadProblem(e); !why.empty())
            problems += "  " + entryLabel(e) + ": " + why + "\n";
        // Negative lengths and offsets are shown as "damaged" here, while the JSON report passes
        // on the numbers themselves.
        out += "  " + pad(std::to_string(e.index), 5, true) + "  " +
               pad(std::to_string(e.format), 5, true) + " " + pad(formatNumberName(e.format), 18) +
               " " + pad(e.length < 0 ? "damaged" : std::to_string(e.length), 11, true) + " " +
               pad(e.offset < 0 ? "damaged" : std::to_string(e.offset), 11, true) + "  \"" + printable(e.name) + "\"  -> " +
               extractName(e) + usesText(e) + "\n";
    }
    return out + problems;
}

// Which keys appear depends on the outcome: size and compression only on success, reason only on
// refusal, entries only for a file with the clipboard magic. A consumer has to look at "ok" and
// "clipboardMagic" first.
std::string jsonReport(const std::string& name, const Facts& f) {
    json::Object o;
    o.str("file", name);
    o.boolean("ok", f.ok);
    o.str("status", f.probe.opened ? statusName(f.probe.status) : statusName(CLP_OPEN_FAILED));
    if (f.ok) {
        const ImageDescription& d = f.probe.description;
        // The height keeps its sign, so a top-down picture has a negative one here, unlike in the
        // text report.
        o.num("width", d.width).num("height", d.height).num("bitsPerPixel", d.bitsPerPixel);
        o.str("compression", f.probe.compression).unum("imageSize", d.imageSize);
        if (f.drawnEntry) o.num("drawnEntry", *f.drawnEntry).str("drawnAs", f.drawnAsText ? "text" : "picture");
        // gather does not fill in the header facts for a drawn entry, so these keys describe a
        // bitmap that the probe took from the file itself.
        if (f.dib.read) {
            o.str("dibCompression", dibCompressionName(f.dib.compression, f.dib.os2)).boolean("topDown", f.dib.height < 0);
            o.num("xPelsPerMeter", f.dib.xPelsPerMeter).num("yPelsPerMeter", f.dib.yPelsPerMeter);
        }
    } else {
        o.str("reason", f.refusal.reason);
    }
    if (f.dir.readable && f.dir.headerComplete) {
        o.num("magic", f.dir.magic).boolean("clipboardMagic", f.dir.magicOk);
        if (f.dir.magicOk) {
            o.num("formatCount", f.dir.formatCount).boolean("directoryComplete", f.dir.complete);
            std::string entries = "[";
            for (const DirectoryEntry& e : f.dir.entries) {
                if (entries.size() > 1) entries += ',';
                json::Object j;
                j.num("index", e.index).num("format", e.format).str("usualName", formatNumberName(e.format));
                // quoteBytes already returns a quoted value, hence raw; str would quote it a
                // second time.
                j.raw("formatName", json::quoteBytes(e.name)).num("length", e.length).num("offset", e.offset);
                j.str("extractName", extractName(e));
                j.raw("uses", usesJson(e));
                if (std::string why = payloadProblem(e); !why.empty()) j.str("problem", why);
                entries += j.done();
            }
            entries += "]";
            o.raw("entries", entries);
        }
    }
    return o.done() + "\n";
}

const OptionRule kInfoOptions[] = {{"json", 0, false},   {"jobs", 'j', true},     {"module", 0, true},
                                   {"verbose", 'v', false}, {"quiet", 'q', false},
                                   {"help", 'h', false}};

}  // namespace

Outcome infoFile(const FilterModule& module, const std::filesystem::path& input, bool json) {
    const std::string name = shownName(input, false);
    InputFile in;
    if (IoResult r = in.open(input, Expect::ClipboardFile); !r) {
        // The refusal starts out as a message for stderr. When the input is at fault it moves to
        // the report instead, so that it appears once, in the place of the file's listing.
        Outcome o = refused(name, r.error, r.internal ? EXIT_INTERNAL : EXIT_REFUSED);
        // Listed as the filter's refusals are; what is not the file's fault also on stderr.
        if (!r.internal) o.err.clear();
        // JSON gives an object for either kind of failure; the plain report leaves an internal one
        // to stderr alone.
        if (json) {
            json::Object j;
            j.str("file", name)
                .boolean("ok", false)
                .str("status", statusName(in.empty() ? CLP_READ_FAILED : CLP_OPEN_FAILED))
                .str("reason", r.error);
            o.out = j.done() + "\n";
        } else if (!r.internal) {
            o.out = name + ": refused: " + r.error + "\n";
        }
        return o;
    }
    // The work is done on in.path(), which can differ from what the user typed, so the reports
    // carry name instead. in has to live until the report is made.
    Facts f = gather(module, in.path());
    Outcome o;
    o.exitCode = f.ok ? EXIT_OK : f.refusal.exitCode;
    o.out = json ? jsonReport(name, f) : textReport(name, f);
    // The note goes to err, apart from the report, so JSON output stays parseable.
    if (!in.note().empty()) o.err = "clptool: " + name + ": note: " + in.note() + "\n" + o.err;
    return o;
}

int commandInfo(const std::vector<std::string>& args, const std::filesystem::path& modulePath) {
    ParsedArgs p = parseArgs(args, kInfoOptions);
    // Help is looked at before the parse error, so asking for it works even beside a mistaken
    // option.
    if (helpAsked(p, "info")) return EXIT_OK;
    if (!p.error.empty()) return usageError("info", p.error);
    if (p.positional.empty()) return usageError("info", "needs at least one file");
    unsigned workers = 1;
    std::string badCount;
    if (!workerCount(p, workers, badCount)) return usageError("info", badCount);
    const bool json = p.has("json");
    std::string badVerbosity;
    if (!chooseVerbosity(p, badVerbosity)) return usageError("info", badVerbosity);
    // Set once, before the batch starts its workers.
    if (json) showStatusNames(true);
    std::vector<std::filesystem::path> inputs;
    for (const auto& a : p.positional) inputs.push_back(platform::pathFromUtf8(a));

    // Loaded only after the arguments have passed, so a usage error costs no module load; the one
    // module then serves all the files.
    FilterModule module;
    if (!loadChosenModule(p, modulePath, module)) return EXIT_INTERNAL;
    // `info ... | head` ends once head has read its fill.
    resultsAreTheWork();
    // The lambdas hold module and inputs by reference, which works because the batch hands back
    // its summary before either goes out of scope. Once the results are lost, the files still
    // waiting return an empty outcome without being opened.
    BatchSummary s = runBatch(
        inputs.size(), shareThreads(workers, inputs.size()),
        [&](size_t i) { return resultsLost() ? Outcome{} : infoFile(module, inputs[i], json); },
        [&](size_t i) { return platform::pathToUtf8(inputs[i]); }, "reading");
    // Files skipped after the loss report no failure of their own, so the code is raised to at
    // least EXIT_REFUSED; a higher one from the batch is kept.
    return resultsLost() ? std::max(s.exitCode, static_cast<int>(EXIT_REFUSED)) : s.exitCode;
}

}  // namespace clptool
