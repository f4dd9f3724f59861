// Tests of the colour setting, blanking, showing and centring text.
#include "screen/screen.h"

#include <gtest/gtest.h>

#include "frame_support.h"

namespace kostep::screen {
namespace {

using testing::AttrPicture;
using testing::Picture;

// The blanks on the left number (width - length + 1) / 2 in whole numbers. "Press Enter to Delete"
// has 21 characters, so in 30 it gets (9 + 1) / 2 = 5 blanks before it and 4 after.
TEST(CentreTextTest, PlacesTheTextAfterHalfTheSurplusWithTheOddBlankOnTheLeft) {
  const struct {
    const char* text;
    int width;
    const char* want;
  } cases[] = {
      {"Record will be Added", 30, "     Record will be Added     "},
      {"Record will be Changed", 30, "    Record will be Changed    "},
      {"Press Enter to Delete", 30, "     Press Enter to Delete    "},
      {"      ", 4, "    "},
      {"", 3, "   "},
      {"   ab  ", 6, "  ab  "},    // leading blanks removed before centring
      {"abcdefgh", 5, "abcde"},    // cut at the width
      {"  abcdefgh", 5, " abc "},  // cut first, then centred: "abc" in 5
      {"x", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Screen::CentreText(c.text, c.width), c.want) << '"' << c.text << "\" in " << c.width;
  }
  // The 17 characters leave 63 blanks, of which (63 + 1) / 2 = 32 go in front; find counts from 0,
  // so index 32 is column 33.
  std::string status = Screen::CentreText("OPENING FILE: BBS", 80);
  EXPECT_EQ(status.size(), 80u);
  EXPECT_EQ(status.find('O'), 32u);  // columns 1..32 blank, text from column 33
}

// A foreground of 0 to 15 fills the low four bits and the background the bits above them. From 16
// on, the foreground loses 16 and sets bit 0x80: 31 on red is 0x80 + 0x40 + 0x0F = 0xCF.
TEST(ColourTest, MakesTheAttributeFromForegroundAndBackgroundWithTheBlinkRule) {
  const struct {
    int fg, bg;
    uint8_t want;
  } cases[] = {
      {kLightGray, kBlack, 0x07}, {kYellow, kBlue, 0x1E}, {kBlack, kLightGray, 0x70},
      {kWhite, kRed, 0x4F},       {16, kBlack, 0x80},     {31, kRed, 0xCF},
      {14 + 16, kBlue, 0x9E},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeAttr(c.fg, c.bg), c.want) << c.fg << " on " << c.bg;
}

TEST(ColourTest, OmittedColoursAreLightGrayAndBlack) {
  Screen screen;
  EXPECT_FALSE(screen.colour_on());  // off when the program starts
  screen.SetColour();
  EXPECT_TRUE(screen.colour_on());
  EXPECT_EQ(screen.attr(), 0x07);
  screen.SetColour(kWhite);
  EXPECT_EQ(screen.attr(), 0x0F);
}

TEST(ColourTest, OffKeepsEachCellsAttributeAndOnWritesTheCurrentOne) {
  Grid grid;
  grid.Fill(1, 1, 1, 10, '.', 0x1E);
  grid.at(1, 3).attr = 0x61;
  Screen screen(grid);
  // No colour has been set yet, so the characters change but column 3 keeps its 0x61.
  screen.Show(1, 2, "abc");
  EXPECT_EQ(AttrPicture(grid, 1, 1, 1, 5), "1E1E611E1E");
  screen.SetColour(kBlack, kLightGray);
  screen.Show(1, 6, "de ");
  screen.ColourOff();
  // Blanking obeys the colour switch too: column 1 becomes a space yet stays 0x1E, while columns 6
  // to 8, shown with colour on, hold 0x70, the trailing blank included.
  screen.Blank(1, 1, 1, 1);
  EXPECT_EQ(Picture(grid, 1, 1, 1, 10), " abc.de ..");
  EXPECT_EQ(AttrPicture(grid, 1, 1, 1, 10), "1E1E611E1E7070701E1E");
}

TEST(ScreenTest, ShowWritesTrailingBlanksAndCutsAtColumn80) {
  Grid grid;
  testing::FillPattern(grid);
  Screen screen(grid);
  // Columns 78 to 80 have room for "xy "; the second blank and the z are dropped.
  screen.Show(2, 78, "xy  z");
  EXPECT_EQ(grid.RowText(2).substr(77), "xy ");
}

TEST(BlankTest, OmittedValuesReachTheScreensEdges) {
  const struct {
    int top, left, rows, cols;  // -1: omitted
    int want_top, want_left, want_bottom, want_right;
  } cases[] = {
      {-1, -1, -1, -1, 1, 1, 25, 80}, {25, -1, -1, -1, 25, 1, 25, 80},
      {3, 10, -1, -1, 3, 10, 25, 80}, {3, 10, 2, -1, 3, 10, 4, 80},
      {2, 2, 1, 3, 2, 2, 2, 4},
  };
  for (const auto& c : cases) {
    Grid grid;
    testing::FillPattern(grid);
    Screen screen(grid);
    screen.SetColour(kYellow, kBlue);
    // A -1 is not passed on: it selects the call that leaves out that argument and those after it,
    // so the defaults themselves are tested.
    if (c.top < 0)
      screen.Blank();
    else if (c.left < 0)
      screen.Blank(c.top);
    else if (c.rows < 0)
      screen.Blank(c.top, c.left);
    else if (c.cols < 0)
      screen.Blank(c.top, c.left, c.rows);
    else
      screen.Blank(c.top, c.left, c.rows, c.cols);
    for (int r = 1; r <= kRows; ++r) {
      for (int col = 1; col <= kCols; ++col) {
        bool inside =
            r >= c.want_top && r <= c.want_bottom && col >= c.want_left && col <= c.want_right;
        // The comparison works both ways: a cell outside the area must differ from a
        // yellow-on-blue blank, which relies on FillPattern writing no such cell there.
        ASSERT_EQ(grid.at(r, col) == (Cell{' ', 0x1E}), inside)
            << "case top " << c.top << " left " << c.left << " at " << r << "," << col;
      }
    }
  }
}

TEST(CursorTest, PlaceShowsTheCursorAndSaveRestoreKeepsAllOfIt) {
  Grid grid;
  Screen screen(grid);
  screen.PlaceCursor(2, 24);
  screen.SetCursorShape(CursorShape::kBlock);
  CursorState saved = SaveCursor(grid);
  EXPECT_EQ(saved, (CursorState{2, 24, true, CursorShape::kBlock}));
  screen.HideCursor();
  screen.PlaceCursor(9, 9);
  RestoreCursor(grid, saved);
  EXPECT_EQ(SaveCursor(grid), saved);
}

}  // namespace
}  // namespace kostep::screen
