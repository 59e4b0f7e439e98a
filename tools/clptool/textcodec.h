// Clipboard text to UTF-8: CF_TEXT in Windows-1252, CF_OEMTEXT in code page
// 437, CF_UNICODETEXT in UTF-16LE. The text ends at its first NUL.
#ifndef CLPTOOL_TEXTCODEC_H
#define CLPTOOL_TEXTCODEC_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace clptool {

enum class TextEncoding { Windows1252, Cp437, Utf16le };

// Appends code point `cp` (at most U+10FFFF) to `out` as UTF-8.
void appendUtf8(std::string& out, uint32_t cp);

// The encoding of a clipboard text format (1, 7, 13), or nothing for others.
std::optional<TextEncoding> textEncodingOf(uint16_t clipFormat);

// The payload as UTF-8, up to its first NUL (a NUL code unit for UTF-16).
// CR LF pairs become LF unless `keepCrlf`. Bytes and code units that stand
// for no character (a lone surrogate, an odd last byte) become U+FFFD.
std::string textToUtf8(std::span<const uint8_t> payload, TextEncoding encoding, bool keepCrlf);

}  // namespace clptool

#endif
