// The few GDI names the filter uses to measure and draw text. On Windows they
// are the system's own; elsewhere our text layer supplies them, working on the
// device contexts of our kernel with a built-in 7 x 16 bitmap font.
#ifndef CLPGDI_H
#define CLPGDI_H

#if defined(_WIN32)

#include <windows.h>

#else

#include <cstdint>

#include "zorvkernel.h"

using HDC = ZkDC;
using BOOL = int32_t;
using LONG = int32_t;
using BYTE = uint8_t;

// Only the fields a caller of ours may want; every LONG is 32 bits as on Windows.
struct TEXTMETRICA {
    LONG tmHeight;           // line height in pixels: ascent + descent
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
    BYTE tmFirstChar;        // first and last byte with a glyph; bytes between
    BYTE tmLastChar;
    BYTE tmDefaultChar;      // without one, and all outside, draw this (a hollow box)
    BYTE tmBreakChar;
};

// Fills `metrics` with the font of a context of our kernel (a bitmap context
// or the screen context). Returns nonzero on success, 0 for any other handle
// or a null `metrics`.
ZK_API BOOL GetTextMetricsA(HDC dc, TEXTMETRICA* metrics);

// Draws `count` bytes of `text` with the top-left corner of the first cell at
// (x, y), y counted down from the top row of the picture: black ink on an
// opaque white cell, clipped to the context's bitmap. Returns nonzero on
// success, 0 for an unknown context, a negative count or null text.
ZK_API BOOL TextOutA(HDC dc, int x, int y, const char* text, int count);

#endif

#endif
