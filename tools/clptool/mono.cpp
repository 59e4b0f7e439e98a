/*
 * Has the kernel's bitmap class fill `out` with the 1-bit picture and turns its status into an
 * IoResult: empty on success, else with words for the user.
 */
#include "mono.h"

#include <string>

namespace clptool {

IoResult toBlackAndWhite(const KernelBitmap& source, KernelBitmap& out, bool dither) {
    const int32_t status = out.blackAndWhite(source, dither);
    if (status == CLP_OK) return {};
    if (status == CLP_NO_MEMORY) return {"image too large for the kernel"};
    if (status == CLP_BAD_BPP)
        return {"cannot make a " + std::to_string(source.bitsPerPixel()) + "-bit image black and white", true};
    return {"the kernel refused a 1-bit bitmap", true};
}

}  // namespace clptool
