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
  ImportRules rules;             // delimiter, --column, --transliterate, --cut
};

// Says the faults that stopped an import of `input`: one alone as
// "IN: line L, column C: what; nothing was imported"; several each on a
// line, then how many there were in all.
void ReportImportFaults(const ToolContext& ctx, const std::string& input, const ImportNotes& notes,
                        const std::string& first);

// Warns of what the import leaves out or cannot show: header columns that
// name no field, rows with PHONE and STATE blank.
void WarnOfImportNotes(const ToolContext& ctx, const std::string& input, const ImportNotes& notes);

// What the import's line of output adds to its count: ", 2 blank rows left
// out, 3 characters given their nearest form" ("" when nothing).
std::string ImportNotesText(const ImportNotes& notes);

// Leaves out of the batch every record whose seven fields equal those of a
// live record of the list, or of an earlier record of the batch itself;
// the others keep their order. Reads the list in record order through its
// own read-only opening, so it may run while the caller holds the list for
// writing.
// Sets *skipped to the count left out; returns false after reporting a
// failure to open the list.
bool DropDuplicates(const ToolContext& ctx, ImportBatch* batch, size_t* skipped);

}  // namespace kostep::tools
