// Turns the wanted grid into the bytes that bring the terminal up to date,
// keeping a copy of what the terminal shows. Pure: it writes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "screen/grid.h"

namespace kostep::terminal {

enum class ColorMode {
  kAnsi16,     // SGR 30-37/90-97 and 40-47
  kTrueColor,  // the exact VGA text palette as 24-bit SGR
  kMono,       // no colours: reverse video and blink only
};

// A colour as red, green and blue, 0 to 255 each.
struct Rgb {
  int r, g, b;
};
// The VGA text palette by colour number (Blue = 1, Red = 4); Brown is the
// dimmed yellow of real VGA hardware.
inline constexpr Rgb kVgaPalette[16] = {
    {0, 0, 0},     {0, 0, 170},     {0, 170, 0},    {0, 170, 170},   {170, 0, 0},   {170, 0, 170},
    {170, 85, 0},  {170, 170, 170}, {85, 85, 85},   {85, 85, 255},   {85, 255, 85}, {85, 255, 255},
    {255, 85, 85}, {255, 85, 255},  {255, 255, 85}, {255, 255, 255},
};

// The colour tier for the environment: NO_COLOR set to any non-empty value
// wins (an empty NO_COLOR counts as unset),
// then COLORTERM truecolor/24bit; otherwise the 16 ANSI colours. Either
// argument may be null (unset).
ColorMode ColorModeFor(const char* colorterm, const char* no_color);

// The SGR sequence that draws cells of a VGA attribute byte.
std::string SgrFor(uint8_t attr, ColorMode mode);

// The one line shown instead of the screen on a terminal smaller than
// 80x25: what is needed and how to leave, cut to the terminal's width.
std::string NoticeText(int rows, int cols);

class Renderer {
 public:
  explicit Renderer(ColorMode mode = ColorMode::kAnsi16);

  // The terminal's size; a change forces a full repaint (or the notice that
  // the terminal is too small).
  void SetSize(int rows, int cols);
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // Forget what the terminal shows: the next frame repaints everything.
  void Invalidate();

  // The bytes for one frame; empty when the terminal already shows the grid.
  // Takes the grid's scroll hints.
  std::string Frame(screen::Grid& grid);

  bool too_small() const { return rows_ < screen::kRows || cols_ < screen::kCols; }

 private:
  struct Shown {
    screen::Cell cell;
    bool known = false;
  };

  void MoveTo(std::string& out, int row, int col);
  void SetAttr(std::string& out, uint8_t attr);
  void PutCell(std::string& out, int row, int col, const screen::Cell& cell);
  void ApplyScroll(std::string& out, const screen::ScrollHint& h);
  std::string Notice();

  ColorMode mode_;
  int rows_ = screen::kRows;
  int cols_ = screen::kCols;
  bool full_ = true;  // the next frame repaints everything
  bool notice_shown_ = false;
  std::array<Shown, screen::kCells> shown_;
  // The terminal's state as far as it is known; 0 means unknown.
  int cur_row_ = 0, cur_col_ = 0;
  int sgr_ = -1;  // the attribute whose SGR is in force, by its index in sgr_for_
  std::array<std::string, 256> sgr_for_;
  std::array<uint8_t, 256> sgr_class_;  // attributes that look alike share a class
  int cursor_visible_ = -1;             // -1 unknown, else 0 or 1
  int cursor_shape_ = -1;
};

}  // namespace kostep::terminal
