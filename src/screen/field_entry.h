// Field entry: a screen's input stops (zero-width stops, text fields, pause
// stops, stops of other kinds), the text field editor, the terminating keys,
// the typing mode and automatic completion. Pure: keys in, cells out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "screen/beep.h"
#include "screen/grid.h"
#include "screen/key.h"
#include "screen/key_source.h"

namespace kostep::screen {

enum class TypingMode : uint8_t { kOverwrite, kInsert };

// The program-wide table of keys that end any stop at once. Sixteen entries;
// an addition to a full table is ignored.
class TerminatingKeys {
 public:
  static constexpr int kSize = 16;

  TerminatingKeys() { Clear(); }
  void Clear() { entries_.fill(key::kNone); }
  // Takes the first empty entry; does nothing when the table is full.
  void Add(Key k);
  bool Contains(Key k) const;
  const std::array<Key, kSize>& entries() const { return entries_; }

 private:
  std::array<Key, kSize> entries_;
};

// State of field entry that lasts for the whole run, whatever screen is
// open: the program holds one and hands it to every screen's input stops.
// A fresh one is the state at program start (overwrite, empty table).
struct FieldEntryState {
  TypingMode typing_mode = TypingMode::kOverwrite;
  TerminatingKeys terminating_keys;
};

// The editing colour of a field whose normal colour is `normal`: foreground
// and background exchanged, intensity (and blink) dropped.
constexpr uint8_t FieldEditingAttr(uint8_t normal) {
  return static_cast<uint8_t>(((normal & 0x07) << 4) | ((normal >> 4) & 0x07));
}

// How a stop ended.
enum class Completion : uint8_t {
  kForward,         // returns to the procedure
  kBackward,        // to the nearest earlier visited stop
  kToPreviousStop,  // the stop just before becomes current, marks ignored
};

// What a key wait in a stop gave: the key to act on (Enter for a terminating
// key and during automatic completion) and whether a terminating key ended it.
struct KeyWait {
  Key key = key::kNone;
  bool terminating = false;
};

class InputStops;
// A stop of a kind of its own (the browse's list): runs when entered and
// says how it ended. It reads keys through InputStops::WaitKey.
using CustomStop = std::function<Completion(InputStops&)>;

// The input stops of one open screen and the state of its entry. Positions
// are relative to the window whose top-left screen cell is the origin. The
// variables the text fields edit must outlive the stops.
//
// A procedure's key loop, each pass:
//   state.terminating_keys: Clear(), Add(key::kCtrlEnter), Add(key::kCtrlEsc);
//   stops.Enter();  // returns when a stop has completed forward
//   act on stops.current_stop_number() and stops.last_key(), perhaps
//   Select(n) / SelectLastCompleted() / StartAutoCompletion().
class InputStops {
 public:
  // state: the run's typing mode and terminating keys; it must outlive
  // the stops.
  InputStops(Grid& grid, KeySource& keys, FieldEntryState& state, int origin_row = 1,
             int origin_col = 1);

  // Building the list; each returns the new stop's number (from 1).
  int AddZeroWidth(int row, int col);
  // `value` is the fixed-length variable the field edits; its size is the
  // field's width. The normal colour is taken from the screen under the
  // field the first time it is drawn, unless given here.
  int AddTextField(int row, int col, std::span<char> value, int normal_attr = -1);
  int AddPause(int row, int col);
  int AddCustom(CustomStop run);

  // Marks clear, stop 1 current, last key none, automatic completion off.
  void Open();
  // Every text field shows its variable in its normal colour.
  void ShowAll();
  // Every text field's variable takes the text the field shows.
  void CopyAllFields();
  // Runs stops from the current one until one completes forward.
  void Enter();
  // Stop n becomes current (clamped to 1..count); selecting the current
  // stop number switches automatic completion off.
  void Select(int n);
  void SelectLastCompleted() { Select(current_number_); }
  void StartAutoCompletion();
  void HideCursor() { grid_.cursor_visible = false; }
  void Beep() { screen::Beep(keys_); }

  // For the stops themselves: a key wait with the terminating keys in
  // force; during automatic completion Enter without reading a key.
  KeyWait WaitKey();

  Key last_key() const { return last_key_; }
  int current_stop_number() const { return current_number_; }
  // The number of the current stop; 0 when it is past the end.
  int next_stop_number() const { return current_ > count() ? 0 : current_; }
  bool auto_completion() const { return auto_completion_; }
  bool visited(int n) const { return stops_.at(n - 1).visited; }
  int count() const { return static_cast<int>(stops_.size()); }
  Grid& grid() { return grid_; }
  KeySource& keys() { return keys_; }
  FieldEntryState& state() { return state_; }

 private:
  enum class Kind : uint8_t { kZeroWidth, kTextField, kPause, kCustom };
  struct Stop {
    Kind kind = Kind::kZeroWidth;
    int row = 0, col = 0;
    std::span<char> value;
    int normal_attr = -1;
    CustomStop custom;
    bool visited = false;
  };

  // Appends a stop of the kind at (row, col); the caller fills in the rest.
  Stop& AddStop(Kind kind, int row, int col);
  Completion Run(Stop& stop);
  Completion RunTextField(Stop& stop);
  Completion RunPause();
  void ShowField(Stop& stop, std::string_view text, bool editing);
  int ScreenRow(const Stop& s) const { return origin_row_ + s.row - 1; }
  int ScreenCol(const Stop& s) const { return origin_col_ + s.col - 1; }

  Grid& grid_;
  KeySource& keys_;
  FieldEntryState& state_;
  int origin_row_, origin_col_;
  std::vector<Stop> stops_;
  int current_ = 1;         // 1..count, count + 1 past the end
  int current_number_ = 0;  // the stop most recently entered
  bool selection_pending_ = false;
  Key last_key_ = key::kNone;
  bool auto_completion_ = false;
};

}  // namespace kostep::screen
