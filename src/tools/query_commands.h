// The bbsfile commands that look records up: show by record number, and
// find by the fields' text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/commands.h"

namespace kostep::tools {

// What find looks for. Every given pattern must match (case-insensitive);
// a pattern matches a field's text (trailing blanks removed) that contains
// it, or with prefix, that starts with it. any matches when some field
// matches it.
struct FindQuery {
  FieldValues fields;  // patterns by field number, as the field options
  std::optional<std::string> any;
  bool prefix = false;
  Order order = Order::kKey;
};

// Shows the records numbered recnos, in that order.
int ShowCommand(const ToolContext& ctx, const std::vector<uint32_t>& recnos);
// Lists the records that match the query, with their record numbers.
int FindCommand(const ToolContext& ctx, const FindQuery& query);

// Case-folds a code point the way find compares text: ASCII, Latin-1 and
// Greek capitals to their small letters.
char32_t FoldCase(char32_t cp);

}  // namespace kostep::tools
