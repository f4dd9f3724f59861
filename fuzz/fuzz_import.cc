// Fuzz target: the CSV import validation of bbsfile on arbitrary bytes, the
// one pass and the reading in pieces held to the reader read field by
// field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory_file_system.h"
#include "storage/declaration.h"
#include "tools/import_csv.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The pieces on one thread: the inputs are far too small for regions.
  setenv("KOSTEP_THREADS", "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kostep::storage::FileDecl& decl = kostep::storage::BbsDeclaration();
  kostep::tools::ImportBatch batch;
  std::string error;
  const bool ok = kostep::tools::ParseImportCsv(text, decl, &batch, &error);
  // Either every row converted into whole records, or one error says where.
  if (ok) {
    if (batch.records.size() != batch.count * decl.record_size) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  // The one pass accepts what the reader accepts, with the same records,
  // and fails where the reader fails, with the same error.
  kostep::tools::ImportBatch by_reader;
  std::string reader_error;
  const bool reader_ok = kostep::tools::ParseImportCsv(text, decl, &by_reader, &reader_error,
                                                       kostep::tools::RowReading::kReader);
  if (reader_ok != ok || reader_error != error || by_reader.count != batch.count ||
      by_reader.records != batch.records)
    std::abort();
  // Read in pieces of a size the input's length gives: the same records
  // and the same fault, named at the same place, whatever the pieces.
  kostep::platform::MemoryFileSystem fs;
  fs.Write("in.csv", std::vector<uint8_t>(data, data + size));
  int open_error = 0;
  std::unique_ptr<kostep::platform::File> f =
      fs.Open("in.csv", kostep::platform::OpenMode::kReadOnlyShared, &open_error);
  if (!f) std::abort();
  const size_t piece = 1 + size % 97;
  kostep::tools::ImportBatch in_pieces;
  std::string pieces_error;
  const bool pieces_ok =
      kostep::tools::ImportCsvInPieces(*f, decl, &in_pieces, &pieces_error, piece);
  if (pieces_ok != reader_ok || pieces_error != reader_error ||
      in_pieces.count != by_reader.count || in_pieces.records != by_reader.records)
    std::abort();
  return 0;
}
