// Tests of the list stop: bar moves, the blank-row rule, the keys that
// complete the list or move back, and the cells under the bar.
#include "screen/list_stop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_support.h"

namespace kostep::screen {
namespace {

using testing::C;
using testing::Names;
using testing::WatchedKeys;

// The browse screen's stops: exit stop, search stop, then the list over a
// page of `entries` entries on list rows 1 onward.
class BrowseList {
 public:
  explicit BrowseList(int entries) {
    state.terminating_keys.Add(key::kCtrlEsc);
    state.terminating_keys.Add(key::kCtrlEnter);
    grid.Fill(1, 1, kRows, kCols, ' ', ListStop::kListAttr);
    for (int n = 1; n <= entries; ++n) grid.Put(4 + n, 3, "555-" + std::to_string(1000 + n));
    grid.cursor_row = 2;
    grid.cursor_col = 11;
    stops.AddZeroWidth(2, 24);
    stops.AddZeroWidth(2, 24);
    AddListStop(stops, current_row);
    stops.Open();
    stops.Enter();
    stops.Enter();  // the search stop; the list is current next
  }

  // One entry of the stops while the list is current; says which stop
  // returned (3: the list completed, 2: it moved back to the search stop).
  int Visit(const std::vector<Key>& script) {
    keys.Script(script);
    stops.Enter();
    return stops.current_stop_number();
  }

  // The list row the bar was on at a key wait, 0 for none.
  static int BarRow(const Grid& g) {
    int found = 0;
    for (int n = 1; n <= ListStop::kListRows; ++n) {
      if (g.at(4 + n, 3).attr == ListStop::kBarAttr) found = n;
    }
    return found;
  }

  Grid grid;
  WatchedKeys keys{grid};
  FieldEntryState state;
  InputStops stops{grid, keys, state};
  int current_row = 1;
};

struct MoveCase {
  const char* what;
  int entries;
  int start_row;
  std::vector<Key> keys;  // the last one completes the list or moves back
  int returned;           // 3 completed, 2 moved back to the search stop
  int current_row;        // after the visit
  int beeps;
};

TEST(ListStopTest, KeysMoveTheBarCompleteOrMoveBack) {
  const std::vector<MoveCase> cases = {
      {"Down on the last entry passes the blank rows to row 20", 5, 5, {key::kDown}, 3, 20, 0},
      {"a blank start row puts the bar on row 1", 5, 20, {key::kEnter}, 3, 1, 0},
      {"a start row 0 means row 1", 5, 0, {key::kEnter}, 3, 1, 0},
      {"a start row past 20 means row 1", 5, 21, {key::kEnter}, 3, 1, 0},
      {"End lands on the last entry", 5, 2, {key::kEnd, key::kEnter}, 3, 5, 0},
      {"End on a full page lands on row 20", 20, 2, {key::kEnd, key::kEnter}, 3, 20, 0},
      {"Home goes to row 1", 5, 4, {key::kHome, key::kEnter}, 3, 1, 0},
      {"Down moves one row", 5, 2, {key::kDown, key::kEnter}, 3, 3, 0},
      {"Up moves one row", 5, 3, {key::kUp, key::kEnter}, 3, 2, 0},
      {"Up on row 1 completes", 5, 1, {key::kUp}, 3, 1, 0},
      {"Tab moves down", 5, 2, {key::kTab, key::kEnter}, 3, 3, 0},
      {"Tab on the last entry completes on row 20", 5, 5, {key::kTab}, 3, 20, 0},
      {"Shift-Tab moves up", 5, 3, {key::kShiftTab, key::kEnter}, 3, 2, 0},
      {"Shift-Tab on row 1 moves back", 5, 1, {key::kShiftTab}, 2, 1, 0},
      {"Left on row 7 moves to row 6", 20, 7, {key::kLeft, key::kEnter}, 3, 6, 0},
      {"Left on row 1 moves back", 20, 1, {key::kLeft}, 2, 1, 0},
      {"Right moves down", 20, 7, {key::kRight, key::kEnter}, 3, 8, 0},
      {"Right on row 20 completes", 20, 20, {key::kRight}, 3, 20, 0},
      {"Down on row 20 completes", 20, 20, {key::kDown}, 3, 20, 0},
      {"Esc moves back and leaves the row alone", 5, 4, {key::kDown, key::kEsc}, 2, 4, 0},
      {"F1 and Alt-X beep", 5, 3, {key::kF1, key::Alt('x'), key::kEnter}, 3, 3, 2},
      {"the keypad's + - * beep",
       5,
       3,
       {key::kKeypadPlus, key::kKeypadMinus, key::kKeypadStar, key::kEnter},
       3,
       3,
       3},
      {"Ctrl letters and codes below 32 beep",
       5,
       3,
       {key::Ctrl('a'), key::Char(7), key::kEnter},
       3,
       3,
       2},
      {"the list's keys with Ctrl or Alt that have no name beep and move nothing",
       5,
       3,
       {key::Modified(key::kUp, key::kModCtrl), key::Modified(key::kUp, key::kModAlt),
        key::Modified(key::kDown, key::kModCtrl), key::Modified(key::kDown, key::kModAlt),
        key::Modified(key::kHome, key::kModAlt), key::Modified(key::kEnd, key::kModAlt),
        key::Modified(key::kTab, key::kModCtrl), key::Modified(key::kEsc, key::kModAlt),
        key::kCtrlLeft, key::kCtrlRight, key::kCtrlHome, key::kCtrlEnd, key::kEnter},
       3,
       3,
       12},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + std::to_string(c.entries) + " entries, row " +
                 std::to_string(c.start_row) + ", keys " + Names(c.keys));
    BrowseList list(c.entries);
    list.current_row = c.start_row;
    EXPECT_EQ(list.Visit(c.keys), c.returned);
    EXPECT_EQ(list.current_row, c.current_row);
    EXPECT_EQ(list.stops.last_key(), c.keys.back());
    EXPECT_EQ(list.keys.beeps(), c.beeps);
    EXPECT_EQ(list.keys.remaining(), 0u);
  }
}

TEST(ListStopTest, CompletingKeysCompleteAtOnce) {
  const std::vector<Key> completing = {key::kEnter,
                                       key::kBackspace,
                                       key::kPgUp,
                                       key::kPgDn,
                                       key::kIns,
                                       key::kDel,
                                       key::kCtrlPgUp,
                                       key::kCtrlPgDn,
                                       key::kCtrlEsc,
                                       key::kCtrlEnter,
                                       C(' '),
                                       C('3'),
                                       C('a'),
                                       C('+'),
                                       C('-'),
                                       C('*'),
                                       key::Char(255),
                                       key::Char(128),
                                       key::kKeypadEnter,
                                       key::kShiftSpace};
  for (Key k : completing) {
    SCOPED_TRACE(KeyName(k));
    BrowseList list(5);
    list.current_row = 4;
    EXPECT_EQ(list.Visit({k}), 3);
    EXPECT_EQ(list.current_row, 4);
    EXPECT_EQ(list.stops.last_key(), k == key::kKeypadEnter ? key::kEnter : k);
    EXPECT_EQ(list.keys.beeps(), 0);
  }
}

TEST(ListStopTest, NextVisitAfterDownOffTheEntriesStartsOnRowOne) {
  BrowseList list(5);
  list.current_row = 5;
  ASSERT_EQ(list.Visit({key::kDown}), 3);
  ASSERT_EQ(list.current_row, 20);
  list.keys.Script({key::kEnter});
  list.stops.Enter();
  EXPECT_EQ(BrowseList::BarRow(list.keys.seen().back()), 1);
  EXPECT_EQ(list.current_row, 1);
}

TEST(ListStopTest, AllBlankPageCompletesWithoutReadingAKey) {
  BrowseList list(5);
  list.current_row = 5;
  ASSERT_EQ(list.Visit({key::kDown}), 3);
  list.grid.Fill(5, 3, 20, 77, ' ');  // the page became empty
  // A colour is no content: a row is blank by its characters alone.
  list.grid.SetAttr(7, 3, 77, 0x4F);
  const int reads = list.keys.reads();
  list.stops.Enter();
  EXPECT_EQ(list.stops.current_stop_number(), 3);
  EXPECT_EQ(list.keys.reads(), reads);
  EXPECT_EQ(list.stops.last_key(), key::kDown);
  EXPECT_EQ(list.current_row, 20);
  EXPECT_EQ(BrowseList::BarRow(list.grid), 0);
}

TEST(ListStopTest, BarColoursItsRowAndTheCellsComeBackExactly) {
  BrowseList list(5);
  // Cells of varied colours under the bar's path, and the frame beside it.
  list.grid.SetAttr(5, 10, 4, 0x1C);
  list.grid.Put(6, 79, "\xBA", 0x1F);
  const Grid before = list.grid;
  list.current_row = 1;
  list.keys.Script({key::kDown, key::kDown, key::kEnter});
  list.stops.Enter();
  ASSERT_EQ(list.keys.seen().size(), 3u);

  const Grid& on_row_1 = list.keys.seen()[0];
  for (int c = 3; c <= 79; ++c) EXPECT_EQ(on_row_1.at(5, c).attr, 0x61) << "column " << c;
  EXPECT_EQ(on_row_1.RowText(5), before.RowText(5));  // characters untouched
  EXPECT_EQ(on_row_1.at(5, 2), before.at(5, 2));
  EXPECT_EQ(on_row_1.at(5, 80), before.at(5, 80));

  const Grid& on_row_2 = list.keys.seen()[1];
  EXPECT_EQ(BrowseList::BarRow(on_row_2), 2);
  for (int c = 1; c <= 80; ++c) EXPECT_EQ(on_row_2.at(5, c), before.at(5, c)) << "column " << c;

  EXPECT_EQ(list.grid.cells(), before.cells());
  EXPECT_EQ(list.current_row, 3);
}

TEST(ListStopTest, CursorStaysInTheSearchTextAndIsShownWhileTheListWaits) {
  BrowseList list(5);
  list.grid.cursor_col = 14;
  list.Visit({key::kEnter});
  const Grid& waiting = list.keys.seen()[0];
  EXPECT_TRUE(waiting.cursor_visible);
  EXPECT_EQ(waiting.cursor_row, 2);
  EXPECT_EQ(waiting.cursor_col, 14);
}

TEST(ListStopTest, MoveBackEntersTheSearchStopWhateverTheVisitedMarks) {
  BrowseList list(5);
  list.current_row = 2;
  // The search stop is zero-width, never visited; the move back still lands
  // on it, and it completes in the same entry with the key as the last key.
  list.keys.Script({key::kEsc});
  list.stops.Enter();
  EXPECT_EQ(list.stops.current_stop_number(), 2);
  EXPECT_EQ(list.stops.last_key(), key::kEsc);
  EXPECT_EQ(list.stops.next_stop_number(), 3);
  EXPECT_EQ(list.keys.beeps(), 0);
  EXPECT_EQ(BrowseList::BarRow(list.grid), 0);
}

}  // namespace
}  // namespace kostep::screen
