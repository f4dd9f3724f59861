// The frame differ: CP437 cells to UTF-8 glyphs and SGR, only what changed.
#include "terminal/renderer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cp437.h"

namespace kostep::terminal {
namespace {

using screen::kCols;
using screen::kRows;

// VGA colour order (Blue = 1, Red = 4) to ANSI order (Red = 1, Blue = 4).
constexpr int kVgaToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void AppendInt(std::string& out, int v) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%d", v);
  out.append(buf, n);
}

void AppendRgb(std::string& out, const char* lead, const Rgb& c) {
  out += lead;
  AppendInt(out, c.r);
  out += ';';
  AppendInt(out, c.g);
  out += ';';
  AppendInt(out, c.b);
}

}  // namespace

ColorMode ColorModeFor(const char* colorterm, const char* no_color) {
  if (no_color != nullptr && no_color[0] != '\0') return ColorMode::kMono;
  if (colorterm != nullptr &&
      (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0)) {
    return ColorMode::kTrueColor;
  }
  return ColorMode::kAnsi16;
}

std::string SgrFor(uint8_t attr, ColorMode mode) {
  int fg = attr & 0x0F;
  int bg = (attr >> 4) & 0x07;
  bool blink = (attr & 0x80) != 0;
  std::string out = "\x1b[0";
  switch (mode) {
    case ColorMode::kAnsi16:
      out += ';';
      AppendInt(out, (fg < 8 ? 30 : 90) + kVgaToAnsi[fg & 7]);
      out += ';';
      AppendInt(out, 40 + kVgaToAnsi[bg]);
      break;
    case ColorMode::kTrueColor:
      AppendRgb(out, ";38;2;", kVgaPalette[fg]);
      AppendRgb(out, ";48;2;", kVgaPalette[bg]);
      break;
    case ColorMode::kMono:
      // A dim foreground on a coloured background is one of the program's
      // inverted pairs (the highlight bar 0x61, the editing colour 0x67):
      // shown in reverse video. Bright text on any background reads as
      // ordinary text (the browse 0x1E, the form 0x7E, the stop box 0x4F).
      if (bg != 0 && fg < 8) out += ";7";
      break;
  }
  if (blink) out += ";5";
  out += 'm';
  return out;
}

Renderer::Renderer(ColorMode mode) : mode_(mode) {
  for (int a = 0; a < 256; ++a) {
    sgr_for_[a] = SgrFor(static_cast<uint8_t>(a), mode_);
    sgr_class_[a] = static_cast<uint8_t>(a);
    for (int b = 0; b < a; ++b) {
      if (sgr_for_[b] == sgr_for_[a]) {
        sgr_class_[a] = static_cast<uint8_t>(b);
        break;
      }
    }
  }
}

void Renderer::SetSize(int rows, int cols) {
  if (rows == rows_ && cols == cols_) return;
  rows_ = rows;
  cols_ = cols;
  Invalidate();
}

void Renderer::Invalidate() {
  full_ = true;
  notice_shown_ = false;
}

void Renderer::MoveTo(std::string& out, int row, int col) {
  if (cur_row_ == row && cur_col_ == col) return;
  out += "\x1b[";
  AppendInt(out, row);
  out += ';';
  AppendInt(out, col);
  out += 'H';
  cur_row_ = row;
  cur_col_ = col;
}

void Renderer::SetAttr(std::string& out, uint8_t attr) {
  if (sgr_ == sgr_class_[attr]) return;
  out += sgr_for_[attr];
  sgr_ = sgr_class_[attr];
}

void Renderer::PutCell(std::string& out, int row, int col, const screen::Cell& cell) {
  SetAttr(out, cell.attr);
  platform::AppendUtf8(out, platform::Cp437ToUnicode(cell.ch));
  Shown& s = shown_[(row - 1) * kCols + (col - 1)];
  s.cell = cell;
  s.known = true;
  // After the last column the terminal holds a pending wrap: the position is
  // not to be trusted, so the next cell is placed explicitly.
  cur_col_ = col < cols_ ? col + 1 : 0;
}

std::string NoticeText(int rows, int cols) {
  char text[96];
  (void)std::snprintf(text, sizeof text, "KOSTEP needs an 80x25 terminal; this one is %dx%d. %s",
                      cols, rows, "Esc or Ctrl-C quits.");
  if (static_cast<int>(std::strlen(text)) > cols) {
    (void)std::snprintf(text, sizeof text, "KOSTEP needs 80x25, not %dx%d. Esc quits.", cols, rows);
  }
  return std::string(text, std::min<size_t>(std::strlen(text), cols > 0 ? cols : 0));
}

std::string Renderer::Notice() {
  std::string out = "\x1b[0m\x1b[2J\x1b[H";
  out += NoticeText(rows_, cols_);
  out += "\x1b[?25l";
  sgr_ = -1;
  cur_row_ = cur_col_ = 0;
  cursor_visible_ = 0;
  full_ = true;  // a repaint once the terminal is big enough again
  return out;
}

void Renderer::ApplyScroll(std::string& out, const screen::ScrollHint& h) {
  int n = std::abs(h.lines);
  if (n == 0 || h.top < 1 || h.bottom > kRows || n > h.bottom - h.top) return;
  if (h.left < 1 || h.right > kCols || h.left > h.right) return;
  // The terminal scrolls whole lines: that is right only when the cells
  // beside the region are the same on every row of it.
  for (int c = 1; c <= kCols; ++c) {
    if (c >= h.left && c <= h.right) continue;
    const Shown& first = shown_[(h.top - 1) * kCols + (c - 1)];
    for (int r = h.top; r <= h.bottom; ++r) {
      const Shown& s = shown_[(r - 1) * kCols + (c - 1)];
      if (!s.known || !first.known || !(s.cell == first.cell)) return;
    }
  }
  out += "\x1b[";
  AppendInt(out, h.top);
  out += ';';
  AppendInt(out, h.bottom);
  out += 'r';
  out += "\x1b[";
  if (n > 1) AppendInt(out, n);
  out += h.lines > 0 ? 'S' : 'T';
  out += "\x1b[r";
  cur_row_ = cur_col_ = 1;  // setting the region homes the cursor
  auto row_at = [&](int r) { return shown_.begin() + static_cast<ptrdiff_t>(r - 1) * kCols; };
  if (h.lines > 0) {
    for (int r = h.top; r + n <= h.bottom; ++r)
      std::copy(row_at(r + n), row_at(r + n) + kCols, row_at(r));
    for (int r = h.bottom - n + 1; r <= h.bottom; ++r)
      std::fill(row_at(r), row_at(r) + kCols, Shown{});
  } else {
    for (int r = h.bottom; r - n >= h.top; --r)
      std::copy(row_at(r - n), row_at(r - n) + kCols, row_at(r));
    for (int r = h.top; r < h.top + n; ++r) std::fill(row_at(r), row_at(r) + kCols, Shown{});
  }
}

std::string Renderer::Frame(screen::Grid& grid) {
  std::vector<screen::ScrollHint> hints;
  hints.swap(grid.scroll_hints());
  if (too_small()) {
    if (notice_shown_) return "";
    notice_shown_ = true;
    return Notice();
  }

  std::string body;
  if (full_) {
    body += "\x1b[0m\x1b[2J";
    sgr_ = -1;
    cur_row_ = cur_col_ = 0;
    shown_.fill(Shown{});
    full_ = false;
  } else {
    for (const auto& h : hints) ApplyScroll(body, h);
  }

  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      const screen::Cell& want = grid.at(r, c);
      const Shown& s = shown_[(r - 1) * kCols + (c - 1)];
      if (s.known && s.cell == want) continue;
      // A short gap of unchanged cells in the attribute in force is cheaper
      // to write again than to jump over.
      if (cur_row_ == r && cur_col_ > 0 && c > cur_col_ && c - cur_col_ <= 4) {
        bool cheap = true;
        for (int g = cur_col_; g < c; ++g) {
          const Shown& gs = shown_[(r - 1) * kCols + (g - 1)];
          if (!gs.known || sgr_ != sgr_class_[gs.cell.attr] || gs.cell.ch < 0x20 ||
              gs.cell.ch >= 0x7F) {
            cheap = false;
          }
        }
        if (cheap) {
          for (int g = cur_col_; g < c; ++g) PutCell(body, r, g, grid.at(r, g));
        }
      }
      MoveTo(body, r, c);
      PutCell(body, r, c, want);
    }
  }

  bool want_visible = grid.cursor_visible;
  int want_shape = grid.cursor_shape == screen::CursorShape::kBlock ? 2 : 4;
  std::string out;
  if (!body.empty() || !want_visible) {
    if (cursor_visible_ != 0) {
      out += "\x1b[?25l";
      cursor_visible_ = 0;
    }
  }
  out += body;
  if (want_visible) {
    if (cursor_shape_ != want_shape) {
      out += "\x1b[";
      AppendInt(out, want_shape);
      out += " q";
      cursor_shape_ = want_shape;
    }
    MoveTo(out, grid.cursor_row, grid.cursor_col);
    if (cursor_visible_ != 1) {
      out += "\x1b[?25h";
      cursor_visible_ = 1;
    }
  }
  return out;
}

}  // namespace kostep::terminal
