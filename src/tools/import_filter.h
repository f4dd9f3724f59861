// How an import is carried out: its encoding, a dry run, and leaving out
// the rows the list already holds.
#pragma once

#include <cstddef>

#include "tools/commands.h"
#include "tools/import_csv.h"
#include "tools/text_encoding.h"

namespace kostep::tools {

struct ImportOptions {
  Encoding encoding = Encoding::kUtf8;
  bool dry_run = false;          // check and count, write nothing
  bool skip_duplicates = false;  // leave out rows equal to a live record
};

// Leaves out of the batch every record whose seven fields equal those of a
// live record of the list, or of an earlier record of the batch itself;
// the others keep their order. Reads the list in record order through its
// own read-only opening, so it may run while the caller holds the list for
// writing.
// Sets *skipped to the count left out; returns false after reporting a
// failure to open the list.
bool DropDuplicates(const ToolContext& ctx, ImportBatch* batch, size_t* skipped);

}  // namespace kostep::tools
