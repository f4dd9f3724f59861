// The rows of an import's CSV text straight into records, in one pass over
// the text: the common case of a well-formed file, done at memory speed.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "storage/declaration.h"
#include "tools/import_csv.h"

namespace kostep::tools {

// Converts the rows of text[from, to) (from is a row start; to the end of
// the text or a row start) into records appended to out: each field is
// written straight into its blank-padded place in the record, checked as
// it is read (well-formed UTF-8, a character of code page 437, its width).
// column_field[c] is the field column c fills. Accepts exactly the rows
// CsvReader and the conversion accept and gives the same records. Returns
// false at the first thing that is not a row which converts, naming
// nothing: the caller then reads the rows again with CsvReader, which names
// the fault and its place; out is then to be discarded.
bool ConvertRows(std::string_view text, size_t from, size_t to, const storage::FileDecl& decl,
                 std::span<const int> column_field, ImportBatch* out);

// The offset of the first byte in text[at, end) that is not a plain
// character (printable ASCII other than the comma and the quote), or end.
// Scans 16 or 8 bytes at a time.
size_t NextSpecialByte(std::string_view text, size_t at, size_t end);

}  // namespace kostep::tools
