// Walking the live records of the BBS file for the commands that read:
// in key order through the file operations, or straight through the slots.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "tools/commands.h"

namespace kostep::tools {

// fn(recno, record bytes, in_key): in_key is false for the records the key
// leaves out (PHONE and STATE both blank), and for every record in record
// order.
using RecordFn = std::function<void(uint32_t recno, std::span<const uint8_t> record, bool in_key)>;

// Visits every live record: in key order (then the records whose key value
// is blank, which the key leaves out, in record order), or in record order.
// Opens the files read-only, so it works while another program holds them.
// Returns false after reporting a failure to open.
bool ForEachRecord(const ToolContext& ctx, Order order, const RecordFn& fn);

// True when PHONE and STATE of the record are both blank: the key leaves
// such a record out.
bool IsBlankKeyRecord(std::span<const uint8_t> record);

}  // namespace kostep::tools
