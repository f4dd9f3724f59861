// Tests of Ctrl-Break at key waits and at record reads.
#include "screen/break_keys.h"

#include <gtest/gtest.h>

#include "frame_support.h"
#include "screen/program_exit.h"

namespace kostep::screen {
namespace {

using testing::FillPattern;
using testing::WatchedKeys;

TEST(BreakKeysTest, CtrlBreakAtAKeyWaitOpensTheBoxAndEnterGoesBackToWaiting) {
  Grid grid;
  FillPattern(grid);
  const Grid before = grid;
  WatchedKeys raw(grid, {key::kCtrlBreak, key::kEnter, key::Char('a')});
  StopBox box(grid, raw, "1.0");
  BreakKeys keys(raw, box);
  EXPECT_EQ(keys.ReadKey(), key::Char('a'));
  ASSERT_EQ(raw.seen_count(), 3u);
  // Read 1 waited inside the box: the message without quotes.
  EXPECT_EQ(raw.seen(1).RowText(13).substr(35, 10), "Ctrl-Break");
  EXPECT_EQ(raw.seen(1).RowText(13)[34], ' ');
  // Read 2 waited on the program's own screen again.
  EXPECT_EQ(raw.seen(2).cells(), before.cells());
  EXPECT_EQ(grid.cells(), before.cells());
}

TEST(BreakKeysTest, EscOrASecondCtrlBreakInTheBoxEndsTheProgramWithCodeZero) {
  for (Key in_box : std::initializer_list<Key>{key::kEsc, key::kCtrlBreak}) {
    Grid grid;
    ScriptedKeys raw({key::kCtrlBreak, in_box, key::Char('a')});
    StopBox box(grid, raw, "1.0");
    BreakKeys keys(raw, box);
    try {
      keys.ReadKey();
      ADD_FAILURE() << KeyName(in_box) << " in the box did not end the program";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(raw.remaining(), 1u);
  }
}

TEST(BreakKeysTest, CheckBreakShowsTheBoxOnlyWhenABreakIsPending) {
  Grid grid;
  ScriptedKeys raw({key::Char('x'), key::kCtrlBreak, key::kEnter, key::Char('y')});
  StopBox box(grid, raw, "1.0");
  BreakKeys keys(raw, box);
  EXPECT_FALSE(keys.CheckBreak());  // a character key waits, left alone
  EXPECT_EQ(keys.PeekKey(), key::Char('x'));
  EXPECT_EQ(keys.ReadKey(), key::Char('x'));
  EXPECT_EQ(keys.PeekKey(), key::kCtrlBreak);  // passes through, not a character
  EXPECT_TRUE(keys.CheckBreak());              // the box took the Enter
  EXPECT_EQ(keys.ReadKey(), key::Char('y'));
}

TEST(BreakKeysTest, BeepAndPresentReachTheUnderlyingSource) {
  Grid grid;
  ScriptedKeys raw;
  StopBox box(grid, raw, "1.0");
  BreakKeys keys(raw, box);
  keys.Beep(150, 110);
  EXPECT_EQ(raw.beeps(), 1);
}

}  // namespace
}  // namespace kostep::screen
