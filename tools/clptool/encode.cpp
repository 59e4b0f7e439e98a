// encode: PNG or BMP images to clipboard files through the filter's save.
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "cli.h"
#include "clpdib.h"
#include "commands.h"
#include "filterhost.h"
#include "inputfile.h"
#include "inputlimits.h"
#include "outputfile.h"
#include "messages.h"
#include "mono.h"
#include "commandsteps.h"
#include "platform.h"
#include "progress.h"
#include "zkhost.h"
#include "zkservices.h"

namespace clptool {

namespace {

// The depth a save keeps when none is asked for: the source's, where the
// filter writes it; 24 bits for the deep ones.
int defaultDepth(int sourceBits) {
    switch (sourceBits) {
    case 1:
    case 4:
    case 8:
    case 24: return sourceBits;
    // Any depth outside the list ends here too, so a 16-bit or 32-bit source is saved at 24 bits
    // and the result is always a depth that --bpp would accept.
    default: return 24;
    }
}

// Each row holds a long name, its one-letter form (0 for none) and whether a value follows. The
// names must match the strings that commandEncode looks up.
const OptionRule kEncodeOptions[] = {
    {"output", 'o', true},   {"bpp", 0, true},      {"rle", 0, false},         {"background", 0, true},
    {"jobs", 'j', true},     {"module", 0, true},   {"format", 0, true},       {"force", 'f', false},
    {"no-clobber", 'n', false}, {"verbose", 'v', false}, {"no-dither", 0, false}, {"help", 'h', false},
    {"quiet", 'q', false},   {"max-pixels", 0, true},   {"no-sync", 0, false},      {"no-auto-orient", 0, false},
};

// What an uncompressed 8-bit file of the picture takes: header, entry,
// bitmap header, full colour table and rows.
uint64_t uncompressedSize8(int64_t width, int64_t height) {
    // The height is widened before the multiplication, so a large picture doesn't overflow. For
    // 160 x 120 the rows take 160 * 120 = 19200 bytes and the fixed parts 1157, together 20357.
    return 4 + 89 + 40 + 1024 + static_cast<uint64_t>(height) * clpDibStride(static_cast<uint64_t>(width), 8);
}

}  // namespace

// Settles the output before the input is opened, so a skipped or refused output costs no decoding.
// The image is then read, reduced to one bit if needed, saved to the path that OutputFile gives,
// and committed. Every early return names the file at fault, the input or the output.
Outcome encodeFile(const FilterModule& module, const std::filesystem::path& input,
                   const std::filesystem::path& output, const EncodeOptions& options) {
    const std::string name = shownName(input, false);
    const std::string outName = shownName(output, true);
    OutputFile out;
    bool skipped = false;
    if (IoResult r = out.prepare(output, options.rules, skipped); !r) return refused(outName, r.error);
    if (skipped) return skippedOutput(outName);
    std::error_code ec;
    // A stdio name is no path on disk, so it passes this check. With the error code given,
    // exists() doesn't throw; a path it can't examine counts as missing.
    if (!isStdioName(input) && !std::filesystem::exists(input, ec)) return refused(name, "no such file");
    InputFile in;
    if (IoResult r = in.open(input, Expect::Image); !r) return refused(name, r.error, r.internal ? EXIT_INTERNAL : EXIT_REFUSED);
    KernelBitmap source;
    ReadInfo info;
    info.background = options.background;
    info.typedName = platform::pathToUtf8(input);
    info.maxPixels = options.maxPixels;
    info.autoOrient = options.autoOrient;
    // The pixels come from in.path(), while typedName above carries the input as the caller gave
    // it. The background, pixel limit and orientation choice must be in `info` before this call.
    IoResult read = readImage(in.path(), source, info);
    if (!read) return refused(name, read.error, read.internal ? EXIT_INTERNAL : EXIT_REFUSED);
    std::string notes;
    for (const std::string& note : info.notes) notes += "clptool: " + name + ": note: " + note + "\n";
    if (info.flattened)
        notes += "clptool: " + name + ": note: transparency flattened onto " + colourText(options.background) +
                 " (--background COLOR chooses another)\n";

    // Zero means no depth was asked for. A 32-bit source then becomes 24 bits, and an 8-bit one
    // stays at 8.
    const int bits = options.bitsPerPixel ? options.bitsPerPixel : defaultDepth(source.bitsPerPixel());
    // One bit is black and white, not the two colours a quantizer finds.
    KernelBitmap mono;
    if (bits == 1 && source.bitsPerPixel() != 1) {
        IoResult r = toBlackAndWhite(source, mono, options.dither);
        if (!r) return refused(name, r.error, r.internal ? EXIT_INTERNAL : EXIT_REFUSED);
    }
    // `mono` is live only when the conversion above ran; otherwise the source is saved as it was
    // read. Both are declared at function level, so they outlive the save that works from this
    // record.
    KernelBitmap& saved = mono.live() ? mono : source;
    IoResult failure;
    // An empty path is the failure signal, with the reason left in `failure`.
    const std::filesystem::path to = out.writePath(failure);
    if (to.empty()) return refused(outName, failure.error);
    SaveRequest request{};
    request.fileName = platform::kernelFileName(to);
    request.bitmap = saved.record();
    request.bitsPerPixel = bits;
    // RLE is chosen by the format id, not by the depth. commandEncode sets the depth to 8 whenever
    // it sets `rle`, so the two agree here.
    request.formatId = options.rle ? CLP_RLE_FORMAT_ID : CLP_FORMAT_ID;
    request.flags = options.dither ? 0 : ZK_SAVE_FLAG_NO_DITHER;
    request.prepareSource = &zkPrepareSource;
    request.releaseSource = &zkReleaseSource;
    request.getSourceRow = &zkGetSourceRow;
    int32_t status;
    {
        // The inner block ends the progress line's life as soon as the save returns, before any
        // message is put together.
        ProgressLine progress(name, options.progress);
        // Cleared so that a value left by an earlier call can't pass for the save's own reason. If
        // it is still zero after a failure, the text comes from refusalFor instead.
        errno = 0;
        status = module.save(&request);
    }
    if (status != CLP_OK) {
        // The system's reason for a failed write, before the clean-up.
        const std::error_code why(errno, std::generic_category());
        out.discard();
        // Only failures to write or create the file have their cause in errno and are blamed on
        // the output. Any other status is reported against the input below.
        if ((status == CLP_WRITE_FAILED || status == CLP_CREATE_FAILED) && why.value() != 0)
            return refused(outName, cannotWrite(why).error);
        Refusal r = refusalFor(status, Stage::Save);
        return refused(status == CLP_WRITE_FAILED || status == CLP_CREATE_FAILED ? outName : name, r.reason,
                       r.exitCode);
    }
    if (options.rle) {
        // Only a file has a size to compare; a pipe or device is written through.
        const uint64_t written = std::filesystem::file_size(to, ec);
        // The size is taken from the path the save wrote, before commit(). On an error file_size
        // returns the largest value there is, which would look like a bigger file, so `ec` is
        // tested first. Equal sizes give no note.
        const uint64_t plain = uncompressedSize8(source.width(), source.height());
        if (!ec && written > plain)
            notes += "clptool: " + name + ": note: RLE8 made the file larger: " + std::to_string(written) +
                     " bytes, against " + std::to_string(plain) + " uncompressed\n";
    }
    // The commit can still end in a skip, which is told apart from a refusal by `skipped`. Notes
    // gathered so far are handed back only when it succeeds.
    if (IoResult c = out.commit(); !c) return c.skipped ? skippedOutput(outName) : refused(outName, c.error);
    Outcome o;
    o.produced = 1;
    o.err = notes;
    // Status lines go to stderr: stdout carries only what was asked for.
    if (statusShown())
        o.err += name + " -> " + outName + " (" + describeSize(source.width(), source.height(), bits) +
                 (options.rle ? ", RLE8" : "") + ")\n";
    return o;
}

// Checks the options before loading the module, so a usage error is reported without it. Usage
// errors leave through the `usage` helper, and a module that can't be loaded gives EXIT_INTERNAL.
int commandEncode(const std::vector<std::string>& args, const std::filesystem::path& modulePath) {
    ParsedArgs p = parseArgs(args, kEncodeOptions);
    // Asked before p.error is looked at, so a request for help is answered even when another
    // argument is wrong.
    if (helpAsked(p, "encode")) return EXIT_OK;
    auto usage = [](const std::string& text) { return usageError("encode", text); };
    if (!p.error.empty()) return usage(p.error);
    std::string badVerbosity;
    if (!chooseVerbosity(p, badVerbosity)) return usage(badVerbosity);
    BatchPlan plan;
    if (!planBatch(p, "encode", plan)) return usage(plan.error);

    EncodeOptions options;
    options.rle = p.has("rle");
    options.dither = !p.has("no-dither");
    options.autoOrient = !p.has("no-auto-orient");
    if (const std::string* colour = p.value("background")) {
        auto c = parseColour(*colour);
        if (!c) return usage("--background takes a colour name (white, black, red, ...) or #RRGGBB, not '" + *colour + "'");
        options.background = *c;
    }
    // One line for one file; a batch has its own.
    options.progress = statusShown() && plan.inputs.size() == 1;
    std::string badLimit;
    if (!pixelLimitFrom(p, options.maxPixels, badLimit)) return usage(badLimit);
    if (const std::string* bpp = p.value("bpp")) {
        // The range only screens the number; the list after it decides. 16 and 32 lie within the
        // range and are still refused.
        auto n = parseNumber(*bpp, 1, 32);
        if (!n || (*n != 1 && *n != 4 && *n != 8 && *n != 24))
            return usage("--bpp takes 1, 4, 8 or 24, not '" + *bpp + "'");
        options.bitsPerPixel = static_cast<int>(*n);
    }
    // With --rle alone the depth becomes 8, with --bpp 8 it stays so, and --bpp 4 is an error.
    // Left at zero, the depth would follow the source, and a 24-bit picture would go to the save
    // at 24 bits under the RLE format id.
    if (options.rle) {
        if (options.bitsPerPixel && options.bitsPerPixel != 8)
            return usage("--rle writes RLE8, which needs --bpp 8");
        options.bitsPerPixel = 8;
    }

    FilterModule module;
    if (!loadChosenModule(p, modulePath, module)) return EXIT_INTERNAL;
    // The save seeks back to finish the header: never straight into a pipe.
    options.rules = outputRules(plan, p, true);
    // Input i belongs to output i. The lambda holds the module, plan and options by reference, so
    // all files of a batch share one loaded module and one set of options, which encodeFile takes
    // as const.
    return runPlan(plan, "encoding", "encoded", [&](size_t i) {
        return encodeFile(module, plan.inputs[i], plan.outputs[i], options);
    });
}

}  // namespace clptool
