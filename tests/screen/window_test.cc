// Tests of windows: painting, the shadow, and an exact restore.
#include "screen/window.h"

#include <gtest/gtest.h>

#include "frame_support.h"

namespace kostep::screen {
namespace {

using testing::AttrPicture;
using testing::FillPattern;
using testing::Picture;

TEST(WindowTest, PaintsFrameAndShadowThatDimsTheCoveredCellsKeepingTheirCharacters) {
  Grid grid;
  // One colour and one character everywhere make each changed cell stand out; the window will
  // cover rows 2 to 5 and columns 2 to 7.
  grid.Fill(1, 1, 8, 10, '.', 0x1E);
  Window w(grid, WindowLayout{.row = 2,
                              .col = 2,
                              .rows = 4,
                              .cols = 6,
                              .attr = 0x4F,
                              .frame = FrameStyle::kDouble,
                              .shadow = true});
  // Positions count from 1 inside the window, so this is screen row 3, column 3. Five columns
  // remain up to column 7, and "abcde" fills them.
  w.Put(2, 2, "abcdefgh");  // cut at the window's right edge
  EXPECT_EQ(Picture(grid, 1, 1, 7, 9),
            "........."
            "\n.+====+.."
            "\n.#abcde.."  // the text runs over the frame cell but not beyond
            "\n.#    #.."
            "\n.+====+.."
            "\n........."
            "\n.........");
  // The shadow takes column 8 in rows 3 to 6 and row 6 in columns 3 to 8; the picture above still
  // shows the dots there.
  EXPECT_EQ(AttrPicture(grid, 1, 1, 7, 9),
            "1E1E1E1E1E1E1E1E1E"
            "\n1E4F4F4F4F4F4F1E1E"
            "\n1E4F4F4F4F4F4F081E"
            "\n1E4F4F4F4F4F4F081E"
            "\n1E4F4F4F4F4F4F081E"
            "\n1E1E080808080808"
            "1E"
            "\n1E1E1E1E1E1E1E1E1E");
}

TEST(WindowTest, CloseRestoresEveryCellUnderWindowAndShadowAndTheCursor) {
  Grid grid;
  FillPattern(grid);
  const Grid before = grid;
  {
    Window w(grid, WindowLayout{.row = 10,
                                .col = 16,
                                .rows = 7,
                                .cols = 50,
                                .attr = 0x4F,
                                .frame = FrameStyle::kSingle,
                                .shadow = true});
    // Close has to bring back the cursor as well as the cells, so both its visibility and its row
    // are altered while the window is open.
    grid.cursor_visible = false;
    grid.cursor_row = 1;
    w.Close();
    EXPECT_EQ(grid.cells(), before.cells());
    EXPECT_EQ(SaveCursor(grid), SaveCursor(before));
    grid.Put(1, 1, "later");  // written after the close: a second close must not undo it
    w.Close();
    EXPECT_EQ(grid.RowText(1).substr(0, 5), "later");
  }
  EXPECT_EQ(grid.RowText(1).substr(0, 5), "later");  // the destructor's close is harmless too
}

TEST(WindowTest, NestedWindowsAtTheScreensEdgeRestoreInReverseOrder) {
  Grid grid;
  FillPattern(grid);
  const Grid before = grid;
  {
    Window outer(grid, WindowLayout{.attr = 0x1E, .frame = FrameStyle::kDouble});
    // The inner window must give back the screen with the outer one still on it, not the bare
    // pattern. Its saved cells include whatever the outer window painted there, so the inner one
    // has to close first.
    const Grid under_inner = grid;
    {
      // The shadow would fall off the screen at the right and bottom.
      Window inner(grid, WindowLayout{.row = 20,
                                      .col = 70,
                                      .rows = 6,
                                      .cols = 11,
                                      .attr = 0x70,
                                      .frame = FrameStyle::kDouble,
                                      .shadow = true});
      // The window ends exactly at 20 + 6 - 1 = 25 and 70 + 11 - 1 = 80, so its own corner must be
      // drawn even though its shadow has no room.
      EXPECT_EQ(grid.at(25, 80).ch, line::kDoubleBottomRight);
    }
    EXPECT_EQ(grid.cells(), under_inner.cells());
  }
  EXPECT_EQ(grid.cells(), before.cells());
}

TEST(WindowTest, PutCentredCentresAcrossTheWholeWidthInsideTheFrame) {
  Grid grid;
  Window w(grid,
           WindowLayout{.row = 1, .col = 1, .rows = 3, .cols = 12, .frame = FrameStyle::kDouble});
  // The four columns counted as blanks include the frame's first column, which must keep its frame
  // character.
  w.PutCentred(2, "abcd");                                // (12 - 4 + 1) / 2 = 4 blanks before
  EXPECT_EQ(Picture(grid, 2, 1, 1, 12), "#   abcd   #");  // text from column 5
  // The window starts at 1, 1, so window and screen positions coincide; in general the screen row
  // is the window's row plus the given one, minus 1.
  EXPECT_EQ(w.ScreenRow(2), 2);
  EXPECT_EQ(w.ScreenCol(3), 3);
}

}  // namespace
}  // namespace kostep::screen
