// Record fields as text: UTF-8 <-> blank-padded CP437 fields.
#include "tools/record_text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/cp437.h"
#include "tools/csv_reader.h"
#include "tools/text_encoding.h"

namespace kostep::tools {

namespace {

// Base letters of U+00C0-U+00FF and U+0100-U+017F ('?' where one letter
// will not do: those are in kWider).
constexpr std::string_view kLatin1Letters =
    "AAAAAAACEEEEIIIIDNOOOOOxOUUUUY?saaaaaaaceeeeiiiidnooooo/ouuuuy?y";
constexpr std::string_view kExtendedALetters =
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIi??JjKkkLlLlLlLlLlNnNnNnnNnOoOoOo??RrRrRrSs"
    "SsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";

struct Wider {
  char32_t cp;
  std::string_view form;
};
constexpr Wider kWider[] = {
    {0x00A0, " "},   {0x00A4, "*"},   {0x00A6, "|"},   {0x00A8, "\""}, {0x00A9, "(c)"},
    {0x00AD, "-"},   {0x00AE, "(R)"}, {0x00AF, "-"},   {0x00B3, "3"},  {0x00B4, "'"},
    {0x00B8, ","},   {0x00B9, "1"},   {0x00BE, "3/4"}, {0x00C6, "AE"}, {0x00DE, "Th"},
    {0x00E6, "ae"},  {0x00FE, "th"},  {0x0132, "IJ"},  {0x0133, "ij"}, {0x0152, "OE"},
    {0x0153, "oe"},  {0x02C6, "^"},   {0x02DC, "~"},   {0x2010, "-"},  {0x2011, "-"},
    {0x2012, "-"},   {0x2013, "-"},   {0x2014, "-"},   {0x2015, "-"},  {0x2018, "'"},
    {0x2019, "'"},   {0x201A, "'"},   {0x201B, "'"},   {0x201C, "\""}, {0x201D, "\""},
    {0x201E, "\""},  {0x201F, "\""},  {0x2020, "+"},   {0x2021, "+"},  {0x2022, "*"},
    {0x2026, "..."}, {0x2030, "%"},   {0x2032, "'"},   {0x2033, "\""}, {0x2039, "<"},
    {0x203A, ">"},   {0x2044, "/"},   {0x20AC, "EUR"}, {0x2122, "TM"}, {0x2212, "-"},
    {0x2002, " "},   {0x2003, " "},   {0x2009, " "},   {0x200A, " "},  {0x202F, " "},
};

}  // namespace

char32_t WithoutAccent(char32_t cp) {
  char base = '?';
  if (cp >= 0xC0 && cp <= 0xFF) base = kLatin1Letters[cp - 0xC0];
  if (cp >= 0x100 && cp <= 0x17F) base = kExtendedALetters[cp - 0x100];
  if (cp == 0xD7 || cp == 0xF7) return cp;  // the signs of times and division
  return base == '?' ? cp : static_cast<char32_t>(base);
}

std::string_view NearestForm(char32_t cp) {
  for (const Wider& w : kWider)
    if (w.cp == cp) return w.form;
  if (cp >= 0xC0 && cp <= 0xFF && kLatin1Letters[cp - 0xC0] != '?')
    return kLatin1Letters.substr(cp - 0xC0, 1);
  if (cp >= 0x100 && cp <= 0x17F && kExtendedALetters[cp - 0x100] != '?')
    return kExtendedALetters.substr(cp - 0x100, 1);
  return "";
}

std::optional<std::string> FieldFromUtf8(std::string_view utf8, size_t width, FieldProblem* problem,
                                         const FieldRules& rules, FieldChanges* changes) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const size_t len = platform::DecodeUtf8(utf8, i, &cp);
    if (len == 0) {
      if (problem) *problem = FieldProblem{i, false, "malformed UTF-8"};
      return std::nullopt;
    }
    if (cp == '\r' || cp == '\n') {
      if (rules.transliterate) {
        out += ' ';  // CR LF, LF or CR: one blank
        i += cp == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n' ? 2 : 1;
        if (changes) ++changes->replaced;
        continue;
      }
      if (problem)
        *problem = FieldProblem{i, false,
                                "a line break inside the value is not allowed (--transliterate "
                                "makes each one a blank)"};
      return std::nullopt;
    }
    std::optional<uint8_t> b =
        cp == kNullByteCharacter ? std::optional<uint8_t>(0) : platform::UnicodeToCp437(cp);
    if (!b && rules.transliterate && cp >= 0x80) {
      if (const std::string_view near = NearestForm(cp); !near.empty()) {
        out += near;
        i += len;
        if (changes) ++changes->replaced;
        continue;
      }
    }
    if (!b) {
      char code[16];
      (void)std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
      std::string what = cp < 0x20 || cp == 0x7F
                             ? std::string("control character ") + code + " is not allowed"
                             : "character \"" + Printable(utf8.substr(i, len)) + "\" (" + code +
                                   ") has no code page 437 form";
      if (problem) *problem = FieldProblem{i, false, what};
      return std::nullopt;
    }
    out += static_cast<char>(*b);
    i += len;
  }
  size_t end = out.find_last_not_of(' ');
  out.resize(end == std::string::npos ? 0 : end + 1);
  if (out.size() > width && rules.cut) {
    out.resize(width);
    end = out.find_last_not_of(' ');
    out.resize(end == std::string::npos ? 0 : end + 1);
    if (changes) changes->cut = true;
  }
  if (out.size() > width) {
    if (problem) {
      *problem = FieldProblem{0, true,
                              "is " + std::to_string(out.size()) + " characters long, at most " +
                                  std::to_string(width) + " fit"};
    }
    return std::nullopt;
  }
  return out;
}

void SetField(std::span<uint8_t> record, const storage::FieldDecl& field, std::string_view cp437) {
  uint8_t* p = record.data() + field.offset;
  const size_t n = std::min<size_t>(cp437.size(), field.width);
  std::copy_n(cp437.begin(), n, p);
  std::fill(p + n, p + field.width, static_cast<uint8_t>(' '));
}

std::string_view FieldBytes(std::span<const uint8_t> record, const storage::FieldDecl& field) {
  return std::string_view(reinterpret_cast<const char*>(record.data()) + field.offset, field.width);
}

char32_t TextCharacter(uint8_t byte) {
  return byte == 0 ? kNullByteCharacter : platform::Cp437ToUnicode(byte);
}

namespace {

// Stored bytes as UTF-8 text, TextCharacter by TextCharacter.
std::string TextUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) platform::AppendUtf8(out, TextCharacter(static_cast<uint8_t>(c)));
  return out;
}

}  // namespace

std::string FieldUtf8(std::span<const uint8_t> record, const storage::FieldDecl& field) {
  std::string_view bytes = FieldBytes(record, field);
  const size_t end = bytes.find_last_not_of(' ');
  return TextUtf8(bytes.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

std::string FieldUtf8Padded(std::span<const uint8_t> record, const storage::FieldDecl& field) {
  return platform::Cp437ToUtf8(FieldBytes(record, field));
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether some byte of w is 0 (exact as a yes or no: a borrow only ever
// marks bytes above a real zero).
constexpr bool HasZeroByte(uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }

// True when each of the eight bytes is printable ASCII other than a comma
// or a quote.
constexpr bool PlainCsvWord(uint64_t w) {
  const bool high = (w & kHighs) != 0;                           // 0x80 and above
  const bool control = ((w - 0x20 * kOnes) & ~w & kHighs) != 0;  // below 0x20
  return !high && !control && !HasZeroByte(w ^ (0x7F * kOnes)) && !HasZeroByte(w ^ (',' * kOnes)) &&
         !HasZeroByte(w ^ ('"' * kOnes));
}

// The length of bytes without its trailing blanks, found a word at a time
// from the end.
size_t TrimmedLength(std::string_view bytes) {
  size_t n = bytes.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + n - 8, 8);
    const uint64_t other = w ^ (' ' * kOnes);  // nonzero bytes: not blanks
    if (other == 0) {
      n -= 8;
      continue;
    }
    // The last byte in the field is the word's highest (the storage layer
    // builds for little-endian machines only).
    return n - static_cast<size_t>(std::countl_zero(other) / 8);
  }
  while (n > 0 && bytes[n - 1] == ' ') --n;
  return n;
}

}  // namespace

void AppendCsvField(std::string* out, std::span<const uint8_t> record,
                    const storage::FieldDecl& field) {
  const std::string_view bytes = FieldBytes(record, field);
  const size_t n = TrimmedLength(bytes);
  const std::string_view value = bytes.substr(0, n);
  // Printable ASCII is its own glyph; a value of it alone with no comma or
  // quote, and no blank in front, goes out as it is. Looked at eight bytes
  // at a time: every field of every record is asked.
  bool plain = n == 0 || value[0] != ' ';
  size_t i = 0;
  for (; plain && i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, value.data() + i, 8);
    plain = PlainCsvWord(w);
  }
  for (; plain && i < n; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    plain = c >= 0x20 && c < 0x7F && c != ',' && c != '"';
  }
  if (plain) {
    out->append(value);
    return;
  }
  out->append(CsvQuote(TextUtf8(value)));
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int FindField(const storage::FileDecl& decl, std::string_view name) {
  const std::string want = AsciiLower(name);
  for (size_t i = 0; i < decl.fields.size(); ++i) {
    if (AsciiLower(decl.fields[i].name) == want) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace kostep::tools
