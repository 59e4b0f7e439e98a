// The text layer's font as our kernel's host API, for the tools and the tests.
// The filter reaches the text layer only through the GDI names of clpgdi.h.
#ifndef ZKTEXT_H
#define ZKTEXT_H

#include <cstdint>

#include "zkhost.h"

// The cell of every glyph and the metrics GetTextMetricsA reports: those of
// Windows' default font, so that a text is measured alike on every platform.
enum : int32_t {
    ZK_FONT_CELL_WIDTH = 7,
    ZK_FONT_CELL_HEIGHT = 16,
    ZK_FONT_ASCENT = 13,
    ZK_FONT_DESCENT = 3,
};

#if !defined(_WIN32)
// Copies the 16 rows of the glyph drawn for `byte`, top row first, into
// `rowsOut`; bit (7 - x) of a row is column x of the cell (x from 0 to 6).
ZK_HOST_API void zkTextGlyph(uint8_t byte, uint8_t* rowsOut);
#endif

#endif
