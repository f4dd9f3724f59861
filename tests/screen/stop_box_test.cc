// Tests of the stop box: its picture, the message rules, its keys, and the
// exact restore of the screen.
#include "screen/stop_box.h"

#include <gtest/gtest.h>

#include "frame_support.h"
#include "screen/program_exit.h"
#include "screen/screen.h"

namespace kostep::screen {
namespace {

using testing::AttrPicture;
using testing::FillPattern;
using testing::Picture;
using testing::WatchedKeys;

// Shows the box with message and Enter; returns the grid as it stood while
// the box waited.
Grid BoxWith(std::optional<std::string_view> message) {
  // Stop takes the box off the screen before it returns, so the grid itself no longer shows it.
  // The picture comes from the copy WatchedKeys kept at the first key wait, and the single
  // scripted Enter lets Stop return.
  Grid grid;
  WatchedKeys keys(grid, {key::kEnter});
  StopBox box(grid, keys, "1.0");
  box.Stop(message);
  return keys.seen(0);
}

TEST(StopBoxTest, ShowsTheFramedRedBoxWithTitleMessageAndPrompt) {
  Grid seen = BoxWith("BBS: FILE NOT FOUND");
  EXPECT_EQ(Picture(seen, 10, 16, 7, 50),
            "+================================================+\n"
            "#                Program Stop  1.0               #\n"
            "#                                                #\n"
            "#              'BBS: FILE NOT FOUND'             #\n"  // column 18 + 26 / 2 = 31
            "#                                                #\n"
            "#  Press Esc to quit program, Enter to continue  #\n"
            "+================================================+");
  EXPECT_EQ(seen.at(10, 16).attr, 0x4F);
  // The box spans rows 10 to 16 and columns 16 to 65 (16 + 50 - 1), so this is its bottom right
  // corner.
  EXPECT_EQ(seen.at(16, 65).attr, 0x4F);
  // The shadow: one column right, one row below, dimmed.
  EXPECT_EQ(AttrPicture(seen, 10, 66, 8, 1), "07\n08\n08\n08\n08\n08\n08\n08");
  // The shadow's bottom row starts one column in from the box's left edge: column 16 keeps 0x07
  // and column 17 is the first dimmed cell.
  EXPECT_EQ(seen.at(17, 16).attr, 0x07);
  EXPECT_EQ(seen.at(17, 17).attr, 0x08);
  EXPECT_FALSE(seen.cursor_visible);
}

TEST(StopBoxTest, PlacesTheMessageByItsLengthAndCutsItTo46) {
  const std::string sixty(60, 'm');
  const struct {
    std::optional<std::string> message;
    std::string want;
    int col;
  } cases[] = {
      {std::string(20, 'x'), "'" + std::string(20, 'x') + "'", 30},  // 18 + (47 - 22) / 2
      {sixty, "'" + std::string(45, 'm'), 18},                       // closing quote cut off
      {std::nullopt, "NO REASON GIVEN", 34},
      {std::string(), "''", 40},
      {std::string(252, 'q'), std::string(46, 'q'), 18},  // too long for quotes
  };
  for (const auto& c : cases) {
    // An absent message and an empty one differ: the first shows NO REASON GIVEN without quotes,
    // the second a bare pair of quotes at 18 + (47 - 2) / 2 = 40. Hence the choice goes by the
    // optional, not by the length.
    Grid seen = c.message ? BoxWith(*c.message) : BoxWith(std::nullopt);
    std::string row = seen.RowText(13);
    EXPECT_EQ(row.substr(c.col - 1, c.want.size()), c.want) << c.want;
    // Index 17 is column 18, where a message of the full 46 characters begins; from there up to
    // the text the row must be blank.
    EXPECT_EQ(row.substr(17, c.col - 18), std::string(c.col - 18, ' ')) << c.want;
    // The cell after the text must be blank as well. A full line ends in column 63, so column 64
    // still separates it from the frame in column 65.
    EXPECT_EQ(row[c.col - 1 + c.want.size()], ' ') << c.want;
  }
}

TEST(StopBoxTest, MessageLineDropsLeadingBlanksAndTrailingControlCharacters) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"   abc", "abc"}, {"abc \t\r\n\b ", "abc"},     {"a\tb", "a\tb"},
      {"      ", ""},    {"Ctrl-Break", "Ctrl-Break"},
  };
  // The trailing tab, line ends and backspace go along with the blanks around them, while a tab
  // inside the text stays.
  for (const auto& c : cases) EXPECT_EQ(StopBox::MessageLine(c.text), c.want) << c.text;
  // The prompt has 44 characters: 18 + (47 - 44) / 2 = 19 in whole numbers.
  EXPECT_EQ(StopBox::LineColumn(44), 19);  // the prompt's column
}

TEST(StopBoxTest, UnquotedTextIsShownAsItIs) {
  Grid grid;
  WatchedKeys keys(grid, {key::kEnter});
  StopBox box(grid, keys, "1.0");
  box.StopUnquoted("Ctrl-Break");
  EXPECT_EQ(keys.seen(0).RowText(13).substr(35, 10), "Ctrl-Break");  // column 18 + 37 / 2 = 36
}

TEST(StopBoxTest, EnterAndCtrlEnterContinueWithTheScreenRestoredExactly) {
  for (Key k : std::initializer_list<Key>{key::kEnter, key::kCtrlEnter}) {
    Grid grid;
    FillPattern(grid);
    const Grid before = grid;
    // The first three keys must be read and ignored, k closes the box, and 'z' must stay unread
    // for whatever runs next.
    ScriptedKeys keys({key::Char('x'), key::kF1, key::kUp, k, key::Char('z')});
    StopBox box(grid, keys, "1.0");
    box.Stop("message");
    EXPECT_EQ(grid.cells(), before.cells()) << KeyName(k);
    EXPECT_EQ(SaveCursor(grid), SaveCursor(before)) << KeyName(k);
    EXPECT_EQ(keys.remaining(), 1u) << "other keys are ignored, the key after is left";
  }
}

TEST(StopBoxTest, QuitKeysAndCtrlBreakEndTheProgramWithCodeZeroAfterRestoringTheScreen) {
  for (Key k : std::initializer_list<Key>{key::kEsc, key::kCtrlEsc, key::Ctrl('Q'), key::Char(0x11),
                                          key::kCtrlBreak}) {
    Grid grid;
    FillPattern(grid);
    const Grid before = grid;
    ScriptedKeys keys({key::Char('a'), k});
    StopBox box(grid, keys, "1.0");
    try {
      box.Stop("BBS: FILE NOT FOUND");
      // Reached only if Stop returns normally; quitting is signalled by the ProgramExit exception.
      ADD_FAILURE() << KeyName(k) << " did not end the program";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.code, 0) << KeyName(k);
    }
    // Checked after the catch, so the cells must be back by the time the exception has left Stop.
    EXPECT_EQ(grid.cells(), before.cells()) << KeyName(k);
  }
}

}  // namespace
}  // namespace kostep::screen
