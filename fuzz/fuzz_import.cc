// Fuzz target: the CSV import validation of bbsfile on arbitrary bytes, the
// one pass held to the reader read field by field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/declaration.h"
#include "tools/import_csv.h"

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
  return 0;
}
