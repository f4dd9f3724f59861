// The 80x25 cell grid: writing, filling, attributes, scrolling and the text
// pictures tests compare against. Everything is clipped to the screen.
#include "screen/grid.h"

#include <algorithm>

namespace kostep::screen {
namespace {

// Clips a rectangle to the screen; false when nothing of it is left.
bool Clip(int& top, int& left, int& rows, int& cols) {
  // Works on the edges, so that cutting the top or left also shortens the size: top -1 with 5 rows
  // ends at row 3 and becomes top 1 with 3 rows.
  int bottom = top + rows - 1;
  int right = left + cols - 1;
  top = std::max(top, 1);
  left = std::max(left, 1);
  bottom = std::min(bottom, kRows);
  right = std::min(right, kCols);
  rows = bottom - top + 1;
  cols = right - left + 1;
  return rows > 0 && cols > 0;
}

}  // namespace

Grid::Grid() = default;

void Grid::Put(int row, int col, std::string_view text, int attr) {
  if (row < 1 || row > kRows) return;
  for (size_t i = 0; i < text.size(); ++i) {
    int c = col + static_cast<int>(i);
    if (c > kCols) break;
    // Characters left of column 1 are used up, not shifted in: "ABCD" at column -1 shows "CD" from
    // column 1.
    if (c < 1) continue;
    Cell& cell = at(row, c);
    cell.ch = static_cast<uint8_t>(text[i]);
    if (attr >= 0) cell.attr = static_cast<uint8_t>(attr);
  }
}

void Grid::Fill(int top, int left, int rows, int cols, uint8_t ch, int attr) {
  if (!Clip(top, left, rows, cols)) return;
  for (int r = top; r < top + rows; ++r) {
    for (int c = left; c < left + cols; ++c) {
      Cell& cell = at(r, c);
      cell.ch = ch;
      if (attr >= 0) cell.attr = static_cast<uint8_t>(attr);
    }
  }
}

void Grid::SetAttr(int row, int col, int count, uint8_t attr) {
  // Clip takes references, so the single row needs a variable of its own.
  int rows = 1;
  if (!Clip(row, col, rows, count)) return;
  for (int c = col; c < col + count; ++c) at(row, c).attr = attr;
}

void Grid::Scroll(int top, int left, int rows, int cols, int lines) {
  if (lines == 0 || !Clip(top, left, rows, cols)) return;
  // A distance beyond the height is cut to it; then nothing is copied and the whole rectangle is
  // blanked.
  int n = std::min(lines > 0 ? lines : -lines, rows);
  int bottom = top + rows - 1;
  if (lines > 0) {
    // Runs downward because each row is copied from one below it; the other order would overwrite
    // rows before they are read.
    for (int r = top; r + n <= bottom; ++r)
      for (int c = left; c < left + cols; ++c) at(r, c) = at(r + n, c);
    // Only the characters are cleared, so the freed rows keep the colours they had.
    for (int r = bottom - n + 1; r <= bottom; ++r)
      for (int c = left; c < left + cols; ++c) at(r, c).ch = ' ';
  } else {
    // Runs upward for the same reason, the source rows now lying above.
    for (int r = bottom; r - n >= top; --r)
      for (int c = left; c < left + cols; ++c) at(r, c) = at(r - n, c);
    for (int r = top; r < top + n; ++r)
      for (int c = left; c < left + cols; ++c) at(r, c).ch = ' ';
  }
  // Records the clipped rectangle and distance, which are what the cells really went through.
  scroll_hints_.push_back(ScrollHint{top, bottom, left, left + cols - 1, lines > 0 ? n : -n});
}

std::string Grid::RowText(int row) const {
  std::string text;
  if (row < 1 || row > kRows) return text;
  text.reserve(kCols);
  for (int c = 1; c <= kCols; ++c) text.push_back(static_cast<char>(at(row, c).ch));
  return text;
}

std::string Grid::Dump() const {
  std::string out;
  for (int r = 1; r <= kRows; ++r) {
    std::string line = RowText(r);
    // For a blank row the search gives npos, and npos + 1 wraps to 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    out += '\n';
  }
  return out;
}

std::string Grid::DumpAttrs() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(static_cast<size_t>(kRows) * (2 * kCols + 1));
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      uint8_t a = at(r, c).attr;
      out.push_back(kHex[a >> 4]);
      out.push_back(kHex[a & 0x0F]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace kostep::screen
