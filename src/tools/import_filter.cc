// Leaving out of an import the rows the list already holds.
#include "tools/import_filter.h"

#include <string_view>
#include <unordered_set>
#include <vector>

#include "storage/declaration.h"
#include "tools/output_format.h"
#include "tools/record_walk.h"
#include "tools/report.h"

namespace kostep::tools {

// Works on whole records as raw bytes, in three steps: mark the batch's first copies, walk the
// list once to find which of them it holds, then copy the survivors in order. With rows A, B, A
// and B in the list, only the first A stays and *skipped is 2.
bool DropDuplicates(const ToolContext& ctx, ImportBatch* batch, size_t* skipped) {
  *skipped = 0;
  const size_t size = storage::BbsDeclaration().record_size;
  // These views point into batch->records, and both sets keep them, so the records must not be
  // changed or moved until the last lookup is done.
  const auto row = [&](size_t i) {
    return std::string_view(reinterpret_cast<const char*>(batch->records.data()) + i * size, size);
  };
  // The batch's first copy of each record; later copies are dropped now.
  // The set holds views into the batch, so memory grows with the batch,
  // never with the list.
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(batch->count);
  std::vector<bool> keep(batch->count, false);
  // insert() reports true only for the first equal row, so A, B, A gives true, true, false.
  for (size_t i = 0; i < batch->count; ++i) keep[i] = wanted.insert(row(i)).second;
  // One pass over the list: a live record equal to a row drops that row.
  std::unordered_set<std::string_view> present;
  const bool ok =
      ForEachRecord(ctx, Order::kRecord, [&](uint32_t, std::span<const uint8_t> rec, bool) {
        const std::string_view r(reinterpret_cast<const char*>(rec.data()), rec.size());
        const auto it = wanted.find(r);
        // Stores the batch's own view rather than r, so present does not depend on rec's bytes
        // once the callback returns.
        if (it != wanted.end()) present.insert(*it);
      });
  // The batch is still untouched here, and *skipped is still 0.
  if (!ok) return false;
  RecordBytes kept;
  kept.reserve(batch->records.size());
  size_t count = 0;
  for (size_t i = 0; i < batch->count; ++i) {
    if (!keep[i] || present.count(row(i)) > 0) continue;
    const std::string_view r = row(i);
    kept.insert(kept.end(), r.begin(), r.end());
    ++count;
  }
  *skipped = batch->count - count;
  batch->records = std::move(kept);
  // Replaced only after *skipped has been worked out from the old count.
  batch->count = count;
  return true;
}

void ReportImportFaults(const ToolContext& ctx, const std::string& input, const ImportNotes& notes,
                        const std::string& first) {
  // A lone fault is told through first, which also covers notes that name none.
  if (notes.faults.size() <= 1 && notes.more_faults == 0) {
    Say(ctx, input + ": " + first + "; nothing was imported");
    return;
  }
  const std::string lead = input + ": ";
  for (const std::string& fault : notes.faults) Say(ctx, lead + fault);
  // With 50 faults named and 7 only counted, the last line reads "and 7 more, 57 faults in all".
  const size_t all = notes.faults.size() + notes.more_faults;
  Say(ctx,
      input + ": " +
          (notes.more_faults > 0 ? "and " + std::to_string(notes.more_faults) + " more, " : "") +
          std::to_string(all) + " faults in all; nothing was imported");
}

void WarnOfImportNotes(const ToolContext& ctx, const std::string& input, const ImportNotes& notes) {
  const std::string lead = "warning: " + input + ": column ";
  for (const std::string& column : notes.left_out)
    Say(ctx, std::string(lead).append(column).append(" names no field; it is left out"));
  // Unlike the columns above, these rows are not left out by ConvertRows: it counts them and keeps
  // their records.
  if (notes.unkeyed_rows > 0) {
    Say(ctx, "warning: " + input + ": " + CountText(notes.unkeyed_rows, "row has", "rows have") +
                 " PHONE and STATE blank: the browse never shows " +
                 (notes.unkeyed_rows == 1 ? "it (the key leaves it out); see it"
                                          : "them (the key leaves them out); see them") +
                 " with `bbsfile list --order record`");
  }
}

std::string ImportNotesText(const ImportNotes& notes) {
  std::string text;
  const auto add = [&](size_t n, std::string_view one, std::string_view many) {
    // Each part brings its own leading comma, so the text can follow the import's count directly,
    // and zero counts leave no trace.
    if (n > 0) text += ", " + CountText(n, one, many);
  };
  add(notes.blank_rows, "blank row left out", "blank rows left out");
  add(notes.stray_quote_fields, "field with a quote inside taken as written",
      "fields with a quote inside taken as written");
  add(notes.replaced, "character given its nearest form", "characters given their nearest form");
  add(notes.cut_values, "value cut to fit", "values cut to fit");
  return text;
}

}  // namespace kostep::tools
