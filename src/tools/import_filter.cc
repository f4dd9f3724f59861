// Leaving out of an import the rows the list already holds.
#include "tools/import_filter.h"

#include <string_view>
#include <unordered_set>
#include <vector>

#include "storage/declaration.h"
#include "tools/record_walk.h"

namespace kostep::tools {

bool DropDuplicates(const ToolContext& ctx, ImportBatch* batch, size_t* skipped) {
  *skipped = 0;
  const size_t size = storage::BbsDeclaration().record_size;
  const auto row = [&](size_t i) {
    return std::string_view(reinterpret_cast<const char*>(batch->records.data()) + i * size, size);
  };
  // The batch's first copy of each record; later copies are dropped now.
  // The set holds views into the batch, so memory grows with the batch,
  // never with the list.
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(batch->count);
  std::vector<bool> keep(batch->count, false);
  for (size_t i = 0; i < batch->count; ++i) keep[i] = wanted.insert(row(i)).second;
  // One pass over the list: a live record equal to a row drops that row.
  std::unordered_set<std::string_view> present;
  const bool ok =
      ForEachRecord(ctx, Order::kRecord, [&](uint32_t, std::span<const uint8_t> rec, bool) {
        const std::string_view r(reinterpret_cast<const char*>(rec.data()), rec.size());
        const auto it = wanted.find(r);
        if (it != wanted.end()) present.insert(*it);
      });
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
  batch->count = count;
  return true;
}

}  // namespace kostep::tools
