// Record fields as text: UTF-8 values from the command line or a CSV file
// into blank-padded CP437 fields, and stored fields back into UTF-8 glyphs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/declaration.h"

namespace kostep::tools {

// Why a value does not fit a field; offset is the byte offset in the UTF-8
// value of the offending character.
struct FieldProblem {
  size_t offset = 0;
  bool whole_value = false;  // the value as a whole is wrong (too long)
  std::string message;
};

// What a conversion may change to make a value fit: with transliterate,
// a character with no CP437 form becomes its nearest form (NearestForm) and
// each line break (CR LF, LF or CR) one blank; with cut, a value too long
// is cut to the field's width.
struct FieldRules {
  bool transliterate = false;
  bool cut = false;
};
// What the conversion changed: characters replaced, and whether it cut.
struct FieldChanges {
  size_t replaced = 0;
  bool cut = false;
};

// Converts a UTF-8 value into the CP437 bytes of a field of width bytes
// (U+2400 stands for the byte 0x00, as FieldUtf8 writes it).
// Trailing blanks do not count (the field is blank-padded anyway). Fails on
// malformed UTF-8, a character with no CP437 form, a line break or another
// control character, or a value too long (each as the rules allow).
std::optional<std::string> FieldFromUtf8(std::string_view utf8, size_t width, FieldProblem* problem,
                                         const FieldRules& rules = {},
                                         FieldChanges* changes = nullptr);

// The nearest form of a character code page 437 has no form for, in
// characters it has ("\"" for a curly quote, "a" for a-tilde, "EUR" for the
// euro sign), or "" when there is none. Covers Latin-1, Windows-1252,
// Latin Extended-A and the common punctuation and blanks.
std::string_view NearestForm(char32_t cp);

// The letter without its accent (e for é, E for É, o for ø), for a Latin
// letter of U+00C0-U+017F; any other character as it is.
char32_t WithoutAccent(char32_t cp);

// Stores CP437 text (at most field.width bytes) into the record, padded.
void SetField(std::span<uint8_t> record, const storage::FieldDecl& field, std::string_view cp437);
// The field's bytes as stored, full width.
std::string_view FieldBytes(std::span<const uint8_t> record, const storage::FieldDecl& field);
// The character a stored byte is written as in text for programs (export,
// CSV, TSV, JSON): its CP437 glyph, except that 0x00, which the screen
// draws as a blank, is written as U+2400 (the symbol for null), so that it
// stays apart from the blank 0x20. FieldFromUtf8 reads U+2400 back as 0x00:
// every byte 0x00-0xFF of a field comes back as it was.
inline constexpr char32_t kNullByteCharacter = U'\u2400';
char32_t TextCharacter(uint8_t byte);

// The field as UTF-8 text (TextCharacter of each byte) with trailing blanks
// removed. Every byte has a visible character, so the result holds no
// control codes.
std::string FieldUtf8(std::span<const uint8_t> record, const storage::FieldDecl& field);
// The field as UTF-8 glyphs, full width, as the screen shows it (one glyph
// per byte, 0x00 a blank: for tables).
std::string FieldUtf8Padded(std::span<const uint8_t> record, const storage::FieldDecl& field);

// Appends the field to out as one CSV value: the same text as
// CsvQuote(FieldUtf8(record, field)), built in place without a string per
// field (for writing many records).
void AppendCsvField(std::string* out, std::span<const uint8_t> record,
                    const storage::FieldDecl& field);

// Index of the field named name (any case) in decl, or -1.
int FindField(const storage::FileDecl& decl, std::string_view name);

// Lower-case copy of an ASCII name.
std::string AsciiLower(std::string_view s);

}  // namespace kostep::tools
