// The rows of an import's CSV text straight into records, in one pass over
// the text: the common case of a well-formed file, done at memory speed.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <string_view>

#include "storage/declaration.h"
#include "tools/csv_scan.h"
#include "tools/import_csv.h"

namespace kostep::tools {

enum class RowsRead { kDone, kMore, kFault };

// Thrown when the records of the rows read so far leave no room for the
// next: the line that row starts on, and the rows read before it.
struct RowsOutOfMemory : std::bad_alloc {
  RowsOutOfMemory(size_t at_line, size_t rows_before) : line(at_line), rows(rows_before) {}
  const char* what() const noexcept override { return "no memory left for the rows"; }
  size_t line;
  size_t rows;
};

// What ConvertRows may change in a value, and when it stops: after
// stop_after_faults faults (1 where another pass will name them), naming
// shown_faults of them in the batch's notes.
struct RowRules {
  FieldRules values;
  size_t stop_after_faults = 1;
  size_t shown_faults = 50;
};

// Converts the rows of text from *at on (a row start) into records appended
// to out: each field is read by CsvScanner and written straight into its
// blank-padded place in the record, checked as it is read (a character of
// code page 437, its width). column_field[c] is the field column c fills
// (-1: none, the column is left out). A row with every field blank is left
// out, and one with the key's fields blank counted, in out->notes. kDone at
// the end of the input, with *at there; kMore when the text ends inside a
// row and the input goes on (input_ends false), with *at at that row's
// start and every row before it in out; kFault after rules.stop_after_faults
// faults, out then to be discarded. Each fault is named in out->notes: the
// grammar's as it is met (the rest of its line passed over), a row's field
// count, then the first value of the row that does not convert.
RowsRead ConvertRows(std::string_view text, CsvMark* at, bool input_ends, const CsvLimits& limits,
                     const storage::FileDecl& decl, std::span<const int> column_field,
                     const RowRules& rules, ImportBatch* out);

// The line breaks of text followed by a line with something on it: a
// bound on the rows after the first (empty lines carry none).
size_t LinesWithText(std::string_view text);

// The offset of the first byte in text[at, end) that is not a plain
// character (printable ASCII other than the comma and the quote), or end.
// Scans 16 or 8 bytes at a time.
size_t NextSpecialByte(std::string_view text, size_t at, size_t end);

}  // namespace kostep::tools
