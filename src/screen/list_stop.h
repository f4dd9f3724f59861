// The browse's list as an input stop: the highlight bar over the 20 list
// rows, its moves past blank rows, and the keys that complete the list.
#pragma once

#include <cstdint>

#include "screen/field_entry.h"
#include "screen/grid.h"

namespace kostep::screen {

class ListStop {
 public:
  static constexpr int kListRows = 20;
  static constexpr int kFirstScreenRow = 5;  // list row n is screen row 4 + n
  static constexpr int kLeft = 3;
  static constexpr int kWidth = 77;                                 // columns 3 to 79
  static constexpr uint8_t kListAttr = 0x1E;                        // Yellow on Blue
  static constexpr uint8_t kBarAttr = FieldEditingAttr(kListAttr);  // Blue on Brown

  // `current_row` is the browse's CURRENT_ROW: read on entry, written with
  // the bar's row when the list completes.
  explicit ListStop(int& current_row) : current_row_(current_row) {}

  // One visit: forward with the completing key as the last key (or at once,
  // reading nothing, when every row is blank), or back to the stop before.
  Completion Run(InputStops& stops);

  // A list row whose 77 characters are all blanks; attributes do not count.
  static bool RowIsBlank(const Grid& grid, int n);

 private:
  int& current_row_;
};

// Adds the list as the next stop of `stops`; returns its number.
int AddListStop(InputStops& stops, int& current_row);

}  // namespace kostep::screen
