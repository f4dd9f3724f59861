// A window on the grid that saves the cells under it (and under its shadow)
// and the cursor, and puts them back exactly when closed. Windows close in
// the reverse order of opening.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "screen/grid.h"
#include "screen/screen.h"

namespace kostep::screen {

enum class FrameStyle : uint8_t { kNone, kSingle, kDouble };

// Line characters of code page 437.
namespace line {
inline constexpr uint8_t kDoubleTopLeft = 0xC9, kDoubleHorizontal = 0xCD, kDoubleTopRight = 0xBB,
                         kDoubleVertical = 0xBA, kDoubleBottomLeft = 0xC8,
                         kDoubleBottomRight = 0xBC;
inline constexpr uint8_t kSingleTopLeft = 0xDA, kSingleHorizontal = 0xC4, kSingleTopRight = 0xBF,
                         kSingleVertical = 0xB3, kSingleBottomLeft = 0xC0,
                         kSingleBottomRight = 0xD9;
}  // namespace line

// The attribute a shadow gives the cells it covers (their characters stay).
inline constexpr uint8_t kShadowAttr = 0x08;

struct WindowLayout {
  int row = 1;  // top-left position on the screen
  int col = 1;
  int rows = kRows;
  int cols = kCols;
  uint8_t attr = 0x07;
  FrameStyle frame = FrameStyle::kNone;
  // One column to the right and one row below, cells dimmed to kShadowAttr.
  bool shadow = false;
  // Opening sets every cell of the window to a blank in attr.
  bool fill = true;
};

class Window {
 public:
  // Saves what the window (and shadow) will cover and the cursor, then
  // paints the window: blanks, frame, shadow as its layout says.
  Window(Grid& grid, const WindowLayout& layout);
  // Closes the window, except when an exception that ends the program (a
  // quit from a stop box, a fatal error) is leaving the procedure: a window
  // closes when its procedure returns, so the last screen still shows it.
  ~Window() {
    if (std::uncaught_exceptions() <= exceptions_at_open_) Close();
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Puts back the saved cells and cursor; a second call does nothing.
  void Close();
  bool is_open() const { return open_; }
  const WindowLayout& layout() const { return layout_; }
  Grid& grid() { return grid_; }

  // Window-relative positions: window row 1 is the window's first row.
  int ScreenRow(int row) const { return layout_.row + row - 1; }
  int ScreenCol(int col) const { return layout_.col + col - 1; }
  // Writes text at a window-relative position, cut at the window's right
  // edge; attr < 0 keeps the cells' attributes.
  void Put(int row, int col, std::string_view text, int attr = -1);
  // Centres text across the window's full width on a window row, writing
  // only the cells inside the frame so the frame stays whole.
  void PutCentred(int row, std::string_view text, int attr = -1);

 private:
  Grid& grid_;
  WindowLayout layout_;
  // The saved rectangle, clipped to the screen.
  int save_top_ = 1, save_left_ = 1, save_rows_ = 0, save_cols_ = 0;
  std::vector<Cell> saved_;
  CursorState cursor_;
  bool open_ = true;
  int exceptions_at_open_ = std::uncaught_exceptions();
};

}  // namespace kostep::screen
