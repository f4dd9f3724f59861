// Turns a whole CSV text into records, checking every row before any of it
// is used: either all rows convert, or one error says where the first fault is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "storage/declaration.h"
#include "tools/record_text.h"

namespace kostep::tools {

// Bytes left as they are when the vector grows (not zeroed first): the
// records are written in full before they are read, and zeroing them first
// would cost a pass over all of them.
template <class T>
struct UnzeroedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  UnzeroedAllocator() = default;
  template <class U>
  explicit UnzeroedAllocator(const UnzeroedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using RecordBytes = std::vector<uint8_t, UnzeroedAllocator<uint8_t>>;

// How an import reads a file, beyond the CSV grammar.
struct ImportRules {
  char delimiter = 0;  // a comma, a semicolon or a tab; 0: found from the header row
  FieldRules values;   // --transliterate, --cut
  // --column HEADER=FIELD: header names read as a field's name.
  std::vector<std::pair<std::string, std::string>> columns;
  size_t shown_faults = 50;  // the faults named; the others are counted
};

// What an import found besides the records: rows left out, values
// changed, and the faults that stopped it.
struct ImportNotes {
  size_t blank_rows = 0;              // every field blank: left out
  size_t unkeyed_rows = 0;            // PHONE and STATE blank, another field set
  size_t stray_quote_fields = 0;      // a quote inside an unquoted value, taken as itself
  size_t replaced = 0;                // characters given their nearest form, line breaks a blank
  size_t cut_values = 0;              // values cut to their field's width
  std::vector<std::string> left_out;  // header cells that name no field
  std::vector<std::string> faults;    // "line L, column C: what", in file order
  size_t more_faults = 0;             // faults past the ones named
  bool skipping = false;              // passing over the rest of a faulty line the last text cut
  void Add(const ImportNotes& other);
};

struct ImportBatch {
  size_t count = 0;
  RecordBytes records;  // count x record_size bytes, in file order
  ImportNotes notes;
};

// How the rows after the header are read. kOnePass converts them straight
// into records (on several threads for a large text); kReader reads them
// with CsvReader, row by row, and converts each row's values after (what
// the one pass is held to). Both read with the one CsvScanner.
enum class RowReading { kOnePass, kReader };

// The header row names the columns (phone, state, city, sysop, name and
// optionally field5, field6; any order, any case, surrounding blanks
// ignored). Every later row must have one value per column; values are
// UTF-8 and are stored as CP437, blank padded; fields without a column are
// blank. A row stops at the first field past the header's count and a
// field at a little more than any field can hold, so no input takes memory
// beyond its rows. On failure returns false and sets *error to
// "line L, column C: what is wrong".
bool ParseImportCsv(std::string_view text, const storage::FileDecl& decl, ImportBatch* out,
                    std::string* error, RowReading reading = RowReading::kOnePass,
                    const ImportRules& rules = {});

// The same from a file read in pieces of piece_bytes (the whole text is
// never held), the rows of each piece converted as it comes; a large file
// in regions side by side on several threads (split as ParseImportCsv
// splits a text). False, with out to be discarded, when anything is not a
// row that converts, with *error as ParseImportCsv gives it; false with
// *error empty when the file cannot be read.
bool ImportCsvInPieces(platform::File& file, const storage::FileDecl& decl, ImportBatch* out,
                       std::string* error, size_t piece_bytes = size_t{1} << 20,
                       const ImportRules& rules = {});

// What a file that is not CSV at all is, from its first bytes, with what to
// do ("it is a zip archive, as a workbook (.xlsx) is: save it as CSV from
// the spreadsheet"); "" for anything else.
std::string NotCsv(std::string_view first_bytes);

// The columns export writes, in this order; import reads them back.
const std::vector<std::string>& ExportColumns();

}  // namespace kostep::tools
