// decode: clipboard files to PNG or BMP images through the filter's load.
#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "cli.h"
#include "clpdir.h"
#include "inputfile.h"
#include "outputfile.h"
#include "commands.h"
#include "filterhost.h"
#include "entrydata.h"
#include "inputlimits.h"
#include "messages.h"
#include "commandsteps.h"
#include "platform.h"
#include "rowoutput.h"
#include "textcodec.h"
#include "zkembed.h"

namespace clptool {

namespace {

// What the filter is handed: the file under the name the kernel opens (the
// file itself, or a view of it holding one entry), and, where known, the
// entry it will describe, as stored in the file.
struct Source {
    std::filesystem::path path;
    ZkFileName kernelName = nullptr;
    const Directory* whole = nullptr;     // the file itself: its directory, read once
    std::optional<DirectoryEntry> entry;  // of a view
    uint64_t fileSize = 0;
    bool sizeKnown = false;  // fileSize is the size of a regular file
    // --all: the pixels the run may still decode. One file of many entries,
    // each small and within the limit, could otherwise ask for a picture of
    // the limit's size over and over (they may all share one payload).
    uint64_t* pixelsLeft = nullptr;
};

// Probe, load and write one clipboard file whose first image entry is wanted.
// `what` names the input in messages.
Outcome decodeFirst(const FilterModule& module, Source src, const std::filesystem::path& output,
                    const DecodeOptions& options, const std::string& what, bool magicKnownOk) {
    const std::string outName = shownName(output, true);
    OutputFile out;
    bool skipped = false;
    if (IoResult r = out.prepare(output, options.rules, skipped); !r) return refused(outName, r.error);
    if (skipped) return skippedOutput(outName);
    const std::filesystem::path& input = src.path;
    auto probeRefusal = [&](int32_t status) {
        // A file shorter than the header is refused as truncated, whatever its first word.
        const bool magicOk = magicKnownOk || !src.whole || src.whole->magicOk || !src.whole->headerComplete;
        Refusal r = refusalFor(status, Stage::Probe, magicOk);
        // About the whole file: not for one entry of --all, whose view is a file of that entry alone.
        if (status == CLP_BAD_FORMAT && !magicKnownOk && src.whole) {
            const Directory& dir = *src.whole;
            if (magicOk) r.reason = withUndrawableHint(r.reason, dir);
            if (isNtClipboardFile(dir)) r.reason = kNtClipboardRefusal + statusSuffix(status);
            if (!magicOk)
                if (const std::string hint = notClipboardHint(input); !hint.empty()) r.reason += ": " + hint;
        }
        return r;
    };
    const CheckedInput checked = checkBeforeLoad(module, input, src.whole, src.kernelName, src.entry, src.fileSize, src.sizeKnown,
                                                 options.maxPixels, src.pixelsLeft, probeRefusal);
    if (checked.refusal) return refused(what, checked.refusal->reason, checked.refusal->exitCode);
    const ImageDescription& d = checked.description;
    // The load hands over no resolution: the DIB header has it.
    int32_t xPpm = 0, yPpm = 0;
    if (checked.dib.read && checked.dib.xPelsPerMeter > 0 && checked.dib.yPelsPerMeter > 0) {
        xPpm = checked.dib.xPelsPerMeter;
        yPpm = checked.dib.yPelsPerMeter;
    }

    // One path for every output: the rows go to it as they arrive.
    std::unique_ptr<ImageOutput> image = makeImageOutput(out, options.kind, options.pngLevel, xPpm, yPpm);
    LoadResult load = loadImage(module, src.kernelName, d, *image);
    IoResult written = load.ok ? load.streamed : IoResult{};
    if (load.ok && written) written = image->finish();
    if (!load.ok || !written) image->discard();
    if (!load.ok) return refused(what, load.refusal.reason, load.refusal.exitCode);
    if (written.skipped) return skippedOutput(outName);
    if (!written)
        return refused(written.output ? outName : what, written.error, written.internal ? EXIT_INTERNAL : EXIT_REFUSED);
    Outcome o;
    o.produced = 1;
    // Status lines go to stderr: stdout carries only what was asked for.
    if (statusShown())
        o.err = what + " -> " + outName + " (" + describeSize(load.width, load.height, load.bitsPerPixel) + ")\n";
    return o;
}

// out/pic.png with index 3 becomes out/pic-3.png. The number is the directory index, so the files
// of one run have gaps where entries are not images.
std::filesystem::path numberedOutput(const std::filesystem::path& output, uint32_t index) {
    auto name = output.stem();
    name += "-" + std::to_string(index);
    name += output.extension();
    return output.parent_path() / name;
}

// An entry the filter does not draw itself, drawn through it by the
// kernel's host layer (DrawnView): `entry`, or what a file the filter draws
// nothing of is drawn by when null. With --all the output is numbered by the
// entry drawn.
Outcome decodeDrawn(const FilterModule& module, const std::filesystem::path& input, const Directory& dir,
                    std::filesystem::path output, const DecodeOptions& options, const std::string& name,
                    const DirectoryEntry* entry, uint64_t* pixelsLeft = nullptr) {
    DrawnView drawn;
    std::string why;
    const std::string label = entry ? name + ": " + entryLabel(*entry) : name;
    // With --all, what is left of the run's pixels bounds the picture before it is read.
    const uint64_t limit = pixelsLeft && options.maxPixels ? std::max<uint64_t>(*pixelsLeft, 1) : options.maxPixels;
    if (!drawn.open(input, entry ? static_cast<int32_t>(entry->index) : -1, limit, why)) {
        // The label names the entry already.
        return refused(label, entry ? withoutLabel(*entry, why) : why);
    }
    if (options.all && !entry) output = numberedOutput(output, drawn.sourceIndex());
    const std::string what = entry ? label
                                   : name + ": " + (drawn.sourceIndex() < dir.entries.size()
                                                        ? entryLabel(dir.entries[drawn.sourceIndex()])
                                                        : "entry " + std::to_string(drawn.sourceIndex()));
    return decodeFirst(module, Source{input, drawn.name(), nullptr, drawn.entry(), 0, false, pixelsLeft}, output, options,
                       entry || options.all ? what : name, true);
}

Outcome decodeAll(const FilterModule& module, const std::filesystem::path& input, const Directory& dir,
                  const std::filesystem::path& output, const DecodeOptions& options, const std::string& name) {
    if (!dir.readable) return refused(name, openFailureReason(input));
    if (!dir.headerComplete) return refused(name, refusalFor(CLP_READ_FAILED, Stage::Probe).reason);
    if (isNtClipboardFile(dir)) return refused(name, kNtClipboardRefusal + statusSuffix(CLP_BAD_FORMAT));
    if (!dir.magicOk) return refused(name, refusalFor(CLP_BAD_FORMAT, Stage::Probe, false).reason);
    if (!dir.complete)
        return refused(name, "truncated file: the directory ends after " +
                                 std::to_string(dir.entries.size()) + " of " +
                                 std::to_string(dir.formatCount) + " entries" + statusSuffix(CLP_READ_FAILED));
    std::vector<const DirectoryEntry*> wanted;
    if (options.entry >= 0) {
        if (static_cast<size_t>(options.entry) >= dir.entries.size())
            return refused(name, "no entry " + std::to_string(options.entry) + " (the directory has " +
                                     std::to_string(dir.entries.size()) + ")");
        const DirectoryEntry& e = dir.entries[static_cast<size_t>(options.entry)];
        if (drawnByView(e) && !isImageEntry(e)) return decodeDrawn(module, input, dir, output, options, name, &e);
        if (!isImageEntry(e)) {
            const std::string writer = isTextFormat(e.format)
                                           ? "'clptool text --entry " + std::to_string(e.index) + "' writes it as UTF-8"
                                           : "'clptool extract' writes it as a file";
            return refused(name, entryLabel(e) + " is not an entry decode draws; " + writer);
        }
        wanted.push_back(&e);
    }
    for (const auto& e : dir.entries)
        if (options.entry < 0 && isImageEntry(e)) wanted.push_back(&e);
    // Where the filter draws nothing, every picture the host layer draws.
    if (options.entry < 0 && wanted.empty())
        for (const auto& e : dir.entries)
            if (zkEmbedIsPicture(e.format, e.name.c_str())) wanted.push_back(&e);
    if (wanted.empty()) {
        if (drawnByHostLayer(dir)) return decodeDrawn(module, input, dir, output, options, name, nullptr);
        return refused(name, withUndrawableHint(refusalFor(CLP_BAD_FORMAT, Stage::Probe, true).reason, dir));
    }

    EntryView view(input);
    uint64_t pixelsLeft = options.maxPixels;
    Outcome all;
    for (const DirectoryEntry* e : wanted) {
        const std::string what = name + ": entry " + std::to_string(e->index) + " (" +
                                 formatNumberName(e->format) + ")";
        const auto to = options.entry >= 0 ? output : numberedOutput(output, e->index);
        if (!isImageEntry(*e)) {
            Outcome o = decodeDrawn(module, input, dir, to, options, name, e, &pixelsLeft);
            all.out += o.out;
            all.err += o.err;
            all.produced += o.produced;
            all.exitCode = std::max(all.exitCode, o.exitCode);
            continue;
        }
        Source single{input, view.select(*e), nullptr, *e, dir.fileSize, dir.sizeKnown, &pixelsLeft};
        if (!single.kernelName) {
            Outcome o = refused(what, "out of memory", EXIT_INTERNAL);
            all.err += o.err;
            all.exitCode = std::max(all.exitCode, o.exitCode);
            continue;
        }
        Outcome o = decodeFirst(module, single, to, options, what, true);
        all.out += o.out;
        all.err += o.err;
        all.produced += o.produced;
        all.exitCode = std::max(all.exitCode, o.exitCode);
    }
    return all;
}

const OptionRule kDecodeOptions[] = {
    {"output", 'o', true},   {"all", 0, false},   {"jobs", 'j', true},       {"level", 0, true},
    {"entry", 0, true},      {"format", 0, true}, {"module", 0, true},       {"no-clobber", 'n', false},
    {"verbose", 'v', false}, {"quiet", 'q', false}, {"help", 'h', false}, {"max-pixels", 0, true},
    {"no-sync", 0, false},
};

}  // namespace

Outcome decodeFile(const FilterModule& module, const std::filesystem::path& input,
                   const std::filesystem::path& output, const DecodeOptions& options) {
    const std::string name = shownName(input, false);
    InputFile in;
    if (IoResult r = in.open(input, Expect::ClipboardFile); !r)
        return refused(name, r.error, r.internal ? EXIT_INTERNAL : EXIT_REFUSED);
    // Read once: every step below takes its facts from here, and the probe
    // of the whole file its open.
    const Directory dir = readDirectory(in.path());
    Outcome o;
    if (options.all || options.entry >= 0)
        o = decodeAll(module, in.path(), dir, output, options, name);
    // The filter's choice first; a file it draws nothing of is drawn by what the host layer draws of it.
    else if (drawnByHostLayer(dir))
        o = decodeDrawn(module, in.path(), dir, output, options, name, nullptr);
    else
        o = decodeFirst(module, Source{in.path(), platform::kernelFileName(in.path()), &dir, std::nullopt, 0, false, nullptr},
                        output, options, name, false);
    if (!in.note().empty()) o.err = "clptool: " + name + ": note: " + in.note() + "\n" + o.err;
    return o;
}

int commandDecode(const std::vector<std::string>& args, const std::filesystem::path& modulePath) {
    ParsedArgs p = parseArgs(args, kDecodeOptions);
    if (helpAsked(p, "decode")) return EXIT_OK;
    if (!p.error.empty()) return usageError("decode", p.error);
    std::string badVerbosity;
    if (!chooseVerbosity(p, badVerbosity)) return usageError("decode", badVerbosity);
    BatchPlan plan;
    if (!planBatch(p, "decode", plan)) return usageError("decode", plan.error);
    DecodeOptions options;
    options.all = p.has("all");
    if (const std::string* entry = p.value("entry")) {
        auto n = parseNumber(*entry, 0, 65534);
        if (!n) return usageError("decode", "--entry takes a directory index from 0 to 65534, not '" + *entry + "'");
        if (options.all) return usageError("decode", "--entry and --all: choose one");
        options.entry = *n;
    }
    options.kind = plan.kind;
    if (options.all && !plan.batch && isStdioName(plan.outputs[0]))
        return usageError("decode", "--all writes a file for each entry, which cannot go to the standard output");
    std::string badLimit;
    if (!pixelLimitFrom(p, options.maxPixels, badLimit)) return usageError("decode", badLimit);
    if (const std::string* level = p.value("level")) {
        auto n = parseNumber(*level, 0, 9);
        if (!n) {
            std::fprintf(stderr, "clptool decode: --level takes 0 to 9, not '%s'\n", level->c_str());
            return EXIT_USAGE;
        }
        options.pngLevel = static_cast<int>(*n);
    }
    if (plan.kind == ImageKind::Png && !pngSupported()) {
        std::fputs("clptool decode: this clptool was built without PNG support; write .bmp "
                   "(--format bmp) instead\n", stderr);
        return EXIT_USAGE;
    }

    FilterModule module;
    if (!loadChosenModule(p, modulePath, module)) return EXIT_INTERNAL;
    options.rules = outputRules(plan, p, false);
    return runPlan(plan, "decoding", "decoded", [&](size_t i) {
        return decodeFile(module, plan.inputs[i], plan.outputs[i], options);
    });
}

}  // namespace clptool
