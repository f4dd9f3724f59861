// A strict CSV reader (RFC 4180) over text held in memory, reporting every
// fault with its line and column; it never guesses at a malformed file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kostep::tools {

// A place in the CSV text: line and column both count from 1; the column
// counts characters (UTF-8 code points), not bytes.
struct CsvPosition {
  size_t line = 1;
  size_t column = 1;
};

struct CsvField {
  std::string value;      // unquoted, doubled quotes made single
  CsvPosition start;      // where the field begins (its opening quote if quoted)
  size_t raw_offset = 0;  // byte offset of the field's first byte in the text
  bool quoted = false;
};

struct CsvRow {
  std::vector<CsvField> fields;
  size_t line = 1;  // line on which the row starts
};

struct CsvError {
  CsvPosition where;
  std::string message;
};

// Reads rows one after another. Accepted: fields quoted or not, commas,
// quotes ("" inside a quoted field) and line breaks inside quoted fields,
// CRLF or LF line ends, a last line without line end, and a UTF-8 byte order
// mark at the very start. Empty lines carry no row and are passed over.
// Refused, with the position of the fault: malformed UTF-8, a quote inside
// an unquoted field, anything but a comma or line end after a closing
// quote, a quoted field that never closes, and a carriage return that is
// not followed by a line feed outside quotes.
class CsvReader {
 public:
  // The text must outlive the reader.
  explicit CsvReader(std::string_view text);
  // Reads text from byte `from` on, which lies at `at` (the start of a row,
  // as offset() and position() gave it after a row).
  CsvReader(std::string_view text, size_t from, CsvPosition at);

  // Where the next row starts.
  size_t offset() const { return pos_; }
  CsvPosition position() const { return here_; }

  // Reads the next row into *row. Returns false at the end of the text or
  // on an error; error() tells which.
  bool Next(CsvRow* row);
  const std::optional<CsvError>& error() const { return error_; }

  // The position of byte value_offset of a field's value, found by reading
  // the field again from its start (used to point at a bad character).
  CsvPosition PositionInField(const CsvField& field, size_t value_offset) const;

 private:
  // Length in bytes of the well-formed UTF-8 sequence at pos_, or 0.
  size_t Utf8Length(size_t at) const;
  // Length of the run of plain characters (printable ASCII but comma and
  // quote) at byte at.
  size_t PlainRun(size_t at) const;
  // Moves past one character (or line break), keeping line and column.
  void Advance(size_t bytes);
  bool Fail(CsvPosition where, std::string message);

  std::string_view text_;
  size_t pos_ = 0;
  CsvPosition here_;
  std::optional<CsvError> error_;
};

// "line 4, column 17"
std::string FormatPosition(const CsvPosition& p);

// A value written as a CSV field: quoted when it holds a comma, a quote, a
// line break, or leading or trailing blanks; quotes doubled.
std::string CsvQuote(std::string_view value);

}  // namespace kostep::tools
