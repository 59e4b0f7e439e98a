// The help and version texts.
#include <string>

#include "commands.h"
#include "imageio.h"
#include "platform.h"

#ifndef CLPTOOL_VERSION
// The guard lets a definition from the build win; "0" is what a build without one reports. A
// definition passed in has to be a quoted string, because versionText appends it to a std::string
// and a bare number would not compile there.
#define CLPTOOL_VERSION "0"
#endif

namespace clptool {

// Put together at each call rather than kept as a constant, since the module's file name comes
// from the platform layer. commandHelp returns the same text for "help", so a change here shows in
// both. A new command needs its line in the list here and its own branch in commandHelp.
std::string toolHelp() {
    // The explicit std::string gives the first + a class operand: the language has no + for two
    // literals or two char pointers. Neighbouring literals are joined before any + applies, so the
    // long run up to "(default: " is a single operand. The same holds near the end, where the
    // blank line's "\n" belongs to the literals above it and exitStatusText() is appended after
    // it.
    return std::string(
               "Usage: clptool [--module PATH] COMMAND [OPTIONS] FILE...\n"
               "\n"
               "Converts Windows clipboard files (.clp) to and from PNG and BMP images\n"
               "through the clipboard-file filter module.\n"
               "\n"
               "Commands:\n"
               "  info FILE...               what the filter's probe says, and the directory\n"
               "  decode IN.clp OUT          a clipboard file to OUT.png or OUT.bmp\n"
               "  decode -o DIR FILE...      many clipboard files into DIR\n"
               "  encode IN OUT.clp          an image (PNG, BMP, netpbm, JPEG) to a clipboard file\n"
               "  encode -o DIR FILE...      many images into DIR\n"
               "  text IN.clp [OUT.txt]      a text entry as UTF-8, to OUT or stdout\n"
               "  extract IN.clp -o DIR      every entry as a file of its own kind\n"
               "  thumbnail IN OUT.png       a small PNG of the picture (-s SIZE, default 256)\n"
               "  help [COMMAND]             this text, or a command's\n"
               "\n"
               "Options:\n"
               "  --module PATH   the filter module to load (default: ") +
           platform::moduleFileName() +
           " beside clptool,\n"
           "                  else in its installed module folder)\n"
           "  -h, --help      help (also after a command)\n"
           "  --version       the version and the PNG library\n"
           "\n"
           "A FILE of - is the standard input; an OUT of - the standard output (with\n"
           "--format where no extension names the kind; never a terminal).\n"
           "\n"
           "What is overwritten: only the output named, or NAME.EXT in -o DIR, never\n"
           "an input of the same run (-n keeps every existing file). A file is replaced\n"
           "whole, by renaming a complete temporary file over it once it is on the disk\n"
           "(not with --no-sync), keeping its permission bits; a link is written\n"
           "through; a device or pipe is written into.\n"
           "\n"
           + exitStatusText();
}

// Ends in a newline of its own, which toolHelp relies on, as nothing follows it there. The words
// have to agree with the codes the commands return. Status 1 does not mean that nothing was
// written: commandExtract notes a refused entry, goes on with the next one and returns the refusal
// at the end.
std::string exitStatusText() {
    // For 128+N, with the usual signal numbers: SIGHUP is 1 and gives 129, SIGINT is 2 and gives
    // 130, SIGTERM is 15 and gives 143.
    return "Exit status: 0 success; 1 a file was refused or could not be written;\n"
           "2 usage error; 3 internal error (module not found or not loadable, out of\n"
           "memory); 128+N stopped by signal N (SIGINT, SIGTERM, SIGHUP), every\n"
           "temporary file removed.\n";
}

// What every command takes.
const std::string kMessagesHelp =
    "  -q, --quiet    no status lines on stderr: only refusals and notes\n"
    "  -v, --verbose  also the filter's status names in messages\n";

// Has to stay above kOutputHelp, as kMessagesHelp must: strings at namespace scope are constructed
// in the order they are defined in a file, and kOutputHelp copies both while it is being
// constructed. Defined below it, this one would be read before it exists. For the same reason
// commandHelp must not be called from the initializer of a global in another file, whose order
// against this one is not fixed.
const std::string kJobsHelp =
    "  -j, --jobs N   at most N busy threads in all: files at once times each\n"
    "                 file's own threads (default: the processors to run on)\n";

// What decode and encode share: the options and rules of their outputs.
const std::string kOutputHelp =
    "  -n, --no-clobber  leave existing files alone (skipped, not refused)\n"
    "  --no-sync      do not wait for each file to reach the disk before it\n"
    "                 replaces another (faster batches; a power cut may then\n"
    "                 leave a replaced file empty)\n"
    + kMessagesHelp + kJobsHelp +
    "\n"
    "Standard output carries only an OUT of -; status lines go to stderr.\n"
    "OUT is replaced whole or not at all; an output that is one of the inputs\n"
    "is refused. - is the standard input or output.\n";

// Names are compared exactly and with case, one after another, and the first match returns. In the
// branches that append shared blocks, the literals join into one and the std::string on the right
// of the first + makes the concatenation valid. Each shared block starts with an option line and
// ends in a newline, so the literal before it must end in a newline too, or two options would run
// together on one line.
std::string commandHelp(const std::string& command) {
    // Takes the message and jobs blocks singly instead of kOutputHelp: this usage has no OUT, so
    // the lines on --no-clobber, --no-sync and replacing files would describe options it does not
    // list.
    if (command == "info")
        return "Usage: clptool info [--json] [-q|-v] [-j N] FILE...\n"
               "\n"
               "For each file: the image the filter's probe describes (width, height, bits\n"
               "per pixel, the bitmap's own compression, bytes of pixels, its resolution),\n"
               "or the reason it refuses the file; then the directory: index, format number\n"
               "and usual name, length, offset, the format name field of every entry and\n"
               "the file 'clptool extract' writes for it. Entries whose payload is damaged\n"
               "or cut short are named.\n"
               "\n"
               "  --json         one JSON object per file and line, with the same facts\n"
               + kMessagesHelp + kJobsHelp;
    // The default picture is the file's first bitmap or text entry because loadImage ends with
    // that entry's last row; --entry and --all are how the others are reached. With --all the
    // number is the directory index, not a running count: entries 0 and 3 written to pic.png
    // become pic-0.png and pic-3.png. The default pixel limit is spelled out in digits here, under
    // encode and under thumbnail, while extract refers to decode, so a changed default means three
    // edits.
    if (command == "decode")
        return "Usage: clptool decode [OPTIONS] IN.clp OUT.png|OUT.bmp\n"
               "       clptool decode [OPTIONS] -o DIR FILE...\n"
               "\n"
               "Loads the image of a clipboard file through the filter and writes it as PNG\n"
               "or BMP, by the output's extension. Text entries become 1-bit images; 16-bit\n"
               "bitmaps become 24-bit PNGs; 32-bit bit fields with an alpha mask keep their\n"
               "alpha where they use it (RGBA PNG, bit-field BMP), else come out opaque, as\n"
               "plain 32-bit bitmaps do (their fourth byte is not used). The resolution goes\n"
               "along (PNG pHYs, the BMP header). By default the first bitmap or text entry\n"
               "is written, else (no CF_DIB or CF_TEXT) the first picture that reads\n"
               "(CF_DIBV5, then CF_BITMAP, a Windows 3.x device bitmap in the colours of\n"
               "CF_PALETTE), else the best text, drawn as CF_TEXT is; 'clptool text' writes\n"
               "a text entry as text.\n"
               "\n"
               "  --all          every bitmap and text entry, each to its own file named\n"
               "                 OUT-INDEX.EXT after its directory index (in a file of\n"
               "                 neither, every CF_DIBV5 and CF_BITMAP)\n"
               "  --entry N      the entry of directory index N (as info lists them): also\n"
               "                 CF_BITMAP, CF_DIBV5, CF_OEMTEXT, CF_UNICODETEXT\n"
               "  -o, --output DIR  write into DIR (made with its first file), NAME.png for\n"
               "                 NAME.clp\n"
               "  --format F     png (default) or bmp, with -o, an OUT of - or one without\n"
               "                 an extension (/dev/stdout, a pipe)\n"
               "  --level N      PNG compression as zlib level 0-9 (default: chosen for the\n"
               "                 picture, small and fast)\n"
               "  --max-pixels N refuse pictures of more than N pixels (default 178956970,\n"
               "                 also from CLPTOOL_MAX_PIXELS; 0 for no limit); with --all,\n"
               "                 N pixels for the whole file\n"
               + kOutputHelp;
    // The writable depths appear twice, in the paragraph on inputs and under --bpp, and have to
    // change together. --force concerns the name of OUT alone: existing files are replaced without
    // it, unless the -n that kOutputHelp adds is given.
    if (command == "encode")
        return "Usage: clptool encode [OPTIONS] IN OUT.clp\n"
               "       clptool encode [OPTIONS] -o DIR FILE...\n"
               "\n"
               "Reads an image and saves it through the filter as a clipboard file with one\n"
               "CF_DIB entry. Inputs: PNG (every colour type and depth, interlaced or not),\n"
               "BMP (every header kind), the netpbm formats PBM, PGM, PPM and PAM, and JPEG\n"
               "(where built in). The depth stays the source's where the filter can write it\n"
               "(1, 4, 8, 24 bits per pixel); deeper images are written at 24. Transparent\n"
               "pixels are flattened onto the background colour, and the resolution goes\n"
               "along. A JPEG's Exif orientation is applied; a colour profile (JPEG, PNG)\n"
               "is turned into sRGB, or dropped with a note; 16-bit samples are rounded.\n"
               "\n"
               "  --bpp N        write N bits per pixel: 1, 4, 8 or 24; 1 is black and white\n"
               "                 by brightness (a picture of two colours keeps them)\n"
               "  --no-dither    no error diffusion: at --bpp 1 a plain threshold, at 4 and 8\n"
               "                 each pixel its nearest palette colour\n"
               "  --background COLOR  what transparency becomes: a name (white, black, red,\n"
               "                 ...) or #RRGGBB (default white)\n"
               "  --rle          RLE8 compression. The format's RLE8 is 8 bits per pixel\n"
               "                 only: --rle writes 8 bits even for a picture of 16 colours\n"
               "                 or fewer, and photos may come out larger than without it\n"
               "  -o, --output DIR  write into DIR (made with its first file), NAME.clp for\n"
               "                 NAME.png\n"
               "  -f, --force    write OUT even when its name does not end in .clp\n"
               "  --format clp   the only output kind (for an OUT of - or one without an\n"
               "                 extension, such as /dev/stdout)\n"
               "  --no-auto-orient  keep a JPEG's rows as stored, not turned by its Exif\n"
               "                 orientation\n"
               "  --max-pixels N refuse pictures of more than N pixels (default 178956970,\n"
               "                 also from CLPTOOL_MAX_PIXELS; 0 for no limit)\n"
               + kOutputHelp;
    // Lists -n and --no-sync itself because kOutputHelp would not fit: it brings in --jobs, and it
    // says that standard output carries only an OUT of -, whereas here leaving OUT out also means
    // standard output.
    if (command == "text")
        return "Usage: clptool text [OPTIONS] IN.clp [OUT.txt]\n"
               "\n"
               "Writes a text entry of a clipboard file as UTF-8, to OUT or to stdout (also\n"
               "for an OUT of -). By default the file's best text: CF_UNICODETEXT (UTF-16LE),\n"
               "else CF_TEXT in the ANSI code page of the file's CF_LOCALE (1252 when it has\n"
               "none), else CF_OEMTEXT in the locale's OEM code page (437 when none). The\n"
               "text ends at its first NUL; CR LF become LF. HTML Format gives the fragment\n"
               "its header names (the header is dropped).\n"
               "\n"
               "  --entry N      the entry of directory index N (as info lists them)\n"
               "  --format F     the first entry of format F: unicode (CF_UNICODETEXT), text\n"
               "                 (CF_TEXT), oem (CF_OEMTEXT) or html (HTML Format)\n"
               "  --crlf         keep CR LF line ends\n"
               "  -n, --no-clobber  leave an existing OUT alone\n"
               "  --no-sync      do not wait for OUT to reach the disk\n"
               + kMessagesHelp;
    // Has to keep step with three places in extract.cpp: kExtractOptions for the options, kindOf
    // for what is converted, and ownExtension for payloads written as stored. That table has no
    // jobs option, so kOutputHelp is not used; --module is described in toolHelp. As an example of
    // the naming, an HTML Format entry at index 2 whose format number has no usual name becomes
    // 2-HTML_Format.html, safeName turning the space into an underscore.
    if (command == "extract")
        return "Usage: clptool extract [OPTIONS] IN.clp -o DIR\n"
               "\n"
               "Writes every entry of a clipboard file into DIR (made with its first file), named\n"
               "INDEX-FORMAT.EXT: bitmaps (CF_DIB, CF_DIBV5) as .bmp files, text entries\n"
               "as UTF-8 .txt files (as 'clptool text' writes them), HTML Format as the\n"
               ".html fragment its header names (the header dropped), CF_BITMAP as a .bmp\n"
               "(converted), CF_PALETTE as a RIFF .pal (or GIMP .gpl), Rich Text Format as .rtf, PNG, JFIF,\n"
               "GIF (and image/...) entries as .png, .jpg, .gif, CF_ENHMETAFILE as .emf,\n"
               "every other entry's payload as it is stored, as .bin. 'clptool info'\n"
               "lists the name each entry gets. Files of the same names in DIR are replaced\n"
               "(not with -n).\n"
               "\n"
               "  -o, --output DIR  the directory to write into\n"
               "  --crlf         keep CR LF line ends in text entries\n"
               "  --max-pixels N refuse converting bitmaps of more than N pixels (as decode)\n"
               "  --palette riff|gpl  CF_PALETTE as a RIFF .pal (riff, the default) or a GIMP\n"
               "                 palette .gpl (gpl)\n"
               "  -n, --no-clobber  leave existing files in DIR alone\n"
               "  --no-sync      do not wait for each file to reach the disk\n"
               + kMessagesHelp;
    // The square is a bound, not the output's size: at the default 256 a picture of 1000 x 500
    // comes out as 256 x 128, and one of 100 x 50 stays as it is.
    if (command == "thumbnail")
        return "Usage: clptool thumbnail [-s SIZE] IN.clp OUT.png\n"
               "\n"
               "Writes the first bitmap or text entry of a clipboard file as a PNG that fits\n"
               "in SIZE x SIZE pixels, its sides in proportion: larger pictures are shrunk by\n"
               "averaging, smaller ones kept at their size; 32-bit bit fields with an alpha\n"
               "mask keep their alpha where they use it. The output is always PNG, whatever\n"
               "its name, and is written only when the whole picture loads. This is the\n"
               "desktop's thumbnailer: it says nothing when it succeeds.\n"
               "\n"
               "  -s, --size SIZE  the square to fit, 1 to 1024 pixels (default 256)\n"
               "  --max-pixels N refuse pictures of more than N pixels (default 178956970,\n"
               "                 also from CLPTOOL_MAX_PIXELS; 0 for no limit)\n"
               + kMessagesHelp;
    // The general text already lists "help [COMMAND]", so this command has no text of its own.
    if (command == "help") return toolHelp();
    // An empty string stands for a name not known here. Callers can test for it, since each branch
    // above returns some text; "Info" or an empty name also ends here.
    return {};
}

// The PNG and JPEG lines are asked of the image code at run time, so they report what this build
// contains; encode's help leaves JPEG open with "where built in". Without a version from the
// build, the first line reads "clptool 0".
std::string versionText() {
    // The parentheses around the conditional are needed: + binds tighter than ?:, so without them
    // the whole string built so far would become the condition, which does not compile.
    return std::string("clptool ") + CLPTOOL_VERSION + "\nPNG support: " + pngLibraryVersion() +
           "\nJPEG input: " + (jpegSupported() ? "yes" : "not built in") + "\n";
}

}  // namespace clptool
