// extract: every entry of a clipboard file as a file of its own kind.
#ifndef CLPTOOL_EXTRACT_H
#define CLPTOOL_EXTRACT_H

#include <string>

#include "clpdir.h"

namespace clptool {

// The file name extract gives an entry: INDEX-NAME.EXT, NAME the format's
// usual name or its name field made safe for a file name; .bmp for bitmaps
// (a file header added), .txt for text (as UTF-8), .rtf for Rich Text
// Format, .pal for CF_PALETTE (.gpl with `gimpPalette`), .bin for the rest.
std::string extractName(const DirectoryEntry& entry, bool gimpPalette = false);

}  // namespace clptool

#endif
