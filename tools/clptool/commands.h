// The commands: info, decode and encode, each over one file or many.
#ifndef CLPTOOL_COMMANDS_H
#define CLPTOOL_COMMANDS_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "batch.h"
#include "imageio.h"
#include "module.h"
#include "outputfile.h"

namespace clptool {

struct DecodeOptions {
    bool all = false;  // every bitmap and text entry to its own numbered file
    long entry = -1;   // the entry of this directory index alone
    int pngLevel = kDefaultPngLevel;
    ImageKind kind = ImageKind::Png;
    OutputRules rules;
    uint64_t maxPixels = 0;  // largest picture to load; 0 for any
};

struct EncodeOptions {
    int bitsPerPixel = 0;  // 0: keep the source's depth where the filter can write it
    bool rle = false;
    Colour background;     // what transparent pixels become
    bool dither = true;    // error diffusion where the depth asked for takes fewer colours than the picture has
    OutputRules rules;
    bool progress = false;  // a progress line for long colour reductions
    uint64_t maxPixels = 0;  // largest picture to read; 0 for any
    bool autoOrient = true;  // a JPEG's Exif orientation applied (--no-auto-orient: the rows as stored)
};

// One clipboard file to one image (or, with `all`, to one image per entry,
// named after `output`: NAME-INDEX.EXT by directory index).
Outcome decodeFile(const FilterModule& module, const std::filesystem::path& input,
                   const std::filesystem::path& output, const DecodeOptions& options);

// One PNG or BMP to one clipboard file.
Outcome encodeFile(const FilterModule& module, const std::filesystem::path& input,
                   const std::filesystem::path& output, const EncodeOptions& options);

// The report of `info` for one file (text, or one JSON object per line).
Outcome infoFile(const FilterModule& module, const std::filesystem::path& input, bool json);

// The command-line entry of each command; returns the exit code.
int commandInfo(const std::vector<std::string>& args, const std::filesystem::path& modulePath);
int commandDecode(const std::vector<std::string>& args, const std::filesystem::path& modulePath);
int commandEncode(const std::vector<std::string>& args, const std::filesystem::path& modulePath);
int commandText(const std::vector<std::string>& args, const std::filesystem::path& modulePath);
int commandExtract(const std::vector<std::string>& args, const std::filesystem::path& modulePath);
int commandThumbnail(const std::vector<std::string>& args, const std::filesystem::path& modulePath);

// Help texts.
std::string toolHelp();
std::string commandHelp(const std::string& command);  // empty for an unknown command
std::string versionText();
std::string exitStatusText();  // the exit codes, as --help and the README give them

}  // namespace clptool

#endif
