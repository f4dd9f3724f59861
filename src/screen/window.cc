// Windows: save, paint (blank, frame, shadow) and restore.
#include "screen/window.h"

#include <algorithm>

namespace kostep::screen {

Window::Window(Grid& grid, const WindowSpec& spec)
    : grid_(grid), spec_(spec), cursor_(SaveCursor(grid)) {
  int extra = spec_.shadow ? 1 : 0;
  save_top_ = std::max(spec_.row, 1);
  save_left_ = std::max(spec_.col, 1);
  int bottom = std::min(spec_.row + spec_.rows - 1 + extra, kRows);
  int right = std::min(spec_.col + spec_.cols - 1 + extra, kCols);
  save_rows_ = std::max(bottom - save_top_ + 1, 0);
  save_cols_ = std::max(right - save_left_ + 1, 0);
  saved_.reserve(static_cast<size_t>(save_rows_ * save_cols_));
  for (int r = save_top_; r < save_top_ + save_rows_; ++r)
    for (int c = save_left_; c < save_left_ + save_cols_; ++c) saved_.push_back(grid_.at(r, c));

  const int top = spec_.row, left = spec_.col;
  const int last_row = top + spec_.rows - 1, last_col = left + spec_.cols - 1;
  if (spec_.fill) grid_.Fill(top, left, spec_.rows, spec_.cols, ' ', spec_.attr);
  if (spec_.frame != FrameStyle::kNone && spec_.rows >= 2 && spec_.cols >= 2) {
    const bool dbl = spec_.frame == FrameStyle::kDouble;
    const char h = static_cast<char>(dbl ? line::kDoubleHorizontal : line::kSingleHorizontal);
    const char v = static_cast<char>(dbl ? line::kDoubleVertical : line::kSingleVertical);
    std::string top_line(spec_.cols, h), bottom_line(spec_.cols, h);
    top_line.front() = static_cast<char>(dbl ? line::kDoubleTopLeft : line::kSingleTopLeft);
    top_line.back() = static_cast<char>(dbl ? line::kDoubleTopRight : line::kSingleTopRight);
    bottom_line.front() =
        static_cast<char>(dbl ? line::kDoubleBottomLeft : line::kSingleBottomLeft);
    bottom_line.back() =
        static_cast<char>(dbl ? line::kDoubleBottomRight : line::kSingleBottomRight);
    grid_.Put(top, left, top_line, spec_.attr);
    grid_.Put(last_row, left, bottom_line, spec_.attr);
    for (int r = top + 1; r < last_row; ++r) {
      grid_.Put(r, left, std::string_view(&v, 1), spec_.attr);
      grid_.Put(r, last_col, std::string_view(&v, 1), spec_.attr);
    }
  }
  if (spec_.shadow) {
    for (int r = top + 1; r <= last_row + 1; ++r) grid_.SetAttr(r, last_col + 1, 1, kShadowAttr);
    grid_.SetAttr(last_row + 1, left + 1, spec_.cols, kShadowAttr);
  }
}

void Window::Close() {
  if (!open_) return;
  open_ = false;
  auto it = saved_.begin();
  for (int r = save_top_; r < save_top_ + save_rows_; ++r)
    for (int c = save_left_; c < save_left_ + save_cols_; ++c) grid_.at(r, c) = *it++;
  RestoreCursor(grid_, cursor_);
}

void Window::Put(int row, int col, std::string_view text, int attr) {
  if (row < 1 || row > spec_.rows || col > spec_.cols) return;
  if (col < 1) {
    size_t skip = static_cast<size_t>(1 - col);
    if (skip >= text.size()) return;
    text.remove_prefix(skip);
    col = 1;
  }
  text = text.substr(0, static_cast<size_t>(spec_.cols - col + 1));
  grid_.Put(ScreenRow(row), ScreenCol(col), text, attr);
}

void Window::PutCentred(int row, std::string_view text, int attr) {
  std::string centred = Screen::CentreText(text, spec_.cols);
  if (spec_.frame == FrameStyle::kNone) {
    Put(row, 1, centred, attr);
  } else if (spec_.cols > 2) {
    Put(row, 2, std::string_view(centred).substr(1, spec_.cols - 2), attr);
  }
}

}  // namespace kostep::screen
