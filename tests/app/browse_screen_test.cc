// Tests of the browse window: its static picture and colours, the date
// field, the list rows and the one-line scrolls of the list area.
#include "app/browse_screen.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "screen/grid.h"

namespace kostep::app {
namespace {

// The screen's characters with the double-line characters drawn as ASCII,
// so the golden picture stays readable.
std::string Picture(const screen::Grid& grid) {
  std::string out = grid.Dump();
  for (char& c : out) {
    // The cast matters where char is signed: 0xC9 would be negative there and match no case label.
    // The four corners all become '+', so the picture does not tell them apart.
    switch (static_cast<uint8_t>(c)) {
      case 0xC9:
      case 0xBB:
      case 0xC8:
      case 0xBC:
        c = '+';
        break;
      case 0xCD:
        c = '=';
        break;
      case 0xBA:
        c = '|';
        break;
      default:
        break;
    }
  }
  return out;
}

// One line of DumpAttrs built from runs of (attribute, count).
std::string AttrLine(std::initializer_list<std::pair<const char*, int>> runs) {
  std::string line;
  // The counts of one line should add up to 80, one attribute for each column, with the line end
  // that DumpAttrs also writes.
  for (const auto& [attr, count] : runs)
    for (int i = 0; i < count; ++i) line += attr;
  return line + "\n";
}

TEST(BrowseScreenTest, OpenDrawsTheStaticWindow) {
  screen::Grid grid;
  // The screen starts full of 'x' in 0x07 with the cursor on, so a cell that the open leaves
  // undrawn, or a cursor it leaves visible, fails the test.
  grid.Fill(1, 1, 25, 80, 'x', 0x07);
  grid.cursor_visible = true;
  OpenBrowseScreen(grid);

  const std::string middle = "|" + std::string(78, ' ') + "|";
  std::string expected;
  // 1 + 69 + 8 + 2 = 80 cells. The eight blanks, columns 71 to 78, are where WriteBrowseDate later
  // puts the date.
  expected += "+" + std::string(69, '=') + "        =+\n";
  expected += "| Search:                                                   Quombert BBS List  |\n";
  expected += middle + "\n";
  expected += "| Phone         St  City          Sysop            BBS Name & Specs.           |\n";
  for (int r = 5; r <= 24; ++r) expected += middle + "\n";
  expected += "+= Ins Add  Enter Edit  Del Erase" + std::string(28, '=') + " KOSTEP 1.0   437=+\n";
  EXPECT_EQ(Picture(grid), expected);
  EXPECT_FALSE(grid.cursor_visible);
}

TEST(BrowseScreenTest, OpenColoursTheAccentsHeadsAndEverythingElseYellowOnBlue) {
  screen::Grid grid;
  OpenBrowseScreen(grid);
  const std::string plain = AttrLine({{"1E", 80}});
  std::string expected = plain;
  // The runs cover columns 1-9 (frame and "Search:"), 10, the search field 11-23, 24-25, 26-44,
  // 45-60, the title 61-77 and 78-80. The two neighbouring 1C runs are kept apart so that the
  // title has its own.
  expected += AttrLine(
      {{"1E", 9}, {"1C", 1}, {"1E", 13}, {"1C", 2}, {"1E", 19}, {"1C", 16}, {"1C", 17}, {"1E", 3}});
  expected += plain;
  // The 1F runs lie under the letters of the heads, as in columns 3-7 for "Phone" and 52-68 for
  // "BBS Name & Specs."; the blanks between heads stay 1E.
  expected += AttrLine({{"1E", 2},
                        {"1F", 5},
                        {"1E", 9},
                        {"1F", 2},
                        {"1E", 2},
                        {"1F", 4},
                        {"1E", 10},
                        {"1F", 5},
                        {"1E", 12},
                        {"1F", 17},
                        {"1E", 12}});
  for (int r = 5; r <= 25; ++r) expected += plain;
  EXPECT_EQ(grid.DumpAttrs(), expected);
}

TEST(BrowseScreenTest, DateShowsMonthWithoutLeadingZeroAndTwoDigitDayAndYear) {
  struct Case {
    platform::DateTime date;
    const char* shown;
  };
  // A one-digit month is padded with a blank, which keeps the field eight wide. The year is taken
  // modulo 100, so 2000 shows 00 and 2107 shows 07.
  const Case cases[] = {
      {{.year = 2024, .month = 1, .day = 5}, " 1/05/24"},
      {{.year = 1989, .month = 5, .day = 7}, " 5/07/89"},
      {{.year = 2000, .month = 10, .day = 1}, "10/01/00"},
      {{.year = 1989, .month = 12, .day = 25}, "12/25/89"},
      {{.year = 2107, .month = 12, .day = 31}, "12/31/07"},
  };
  for (const Case& c : cases) {
    screen::Grid grid;
    OpenBrowseScreen(grid);
    WriteBrowseDate(grid, c.date);
    // RowText counts from 0 and the grid from 1, so substr(70, 8) is columns 71 to 78. Column 79
    // must still hold the frame character, which shows that the date did not run over.
    EXPECT_EQ(grid.RowText(1).substr(70, 8), c.shown) << c.shown;
    EXPECT_EQ(grid.at(1, 79).ch, 0xCD);
    EXPECT_EQ(grid.at(1, 71).attr, kBrowseAttr);
  }
}

TEST(BrowseScreenTest, ListRowWritesFiveCellsAndLeavesTheGapsBlank) {
  screen::Grid grid;
  OpenBrowseScreen(grid);
  grid.Fill(6, 3, 1, 77, '#');  // the gaps keep what they hold
  // List row n stands on screen row 4 + n, so row 2 is written to screen row 6.
  WriteListRow(grid, 2, "(312)555-1212", "IL", "Chicago", "J. Smith",
               "The Board 2400 baud, cut here and no further");
  const std::string row = grid.RowText(6);
  // The cells are 13, 3, 13, 16 and 28 wide with four gaps of one, 77 columns from 3 to 79. Short
  // values are padded, which clears the '#' under them, and the long last value is cut after 28
  // characters.
  EXPECT_EQ(row.substr(2, 13), "(312)555-1212");
  EXPECT_EQ(row.substr(15, 1), "#");
  EXPECT_EQ(row.substr(16, 3), "IL ");
  EXPECT_EQ(row.substr(19, 1), "#");
  EXPECT_EQ(row.substr(20, 13), "Chicago      ");
  EXPECT_EQ(row.substr(33, 1), "#");
  EXPECT_EQ(row.substr(34, 16), "J. Smith        ");
  EXPECT_EQ(row.substr(50, 1), "#");
  EXPECT_EQ(row.substr(51, 28), "The Board 2400 baud, cut her");
  EXPECT_EQ(row[79], static_cast<char>(0xBA));
}

TEST(BrowseScreenTest, ScrollsMoveTheListAreaOnlyAndLeaveAHint) {
  screen::Grid grid;
  OpenBrowseScreen(grid);
  // Each row holds its own number, so a shift by one row shows in the text.
  for (int n = 1; n <= 20; ++n) WriteListRow(grid, n, std::to_string(n), "", "", "", "");
  const screen::Grid before = grid;

  ScrollListUp(grid);
  // Screen row 5 now holds what row 6 held, and so on down to row 23; row 24 is the line that came
  // free.
  for (int n = 1; n <= 19; ++n) EXPECT_EQ(grid.RowText(4 + n), before.RowText(5 + n)) << n;
  const std::string blank_row = "\xBA" + std::string(78, ' ') + "\xBA";
  EXPECT_EQ(grid.RowText(24), blank_row);
  EXPECT_EQ(grid.RowText(4), before.RowText(4));
  EXPECT_EQ(grid.RowText(25), before.RowText(25));

  ScrollListDown(grid);
  EXPECT_EQ(grid.RowText(5), blank_row);
  // The scroll down brings rows 2 to 20 back to their places, but row 1 was pushed out by the
  // scroll up and is not restored.
  for (int n = 2; n <= 20; ++n) EXPECT_EQ(grid.RowText(4 + n), before.RowText(4 + n)) << n;

  ASSERT_EQ(grid.scroll_hints().size(), 2u);
  const screen::ScrollHint& up = grid.scroll_hints()[0];
  // The area is given as inclusive rows 5 to 24 and columns 3 to 79. The sign of lines is the
  // direction: 1 for up, -1 for down.
  EXPECT_EQ((std::array{up.top, up.bottom, up.left, up.right, up.lines}),
            (std::array{5, 24, 3, 79, 1}));
  EXPECT_EQ(grid.scroll_hints()[1].lines, -1);
}

TEST(BrowseScreenTest, SearchTextIsPaddedOrCutToThirteenCells) {
  screen::Grid grid;
  OpenBrowseScreen(grid);
  WriteSearchText(grid, "312");
  // Fourteen columns are read for a field of thirteen, so the last one shows whether the text ran
  // over. In the second call the final '4' is dropped and column 24 keeps its blank and its accent
  // attribute.
  EXPECT_EQ(grid.RowText(2).substr(10, 14), "312           ");
  WriteSearchText(grid, "12345678901234");
  EXPECT_EQ(grid.RowText(2).substr(10, 14), "1234567890123 ");
  EXPECT_EQ(grid.at(2, 24).attr, kAccentAttr);
}

}  // namespace
}  // namespace kostep::app
