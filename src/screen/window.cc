// Windows: save, paint (blank, frame, shadow) and restore.
#include "screen/window.h"

#include <algorithm>

namespace kostep::screen {

// Saves the cells and cursor under a window, paints over them, and copies them back on Close. The
// constructor does both halves, so the copy must be complete before the first Fill, Put or
// SetAttr. Put maps window positions to screen ones and clips them to the layout; PutCentred
// writes through it.
Window::Window(Grid& grid, const WindowLayout& layout)
    : grid_(grid), layout_(layout), cursor_(SaveCursor(grid)) {
  int extra = layout_.shadow ? 1 : 0;
  save_top_ = std::max(layout_.row, 1);
  save_left_ = std::max(layout_.col, 1);
  // Clipped so that only cells on the screen are saved: row 24 with 3 rows and a shadow would
  // reach 27, is held to 25, and saves 2 rows. A window wholly off the screen saves none.
  int bottom = std::min(layout_.row + layout_.rows - 1 + extra, kRows);
  int right = std::min(layout_.col + layout_.cols - 1 + extra, kCols);
  save_rows_ = std::max(bottom - save_top_ + 1, 0);
  save_cols_ = std::max(right - save_left_ + 1, 0);
  saved_.reserve(static_cast<size_t>(save_rows_) * static_cast<size_t>(save_cols_));
  for (int r = save_top_; r < save_top_ + save_rows_; ++r)
    for (int c = save_left_; c < save_left_ + save_cols_; ++c) saved_.push_back(grid_.at(r, c));

  const int top = layout_.row, left = layout_.col;
  const int last_row = top + layout_.rows - 1, last_col = left + layout_.cols - 1;
  if (layout_.fill) grid_.Fill(top, left, layout_.rows, layout_.cols, ' ', layout_.attr);
  // The four corners need two rows and two columns; anything smaller goes without a frame.
  if (layout_.frame != FrameStyle::kNone && layout_.rows >= 2 && layout_.cols >= 2) {
    const bool dbl = layout_.frame == FrameStyle::kDouble;
    const char h = static_cast<char>(dbl ? line::kDoubleHorizontal : line::kSingleHorizontal);
    const char v = static_cast<char>(dbl ? line::kDoubleVertical : line::kSingleVertical);
    std::string top_line(layout_.cols, h), bottom_line(layout_.cols, h);
    top_line.front() = static_cast<char>(dbl ? line::kDoubleTopLeft : line::kSingleTopLeft);
    top_line.back() = static_cast<char>(dbl ? line::kDoubleTopRight : line::kSingleTopRight);
    bottom_line.front() =
        static_cast<char>(dbl ? line::kDoubleBottomLeft : line::kSingleBottomLeft);
    bottom_line.back() =
        static_cast<char>(dbl ? line::kDoubleBottomRight : line::kSingleBottomRight);
    grid_.Put(top, left, top_line, layout_.attr);
    grid_.Put(last_row, left, bottom_line, layout_.attr);
    for (int r = top + 1; r < last_row; ++r) {
      grid_.Put(r, left, std::string_view(&v, 1), layout_.attr);
      grid_.Put(r, last_col, std::string_view(&v, 1), layout_.attr);
    }
  }
  if (layout_.shadow) {
    // The shadow is offset by one: a window at row 10, column 16 of 7 by 50 dims column 66 in rows
    // 11 to 17 and row 17 in columns 17 to 66.
    for (int r = top + 1; r <= last_row + 1; ++r) grid_.SetAttr(r, last_col + 1, 1, kShadowAttr);
    grid_.SetAttr(last_row + 1, left + 1, layout_.cols, kShadowAttr);
  }
}

void Window::Close() {
  if (!open_) return;
  open_ = false;
  auto it = saved_.begin();
  // Must visit the cells in the constructor's order, since saved_ holds no positions.
  for (int r = save_top_; r < save_top_ + save_rows_; ++r)
    for (int c = save_left_; c < save_left_ + save_cols_; ++c) grid_.at(r, c) = *it++;
  RestoreCursor(grid_, cursor_);
}

void Window::Put(int row, int col, std::string_view text, int attr) {
  if (row < 1 || row > layout_.rows || col > layout_.cols) return;
  if (col < 1) {
    // Text starting left of the window loses what lies outside: at column -1, abcdef becomes cdef
    // at column 1.
    size_t skip = static_cast<size_t>(1 - col);
    if (skip >= text.size()) return;
    text.remove_prefix(skip);
    col = 1;
  }
  text = text.substr(0, static_cast<size_t>(layout_.cols - col) + 1);
  grid_.Put(ScreenRow(row), ScreenCol(col), text, attr);
}

void Window::PutCentred(int row, std::string_view text, int attr) {
  std::string centred = Screen::CentreText(text, layout_.cols);
  if (layout_.frame == FrameStyle::kNone) {
    Put(row, 1, centred, attr);
  } else if (layout_.cols > 2) {
    // Dropping the first and last character of the full-width line spares the frame columns
    // without shifting the centring; text that fills the width loses both ends.
    Put(row, 2, std::string_view(centred).substr(1, layout_.cols - 2), attr);
  }
}

}  // namespace kostep::screen
