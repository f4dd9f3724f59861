// The colour setting and the procedures' text output on the grid.
#include "screen/screen.h"

namespace kostep::screen {

// Blanks and writes text on a Grid under one colour setting: Blank and Show pass -1 as the
// attribute while it is off, and the packed byte from SetColour while it is on. SaveCursor and
// RestoreCursor carry the four cursor fields as a unit. CentreText only builds a string.
CursorState SaveCursor(const Grid& grid) {
  return CursorState{grid.cursor_row, grid.cursor_col, grid.cursor_visible, grid.cursor_shape};
}

void RestoreCursor(Grid& grid, const CursorState& state) {
  grid.cursor_row = state.row;
  grid.cursor_col = state.col;
  grid.cursor_visible = state.visible;
  grid.cursor_shape = state.shape;
}

Screen::Screen() : owned_(std::make_unique<Grid>()), grid_(owned_.get()) {}

Screen::Screen(Grid& grid) : grid_(&grid) {}

void Screen::SetColour(int fg, int bg) {
  attr_ = MakeAttr(fg, bg);
  colour_on_ = true;
}

void Screen::Blank(int top, int left, int rows, int cols) {
  if (rows == kToEdge) rows = kRows - top + 1;
  if (cols == kToEdge) cols = kCols - left + 1;
  grid_->Fill(top, left, rows, cols, ' ', colour_on_ ? attr_ : -1);
}

void Screen::Show(int row, int col, std::string_view text) {
  grid_->Put(row, col, text, colour_on_ ? attr_ : -1);
}

std::string Screen::CentreText(std::string_view text, int width) {
  if (width <= 0) return {};
  // The cut comes before the trimming, so leading blanks use up width.
  std::string fitted(text.substr(0, static_cast<size_t>(width)));
  size_t first = fitted.find_first_not_of(' ');
  if (first == std::string::npos) return std::string(width, ' ');
  size_t last = fitted.find_last_not_of(' ');
  std::string_view body = std::string_view(fitted).substr(first, last - first + 1);
  // The + 1 puts an odd blank in front: abc in width 10 gets (10 - 3 + 1) / 2 = 4 before and 3
  // after.
  int before = (width - static_cast<int>(body.size()) + 1) / 2;
  std::string out(before, ' ');
  out += body;
  out.resize(width, ' ');
  return out;
}

void Screen::PlaceCursor(int row, int col) {
  grid_->cursor_row = row;
  grid_->cursor_col = col;
  grid_->cursor_visible = true;
}

}  // namespace kostep::screen
