// Walking the live records of the BBS file for the commands that read:
// in key order through the file operations, or straight through the slots.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tools/commands.h"

namespace kostep::tools {

// fn(recno, record bytes, in_key): in_key is false for the records the key
// leaves out (PHONE and STATE both blank), and for every record in record
// order.
using RecordFn = std::function<void(uint32_t recno, std::span<const uint8_t> record, bool in_key)>;

// Visits every live record: in key order (then the records whose key value
// is blank, which the key leaves out, in record order), or in record order.
// Opens the files read-only, so it works while another program holds them.
// Where the key file cannot be trusted (left unfinished, missing, or found
// damaged) while the data file is sound, the key order is made from the
// data file instead, with a note on the error stream: no entry is left out.
// Returns false after reporting a failure to open.
//
// The pair is read in short steps, each under the data file's header lock
// (see SteppedReader in the .cc): memory stays a step's worth whatever the
// list's size, and a writer beside it waits for one step at most. Each step
// sees the list between two changes; a walk over a list that changed
// meanwhile goes on after the last entry it gave.
//
// range: only the entries in key order whose key value starts with its
// prefix (the key's bytes); the records the key leaves out are not given.
struct KeyRange {
  std::vector<uint8_t> prefix;
};
bool ForEachRecord(const ToolContext& ctx, Order order, const RecordFn& fn,
                   const KeyRange* range = nullptr);

// True when the key file's mark of changes not all written is there and no
// program holds the list for change: a program ended without closing the
// list (a kill, a power loss), and the key file may lack its last changes.
// A running program's mark is not stale and does not count.
bool KeyFileUnfinished(const ToolContext& ctx);
// Where that mark lies.
std::string PendingMarkPath(const ToolContext& ctx);

// True when PHONE and STATE of the record are both blank: the key leaves
// such a record out.
bool IsBlankKeyRecord(std::span<const uint8_t> record);

}  // namespace kostep::tools
