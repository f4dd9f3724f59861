// The CSV grammar of bbsfile, once: a field at a time over bytes in memory,
// special bytes found 16 or 8 at a time. CsvReader builds rows of fields
// with it and the import's one pass writes records with it, so the two
// accept exactly the same rows and name the same faults at the same places.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/cp437.h"

namespace kostep::tools {

// A place in the CSV text: line and column both count from 1; the column
// counts characters (UTF-8 code points), not bytes.
struct CsvPosition {
  size_t line = 1;
  size_t column = 1;
};

struct CsvError {
  CsvPosition where;
  std::string message;
};

// What a row may hold, so that no input takes memory without bound: a row
// stops at the first field past `fields`, and a field at more than
// `field_bytes` bytes as written (quotes included).
struct CsvLimits {
  char delimiter = ',';  // a comma, a semicolon or a tab
  size_t fields = SIZE_MAX;
  size_t field_bytes = SIZE_MAX;
  // Said after "the row has more than N fields" (", the header N").
  std::string_view fields_note;
};

// A byte of the text with its line: the offset, the line it lies on and
// the offset of that line's first byte (so that the column can be counted
// when a fault is named, and never before).
struct CsvMark {
  size_t offset = 0;
  size_t line = 1;
  size_t line_start = 0;
};

namespace csv_scan {

inline bool PlainByte(unsigned char u, char delim = ',') {
  return u >= 0x20 && u < 0x7F && u != static_cast<unsigned char>(delim) && u != '"';
}

// In each byte of the word, the high bit set when the byte is not plain:
// at or above 0x80, below a blank, DEL, the delimiter or a quote. Every test is
// exact within its byte (no carry crosses into the next one).
inline uint64_t SpecialBits(uint64_t x, char delim = ',') {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kLow7 = 0x7F * kOnes;
  constexpr uint64_t kHigh = 0x80 * kOnes;
  const uint64_t low = x & kLow7;
  const uint64_t below_blank = ~(low + (0x80 - 0x20) * kOnes);                // low 7 bits < 0x20
  const uint64_t del = low + kOnes;                                           // low 7 bits == 0x7F
  const auto zero = [](uint64_t y) { return ~(((y & kLow7) + kLow7) | y); };  // byte == 0
  const uint64_t comma = zero(x ^ (uint64_t{static_cast<unsigned char>(delim)} * kOnes));
  const uint64_t quote = zero(x ^ (uint64_t{'"'} * kOnes));
  return (x | below_blank | del | comma | quote) & kHigh;
}

// The offset of the first byte in s[at, end) that is not plain, or end.
inline size_t FindSpecial(const char* s, size_t at, size_t end, char delim = ',') {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(delim);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i blank = _mm_set1_epi8(0x20);
  while (end - at >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    // Signed: the bytes at or above 0x80 are below the blank too.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_cmplt_epi8(v, blank), _mm_cmpeq_epi8(v, del)));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (bits != 0) return at + static_cast<size_t>(std::countr_zero(bits));
    at += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - at >= 8) {
      uint64_t w;
      std::memcpy(&w, s + at, 8);
      if (const uint64_t bits = SpecialBits(w, delim); bits != 0)
        return at + static_cast<size_t>(std::countr_zero(bits)) / 8;
      at += 8;
    }
  }
  while (at < end && PlainByte(static_cast<unsigned char>(s[at]), delim)) ++at;
  return at;
}

}  // namespace csv_scan

// One field as the grammar read it.
struct CsvScanField {
  // The value: a view into the text, or (doubled quotes made single) into
  // the scanner's own copy, valid until its next field.
  std::string_view value;
  CsvMark start;  // the field's first byte (its opening quote if quoted)
  bool quoted = false;
  bool plain = false;  // printable ASCII only: its own code page 437 form
};

// Reads rows field by field from text[mark.offset, end of text). Accepted:
// fields quoted or not, delimiters, quotes ("" inside a quoted field) and
// line breaks inside quoted fields, a quote inside an unquoted field (taken
// as itself, and counted), CRLF or LF line ends, a last line without line
// end; empty lines carry no row. Refused, with the place of the fault:
// malformed UTF-8, anything but the delimiter or a line end after a closing
// quote, a quoted field that never closes, a
// carriage return without a line feed outside quotes, and what the limits
// refuse. When the input goes on past the text (input_ends false), a row
// that reaches the text's end is left for more text (kMore), to be read
// again from its start.
class CsvScanner {
 public:
  enum class Step { kField, kRowEnd, kFault, kMore };
  enum class Row { kRow, kEnd, kMore };

  CsvScanner(std::string_view text, CsvMark at, bool input_ends, const CsvLimits& limits)
      : s_(text.data()), end_(text.size()), at_(at), ends_(input_ends), limits_(limits) {}

  // Where the next row (or the next field of this row) starts.
  const CsvMark& mark() const { return at_; }
  // The fault of the last kFault: its place and what is wrong.
  const CsvMark& fault_at() const { return fault_at_; }
  const std::string& fault() const { return fault_; }
  // The fields of the row read so far.
  size_t fields() const { return field_; }
  // Goes back to a row start read before (a row the text's end cut).
  void Rewind(const CsvMark& at) {
    at_ = at;
    field_ = 0;
  }
  // After a fault: passes over the rest of its line, to read on from the
  // next (kMore when the text ends first: reading goes on from its end).
  Row SkipLine() {
    field_ = 0;
    const size_t from = std::max(fault_at_.offset, at_.offset);
    const void* nl = from < end_ ? std::memchr(s_ + from, '\n', end_ - from) : nullptr;
    if (nl == nullptr) {
      at_ = CsvMark{end_, fault_at_.line, end_};
      return ends_ ? Row::kEnd : Row::kMore;
    }
    const size_t next = static_cast<size_t>(static_cast<const char*>(nl) - s_) + 1;
    at_ = CsvMark{next, fault_at_.line + 1, next};
    return Row::kRow;
  }
  // The fields read so far that hold a quote inside an unquoted value.
  size_t stray_quote_fields() const { return stray_quote_fields_; }

  // Passes over the empty lines before a row: kRow when a row starts,
  // kEnd at the end of the input, kMore when the text ends first.
  [[gnu::always_inline]] Row StartRow() {
    field_ = 0;
    size_t p = at_.offset;
    for (;;) {
      if (p >= end_) {
        at_.offset = p;
        return ends_ ? Row::kEnd : Row::kMore;
      }
      if (s_[p] == '\n') {
        ++p;
      } else if (s_[p] == '\r' && p + 1 < end_ && s_[p + 1] == '\n') {
        p += 2;
      } else if (s_[p] == '\r' && p + 1 == end_ && !ends_) {
        at_.offset = p;
        return Row::kMore;
      } else {
        break;
      }
      ++at_.line;
      at_.line_start = p;
    }
    at_.offset = p;
    return Row::kRow;
  }

  // Reads the next field of the row into *f: kField when another field
  // follows, kRowEnd when it is the row's last.
  [[gnu::always_inline]] Step Field(CsvScanField* f) {
    const size_t p = at_.offset;
    f->start = at_;
    if (field_ == limits_.fields) return TooManyFields();
    ++field_;
    // Whatever a field holds past its limit, it is a fault as too long: so
    // no field is read (or held) past it.
    size_t q = p;
    f->plain = true;
    if (p < end_ && s_[p] == '"') {
      f->quoted = true;
      const Step step = Quoted(f, &q);
      if (step != Step::kField) return step;
    } else {
      f->quoted = false;
      bool stray = false;
      for (;;) {
        q = csv_scan::FindSpecial(s_, q, end_, limits_.delimiter);
        if (q - p > limits_.field_bytes) return TooLong(f->start);
        if (q >= end_) {
          if (!ends_) return Step::kMore;
          break;
        }
        const char b = s_[q];
        if (b == limits_.delimiter || b == '\n' || b == '\r') break;
        if (b == '"') {
          stray = true;  // taken as itself
          ++q;
          continue;
        }
        const size_t len = Utf8At(q);
        if (len == 0) return Utf8Fault(q);
        f->plain = false;
        q += len;
      }
      f->value = std::string_view(s_ + p, q - p);
      if (stray) [[unlikely]]
        ++stray_quote_fields_;
    }
    return End(q, f->quoted);
  }

  // The place of a mark as line and column.
  CsvPosition PositionOf(const CsvMark& m) const {
    size_t column = 1;
    for (size_t i = m.line_start; i < m.offset; ++i)
      column += (static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80;
    return {m.line, column};
  }

  // The place of byte value_offset of a field's value, found by reading the
  // field again from its start.
  CsvPosition PositionInField(const CsvScanField& f, size_t value_offset) const {
    CsvMark m = f.start;
    size_t pos = m.offset + (f.quoted ? 1 : 0);
    size_t produced = 0;
    while (pos < end_ && produced < value_offset) {
      if (f.quoted && s_[pos] == '"') ++pos;  // the first of a doubled quote
      if (pos >= end_) break;
      if (s_[pos] == '\n') {
        ++m.line;
        m.line_start = pos + 1;
      }
      size_t len = Utf8At(pos);
      if (len == 0) len = 1;
      produced += len;
      pos += len;
    }
    m.offset = pos;
    return PositionOf(m);
  }

 private:
  CsvMark Here(size_t offset) const { return {offset, at_.line, at_.line_start}; }

  [[gnu::noinline, gnu::cold]] Step Fault(const CsvMark& where, std::string_view what) {
    fault_at_ = where;
    fault_ = what;
    return Step::kFault;
  }
  [[gnu::noinline, gnu::cold]] Step TooManyFields() {
    return Fault(at_, "the row has more than " + std::to_string(limits_.fields) + " fields" +
                          std::string(limits_.fields_note));
  }
  [[gnu::noinline, gnu::cold]] Step TooLong(const CsvMark& where) {
    return Fault(where, "the field is over " + std::to_string(limits_.field_bytes) +
                            " bytes long, more than any field holds");
  }
  // A sequence the text's end cuts may go on in the input's next bytes.
  [[gnu::noinline, gnu::cold]] Step Utf8Fault(size_t q) {
    if (!ends_ && end_ - q < 4) return Step::kMore;
    return Fault(Here(q), "malformed UTF-8");
  }
  size_t Utf8At(size_t q) const {
    char32_t cp = 0;
    return platform::DecodeUtf8(std::string_view(s_, end_), q, &cp);
  }

  // A quoted field from its opening quote to just past its closing one.
  [[gnu::always_inline]] Step Quoted(CsvScanField* f, size_t* end_of_field) {
    const size_t p = at_.offset;
    size_t q = p + 1;
    size_t run = q;
    bool doubled = false;
    for (;;) {
      q = csv_scan::FindSpecial(s_, q, end_, limits_.delimiter);
      if (q - p > limits_.field_bytes) return TooLong(f->start);
      if (q >= end_) {
        if (!ends_) return Step::kMore;
        return Fault(f->start, "quoted field is never closed");
      }
      const char b = s_[q];
      if (b == '"') {
        if (q + 1 == end_ && !ends_) return Step::kMore;
        if (q + 1 < end_ && s_[q + 1] == '"') {
          if (!doubled) unquoted_.clear();
          doubled = true;
          unquoted_.append(s_ + run, q + 1 - run);  // the value up to one quote
          q += 2;
          run = q;
          continue;
        }
        break;
      }
      if (b == limits_.delimiter && b != '\t') {
        ++q;
        continue;
      }
      // A line break, a control byte or the start of a UTF-8 sequence.
      if (b == '\n') {
        ++at_.line;
        at_.line_start = q + 1;
      }
      const size_t len = Utf8At(q);
      if (len == 0) return Utf8Fault(q);
      f->plain = false;
      q += len;
    }
    if (doubled) {
      unquoted_.append(s_ + run, q - run);
      f->value = unquoted_;
    } else {
      f->value = std::string_view(s_ + p + 1, q - (p + 1));
    }
    *end_of_field = q + 1;  // past the closing quote
    return Step::kField;
  }

  // What follows a field at q: a comma, a line end or the end of the input.
  [[gnu::always_inline]] Step End(size_t q, bool quoted) {
    if (q >= end_) {
      if (!ends_) return Step::kMore;
      at_.offset = q;
      return Step::kRowEnd;
    }
    const char b = s_[q];
    if (b == limits_.delimiter) {
      at_.offset = q + 1;
      return Step::kField;
    }
    size_t next = 0;
    if (b == '\n') {
      next = q + 1;
    } else if (b == '\r' && q + 1 < end_ && s_[q + 1] == '\n') {
      next = q + 2;
    } else if (b == '\r' && q + 1 == end_ && !ends_) {
      return Step::kMore;
    } else if (quoted) {
      return Fault(Here(q), limits_.delimiter == ','
                                ? "only a comma or a line end may follow a closing quote"
                            : limits_.delimiter == ';'
                                ? "only a semicolon or a line end may follow a closing quote"
                                : "only a tab or a line end may follow a closing quote");
    } else {
      return Fault(Here(q), "carriage return without line feed outside quotes");
    }
    at_.offset = next;
    ++at_.line;
    at_.line_start = next;
    return Step::kRowEnd;
  }

  const char* s_;
  size_t end_;
  CsvMark at_;
  bool ends_;
  CsvLimits limits_;
  size_t field_ = 0;
  size_t stray_quote_fields_ = 0;
  std::string unquoted_;
  CsvMark fault_at_;
  std::string fault_;
};

}  // namespace kostep::tools
