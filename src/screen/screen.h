// The screen as the procedures' own statements see it: the program-wide
// colour setting, blanking, showing and centring text, and the cursor.
// Pure: writes only to a Grid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "screen/grid.h"

namespace kostep::screen {

// Colours of the 16-colour text palette.
enum Colour : int {
  kBlack = 0,
  kBlue,
  kGreen,
  kCyan,
  kRed,
  kMagenta,
  kBrown,
  kLightGray,
  kDarkGray,
  kLightBlue,
  kLightGreen,
  kLightCyan,
  kLightRed,
  kLightMagenta,
  kYellow,
  kWhite,
};

// background * 16 + foreground; a foreground of 16..31 is the colour
// foreground - 16 blinking (bit 0x80). Out-of-range values are masked to
// their valid bits rather than spilling into the other half of the byte.
constexpr uint8_t MakeAttr(int fg, int bg) {
  int f = fg & 0x1F;
  return static_cast<uint8_t>(((bg & 0x07) << 4) | (f & 0x0F) | (f >= 16 ? 0x80 : 0));
}

// Where the cursor stands, whether it shows, and its shape.
struct CursorState {
  int row = 25;
  int col = 1;
  bool visible = false;
  CursorShape shape = CursorShape::kUnderline;
  bool operator==(const CursorState&) const = default;
};

CursorState SaveCursor(const Grid& grid);
void RestoreCursor(Grid& grid, const CursorState& state);

class Screen {
 public:
  // Blank/Show count to the screen's edge when rows or cols is this.
  static constexpr int kToEdge = -1;

  Screen();                     // owns a grid of its own
  explicit Screen(Grid& grid);  // works on the caller's grid
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  Grid& grid() { return *grid_; }
  const Grid& grid() const { return *grid_; }

  // The colour setting: off when the program starts. Off, written cells
  // keep their attributes; on, they take attr().
  void SetColour(int fg = kLightGray, int bg = kBlack);
  void ColourOff() { colour_on_ = false; }
  bool colour_on() const { return colour_on_; }
  uint8_t attr() const { return attr_; }

  // Every cell of the rectangle becomes a blank, coloured by the setting.
  // Omitted values: row 1, column 1, down to row 25, across to column 80.
  void Blank(int top = 1, int left = 1, int rows = kToEdge, int cols = kToEdge);
  // Writes the text in its full length, trailing blanks included, cut at
  // column 80, coloured by the setting.
  void Show(int row, int col, std::string_view text);

  // The text made exactly width long; unless all blanks, its leading blanks
  // go and, with L its length to the last non-blank, (width - L + 1) / 2
  // blanks precede it.
  static std::string CentreText(std::string_view text, int width);

  void HideCursor() { grid_->cursor_visible = false; }
  // Places the cursor and shows it.
  void PlaceCursor(int row, int col);
  void SetCursorShape(CursorShape shape) { grid_->cursor_shape = shape; }

 private:
  std::unique_ptr<Grid> owned_;
  Grid* grid_;
  bool colour_on_ = false;
  uint8_t attr_ = 0x07;
};

}  // namespace kostep::screen
