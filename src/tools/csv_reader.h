// A strict CSV reader (RFC 4180) over text held in memory, reporting every
// fault with its line and column; it never guesses at a malformed file.
// Its grammar is CsvScanner's, which the import's one pass reads with too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/csv_scan.h"

namespace kostep::tools {

struct CsvField {
  std::string value;  // unquoted, doubled quotes made single
  CsvPosition start;  // where the field begins (its opening quote if quoted)
  CsvMark mark;       // the same as a byte of the text with its line
  bool quoted = false;
};

struct CsvRow {
  std::vector<CsvField> fields;
  size_t line = 1;  // line on which the row starts
};

// Reads rows one after another, as CsvScanner reads them, and a UTF-8 byte
// order mark at the very start.
class CsvReader {
 public:
  // The text must outlive the reader.
  explicit CsvReader(std::string_view text, const CsvLimits& limits = {});
  // Reads text from `at` on (the start of a row, as mark() gave it after a
  // row). With input_ends false the text is the first part of the input:
  // a row that reaches its end is not read, and more() says so.
  CsvReader(std::string_view text, CsvMark at, const CsvLimits& limits, bool input_ends = true);

  // Where the next row starts.
  const CsvMark& mark() const { return scanner_.mark(); }

  // Reads the next row into *row. Returns false at the end of the text or
  // on an error; error() tells which, and more() whether the text ended
  // inside the row.
  bool Next(CsvRow* row);
  const std::optional<CsvError>& error() const { return error_; }
  bool more() const { return more_; }
  // The fields read that hold a quote inside an unquoted value.
  size_t stray_quote_fields() const { return scanner_.stray_quote_fields(); }

  // The position of byte value_offset of a field's value, found by reading
  // the field again from its start (used to point at a bad character).
  CsvPosition PositionInField(const CsvField& field, size_t value_offset) const;

 private:
  CsvScanner scanner_;
  std::optional<CsvError> error_;
  bool more_ = false;
};

// The mark of a text's first byte: after a UTF-8 byte order mark.
CsvMark TextStart(std::string_view text);

// "line 4, column 17"
std::string FormatPosition(const CsvPosition& p);

// A value written as a CSV field: quoted when it holds a comma, a quote, a
// line break, or leading or trailing blanks; quotes doubled.
std::string CsvQuote(std::string_view value);

}  // namespace kostep::tools
