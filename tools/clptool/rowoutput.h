// Where a decode's rows go: the output image, written as the rows arrive
// where the format allows it (BMP stores the bottom row first, as the load
// delivers them), or held until the last row where it does not (PNG starts
// with the top row). The file goes through an OutputFile: it is made only
// when the first row comes, so that an input refused before has made none.
#ifndef CLPTOOL_ROWOUTPUT_H
#define CLPTOOL_ROWOUTPUT_H

#include <memory>

#include "imageio.h"
#include "outputfile.h"

namespace clptool {

class ImageOutput : public RowStream {
public:
    // Every row given: the file stands complete under its own name.
    virtual IoResult finish() = 0;
    // The load failed: nothing is left behind.
    virtual void discard() = 0;
};

// `out` is prepared and outlives the result. The resolution (pixels per
// metre, 0 for unknown) goes into the file's header.
std::unique_ptr<ImageOutput> makeImageOutput(OutputFile& out, ImageKind kind, int pngLevel, int32_t xPelsPerMeter,
                                             int32_t yPelsPerMeter);

}  // namespace clptool

#endif
