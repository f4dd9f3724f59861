// VIEW, the browse: a page of at most 20 BBS entries in key order, the
// highlight bar, the search text, and the calls of the update form.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "app/bbs.h"
#include "platform/clock.h"

namespace kostep::app {

// Number of list rows, and the most entries PAGE_TABLE keeps.
inline constexpr int PAGE_ROWS = 20;

// One entry of the page: copies of the shown fields of a BBS record and
// that record's number.
struct PageEntry {
  std::array<char, kPhone.width> PHONE;
  std::array<char, kState.width> STATE;
  std::array<char, kCity.width> CITY;
  std::array<char, kSysop.width> SYSOP;
  std::array<char, kName.width> NAME;
  uint32_t RECORD_POINTER = 0;
};

// The variables of VIEW. They live for the whole run (Program::Locals) and
// VIEW sets each one before it first reads it.
struct ViewVariables {
  std::vector<PageEntry> PAGE_TABLE;  // in key order; entry 1 is list row 1
  int CURRENT_ROW = 0;                // the bar's list row, 1..20
  uint32_t TARGET_POINTER = 0;        // the record the next page display puts the bar on
  bool HAS_ENTRIES = false;           // false once the file proved empty after an add was offered
  bool READ_OK = false;               // result of the last one-record read step
  std::array<char, kPhone.width> SEARCH_TEXT;  // as shown at (2, 11)
  int SEARCH_LENGTH = 0;                       // characters of SEARCH_TEXT that count as typed

  // Where the date comes from; nullptr: the system clock.
  const platform::Clock* clock = nullptr;
  // The update form VIEW calls; empty: U_VIEW through the procedure table.
  std::function<void(Program&)> update_form;
};

// VIEW's variables for this run.
ViewVariables& ViewLocals(Program& program);

// The browse. Returns when the user leaves it with Esc or Ctrl-Esc, or when
// the file stays empty after the offered add. File failures other than
// reading past an end and an unreadable record under the bar throw
// storage::FatalError.
void VIEW(Program& program);

}  // namespace kostep::app
