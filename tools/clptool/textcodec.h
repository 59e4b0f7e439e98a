// The clipboard's text formats, as far as the tool tells them apart itself:
// their reading (code pages, the locale, CF_HTML) is the kernel's host
// layer's (zkEmbedReadText).
#ifndef CLPTOOL_TEXTCODEC_H
#define CLPTOOL_TEXTCODEC_H

#include <cstdint>
#include <string>

#include "clputf8.h"

namespace clptool {

// Appends code point `cp` (at most U+10FFFF) to `out` as UTF-8.
inline void appendUtf8(std::string& out, uint32_t cp) { clpAppendUtf8(out, cp); }

// CF_TEXT, CF_OEMTEXT and CF_UNICODETEXT (1, 7, 13).
inline bool isTextFormat(uint16_t clipFormat) { return clipFormat == 1 || clipFormat == 7 || clipFormat == 13; }

}  // namespace clptool

#endif
