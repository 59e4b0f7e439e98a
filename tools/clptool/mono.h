// One bit per pixel as people mean it: black and white.
#ifndef CLPTOOL_MONO_H
#define CLPTOOL_MONO_H

#include "bitmap.h"
#include "imageio.h"

namespace clptool {

// `source` (1, 4, 8, 24 or 32 bits) as a 1-bit bitmap in `out`: a picture of
// one or two colours keeps them; any other becomes white and black by
// luminance, with Floyd-Steinberg error diffusion unless `dither` is false
// (the kernel's, which every host shares).
// The resolution goes along.
IoResult toBlackAndWhite(const KernelBitmap& source, KernelBitmap& out, bool dither);

}  // namespace clptool

#endif
