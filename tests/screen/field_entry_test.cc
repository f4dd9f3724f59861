// Tests of field entry: the text field keys, stops and their order, the
// terminating keys and automatic completion, on scripted keys and a grid.
#include "screen/field_entry.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "frame_support.h"

namespace kostep::screen {
namespace {

using testing::C;
using testing::Names;
using testing::WatchedKeys;

// Holds the screen, the scripted keys and the entry state that a set of input stops works on. The
// tests script keys, call Enter() on the stops and then compare the field variables, the live grid
// and the copies of the grid taken at each key read. The keys keep a reference to the grid, so the
// grid has to be declared before them. The state is separate from the stops because the typing
// mode and the terminating keys outlive a single field.
class FieldEntryTest : public ::testing::Test {
 protected:
  // 0x7E is the attribute that the tests expect on a field that is not being edited, so filling
  // the screen with it lets them see the highlight come and go.
  void SetUp() override { grid.Fill(1, 1, kRows, kCols, ' ', 0x7E); }

  Grid grid;
  WatchedKeys keys{grid};
  FieldEntryState state;
};

// --- One text field at (3, 10), the screen's only stop ---------------------

struct EditCase {
  // Used just in the failure trace, together with the initial text and the names of the keys.
  const char* what;
  std::string initial;  // its length is the field's width
  bool insert;
  std::vector<Key> keys;  // the last one completes the field
  std::string stored;
  // Counted from 0 at the field's first column, and taken before the last key acts. It can equal
  // the width: after ABC in a field of 3 it is 3, just past the last character.
  int p;  // cursor position at the last key wait
  int beeps;
};

TEST_F(FieldEntryTest, TextFieldKeysEditAsTheirTableSays) {
  // In the second case X beeps because "ABCDE" has no blank at its end to give up. Del then makes
  // it "BCDE ", and X goes in at 0, giving "XBCDE" with the cursor at 1. In the Ctrl-Right case
  // the cursor goes from 0 to 3, 6 and then 8, just after the text. Ctrl-Enter and Ctrl-Esc beep
  // among the keys of no use because the fresh state has no terminating keys added.
  const std::vector<EditCase> cases = {
      {"ABC fill a 3-char field; a fourth beeps",
       "   ",
       false,
       {C('A'), C('B'), C('C'), C('D'), key::kEnter},
       "ABC",
       3,
       1},
      {"insert into a full field beeps, after Del it accepts",
       "ABCDE",
       true,
       {C('X'), key::kDel, C('X'), key::kEnter},
       "XBCDE",
       1,
       1},
      {"two blanks and AB are left-justified",
       "     ",
       false,
       {C(' '), C(' '), C('A'), C('B'), key::kEnter},
       "AB   ",
       4,
       0},
      {"Enter left-justifies text it did not type", "  X  ", false, {key::kEnter}, "X    ", 0, 0},
      {"End goes just after the text", "AB   ", false, {key::kEnd, key::kEnter}, "AB   ", 2, 0},
      {"End in a full field goes to the last character",
       "ABCDE",
       false,
       {key::kEnd, key::kEnter},
       "ABCDE",
       4,
       0},
      {"End again goes past it",
       "ABCDE",
       false,
       {key::kEnd, key::kEnd, key::kEnter},
       "ABCDE",
       5,
       0},
      {"Right stops at w with a beep",
       "AB",
       false,
       {key::kRight, key::kRight, key::kRight, key::kEnter},
       "AB",
       2,
       1},
      {"Left at 0 beeps", "AB", false, {key::kLeft, key::kEnter}, "AB", 0, 1},
      {"Home goes to 0",
       "ABC",
       false,
       {key::kRight, key::kRight, key::kHome, key::kEnter},
       "ABC",
       0,
       0},
      {"Backspace at 0 does nothing and does not beep",
       "AB ",
       false,
       {key::kBackspace, key::kEnter},
       "AB ",
       0,
       0},
      {"Backspace in overwrite blanks the character before",
       "ABCDE",
       false,
       {key::kRight, key::kRight, key::kBackspace, key::kEnter},
       "A CDE",
       1,
       0},
      {"Backspace in insert pulls the rest left",
       "ABCDE",
       true,
       {key::kRight, key::kRight, key::kBackspace, key::kEnter},
       "ACDE ",
       1,
       0},
      {"Del pulls the rest left",
       "ABCDE",
       false,
       {key::kRight, key::kDel, key::kEnter},
       "ACDE ",
       1,
       0},
      {"Del at w beeps", "AB", false, {key::kEnd, key::kEnd, key::kDel, key::kEnter}, "AB", 2, 1},
      {"overwrite replaces the character at p",
       "ABCDE",
       false,
       {key::kRight, C('x'), key::kEnter},
       "AxCDE",
       2,
       0},
      {"insert pushes the rest right",
       "AB   ",
       true,
       {key::kRight, C('x'), key::kEnter},
       "AxB  ",
       2,
       0},
      {"keypad + and -, Shift-Space type their characters",
       "     ",
       false,
       {key::kKeypadPlus, key::kKeypadMinus, key::kShiftSpace, C('Z'), key::kEnter},
       "+- Z ",
       4,
       0},
      {"code 255 is a character", "  ", false, {key::Char(255), key::kEnter}, "\xFF ", 1, 0},
      {"keys of no use beep and change nothing",
       "AB ",
       false,
       {key::kF1, key::Alt('x'), key::kTab, key::kCtrlEnter, key::kCtrlEsc, key::kKeypadStar,
        key::Char(0), key::kPgDn, key::kEnter},
       "AB ",
       0,
       8},
      {"Down completes like Enter", "  Q", false, {key::kDown}, "Q  ", 0, 0},
      {"keypad Enter completes like Enter", "  Q", false, {key::kKeypadEnter}, "Q  ", 0, 0},
      {"Ctrl-Home blanks the field",
       "ABC",
       false,
       {key::kEnd, key::kCtrlHome, key::kEnter},
       "   ",
       0,
       0},
      {"Ctrl-End blanks from the cursor on",
       "ABCDE",
       false,
       {key::kRight, key::kRight, key::kCtrlEnd, key::kEnter},
       "AB   ",
       2,
       0},
      {"Ctrl-Right goes from word to word, then after the text",
       "AB CD EF  ",
       false,
       {key::kCtrlRight, key::kCtrlRight, key::kCtrlRight, key::kEnter},
       "AB CD EF  ",
       8,
       0},
      {"Ctrl-Right after the last word beeps",
       "AB  ",
       false,
       {key::kCtrlRight, key::kCtrlRight, key::kEnter},
       "AB  ",
       2,
       1},
      {"Ctrl-Left goes to the start of the word before",
       "AB CD EF  ",
       false,
       {key::kEnd, key::kCtrlLeft, key::kCtrlLeft, key::kEnter},
       "AB CD EF  ",
       3,
       0},
      {"Ctrl-Left at 0 beeps", "AB", false, {key::kCtrlLeft, key::kEnter}, "AB", 0, 1},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": '" + c.initial + "' keys " + Names(c.keys));
    // Each case gets its own state, grid and keys, so an insert mode, a beep count or a leftover
    // key from one case can't change the next.
    FieldEntryState fresh;
    if (c.insert) fresh.typing_mode = TypingMode::kInsert;
    Grid g;
    WatchedKeys k(g);
    k.Script(c.keys);
    std::string value = c.initial;
    InputStops stops(g, k, fresh);
    // The stop works on value itself: the edited text is stored back into it, so value must live
    // as long as stops is used.
    stops.AddTextField(3, 10, value);
    stops.Open();
    stops.Enter();
    EXPECT_EQ(value, c.stored);
    // Offset 9 is column 10, the field's first. The screen has to show the stored text too,
    // including any left-justification done on completion.
    EXPECT_EQ(g.RowText(3).substr(9, value.size()), c.stored);
    // An assertion that ends the test, because back() on an empty vector in the next check would
    // be undefined.
    ASSERT_FALSE(k.seen().empty());
    EXPECT_EQ(k.seen().back().cursor_col - 10, c.p);
    EXPECT_EQ(k.beeps(), c.beeps);
    // Nothing may be left over: a field that completed too early would leave keys unread.
    EXPECT_EQ(k.remaining(), 0u);
    EXPECT_EQ(stops.current_stop_number(), 1);
  }
}

TEST_F(FieldEntryTest, FieldIsHighlightedWhileEditedAndNormalAfter) {
  // A form window at screen (7, 21); its field (4, 10) is screen (10, 30).
  std::array<char, 13> phone;
  // Exactly 13 characters, so the copy fills the array completely and no terminating zero is
  // stored; the field's width comes from the array.
  std::string initial = "555-1212     ";
  std::copy(initial.begin(), initial.end(), phone.begin());
  // Both the window's origin and the field's position count from 1, so one is subtracted when they
  // are added: 7 + 4 - 1 = 10 and 21 + 10 - 1 = 30.
  InputStops stops(grid, keys, state, 7, 21);
  stops.AddTextField(4, 10, phone);
  stops.Open();
  stops.ShowAll();
  EXPECT_EQ(grid.RowText(10).substr(29, 13), initial);
  EXPECT_EQ(grid.at(10, 30).attr, 0x7E);

  // The copies are taken before each key acts: copy 0 shows the field as entered, copy 1 the
  // effect of Right and copy 2 the effect of Ins.
  keys.Script({key::kRight, key::kIns, key::kEnter});
  stops.Enter();
  ASSERT_EQ(keys.seen().size(), 3u);
  const Grid& editing = keys.seen()[0];
  // Columns 30 to 42 are the field's 13 cells. Column 43 is checked next, to show that the
  // highlight stops at the field's end.
  for (int c = 30; c < 43; ++c) EXPECT_EQ(editing.at(10, c).attr, 0x67) << "column " << c;
  EXPECT_EQ(editing.at(10, 43).attr, 0x7E);
  EXPECT_EQ(editing.cursor_row, 10);
  EXPECT_EQ(editing.cursor_col, 30);
  EXPECT_TRUE(editing.cursor_visible);
  EXPECT_EQ(editing.cursor_shape, CursorShape::kUnderline);
  EXPECT_EQ(keys.seen()[1].cursor_col, 31);
  EXPECT_EQ(keys.seen()[2].cursor_shape, CursorShape::kBlock);

  for (int c = 30; c < 43; ++c) EXPECT_EQ(grid.at(10, c).attr, 0x7E) << "column " << c;
  EXPECT_FALSE(grid.cursor_visible);
  // The insert mode turned on in the field stays in the shared state after the field is done.
  EXPECT_EQ(state.typing_mode, TypingMode::kInsert);
}

TEST_F(FieldEntryTest, TypingModeCarriesOverToTheNextField) {
  std::string a = "AB ", b = "CD ";
  InputStops stops(grid, keys, state);
  stops.AddTextField(3, 10, a);
  stops.AddTextField(4, 10, b);
  stops.Open();
  // The first two keys belong to field a and the last two to b. In insert mode x pushes "CD "
  // right to "xCD"; in overwrite mode the result would have been "xD ".
  keys.Script({key::kIns, key::kEnter, C('x'), key::kEnter});
  stops.Enter();
  stops.Enter();
  EXPECT_EQ(b, "xCD");
  // Copy 2 is the first wait in field b, so the block cursor is there before anything is typed in
  // it.
  EXPECT_EQ(keys.seen()[2].cursor_shape, CursorShape::kBlock);
}

TEST_F(FieldEntryTest, CopyAllFieldsTakesTheTextTheFieldsShow) {
  std::string a = "old", b = "xy";
  InputStops stops(grid, keys, state, 7, 21);
  stops.AddZeroWidth(3, 36);
  stops.AddTextField(4, 10, a);
  stops.AddTextField(5, 10, b);
  // With the origin at (7, 21) the fields stand at (10, 30) and (11, 30). The text is put straight
  // on the screen, so the variables can get it just by being read back from the grid.
  grid.Put(10, 30, "new");
  grid.Put(11, 30, "zz");
  // This runs without Open() or any entry, and the zero-width stop has no text to take.
  stops.CopyAllFields();
  EXPECT_EQ(a, "new");
  EXPECT_EQ(b, "zz");
}

// --- Moving between stops -------------------------------------------------

// The update form's shape: a zero-width start stop, three fields, a
// zero-width write stop and a pause stop.
class FormStopsTest : public FieldEntryTest {
 protected:
  void SetUp() override {
    // Has to come first: it fills the whole grid, which would wipe out the field texts that
    // ShowAll() draws below.
    FieldEntryTest::SetUp();
    // Stops are numbered from 1 in the order they are added: start 1, f2 to f4 as 2 to 4, write 5
    // and pause 6. The stop numbers in the tests depend on this order.
    stops.AddZeroWidth(3, 36);
    stops.AddTextField(4, 10, f2);
    stops.AddTextField(5, 10, f3);
    stops.AddTextField(6, 10, f4);
    stops.AddZeroWidth(8, 38);
    stops.AddPause(8, 38);
    stops.Open();
    stops.ShowAll();
  }

  std::string f2 = "AAAA", f3 = "BBBB", f4 = "CCCC";
  // No origin is given, so the positions of the stops are screen positions: f2 is at row 4, f3 at
  // row 5 and f4 at row 6, each from column 10.
  InputStops stops{grid, keys, state};
};

TEST_F(FormStopsTest, OpeningStartsAtStopOneWithNoLastKey) {
  // 0 means that no stop has been completed yet.
  EXPECT_EQ(stops.current_stop_number(), 0);
  EXPECT_EQ(stops.next_stop_number(), 1);
  EXPECT_EQ(stops.last_key(), key::kNone);
  stops.Enter();  // the zero-width start stop reads nothing
  EXPECT_EQ(keys.reads(), 0);
  EXPECT_EQ(stops.current_stop_number(), 1);
  EXPECT_EQ(stops.next_stop_number(), 2);
  // Passing through a zero-width stop does not count as a visit.
  EXPECT_FALSE(stops.visited(1));
}

TEST_F(FormStopsTest, EscUndoesTypingAndASecondEscGoesToThePreviousVisitedField) {
  // The copies are numbered across fields: 0 is the wait in f2, 1 to 3 are the waits in f3, and 4
  // is the wait back in f2. Copy 3 therefore shows f3 after the first Esc has undone the x.
  keys.Script({key::kEnter, C('x'), key::kEsc, key::kEsc, key::kEnter});
  stops.Enter();  // start stop
  stops.Enter();  // f2, Enter
  EXPECT_EQ(stops.current_stop_number(), 2);
  // One call can run through several stops: going back doesn't return to the caller, so this call
  // starts in f3 and ends when Enter completes f2.
  stops.Enter();  // f3: x, Esc, Esc -> f2, Enter
  const Grid& after_first_esc = keys.seen()[3];
  EXPECT_EQ(after_first_esc.RowText(5).substr(9, 4), "BBBB");
  EXPECT_EQ(after_first_esc.cursor_row, 5);
  EXPECT_EQ(after_first_esc.cursor_col, 10);
  EXPECT_EQ(keys.seen()[4].cursor_row, 4);  // back in f2
  EXPECT_EQ(stops.current_stop_number(), 2);
  EXPECT_EQ(stops.last_key(), key::kEnter);
  EXPECT_EQ(f3, "BBBB");
  EXPECT_EQ(grid.RowText(5).substr(9, 4), "BBBB");
  EXPECT_EQ(keys.beeps(), 0);
}

TEST_F(FormStopsTest, UpDiscardsTheVisitsTyping) {
  keys.Script({key::kEnter, C('x'), C('y'), key::kUp, C('z'), key::kEnter});
  stops.Enter();
  stops.Enter();  // f2 done
  stops.Enter();  // f3: xy, Up -> f2: z, Enter
  // Up throws the x and y away both in the variable and on the screen, whereas the z typed in f2
  // is kept because Enter completes it.
  EXPECT_EQ(f3, "BBBB");
  EXPECT_EQ(grid.RowText(5).substr(9, 4), "BBBB");
  EXPECT_EQ(f2, "zAAA");
  EXPECT_EQ(stops.current_stop_number(), 2);
}

TEST_F(FormStopsTest, BackingOntoTheZeroWidthStartStopReturnsFromIt) {
  for (Key back : {key::kUp, key::kEsc}) {
    SCOPED_TRACE(KeyName(back));
    keys.Script({back});
    // Starts over at stop 1, so the second key is tried from the same position as the first.
    stops.Open();
    stops.Enter();
    // The key is read in f2 and leads back to stop 1, which has nothing to wait for and completes
    // at once. The call therefore returns from stop 1, with the key that led there as the last
    // key.
    stops.Enter();
    EXPECT_EQ(stops.current_stop_number(), 1);
    EXPECT_EQ(stops.next_stop_number(), 2);
    EXPECT_EQ(stops.last_key(), back);
    EXPECT_EQ(f2, "AAAA");
    EXPECT_EQ(keys.beeps(), 0);
  }
}

// Uses the plain fixture because stop 1 has to be a real field here; in the form it is a
// zero-width stop, which returns without a beep.
TEST_F(FieldEntryTest, BeepsOnlyWhenBackingOffStopOne) {
  std::string a = "A", b = "B";
  InputStops stops(grid, keys, state);
  stops.AddTextField(3, 10, a);
  stops.AddTextField(4, 10, b);
  stops.Open();
  keys.Script({key::kUp, key::kEnter});
  stops.Enter();  // Up on stop 1: beep, stop 1 again
  EXPECT_EQ(keys.beeps(), 1);
  EXPECT_EQ(stops.current_stop_number(), 1);
  keys.Script({key::kUp, key::kEnter});
  stops.Enter();  // Up on stop 2: back to stop 1, no beep
  // The count runs on from the first half, so 1 means that no further beep was made.
  EXPECT_EQ(keys.beeps(), 1);
  EXPECT_EQ(stops.current_stop_number(), 1);
  EXPECT_EQ(keys.seen().back().cursor_row, 3);
}

TEST_F(FormStopsTest, AfterTheLastStopTheNextEntryRunsTheLastStopAgain) {
  // 99 is beyond the last stop and is cut to 6, the pause.
  stops.Select(99);
  EXPECT_EQ(stops.next_stop_number(), 6);
  keys.Script({C('q'), C('r')});
  stops.Enter();
  EXPECT_EQ(stops.current_stop_number(), 6);
  // Here 0 means that no stop follows. Calling Enter() again in this state is allowed and waits at
  // the last stop once more, reading the second key.
  EXPECT_EQ(stops.next_stop_number(), 0);
  stops.Enter();
  EXPECT_EQ(stops.current_stop_number(), 6);
  EXPECT_EQ(stops.last_key(), C('r'));
  EXPECT_EQ(keys.reads(), 2);
}

TEST_F(FormStopsTest, PauseStopGoesBackOnEscAndUpAndForwardOnAnythingElse) {
  struct Case {
    Key key;
    int returned_from;
  };
  // A terminating key is expected to complete the pause just as an ordinary key does.
  state.terminating_keys.Add(key::kCtrlEnter);
  for (Case c : std::vector<Case>{{key::kEsc, 1},
                                  {key::kUp, 1},
                                  {key::kEnter, 6},
                                  {C('x'), 6},
                                  {key::kF1, 6},
                                  {key::kCtrlEnter, 6}}) {
    SCOPED_TRACE(KeyName(c.key));
    stops.Open();
    stops.Enter();
    // Jumping from the start stop to the pause leaves f2, f3 and f4 unvisited, so Esc and Up find
    // no field to go back to and end at stop 1.
    stops.Select(6);
    keys.Script({c.key});
    stops.Enter();
    EXPECT_EQ(stops.current_stop_number(), c.returned_from);
    EXPECT_EQ(stops.last_key(), c.key);
    EXPECT_EQ(keys.beeps(), 0);
  }
}

TEST_F(FormStopsTest, SelectionForgetsTheStopsItJumpsOver) {
  keys.Script({key::kEnter, key::kEnter, key::kEnter});
  for (int i = 0; i < 4; ++i) stops.Enter();  // start, f2, f3, f4
  EXPECT_TRUE(stops.visited(3));
  // The jump goes from stop 4 to stop 2, so just stop 3, strictly between them, is forgotten; stop
  // 4 itself still counts as visited.
  stops.Select(2);  // back over f3
  keys.Script({key::kEnter});
  stops.Enter();
  EXPECT_FALSE(stops.visited(3));
  EXPECT_TRUE(stops.visited(4));
  stops.Select(6);  // forward over f3, f4 and the write stop
  keys.Script({key::kUp, key::kEnter});
  stops.Enter();  // Up on the pause: f4 no longer counts, so f2
  EXPECT_FALSE(stops.visited(4));
  EXPECT_EQ(stops.current_stop_number(), 2);
  EXPECT_EQ(keys.seen().back().cursor_row, 4);
}

// Numbers below 1 become 1 and numbers above the count of stops become the last: with six stops, 0
// gives 1 and 7 gives 6.
TEST_F(FormStopsTest, SelectClampsItsNumber) {
  stops.Select(0);
  EXPECT_EQ(stops.next_stop_number(), 1);
  stops.Select(7);
  EXPECT_EQ(stops.next_stop_number(), 6);
}

TEST_F(FormStopsTest, TerminatingKeyStoresTheFieldUnjustified) {
  struct Case {
    Key key;
    std::string stored;
  };
  for (const Case& c : std::vector<Case>{{key::kCtrlEnter, "  X "}, {key::kEnter, "X   "}}) {
    SCOPED_TRACE(KeyName(c.key));
    // Emptied first so that both rounds run with the same two entries, as the state lasts through
    // the whole test.
    state.terminating_keys.Clear();
    state.terminating_keys.Add(key::kCtrlEnter);
    state.terminating_keys.Add(key::kCtrlEsc);
    // The variable alone is changed, and the screen may still show older text. Editing starts from
    // the variable: had it started from the "AAAA" on the screen, the first round would store "
    // XA" instead of "  X ".
    f2 = "    ";
    stops.Open();
    stops.Enter();
    keys.Script({C(' '), C(' '), C('X'), c.key});
    stops.Enter();
    EXPECT_EQ(f2, c.stored);
    EXPECT_EQ(stops.current_stop_number(), 2);
    EXPECT_EQ(stops.last_key(), c.key);
  }
}

TEST_F(FormStopsTest, AutomaticCompletionRunsTheRestWithoutReadingKeys) {
  // As the form does after Ctrl-Enter in f2.
  state.terminating_keys.Add(key::kCtrlEnter);
  f3 = "  B ";
  // Needed because CopyAllFields() below takes the texts from the screen; without it f3 would be
  // set back to the "BBBB" drawn in SetUp().
  stops.ShowAll();
  keys.Script({C('z'), key::kCtrlEnter});
  stops.Enter();
  stops.Enter();
  ASSERT_EQ(stops.last_key(), key::kCtrlEnter);
  stops.CopyAllFields();
  // Must come before StartAutoCompletion(), because selecting the last completed stop ends
  // automatic completion. It makes f2, stop 2, the next one to run.
  stops.SelectLastCompleted();
  stops.StartAutoCompletion();
  EXPECT_EQ(stops.last_key(), key::kNone);
  std::vector<int> returned;
  // The five entries run stops 2 to 6, the pause included, with no key read. The total stays at
  // the two keys typed in f2.
  for (int i = 0; i < 5; ++i) {
    stops.Enter();
    returned.push_back(stops.current_stop_number());
    EXPECT_EQ(stops.last_key(), key::kNone);
    EXPECT_FALSE(grid.cursor_visible);
  }
  EXPECT_EQ(returned, (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_EQ(keys.reads(), 2);
  EXPECT_EQ(f2, "zAAA");
  // A field passed automatically is left-justified as if Enter had completed it: "  B " becomes "B
  // ".
  EXPECT_EQ(f3, "B   ");
  for (int c = 10; c < 14; ++c) EXPECT_EQ(grid.at(5, c).attr, 0x7E);
  EXPECT_FALSE(stops.auto_completion());  // past the end
  EXPECT_EQ(stops.next_stop_number(), 0);
}

TEST_F(FormStopsTest, SelectingTheCurrentStopNumberEndsAutomaticCompletion) {
  stops.Enter();
  stops.StartAutoCompletion();
  // Selecting another stop leaves automatic completion on; stop 1 is the last one completed, so
  // SelectLastCompleted() selects that one and turns it off.
  stops.Select(3);
  EXPECT_TRUE(stops.auto_completion());
  stops.SelectLastCompleted();
  EXPECT_FALSE(stops.auto_completion());
  stops.StartAutoCompletion();
  // Opening the stops again also ends automatic completion.
  stops.Open();
  EXPECT_FALSE(stops.auto_completion());
}

TEST(TerminatingKeysTest, HoldsSixteenKeysAndIgnoresMore) {
  TerminatingKeys table;
  // Adds 17 consecutive key codes starting at F1. The first 16 are kept, and the last is dropped
  // without disturbing them.
  for (int i = 0; i < 17; ++i) table.Add(key::F(1) + i);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(table.Contains(key::F(1) + i)) << i;
  EXPECT_FALSE(table.Contains(key::F(1) + 16));
  EXPECT_FALSE(table.Contains(key::kNone));
  table.Clear();
  EXPECT_FALSE(table.Contains(key::F(1)));
  table.Add(key::kCtrlEsc);
  // After Clear() the table fills again from its first place.
  EXPECT_EQ(table.entries()[0], key::kCtrlEsc);
}

}  // namespace
}  // namespace kostep::screen
