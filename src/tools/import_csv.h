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

struct ImportBatch {
  size_t count = 0;
  RecordBytes records;  // count x record_size bytes, in file order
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
                    std::string* error, RowReading reading = RowReading::kOnePass);

// The same from a file read in pieces of piece_bytes (the whole text is
// never held), the rows of each piece converted as it comes; a large file
// in regions side by side on several threads (split as ParseImportCsv
// splits a text). False, with out to be discarded, when anything is not a
// row that converts, with *error as ParseImportCsv gives it; false with
// *error empty when the file cannot be read.
bool ImportCsvInPieces(platform::File& file, const storage::FileDecl& decl, ImportBatch* out,
                       std::string* error, size_t piece_bytes = size_t{1} << 20);

// The columns export writes, in this order; import reads them back.
const std::vector<std::string>& ExportColumns();

}  // namespace kostep::tools
