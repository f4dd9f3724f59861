// Tests of the cell grid: writing, filling, attributes, scrolling, dumps.
#include "screen/grid.h"

#include <gtest/gtest.h>

#include "frame_support.h"

namespace kostep::screen {
namespace {

using testing::AttrPicture;
using testing::Picture;

// Checks the state that the other tests build on: a new grid has a blank in each cell, attribute
// 0x07 throughout and no visible cursor. Dump() drops trailing blanks, so each of the 25 empty
// rows leaves just its newline.
TEST(GridTest, StartsBlankInLightGrayOnBlackWithTheCursorHidden) {
  Grid grid;
  EXPECT_EQ(grid.Dump(), std::string(25, '\n'));
  std::string attr_row;
  for (int c = 0; c < kCols; ++c) attr_row += "07";
  std::string attrs;
  for (int r = 0; r < kRows; ++r) attrs += attr_row + "\n";
  EXPECT_EQ(grid.DumpAttrs(), attrs);
  EXPECT_FALSE(grid.cursor_visible);
}

TEST(GridTest, PutWritesTextCutAtColumn80AndKeepsAttributesUnlessGiven) {
  Grid grid;
  grid.at(3, 78).attr = 0x1E;
  // ABCD fills columns 77 to 80 and EF is dropped instead of running on into row 4. No attribute
  // is given, so the 0x1E set at column 78 stays.
  grid.Put(3, 77, "ABCDEF");
  EXPECT_EQ(grid.RowText(3).substr(76), "ABCD");
  EXPECT_EQ(grid.at(3, 78).attr, 0x1E);
  grid.Put(4, 1, "xy", 0x4F);
  EXPECT_EQ(grid.at(4, 2), (Cell{'y', 0x4F}));
  EXPECT_EQ(grid.at(4, 3), (Cell{' ', 0x07}));
}

TEST(GridTest, WritesOutsideTheScreenAreClippedNotOutOfBounds) {
  Grid grid;
  grid.Put(0, 1, "lost");
  grid.Put(26, 1, "lost");
  grid.Put(1, -1, "abcd");  // columns -1 and 0 fall off the left edge
  // Just rows 24 and 25 of columns 79 and 80 are on the screen, so four of the 25 cells are
  // filled.
  grid.Fill(24, 79, 5, 5, '#', 0x70);
  grid.SetAttr(25, 78, 10, 0x1F);
  grid.Scroll(20, 70, 10, 20, 1);
  EXPECT_EQ(grid.RowText(1).substr(0, 2), "cd");
  // The scroll moved row 25's fill up to row 24 and blanked row 25.
  EXPECT_EQ(Picture(grid, 24, 78, 2, 3), " ##\n   ");
  // Scrolling blanks the characters of row 25 but not its attributes: columns 78 to 80 keep the
  // 0x1F from SetAttr.
  EXPECT_EQ(AttrPicture(grid, 25, 77, 1, 4), "071F1F1F");
}

TEST(GridTest, FillAndSetAttrCoverExactlyTheirCells) {
  Grid grid;
  grid.Fill(2, 3, 2, 3, '*', 0x1E);
  grid.SetAttr(5, 2, 3, 0x61);
  // The picture takes in a margin around the filled rows 2 to 3 and columns 3 to 5, so a fill one
  // cell too large would show.
  EXPECT_EQ(Picture(grid, 1, 1, 4, 7), "       \n  ***  \n  ***  \n       ");
  EXPECT_EQ(AttrPicture(grid, 5, 1, 1, 5), "0761616107");
  grid.Fill(2, 3, 1, 1, '-');  // attr < 0 keeps the attribute
  EXPECT_EQ(grid.at(2, 3), (Cell{'-', 0x1E}));
}

// Rows 5..8 of columns 3..5 hold "aaa" .. "ddd", each row its own attribute.
Grid ScrollFixture() {
  Grid grid;
  for (int i = 0; i < 4; ++i) {
    // The attributes run from 0x10 to 0x13, so the tests can tell which row's colors moved where.
    grid.Put(5 + i, 3, std::string(3, static_cast<char>('a' + i)), 0x10 + i);
  }
  grid.Put(5, 2, "|", 0x07);  // outside the rectangle, must not move
  return grid;
}

TEST(GridTest, ScrollUpMovesContentAndBlanksTheBottomRowKeepingItsAttributes) {
  Grid grid = ScrollFixture();
  grid.Scroll(5, 3, 4, 3, 1);
  EXPECT_EQ(Picture(grid, 5, 2, 4, 4), "|bbb\n ccc\n ddd\n    ");
  // Attributes move with the text, and the emptied bottom row keeps its own, so 0x13 appears
  // twice.
  EXPECT_EQ(AttrPicture(grid, 5, 3, 4, 1), "11\n12\n13\n13");
  ASSERT_EQ(grid.scroll_hints().size(), 1u);
  const ScrollHint& h = grid.scroll_hints()[0];
  // Scroll() takes a position and a size, but the hint holds inclusive edges: bottom is 5 + 4 - 1
  // = 8 and right is 3 + 3 - 1 = 5.
  EXPECT_EQ((std::array{h.top, h.bottom, h.left, h.right, h.lines}), (std::array{5, 8, 3, 5, 1}));
}

TEST(GridTest, ScrollDownMovesContentAndBlanksTheTopRowKeepingItsAttributes) {
  Grid grid = ScrollFixture();
  grid.Scroll(5, 3, 4, 3, -1);
  EXPECT_EQ(Picture(grid, 5, 2, 4, 4), "|   \n aaa\n bbb\n ccc");
  // Downwards the top row is the one emptied, so its 0x10 appears twice.
  EXPECT_EQ(AttrPicture(grid, 5, 3, 4, 1), "10\n10\n11\n12");
  ASSERT_EQ(grid.scroll_hints().size(), 1u);
  EXPECT_EQ(grid.scroll_hints()[0].lines, -1);
  // Removes the hint of the scroll above, so an empty list shows that scrolling by 0 adds none.
  grid.scroll_hints().clear();
  grid.Scroll(5, 3, 4, 3, 0);  // no move, no hint
  EXPECT_TRUE(grid.scroll_hints().empty());
}

TEST(GridTest, DumpDropsTrailingBlanksAndDumpAttrsGivesTwoHexDigitsPerCell) {
  Grid grid;
  grid.Put(1, 1, "Hi  ", 0xAB);
  grid.Put(25, 80, "Z");
  std::string dump = grid.Dump();
  EXPECT_EQ(dump.substr(0, 3), "Hi\n");
  EXPECT_EQ(dump.substr(dump.size() - 2), "Z\n");
  // RowText() keeps trailing blanks, unlike Dump(), so offsets into it match columns.
  EXPECT_EQ(grid.RowText(25).size(), 80u);
  std::string attrs = grid.DumpAttrs();
  // Each row gives 80 * 2 digits and a newline, 161 characters.
  EXPECT_EQ(attrs.size(), 25u * 161u);
  // The two blanks after "Hi" were written with 0xAB, so four cells show it although Dump() drops
  // those blanks.
  EXPECT_EQ(attrs.substr(0, 10), "ABABABAB07");
}

}  // namespace
}  // namespace kostep::screen
