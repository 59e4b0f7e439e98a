// Driving the filter as a host does: the probe on a file the kernel opened,
// and the load into a target prepared from the probe's description.
#ifndef CLPTOOL_DRIVE_H
#define CLPTOOL_DRIVE_H

#include <filesystem>
#include <string>
#include <vector>

#include "bitmap.h"
#include "imageio.h"
#include "messages.h"
#include "module.h"

namespace clptool {

struct ProbeResult {
    bool opened = false;  // the kernel could open the file
    int32_t status = CLP_FAILURE;
    ImageDescription description{};
    std::string compression;  // the description's name, as ASCII
};

ProbeResult probeFile(const FilterModule& module, const std::filesystem::path& path);

// The image of the file's first text or bitmap entry, as the load delivered it.
// With a RowStream the target only describes the image and holds no rows.
struct LoadedImage {
    KernelBitmap target;
    std::vector<uint8_t> palette;  // RGBQUADs on the target when its rows arrived
    bool bottomUp = true;          // the target's row order when its rows arrived
    ImageView view() const;
};

struct LoadResult {
    bool ok = false;
    Refusal refusal;    // when not ok
    std::string note;   // something worth saying even on success
    IoResult streamed;  // the RowStream's first failure, when the load was ok
};

// Prepares the target from `description` and runs the load. Rows of any
// entry after the first are refused, which ends the load. With `stream` the
// rows go there as they arrive instead of into the target.
LoadResult loadImage(const FilterModule& module, const std::filesystem::path& path,
                     const ImageDescription& description, LoadedImage& image,
                     RowStream* stream = nullptr);

// "160 x 120, 8 bits per pixel"
std::string describeSize(int64_t width, int64_t height, int64_t bitsPerPixel);

}  // namespace clptool

#endif
