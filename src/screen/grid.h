// The 80x25 text screen as data: cells of a CP437 character and an
// attribute byte, and the cursor. No I/O: the terminal layer draws it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kostep::screen {

inline constexpr int kRows = 25;
inline constexpr int kCols = 80;
inline constexpr size_t kCells = size_t{kRows} * kCols;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

enum class CursorShape : uint8_t { kUnderline, kBlock };

// A one-line scroll made by the program; the renderer may replay it on the
// terminal instead of redrawing the rows. Rows and columns are 1-based.
struct ScrollHint {
  int top, bottom, left, right;
  int lines;  // +1: content moved up; -1: moved down
};

class Grid {
 public:
  Grid();
  // Rows and columns counted from 1.
  Cell& at(int row, int col) { return cells_[(row - 1) * kCols + (col - 1)]; }
  const Cell& at(int row, int col) const { return cells_[(row - 1) * kCols + (col - 1)]; }

  // Writes text from (row, col) to the right, cut at column 80.
  // attr < 0 keeps each cell's attribute.
  void Put(int row, int col, std::string_view text, int attr = -1);
  void Fill(int top, int left, int rows, int cols, uint8_t ch, int attr = -1);
  // Sets the attribute of a run of cells, keeping their characters.
  void SetAttr(int row, int col, int count, uint8_t attr);
  // Moves the rectangle's content by one line (up when lines > 0), the
  // freed row becomes blanks keeping its attributes; records a ScrollHint.
  void Scroll(int top, int left, int rows, int cols, int lines);

  // Cursor (1-based); hidden or shown; its shape.
  int cursor_row = 25;
  int cursor_col = 1;
  bool cursor_visible = false;
  CursorShape cursor_shape = CursorShape::kUnderline;

  // Scrolls since the renderer last took them.
  std::vector<ScrollHint>& scroll_hints() { return scroll_hints_; }

  // The characters of a row as text (CP437 bytes), and a picture of the
  // whole screen: 25 lines of characters (tests compare against these).
  // RowText gives all 80 characters; each Dump line ends in '\n' with its
  // trailing blanks dropped, so golden pictures stay short.
  std::string RowText(int row) const;
  std::string Dump() const;
  // The attributes as 25 lines of two upper-case hex digits per cell
  // (160 digits and a '\n' per line).
  std::string DumpAttrs() const;

  const std::array<Cell, kCells>& cells() const { return cells_; }

 private:
  std::array<Cell, kCells> cells_;
  std::vector<ScrollHint> scroll_hints_;
};

}  // namespace kostep::screen
