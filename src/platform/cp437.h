// Code page 437: the character set of records and screen cells, and its
// Unicode glyphs (0x01 ☺ ... 0x7F ⌂, the line-drawing characters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kostep::platform {

// The Unicode code point drawn for a CP437 byte. Every byte has a visible
// glyph, so no byte of a record can reach a terminal as a control code
// (0x00 is drawn as a blank).
char32_t Cp437ToUnicode(uint8_t c);
// The CP437 byte for a code point; none when it has no CP437 form. ASCII
// control codes have none either.
std::optional<uint8_t> UnicodeToCp437(char32_t cp);

// Decodes the UTF-8 sequence at byte at of s into *cp; returns its length,
// or 0 when it is malformed (truncated, overlong, a surrogate, past
// U+10FFFF). The UTF-8 decoder of whole texts (the terminal's key decoder
// takes its bytes one at a time as they come).
size_t DecodeUtf8(std::string_view s, size_t at, char32_t* cp);

// UTF-8 encoding of one code point.
void AppendUtf8(std::string& out, char32_t cp);
// A CP437 text as UTF-8 glyphs.
std::string Cp437ToUtf8(std::string_view cp437);
// A UTF-8 text as CP437; on a malformed sequence or a character with no
// CP437 form returns none and sets *bad_offset to its byte offset.
std::optional<std::string> Utf8ToCp437(std::string_view utf8, size_t* bad_offset = nullptr);

}  // namespace kostep::platform
