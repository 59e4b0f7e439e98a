// Driving the filter as a host does: the probe on a file the kernel opened,
// and the load into a target prepared from the probe's description.
#ifndef CLPTOOL_FILTERHOST_H
#define CLPTOOL_FILTERHOST_H

#include <filesystem>
#include <string>
#include <vector>

#include "clpdir.h"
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

// `name` in the form #184 takes (platform::kernelFileName).
ProbeResult probeFile(const FilterModule& module, ZkFileName name);
// The whole file, through the open its directory was read by.
ProbeResult probeFile(const FilterModule& module, const Directory& dir);

struct LoadResult {
    bool ok = false;
    Refusal refusal;    // when not ok
    IoResult streamed;  // the RowStream's first failure, when the load was ok
    int32_t width = 0;  // the image delivered
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
};

// Describes the target from `description` (geometry and palette, no pixels)
// and runs the load; the rows of the file's first text or bitmap entry go to
// `stream` as they arrive. The load ends with that entry's last row: no later
// entry is read.
LoadResult loadImage(const FilterModule& module, ZkFileName name,
                     const ImageDescription& description, RowStream& stream);

// "160 x 120, 8 bits per pixel"
std::string describeSize(int64_t width, int64_t height, int64_t bitsPerPixel);

}  // namespace clptool

#endif
